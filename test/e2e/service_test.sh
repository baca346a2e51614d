#!/usr/bin/env bash
# The service's spine through the real binary: command line and exit statuses, the log file,
# the wrapper's statuses, headers and bodies over HTTP/1.1 and HTTP/2 (curl and nghttp), clients
# that misbehave, and the interrupt.
source "$(dirname "$0")/service_lib.sh"
e2e_require_private_netns

BIN=$QV_BIN_DIR/qv-connect
svc_make_settings

# run_cli ARGS...: runs the binary to completion (bounded), sets CLI_STATUS and CLI_ERR.
run_cli() {
  CLI_STATUS=0
  (cd "$SVC_TMP" && timeout 30 "$@" >"$SVC_TMP/cli_out" 2>"$SVC_TMP/cli_err") || CLI_STATUS=$?
  CLI_ERR=$(cat "$SVC_TMP/cli_err")
}

# --- command line and settings -------------------------------------------------------------
run_cli "$BIN" -h
check "-h exits 0" 0 "$CLI_STATUS"
check_contains "-h lists -output" "log file path" "$CLI_ERR"
run_cli "$BIN" -no-such-option
check "unknown option exits 2" 2 "$CLI_STATUS"
run_cli "$BIN" -log-level verbose
check "unknown level exits 1" 1 "$CLI_STATUS"
check_contains "unknown level is quoted" "verbose" "$CLI_ERR"
run_cli "$BIN" -output "$SVC_TMP/missing/dir/log"
check "log file in a missing directory exits 1" 1 "$CLI_STATUS"
check_contains "log file failure on stderr" "Unable to open specified file for output: " "$CLI_ERR"

for setting in QV_CERT_FILE QV_KEY_FILE QV_AUTH_USER QV_AUTH_PASSWORD; do
  run_cli env -u "$setting" "$BIN"
  check "missing $setting exits 1" 1 "$CLI_STATUS"
  check_contains "missing $setting is named" "Missing setting $setting" "$CLI_ERR"
  run_cli env "$setting=" "$BIN"
  check "empty $setting exits 1" 1 "$CLI_STATUS"
  check_contains "empty $setting is named" "Missing setting $setting" "$CLI_ERR"
done
if [[ $CLI_ERR == *"$QV_AUTH_USER"* ]]; then check "user name never printed" no yes; fi

printf 'not a certificate\n' >"$SVC_TMP/bad.pem"
run_cli env QV_CERT_FILE="$SVC_TMP/bad.pem" "$BIN"
check "bad certificate exits 1" 1 "$CLI_STATUS"
check_contains "bad certificate is a fatal line" "level=fatal" "$CLI_ERR"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other \
  -keyout "$SVC_TMP/other_key.pem" -out "$SVC_TMP/other_cert.pem" 2>/dev/null
run_cli env QV_KEY_FILE="$SVC_TMP/other_key.pem" "$BIN"
check "key of another certificate exits 1" 1 "$CLI_STATUS"
check_contains "mismatched key is a fatal line" "level=fatal" "$CLI_ERR"

# The port is taken: serving fails with the bind error's text.
socat TCP-LISTEN:10443,bind=127.0.0.1,reuseaddr STDOUT >/dev/null 2>&1 &
BLOCKER=$!
port_taken() { ss -ltn 2>/dev/null | grep -q '127.0.0.1:10443 '; }
svc_wait_for 10 port_taken || check "blocker listens" yes no
run_cli "$BIN"
check "port in use exits 1" 1 "$CLI_STATUS"
check_contains "port in use is a fatal line" "level=fatal" "$CLI_ERR"
kill "$BLOCKER" 2>/dev/null || true
wait "$BLOCKER" 2>/dev/null || true

# --- start and log file -------------------------------------------------------------------
LOG=$SVC_TMP/service.log
printf 'earlier line\n' >"$LOG"
svc_start "$BIN" -output "$LOG"
check_contains "stderr names the log file" "Directing logs to file: $LOG" "$(cat "$SVC_TMP/stderr")"
refresh_done() { grep -q 'msg="Device registry: refresh-complete"' "$LOG"; }
svc_wait_for 120 refresh_done || check "first refresh completes" yes no
LOG_TEXT=$(cat "$LOG")
check "log file is appended to" "earlier line" "$(head -n1 "$LOG")"
check_contains "start-up line" \
  'level=info msg="Quorvane Zirider API server v6.25.0 starting on localhost:10443"' "$LOG_TEXT"
