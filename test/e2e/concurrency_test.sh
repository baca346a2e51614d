#!/usr/bin/env bash
# A handler that blocks holds only its own request: while a refresh waits inside the finder,
# other connections and other streams of the same HTTP/2 connection are answered, device routes
# answer from the list of the moment, and the interrupt still ends the service at once.
source "$(dirname "$0")/service_lib.sh"
e2e_require_private_netns

svc_make_settings
export QV_FAKE_JOURNAL=$SVC_TMP/journal QV_FAKE_GATE=$SVC_TMP/gate
: >"$QV_FAKE_JOURNAL"
svc_start "$QV_BIN_DIR/qv-fake-service"
refresh_done() { grep -q 'msg="Device registry: refresh-complete"' "$SVC_TMP/stderr"; }
svc_wait_for 30 refresh_done || check "first refresh completes" yes no

STAR=00:11:62:0a:0b:0c
# The gate exists only now, so the first refresh went through; every later search waits on it.
mkfifo "$QV_FAKE_GATE"
waiting() { [[ $(grep -cx 'find waiting' "$QV_FAKE_JOURNAL") -ge $1 ]]; }
released() { [[ $(grep -cx 'find released' "$QV_FAKE_JOURNAL") -ge $1 ]]; }
open_gate() { timeout 10 sh -c 'echo go >"$1"' sh "$QV_FAKE_GATE"; }
PIDS=()
cleanup_clients() { for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap 'cleanup_clients; svc_cleanup' EXIT

# --- another connection, both protocols ------------------------------------------------------
curl -sk --http1.1 --max-time 60 -H "$SVC_AUTH" -o "$SVC_TMP/blocked1.body" \
  -w '%{http_code}' "$SVC_URL/devices?refresh=true" >"$SVC_TMP/blocked1.status" &
PIDS+=($!)
svc_wait_for 10 waiting 1 || check "refresh reaches the finder" yes no
for p in 1.1 2; do
  req "$p" GET /
  check "h$p root while a refresh waits" 200 "$STATUS"
  req "$p" GET /devices -H "$SVC_AUTH"
  check "h$p list while a refresh waits" 200 "$STATUS"
  check_contains "h$p list of the moment" "\"id\":\"$STAR\"" "$BODY"
  req "$p" POST "/devices/$STAR/kickCashDrawer" -H "$SVC_AUTH"
  check "h$p device route while a refresh waits" \
    '{"data":"Successfully kicked cash drawer"}'$'\n' "$BODY"
done
check "refresh still waiting" "" "$(cat "$SVC_TMP/blocked1.status")"
open_gate
wait "${PIDS[0]}" || true
check "released refresh answers" 200 "$(cat "$SVC_TMP/blocked1.status")"
check_contains "released refresh lists devices" "\"id\":\"$STAR\"" "$(cat "$SVC_TMP/blocked1.body")"

# --- another stream of the same HTTP/2 connection: curl ----------------------------------------
# Each transfer's line is written when that transfer ends (to unbuffered stderr), so the root's
# line appearing while the refresh is still held shows it was not queued behind it.
curl -sk --no-progress-meter --http2 --parallel --parallel-max 2 --max-time 60 -H "$SVC_AUTH" \
  -w '%{stderr}%{url_effective} %{http_code} %{http_version} %{num_connects}\n' \
  -o /dev/null "$SVC_URL/devices?refresh=true" -o /dev/null "$SVC_URL/" \
  2>"$SVC_TMP/parallel.out" &
PIDS+=($!)
root_done() { grep -q "^$SVC_URL/ " "$SVC_TMP/parallel.out"; }
svc_wait_for 10 waiting 2 || check "second refresh reaches the finder" yes no
svc_wait_for 10 root_done || check "curl: root answered while the refresh waits" yes no
check "curl: refresh still waiting" 0 "$(grep -c refresh "$SVC_TMP/parallel.out" || true)"
open_gate
wait "${PIDS[1]}" || true
check "curl: root" "$SVC_URL/ 200 2" "$(grep "^$SVC_URL/ " "$SVC_TMP/parallel.out" | cut -d' ' -f1-3)"
check "curl: refresh" "$SVC_URL/devices?refresh=true 200 2" \
  "$(grep refresh "$SVC_TMP/parallel.out" | cut -d' ' -f1-3)"
check "curl: one connection for both" 1 \
  "$(awk '{n += $4} END {print n}' "$SVC_TMP/parallel.out")"

# --- another stream of the same HTTP/2 connection: nghttp --------------------------------------
nghttp -y -v -n -t 60 -H "$SVC_AUTH" "$SVC_URL/devices?refresh=true" "$SVC_URL/" \
  >"$SVC_TMP/nghttp.out" 2>&1 &
PIDS+=($!)
# nghttp names each request's stream in the HEADERS frame it sends, then lists the :path.
stream_of() {
  awk -v want="$1" '/send HEADERS frame/ {match($0, /stream_id=[0-9]+/); id = substr($0, RSTART + 10, RLENGTH - 10)}
                    $1 == ":path:" && $2 == want {print id; exit}' "$SVC_TMP/nghttp.out"
}
status_of() {
  local id
  id=$(stream_of "$1")
  [[ -n $id ]] && sed -n "s/^\[[ 0-9.]*\] recv (stream_id=$id) :status: //p" "$SVC_TMP/nghttp.out"
}
root_answered() { [[ $(status_of /) == 200 ]]; }
svc_wait_for 10 waiting 3 || check "third refresh reaches the finder" yes no
svc_wait_for 10 root_answered || check "nghttp: root answered while the refresh waits" yes no
check "nghttp: refresh still waiting" "" "$(status_of '/devices?refresh=true')"
open_gate
wait "${PIDS[2]}" || true
check "nghttp: root" 200 "$(status_of /)"
check "nghttp: refresh" 200 "$(status_of '/devices?refresh=true')"
check "nghttp: one connection" 1 "$(grep -c 'send SETTINGS frame <length=[0-9]*, flags=0x00' "$SVC_TMP/nghttp.out")"

# --- the interrupt while a handler waits ------------------------------------------------------
curl -sk --http2 --max-time 60 -H "$SVC_AUTH" -o /dev/null "$SVC_URL/devices?refresh=true" &
PIDS+=($!)
svc_wait_for 10 waiting 4 || check "fourth refresh reaches the finder" yes no
check "finder still held" 3 "$(grep -cx 'find released' "$QV_FAKE_JOURNAL")"
kill -INT "$SVC_PID"
SVC_STATUS=0
timeout 10 tail --pid="$SVC_PID" -f /dev/null || SVC_STATUS=timeout
[[ $SVC_STATUS == timeout ]] || { wait "$SVC_PID" || SVC_STATUS=$?; }
SVC_PID=
check "SIGINT exits 1 while a handler blocks" 1 "$SVC_STATUS"
check_contains "shutting down line" 'msg="Shutting down..."' "$(cat "$SVC_TMP/stderr")"
rm -f "$QV_FAKE_GATE"

e2e_finish
