#!/usr/bin/env bash
# http_bench.sh - HTTP load figures for our HTTPS server beside nginx and a Go server.
#
# Runs /work/shared/bench/http_anchor.sh (or $ANCHOR) with our server as its target C, all in
# one private network namespace with only loopback, and adds what the anchor does not measure
# for C: the time from launch to the first answered request. Ends with the ratios we hold
# ourselves to (req/s, server CPU per request, idle memory, start-up).
#
# Start-up is compared with the Go peer twice: with the anchor's own samples of it, taken minutes
# later, and with samples of the same peer that this script takes in turn with ours (Go, then
# C, in each round), which the machine's drift from minute to minute does not tilt.
#
# Usage:  bench/http_bench.sh [BINARY]
#   BINARY  the server to load (default: build/bin/qv-connect if built, else
#           build/bin/https_echo_server). A binary named qv-connect is the service: it gets a
#           fresh certificate and credentials through QV_CERT_FILE, QV_KEY_FILE, QV_AUTH_USER
#           and QV_AUTH_PASSWORD, runs in a scratch working folder and serves on 127.0.0.1:10443.
#           Anything else is started as an https_echo_server (--cert --key --host --port).
#
# Settings (environment): those of http_anchor.sh (ROUNDS, LOADS, N, C, M, ...; this script
# defaults to ROUNDS=3 LOADS="h2 h1"), plus
#   STARTS_C=9      start-up samples of the target, and as many of the Go peer in turn with it
#   PORT_C=18445    port of an https_echo_server target
#   ANCHOR=/work/shared/bench/http_anchor.sh
# Needs root (unshare -n); first installs what is missing (scripts/install-deps). Everything it
# starts is stopped by PID.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
ANCHOR=${ANCHOR:-/work/shared/bench/http_anchor.sh}
export ROUNDS=${ROUNDS:-3}
export LOADS=${LOADS:-"h2 h1"}
STARTS_C=${STARTS_C:-9}
PORT_C=${PORT_C:-18445}

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

BIN=${1:-}
if [[ -z $BIN ]]; then
  for b in "$ROOT/build/bin/qv-connect" "$ROOT/build/bin/https_echo_server"; do
    [[ -x $b ]] && { BIN=$b; break; }
  done
fi
[[ -n $BIN && -x $BIN ]] || die "no server binary (build the release preset, or pass one)"
BIN=$(realpath "$BIN")
[[ -x $ANCHOR ]] || die "anchor script not found: $ANCHOR"