check_contains "refresh-start line" 'level=info msg="Device registry: refresh-start"' "$LOG_TEXT"
check "no redirect line in the file" 0 "$(grep -c 'Directing logs' "$LOG" || true)"
check "every later line is plain" 0 \
  "$(tail -n +2 "$LOG" | grep -cvE '^time="[0-9T:+Z-]+" level=[a-z]+( msg=.*)?$' || true)"
check "no credentials in the log" 0 \
  "$(grep -cF -e "$QV_AUTH_USER" -e "$QV_AUTH_PASSWORD" "$LOG" || true)"

# --- the wrapper over both protocols -------------------------------------------------------
ORIGIN=https://pos.example.test
CORS="access-control-allow-headers access-control-allow-methods access-control-allow-origin "
PLAIN="text/plain; charset=utf-8"
AUTH=(-H "$SVC_AUTH")

for p in 1.1 2; do
  req "$p" GET /
  check "h$p protocol negotiated" "$p" "$VERSION"
  check "h$p root status" 200 "$STATUS"
  check "h$p root body" '{"data":{"status":"ok","version":"6.25.0"}}'$'\n' "$BODY"
  check "h$p root headers" "content-type " "$(hdr_names)"
  check "h$p root content type" application/json "$(hdr content-type)"

  req "$p" GET / -H "Origin: $ORIGIN"
  check "h$p CORS header set" "${CORS}content-type " "$(hdr_names)"
  check "h$p CORS origin copied" "$ORIGIN" "$(hdr access-control-allow-origin)"
  check "h$p CORS methods" "POST, GET, OPTIONS, PUT, DELETE" "$(hdr access-control-allow-methods)"
  check "h$p CORS headers" \
    "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization" \
    "$(hdr access-control-allow-headers)"

  for opt in "OPTIONS /devices/anything/at/all" "OPTIONS /devices"; do
    req "$p" ${opt} -H "Origin: $ORIGIN"
    check "h$p $opt status" 200 "$STATUS"
    check "h$p $opt body" "" "$BODY"
    check "h$p $opt headers" "${CORS}content-type " "$(hdr_names)"
  done
  req "$p" OPTIONS /nothing
  check "h$p OPTIONS without Origin headers" "content-type " "$(hdr_names)"

  creds() { printf '%s' "$1" | base64 -w0; }
  BAD_AUTH=("" "basic $(creds "$QV_AUTH_USER:$QV_AUTH_PASSWORD")"
    "Basic $(creds "$QV_AUTH_USER:wrong")" "Basic $(creds "$QV_AUTH_USER$QV_AUTH_PASSWORD")"
    "Basic $(creds "$QV_AUTH_USER:${QV_AUTH_PASSWORD%%:*}")" "Basic !!!!")
  for bad in "${BAD_AUTH[@]}"; do
    args=()
    [[ -n $bad ]] && args=(-H "Authorization: $bad")
    req "$p" GET /devices "${args[@]}"
    check "h$p 401 status [$bad]" 401 "$STATUS"
    check "h$p 401 body" $'Unauthorized\n' "$BODY"
    check "h$p 401 realm" "Basic realm=Restricted" "$(hdr www-authenticate)"
    check "h$p 401 headers" "content-type www-authenticate x-content-type-options " "$(hdr_names)"
    check "h$p 401 content type" "$PLAIN" "$(hdr content-type)"
    check "h$p 401 nosniff" nosniff "$(hdr x-content-type-options)"
  done

  req "$p" GET /devices "${AUTH[@]}"
  check "h$p devices status" 200 "$STATUS"
  check_contains "h$p devices is an array" '{"data":[' "$BODY"

  while IFS='|' read -r method path status location; do
    req "$p" "$method" "$path" -H "Origin: $ORIGIN"
    check "h$p $method $path status" "$status" "$STATUS"
    check "h$p $method $path location" "$location" "$(hdr location)"
    check "h$p $method $path body" "" "$BODY"
    check "h$p $method $path headers" "${CORS}content-type location " "$(hdr_names)"
    check "h$p $method $path content type" application/json "$(hdr content-type)"
  done <<'CASES'
