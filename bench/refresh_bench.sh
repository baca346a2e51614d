#!/usr/bin/env bash
# A full network refresh on the test shop LAN (scripts/lan.sh): the wall time of
# GET /devices?refresh=true against the floor that the probes' time limits and the 200-task bound
# set for that LAN, the service's peak memory (VmHWM) and its CPU time per refresh.
# Usage (root): bench/refresh_bench.sh [RUNS]   (default 3; each run takes about 11 s)
# Binaries come from QV_BIN_DIR, default build/bin (the release preset).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LAN_BIN_DIR=${QV_BIN_DIR:-$ROOT/build/bin}
source "$ROOT/scripts/lan.sh"

RUNS=${1:-3}
calc() { awk "BEGIN {printf \"%.3f\", $1}"; }
verdict() { if awk "BEGIN {exit !($1)}"; then echo meets; else echo MISSES; fi; }
WORKERS=200                       # scan tasks that may run at once
ADDRESSES=256                     # one /24
TARGET_RATIO=1.1                  # wall time within 1.1x the floor
TARGET_HWM_KIB=$((64 * 1024))     # peak memory below 64 MiB
TARGET_CPU_PER_256=1.0            # below 1 CPU-second per 256 addresses

[[ -x $LAN_BIN_DIR/qv-connect && -x $LAN_BIN_DIR/devsim ]] ||
  { echo "build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }

T=$(mktemp -d)
trap 'lan_down; rm -rf "$T"' EXIT
lan_shop
lan_make_settings "$T"

# --- per-class probe costs, measured here with the service's own limits --------------------------
# The service probes one address step after step: HTTP GET (5 s in all), TCP 9100 (500 ms connect),
# the telnet banner only when 9100 is open, and, when no earlier rule named the device, TCP 10009
# (2 s connect). chain_cost IP prints the seconds those steps take from the service's namespace
# (curl's own timings, so no process start-up is counted), without the telnet step's retry waits,
# which are drawn at random and derived below.
chain_cost() {
  lan_svc bash -c '
    ip=$1
    t() { curl -s -o /dev/null -w "%{time_total}\n" "$@" </dev/null || true; }
    { t --max-time 5 "http://$ip/"; t --max-time 0.5 "telnet://$ip:9100"
      t --max-time 2 "telnet://$ip:10009"; } | awk "{s += \$1} END {printf \"%.3f\n\", s}"' _ "$1"
}
# An answering host refuses or accepts at once; timed from outside, start-up included.
quick_cost() {
  lan_svc bash -c '
    ip=$1
    start=$(date +%s%N)
    curl -s -o /dev/null --max-time 5 "http://$ip/" || true
    for port in 9100 23 10009; do timeout 2 bash -c "</dev/tcp/$ip/$port" 2>/dev/null || true; done
    awk -v a="$start" -v b="$(date +%s%N)" "BEGIN {printf \"%.3f\n\", (b - a) / 1e9}"' _ "$1"
}
echo "Measuring per-class probe costs on the LAN ($LAN_NET.0/24) ..."
probes=()
for ip in "$LAN_NET.50" "$LAN_NET.51" "$LAN_NET.52"; do
  chain_cost "$ip" >"$T/dead.$ip" &
  probes+=($!)
done
chain_cost "$(lan_ip 16)" >"$T/dropped" &
probes+=($!)
wait "${probes[@]}"
DEAD=$(cat "$T"/dead.* | awk '{s += $1} END {printf "%.3f", s / NR}')
DROPPED=$(cat "$T/dropped")
FAST=$(for o in 10 11 12 13 14 15; do quick_cost "$(lan_ip "$o")"; done |
  awk '$1 > m {m = $1} END {printf "%.3f", m}')
# Refused telnet: 5 attempts, and after each a wait of 1000 ms plus 0..1499 ms drawn uniformly.
TELNET_MEAN=8.750
TELNET_MAX=12.500

HOSTS=7   # .10 to .16
DEAD_COUNT=$((ADDRESSES - HOSTS - 2))  # less the service's own address (.1) and the broadcast (.255)
cat <<EOF

Per-class cost of one address (seconds; the steps of one address run one after another):
  no host at all (x $DEAD_COUNT, .0 included)      $DEAD
      HTTP connect fails once ARP gives up (~3 s), 9100 hits 500 ms, 10009 hits 2 s
  host dropping packets (x 1, .16)             $DROPPED
      HTTP hits its 5 s limit, then 500 ms and 2 s
  refused telnet (x 1, .15)                    $TELNET_MEAN (mean; at most $TELNET_MAX)
      9100 open, port 23 refused 5 times with a wait of 1.0-2.5 s after each
  answering hosts (x 5, .10-.14)              <$FAST
  own address and broadcast (x 2, .1, .255)    ~0
EOF

# The floor: the shortest makespan any schedule of these 256 chains over 200 workers could have.
# Sorted longest first (c1 >= c2 >= ...), it is at least the longest chain c1, at least the total
# over 200, and at least c200 + c201: 201 chains of c200 or more share 200 workers, so one worker
# runs two of them.
FLOOR=$( {
  for ((i = 0; i < DEAD_COUNT; i++)); do echo "$DEAD"; done
  echo "$DROPPED"; echo "$TELNET_MEAN"
  for ((i = 0; i < 7; i++)); do echo "$FAST"; done
} | sort -gr | awk -v w=$WORKERS '
    {c[NR] = $1; s += $1}
    END {f = c[1]; if (s / w > f) f = s / w; if (NR > w && c[w] + c[w + 1] > f) f = c[w] + c[w + 1];
         printf "%.3f", f}')
cat <<EOF

Floor for $ADDRESSES addresses over $WORKERS workers: $FLOOR s
  = max(longest chain, total / $WORKERS, c$WORKERS + c$((WORKERS + 1)));
  here $((DEAD_COUNT + 2)) chains of $DEAD s or more need $WORKERS workers, so one worker runs two:
  about 2 x $DEAD s. (The refused-telnet chain exceeds that only if its random waits sum above it.)
EOF

# --- the service ----------------------------------------------------------------------------------
mkdir "$T/run"
lan_start_service "$T/run" "$T/service.log"
PID=$LAN_SVC_PID
TCK=$(getconf CLK_TCK)
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$PID/stat")
  read -r -a f <<<"${stat##*) }"
  echo $((f[11] + f[12]))  # utime + stime
}
echo
echo "Service PID $PID; waiting for the first refresh (started with the service) ..."
lan_get /devices
[[ $LAN_STATUS == 200 ]] || { echo "GET /devices answered $LAN_STATUS: $LAN_BODY" >&2; exit 1; }
echo "Devices found:"
grep -o '"name":"[A-Z][^"]*"' <<<"$LAN_BODY" | sed 's/^"name":"\(.*\)"$/  \1/' || true

printf '\n%-5s %10s %10s %9s\n' run "wall s" "x floor" "CPU s"
: >"$T/runs"
for ((r = 1; r <= RUNS; r++)); do
  before=$(cpu_ticks)
  wall=$(lan_svc curl -s --cacert "$QV_CERT_FILE" --max-time 120 -H "$LAN_AUTH" -o /dev/null \
    -w '%{time_total}' "$LAN_URL/devices?refresh=true")
  after=$(cpu_ticks)
  cpu=$(calc "($after - $before) / $TCK")
  ratio=$(calc "$wall / $FLOOR")
  printf '%-5s %10.3f %10.3f %9.3f\n' "$r" "$wall" "$ratio" "$cpu"
  echo "$wall $cpu" >>"$T/runs"
done
HWM=$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status")
lan_stop_service

read -r WALL_MAX WALL_MEAN CPU_MAX < <(awk '{if ($1 > wm) wm = $1; ws += $1; if ($2 > cm) cm = $2}
  END {printf "%.3f %.3f %.3f\n", wm, ws / NR, cm}' "$T/runs")
WALL_RATIO=$(calc "$WALL_MAX / $FLOOR")
HWM_MIB=$(calc "$HWM / 1024")
CPU_PER_256=$(calc "$CPU_MAX * 256 / $ADDRESSES")
cat <<EOF

Summary over $RUNS refreshes of $ADDRESSES addresses:
  wall time  mean $WALL_MEAN s, worst $WALL_MAX s; floor $FLOOR s; worst/floor $WALL_RATIO
             [target <= $TARGET_RATIO: $(verdict "$WALL_RATIO <= $TARGET_RATIO")]
  peak RSS   $HWM_MIB MiB (VmHWM)  [target < 64 MiB: $(verdict "$HWM < $TARGET_HWM_KIB")]
  CPU time   worst $CPU_MAX s per refresh = $CPU_PER_256 s per 256 addresses
             [target < $TARGET_CPU_PER_256: $(verdict "$CPU_PER_256 < $TARGET_CPU_PER_256")]
EOF
