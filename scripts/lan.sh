#!/usr/bin/env bash
# A test shop LAN made of network namespaces, so the service can scan a real /24 with real ARP
# without ever touching the machine's own networks. A bridge lives in a namespace of its own; the
# service's namespace and one namespace per device host hang off it by veth pairs, each host with
# a fixed MAC address and a device simulator (devsim) bound to its address.
#
# Source it for the lan_* functions (then `trap lan_down EXIT`), or run it:
#   scripts/lan.sh up [STATE_DIR]          build the standard shop; prints its state directory
#   scripts/lan.sh down STATE_DIR          end its simulators and remove its namespaces
#   scripts/lan.sh run-in-svc STATE_DIR CMD...   run a command in the service's namespace
# Needs root. Every namespace name starts with a per-run prefix, so runs never collide.

LAN_NET=${LAN_NET:-10.77.0}       # the shop's /24, without the last octet
LAN_SVC_OCTET=1                   # the till computer, where the service runs
LAN_ROOT=${LAN_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
LAN_BIN_DIR=${LAN_BIN_DIR:-${QV_BIN_DIR:-$LAN_ROOT/build/bin}}
LAN_P=${LAN_P:-}                  # namespace name prefix of this LAN
LAN_DIR=${LAN_DIR:-}              # state: prefix, namespaces, simulator pids, logs, print jobs
LAN_SVC_PID=                      # the service started by lan_start_service
LAN_URL=https://localhost:10443

lan__die() {
  echo "lan: $*" >&2
  return 1
}

# lan_mac OCTET: the MAC address given to the host with that last address octet.
lan_mac() { printf '02:00:00:00:00:%02x' "$1"; }
lan_ip() { echo "$LAN_NET.$1"; }
lan_ns() { echo "$LAN_P-$1"; }          # lan_ns svc | lan_ns h10 | lan_ns lan
lan_svc_ns() { lan_ns svc; }

# lan_up [STATE_DIR]: the bridge and the service's namespace; hosts come with lan_host.
lan_up() {
  [[ $(id -u) -eq 0 ]] || lan__die "needs root (network namespaces)" || return 1
  if [[ -n ${1:-} ]]; then
    LAN_DIR=$1
    mkdir -p "$LAN_DIR"
  else
    LAN_DIR=$(mktemp -d /tmp/qv-lan.XXXXXX)
  fi
  LAN_P=${LAN_P:-qv$$}
  echo "$LAN_P" >"$LAN_DIR/prefix"
  : >"$LAN_DIR/namespaces"
  lan__netns_add lan || return 1
  ip -n "$(lan_ns lan)" link set lo up
  ip -n "$(lan_ns lan)" link add br0 type bridge
  ip -n "$(lan_ns lan)" link set br0 up
  lan__join svc "$LAN_SVC_OCTET"
}

# lan_attach STATE_DIR: takes over a LAN built by another process (the command-line form).
lan_attach() {
  LAN_DIR=$1
  [[ -f $LAN_DIR/prefix ]] || lan__die "no LAN state in $LAN_DIR" || return 1
  LAN_P=$(cat "$LAN_DIR/prefix")
}

lan__netns_add() {
  local ns
  ns=$(lan_ns "$1")
  ip netns add "$ns" || return 1
  echo "$ns" >>"$LAN_DIR/namespaces"
}

# lan__join NAME OCTET: namespace NAME on the bridge with address LAN_NET.OCTET/24.
lan__join() {
  local name=$1 octet=$2 ns br
  ns=$(lan_ns "$name")
  br=$(lan_ns lan)
  lan__netns_add "$name" || return 1
  ip -n "$br" link add "p$octet" type veth peer name eth0 netns "$ns"
  ip -n "$br" link set "p$octet" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 address "$(lan_mac "$octet")"
  ip -n "$ns" addr add "$(lan_ip "$octet")/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# lan_host OCTET ROLE [DEVSIM ARGS...]: a device host at LAN_NET.OCTET running devsim in ROLE.
lan_host() {
  local octet=$1
  lan__join "h$octet" "$octet" || return 1
  lan_start_device "$@"
}

# lan_empty_host OCTET: a host that answers ARP but runs nothing.
lan_empty_host() { lan__join "h$1" "$1"; }

# lan_start_device OCTET ROLE [DEVSIM ARGS...]: (re)starts the host's simulator and waits until
# it listens. Print-port jobs land in $(lan_jobs OCTET).
lan_start_device() {
  local octet=$1 role=$2
  shift 2
  local dir=$LAN_DIR/h$octet
  mkdir -p "$dir/jobs"
  rm -f "$dir/ready"
  ip netns exec "$(lan_ns "h$octet")" "$LAN_BIN_DIR/devsim" --role "$role" \
    --address "$(lan_ip "$octet")" --record-dir "$dir/jobs" --ready-file "$dir/ready" "$@" \
    >>"$dir/devsim.log" 2>&1 &
  echo $! >"$dir/pid"
  local tries=100
  while [[ ! -e $dir/ready ]]; do
    if ((tries-- == 0)) || ! lan__alive "$(cat "$dir/pid")"; then
      cat "$dir/devsim.log" >&2
      lan__die "devsim $role at $(lan_ip "$octet") did not start"
      return 1
    fi
    sleep 0.05
  done
}

lan_jobs() { echo "$LAN_DIR/h$1/jobs"; }

# lan_stop_device OCTET: switches the device off (the host itself stays on the LAN).
lan_stop_device() {
  local pidfile=$LAN_DIR/h$1/pid
  [[ -f $pidfile ]] || return 0
  lan__end "$(cat "$pidfile")"
  rm -f "$pidfile"
}

# True while PID runs (a zombie that waits to be reaped counts as ended).
lan__alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# lan__end PID: SIGTERM, up to 5 s to exit, then SIGKILL. Only PIDs this LAN started come here.
lan__end() {
  local pid=$1 tries=100
  kill -TERM "$pid" 2>/dev/null || return 0
  while lan__alive "$pid" && ((tries-- > 0)); do sleep 0.05; done
  lan__alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# lan__nft OCTET RULES...: the host's own filter table, created on first use.
lan__nft() {
  local ns
  ns=$(lan_ns "h$1")
  shift
  if ! ip netns exec "$ns" nft list table inet lan >/dev/null 2>&1; then
    ip netns exec "$ns" nft -f - <<'EOF' || return 1
table inet lan {
  chain input { type filter hook input priority 0; policy accept; }
}
EOF
  fi
  ip netns exec "$ns" nft "$@"
}

# lan_drop OCTET: the host still answers ARP (so its MAC is known) but drops every IP packet, as
# a firewalled or hung machine does: connections to it run into their time limits.
lan_drop() { lan__nft "$1" add rule inet lan input meta nfproto ipv4 drop; }

# lan_watch_port OCTET PORT: counts connection attempts (SYNs) to PORT on the host.
lan_watch_port() {
  lan__nft "$1" insert rule inet lan input tcp dport "$2" tcp flags '& (syn | ack) == syn' \
    counter comment "\"watch $2\""
}

# lan_port_attempts OCTET PORT: how many connection attempts PORT has seen.
lan_port_attempts() {
  ip netns exec "$(lan_ns "h$1")" nft list chain inet lan input |
    sed -n "s/.*counter packets \([0-9]*\) .*comment \"watch $2\".*/\1/p"
}

# lan_svc CMD...: runs CMD in the service's namespace.
lan_svc() { ip netns exec "$(lan_svc_ns)" "$@"; }

# lan_arp_learn OCTET...: the till talks to these hosts (one HTTP attempt each), so that their
# MAC addresses are in its ARP cache, as they are on a till that has used its devices. Entries
# age out: call it shortly before the service takes its ARP snapshot.
lan_arp_learn() {
  local o
  for o in "$@"; do lan_svc curl -s -o /dev/null --max-time 2 "http://$(lan_ip "$o")/" || true; done
}

# lan_shop [STATE_DIR]: the standard shop, one host per kind of thing discovery meets.
#   .10 Star printer   .11 Zebra printer   .12 Epson printer   .13 PAX terminal
#   .14 web server answering 404 (no device)
#   .15 open print port, telnet refused (the banner read's retry path; no device)
#   .16 Zebra printer behind a firewall that drops everything (no device)
# Every other address of the /24 has no host at all.
lan_shop() {
  lan_up "$@" || return 1
  lan_host 10 star &&
    lan_host 11 zebra &&
    lan_host 12 epson &&
    lan_host 13 pax &&
    lan_host 14 web404 &&
    lan_host 15 telnet-refuse &&
    lan_host 16 zebra &&
    lan_drop 16
}

# lan_start_service WORKDIR STDERR_FILE [--read-only]: starts the service (with the QV_* settings
# of the environment) in the service's namespace, in WORKDIR, and waits until it answers. With
# --read-only WORKDIR is mounted read-only for the service alone (root ignores file modes).
# The print-queue finder is pointed at a print server that does not exist, so the device list
# holds the LAN's devices only. LAN_SVC_PID is the service's PID.
lan_start_service() {
  local dir=$1 log=$2 mode=${3:-}
  local run=(ip netns exec "$(lan_svc_ns)")
  if [[ $mode == --read-only ]]; then
    run+=(unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" &&
      shift && exec "$@"' sh "$dir")
  fi
  run+=(env CUPS_SERVER="$LAN_DIR/no-print-server.sock" HOME="$LAN_DIR"
    "$LAN_BIN_DIR/qv-connect")
  (cd "$dir" && exec "${run[@]}") 2>"$log" &
  LAN_SVC_PID=$!
  local tries=600
  until lan_svc curl -sk --max-time 2 -o /dev/null "$LAN_URL/"; do
    if ((tries-- == 0)) || ! lan__alive "$LAN_SVC_PID"; then
      cat "$log" >&2
      lan__die "the service did not start"
      return 1
    fi
    sleep 0.05
  done
}

# lan_stop_service: interrupts the service; LAN_SVC_STATUS is its exit status.
lan_stop_service() {
  [[ -n $LAN_SVC_PID ]] || return 0
  kill -INT "$LAN_SVC_PID" 2>/dev/null || true
  LAN_SVC_STATUS=0
  wait "$LAN_SVC_PID" || LAN_SVC_STATUS=$?
  LAN_SVC_PID=
}

# lan_get PATH [CURL ARGS...]: an authorised GET from inside the service's namespace, verifying
# the service's certificate. Sets LAN_STATUS and LAN_BODY (trailing line feed kept).
lan_get() {
  local path=$1
  shift
  LAN_STATUS=$(lan_svc curl -s --cacert "$QV_CERT_FILE" --max-time 180 -H "$LAN_AUTH" \
    -o "$LAN_DIR/body" -w '%{http_code}' "$@" "$LAN_URL$path") || true
  LAN_BODY=$(cat "$LAN_DIR/body" 2>/dev/null; echo x)
  LAN_BODY=${LAN_BODY%x}
}

# lan_down: ends this LAN's service and simulators and removes its namespaces and state.
lan_down() {
  [[ -n $LAN_DIR && -d $LAN_DIR ]] || return 0
  local pidfile ns
  [[ -n $LAN_SVC_PID ]] && lan__end "$LAN_SVC_PID"
  LAN_SVC_PID=
  for pidfile in "$LAN_DIR"/h*/pid; do
    [[ -f $pidfile ]] && lan__end "$(cat "$pidfile")"
  done
  if [[ -f $LAN_DIR/namespaces ]]; then
    while read -r ns; do
      ip netns del "$ns" 2>/dev/null || true
    done < <(tac "$LAN_DIR/namespaces")
  fi
  rm -rf "$LAN_DIR"
  LAN_DIR=
}

# lan_make_settings DIR: a fresh self-signed certificate for localhost with a PKCS#8 key, and
# random credentials, exported as the service's settings. LAN_AUTH is the matching curl header.
lan_make_settings() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    2>/dev/null || return 1
  chmod 600 "$dir/key.pem"
  export QV_CERT_FILE=$dir/cert.pem QV_KEY_FILE=$dir/key.pem
  QV_AUTH_USER=till-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  QV_AUTH_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  export QV_AUTH_USER QV_AUTH_PASSWORD
  LAN_AUTH="Authorization: Basic $(printf '%s:%s' "$QV_AUTH_USER" "$QV_AUTH_PASSWORD" | base64 -w0)"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case ${1:-} in
    up)
      trap 'lan_down' ERR
      lan_shop "${2:-}"
      trap - ERR
      echo "$LAN_DIR"
      ;;
    down)
      lan_attach "${2:?state directory}"
      lan_down
      ;;
    run-in-svc)
      lan_attach "${2:?state directory}"
      shift 2
      lan_svc "$@"
      ;;
    *)
      echo "usage: $0 up [STATE_DIR] | down STATE_DIR | run-in-svc STATE_DIR CMD..." >&2
      exit 2
      ;;
  esac
fi