GET|/devices/|301|/devices
GET|/devices/?refresh=true&x=%41|301|/devices?refresh=true&x=%41
GET|/DEVICES|301|/devices
POST|/devices/abc/printImages/|307|/devices/abc/printImages
POST|/devices//abc/kickCashDrawer|307|/devices/abc/kickCashDrawer
CASES

  while IFS='|' read -r method path status allow body; do
    req "$p" "$method" "$path" -H "Origin: $ORIGIN"
    check "h$p $method $path status" "$status" "$STATUS"
    check "h$p $method $path allow" "$allow" "$(hdr allow)"
    check "h$p $method $path body" "$body"$'\n' "$BODY"
    check "h$p $method $path content type" "$PLAIN" "$(hdr content-type)"
    check "h$p $method $path nosniff" nosniff "$(hdr x-content-type-options)"
    check_contains "h$p $method $path keeps CORS" "$CORS" "$(hdr_names)"
  done <<'CASES'
PUT|/devices|405|GET, OPTIONS|Method Not Allowed
GET|/devices/abc/kickCashDrawer|405|OPTIONS, POST|Method Not Allowed
POST|/devices|405|GET, OPTIONS|Method Not Allowed
GET|/nothing|404||404 page not found
POST|/devices/abc/unknownCommand|404||404 page not found
CASES

  req "$p" POST /devices/nope/kickCashDrawer "${AUTH[@]}"
  check "h$p unknown device status" 400 "$STATUS"
  check "h$p unknown device body" '{"data":"Device not found: nope"}'$'\n' "$BODY"
  check "h$p error reply is JSON" application/json "$(hdr content-type)"
done

# --- nghttp, another HTTP/2 client -----------------------------------------------------------
nreq GET /
check "nghttp root status" 200 "$NSTATUS"
check "nghttp root body" '{"data":{"status":"ok","version":"6.25.0"}}'$'\n' "$NBODY"
check "nghttp root type" application/json "$(nhdr content-type)"
nreq GET /devices -H "origin: $ORIGIN"
check "nghttp 401 status" 401 "$NSTATUS"
check "nghttp 401 realm" "Basic realm=Restricted" "$(nhdr www-authenticate)"
check "nghttp 401 origin" "$ORIGIN" "$(nhdr access-control-allow-origin)"
check "nghttp 401 body" $'Unauthorized\n' "$NBODY"
nreq GET /devices -H "$SVC_AUTH"
check "nghttp devices status" 200 "$NSTATUS"
nreq OPTIONS /devices/x/printImages -H "origin: $ORIGIN"
check "nghttp OPTIONS status" 200 "$NSTATUS"
check "nghttp OPTIONS body" "" "$NBODY"
check "nghttp OPTIONS methods" "POST, GET, OPTIONS, PUT, DELETE" \
  "$(nhdr access-control-allow-methods)"
nreq GET '/devices/?refresh=true'
check "nghttp redirect status" 301 "$NSTATUS"
check "nghttp redirect location" "/devices?refresh=true" "$(nhdr location)"
nreq PUT /devices
check "nghttp 405 status" 405 "$NSTATUS"
check "nghttp 405 allow" "GET, OPTIONS" "$(nhdr allow)"
check "nghttp 405 nosniff" nosniff "$(nhdr x-content-type-options)"
nreq GET /nothing
check "nghttp 404 status" 404 "$NSTATUS"
check "nghttp 404 body" $'404 page not found\n' "$NBODY"
printf '{}' >"$SVC_TMP/empty_object.json"
nreq POST /devices/nope/readCardData -H "$SVC_AUTH" -d "$SVC_TMP/empty_object.json"
check "nghttp POST status" 400 "$NSTATUS"
check "nghttp POST body" '{"data":"Device not found: nope"}'$'\n' "$NBODY"

# --- clients that misbehave do not stop the service -----------------------------------------
printf 'GET / HTTP/1.1\r\n\r\n' | timeout 10 socat -t 1 - TCP:127.0.0.1:10443 >/dev/null 2>&1 || true
printf 'garbage\r\n\r\n' | timeout 10 socat -t 1 - OPENSSL:127.0.0.1:10443,verify=0 \
  >/dev/null 2>&1 || true
printf 'POST /devices/x/readCardData HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{"a' |
  timeout 10 socat -t 1 - OPENSSL:127.0.0.1:10443,verify=0 >/dev/null 2>&1 || true
printf 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\xff\x07garbage' |
  timeout 10 openssl s_client -alpn h2 -connect 127.0.0.1:10443 -servername localhost \
    >/dev/null 2>&1 || true
for p in 1.1 2; do
  req "$p" GET /
  check "h$p serves after misbehaving clients" 200 "$STATUS"
done

# --- the interrupt ---------------------------------------------------------------------------
svc_interrupt
check "SIGINT exits 1" 1 "$SVC_STATUS"
check "shutting down line" 1 "$(grep -c 'level=info msg="Shutting down..."' "$LOG" || true)"

e2e_finish