# The service scans the networks around it at start: never in the machine's own namespace.
if [[ ${HTTP_BENCH_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || die "needs root for a private network namespace (unshare -n)"
  # The packages come from the machine's own network, before it is left behind.
  "$ROOT/scripts/install-deps"
  exec unshare -n -- env HTTP_BENCH_IN_NS=1 bash -c 'ip link set lo up && exec "$@"' _ \
    "${BASH_SOURCE[0]}" "$BIN"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/http_bench.XXXXXX")
declare -A STARTED=()
stop_pid() {
  local pid=$1 i
  [[ -n ${STARTED[$pid]:-} ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "STARTED[$pid]"
}
cleanup() {
  local rc=$? p
  for p in "${!STARTED[@]}"; do stop_pid "$p"; done
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "generating a self-signed RSA 2048 certificate for localhost"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>"$WORK/openssl.log" || die "openssl req failed"

if [[ $(basename "$BIN") == qv-connect ]]; then
  TARGET=127.0.0.1:10443
  mkdir -p "$WORK/svc"
  AUTH_USER="bench-$RANDOM$RANDOM"
  AUTH_PASSWORD="bench-$RANDOM$RANDOM$RANDOM"
  launch_c() {
    # One fork and one exec, as the anchor starts its peers (no env(1) in between).
    (cd "$WORK/svc" && QV_CERT_FILE="$WORK/cert.pem" QV_KEY_FILE="$WORK/key.pem" \
      QV_AUTH_USER="$AUTH_USER" QV_AUTH_PASSWORD="$AUTH_PASSWORD" \
      exec "$BIN" >>"$WORK/target.log" 2>&1) &
    CPID=$!
    STARTED[$CPID]=1
  }
else
  TARGET=127.0.0.1:$PORT_C
  launch_c() {
    "$BIN" --cert "$WORK/cert.pem" --key "$WORK/key.pem" --host 127.0.0.1 --port "$PORT_C" \
      >>"$WORK/target.log" 2>&1 &
    CPID=$!
    STARTED[$CPID]=1
  }
fi

# The anchor's own probe, so that start-up is measured the same way as for its peers.
export GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GO111MODULE=on
if [[ -z ${HOME:-} || ! -w ${HOME:-/nonexistent} ]]; then export GOCACHE=$WORK/gocache; fi
(cd "$(dirname "$ANCHOR")/probe" && go build -o "$WORK/probe" .) || die "go build probe failed"
(cd "$(dirname "$ANCHOR")/peer_go" && go build -o "$WORK/peer_go" .) || die "go build peer_go failed"
PORT_GO=${PORT_GO:-18446}
launch_go() { # as the anchor starts it
  "$WORK/peer_go" -addr "127.0.0.1:$PORT_GO" -cert "$WORK/cert.pem" -key "$WORK/key.pem" \
    >>"$WORK/peer_go.log" 2>&1 &
  CPID=$!
  STARTED[$CPID]=1
}

med() { tr ' ' '\n' | sort -g | awk '/^[0-9.]+$/{a[++n]=$1} END{if (!n) {print "NA"; exit}
  if (n%2) print a[(n+1)/2]; else print (a[n/2]+a[n/2+1])/2}'; }

# Machine-wide CPU use over 0.5 s, in %; the anchor waits the same way before each start-up of
# its peers, so that other load does not stretch one of them.
busy_pct() {
  local -a a b
  local ta tb
  read -r -a a </proc/stat # "cpu", then user nice system idle iowait irq softirq steal ...
  sleep 0.5
  read -r -a b </proc/stat
  ta=$((a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7] + a[8]))
  tb=$((b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7] + b[8]))
  local tot=$((tb - ta)) idle=$(((b[4] + b[5]) - (a[4] + a[5])))
  ((tot > 0)) && echo $((100 * (tot - idle) / tot)) || echo 0
}
quiet() {
  local waited=0
  while (($(busy_pct) > ${QUIET_PCT:-15} && waited < ${QUIET_WAIT:-60})); do
    sleep 2
    waited=$((waited + 3))
  done
}

# Milliseconds from the launch ($2) of a server on $1 to its first answered request, in START_MS;
# the server is left running (its PID in CPID).
start_timed() {
  local hp=$1 launch=$2 ppid i t0 at
  quiet
  rm -f "$WORK/ready"
  "$WORK/probe" -url "https://$hp/" -proto h2 -ready "$WORK/ready" -timeout 15s \
    >"$WORK/startprobe" 2>&1 &
  ppid=$!
  STARTED[$ppid]=1
  for ((i = 0; i < 500; i++)); do [[ -e $WORK/ready ]] && break; sleep 0.01; done
  [[ -e $WORK/ready ]] || die "probe did not start"
  t0=${EPOCHREALTIME/./}
  "$launch"
  wait "$ppid" || {
    cat "$WORK/startprobe" "$WORK/target.log" "$WORK/peer_go.log" >&2 2>/dev/null
    die "$hp did not answer as expected"
  }
  unset "STARTED[$ppid]"
  at=$(sed -n 's/.*at_ns=\([0-9]*\).*/\1/p' "$WORK/startprobe")
  START_MS=$(awk -v a="$at" -v b="$t0" 'BEGIN{printf "%.1f", (a/1000 - b)/1000}')
}

log "start-up of $TARGET and of the Go peer in turn: $STARTS_C samples each"
STARTUP_C="" STARTUP_GO=""
for ((s = 1; s <= STARTS_C; s++)); do
  start_timed "127.0.0.1:$PORT_GO" launch_go
  STARTUP_GO+="$START_MS "
  stop_pid "$CPID"
  start_timed "$TARGET" launch_c
  STARTUP_C+="$START_MS "
  ((s < STARTS_C)) && stop_pid "$CPID"
done
log "start-up ms C: $STARTUP_C  Go in turn: $STARTUP_GO"

RESULTS=$(mktemp -d "${TMPDIR:-/tmp}/http_bench_results.XXXXXX")
EXTRA_PID=$CPID RESULTS=$RESULTS "$ANCHOR" "$TARGET"

# ---------------------------------------------------------------- our targets
RAW=$RESULTS/runs.tsv
SUM=$RESULTS/summary.txt
col() { awk -F'\t' -v l="$1" -v t="$2" -v c="$3" 'NR>1 && $2==l && $3==t && $17==1 {printf "%s ", $c}' "$RAW"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a=="NA"||b=="NA"||b==0) print "NA"; else printf "%.2f", a/b }'; }
verdict() { awk -v v="$1" -v op="$2" -v lim="$3" 'BEGIN{ if (v=="NA") print "n/a";
  else if ((op==">=" && v+0 >= lim) || (op=="<=" && v+0 <= lim) || (op=="<" && v+0 < lim)) print "met";
  else print "MISSED" }'; }
rss() { awk -v t="$1" '$1==t && / RSS /{for (i = 1; i < NF; i++) if ($i=="RSS") {print $(i+1); exit}}' "$SUM"; }

{
  echo
  echo "targets for C ($(basename "$BIN") on $TARGET):"
  for load in $LOADS; do
    case $load in h2|h1) ;; *) continue ;; esac
    a=$(col "$load" A 5 | med); c=$(col "$load" C 5 | med); r=$(ratio "$c" "$a")
    printf '  %-3s req/s C/nginx        %6s  (>= 1.00)  %s\n' "$load" "$r" "$(verdict "$r" ">=" 1.00)"
    a=$(col "$load" A 12 | med); c=$(col "$load" C 12 | med); r=$(ratio "$c" "$a")
    printf '  %-3s CPU/req C/nginx      %6s  (<= 1.00)  %s   (%s vs %s us)\n' "$load" "$r" \
      "$(verdict "$r" "<=" 1.00)" "$c" "$a"
  done
  rb=$(rss B); rc=$(rss C)
  r=$(ratio "${rc:-NA}" "${rb:-NA}")
  printf '  idle RSS C/go             %6s  (<= 1.00)  %s   (%s vs %s kB)\n' "$r" "$(verdict "$r" "<=" 1.00)" "${rc:-NA}" "${rb:-NA}"
  printf '  idle RSS C                %6s kB (< 10240) %s\n' "${rc:-NA}" "$(verdict "${rc:-NA}" "<" 10240)"
  sb=$(sed -n 's/^  B go: \([0-9.]*\) .*/\1/p' "$SUM")
  sc=$(echo "$STARTUP_C" | med)
  r=$(ratio "$sc" "${sb:-NA}")
  printf '  start-up C/go             %6s  (<= 1.00)  %s   (%s vs %s ms; C samples: %s)\n' "$r" \
    "$(verdict "$r" "<=" 1.00)" "$sc" "${sb:-NA}" "${STARTUP_C% }"
  sg=$(echo "$STARTUP_GO" | med)
  r=$(ratio "$sc" "$sg")
  printf '  start-up C/go in turn     %6s  (<= 1.00)  %s   (%s vs %s ms; Go samples: %s)\n' "$r" \
    "$(verdict "$r" "<=" 1.00)" "$sc" "$sg" "${STARTUP_GO% }"
} | tee -a "$SUM"

# GET "/devices" has no peer to compare with (it needs the registry and Basic authentication):
# the same h2load loads against the service alone, beside its own GET "/" figures.
if [[ -n ${AUTH_USER:-} ]]; then
  auth="authorization: Basic $(printf '%s:%s' "$AUTH_USER" "$AUTH_PASSWORD" | base64 -w0)"
  N=${N:-200000}; C=${C:-50}; M=${M:-10}; THREADS=${THREADS:-2}
  {
    echo
    echo "GET /devices on C alone (h2load, same loads; GET / repeated for comparison):"
    for load in h2 h1; do
      for path in / /devices; do
        flags=(-n "$N" -c "$C" -t "$THREADS")
        if [[ $load == h2 ]]; then flags+=(-m "$M"); else flags+=(--h1); fi
        out=$(timeout -k 5 180 h2load "${flags[@]}" -H "$auth" "https://$TARGET$path" 2>&1 || true)
        rps=$(awk '/^finished in/{gsub(",",""); print $4}' <<<"$out")
        ok=$(awk '/^status codes:/{gsub(",",""); print $3}' <<<"$out")
        printf '  %-3s %-9s %10s req/s  (%s 2xx of %s)\n' "$load" "$path" "${rps:-NA}" "${ok:-NA}" "$N"
      done
    done
  } | tee -a "$SUM"
fi
