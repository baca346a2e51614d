# Helpers for the scripts that start the service and talk to it over HTTPS; sourced in place of
# lib.sh, which it loads. Every wait here is bounded; every process started here is ended by its
# PID.

# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SVC_URL=https://localhost:10443
SVC_PID=
SVC_TMP=$(mktemp -d)

svc_cleanup() {
  if [[ -n $SVC_PID ]] && kill -0 "$SVC_PID" 2>/dev/null; then
    kill -KILL "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
  fi
  rm -rf "$SVC_TMP"
}
trap svc_cleanup EXIT

# A fresh self-signed certificate with a PKCS#8 key, and random credentials; the password holds
# a colon, which Basic authentication must keep as part of the password.
svc_make_settings() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost \
    -keyout "$SVC_TMP/key.pem" -out "$SVC_TMP/cert.pem" 2>/dev/null
  export QV_CERT_FILE=$SVC_TMP/cert.pem QV_KEY_FILE=$SVC_TMP/key.pem
  QV_AUTH_USER=u$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  QV_AUTH_PASSWORD=p$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n'):$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  export QV_AUTH_USER QV_AUTH_PASSWORD
  SVC_AUTH="authorization: Basic $(printf '%s:%s' "$QV_AUTH_USER" "$QV_AUTH_PASSWORD" | base64 -w0)"
}

# Polls `cond` (a command) every 0.05 s for at most $1 seconds.
svc_wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 20))
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

svc_listening() { curl -sk --http1.1 --max-time 2 -o /dev/null "$SVC_URL/"; }

# svc_start BINARY [ARGS...]: runs it in a fresh working directory, stderr to $SVC_TMP/stderr,
# and waits until it answers.
svc_start() {
  mkdir -p "$SVC_TMP/run"
  (cd "$SVC_TMP/run" && exec "$@" 2>"$SVC_TMP/stderr") &
  SVC_PID=$!
  if ! svc_wait_for 30 svc_listening; then
    echo "service did not start; its stderr:" >&2
    cat "$SVC_TMP/stderr" >&2
    exit 1
  fi
}

# Sends SIGINT and sets SVC_STATUS to the exit status.
svc_interrupt() {
  kill -INT "$SVC_PID"
  SVC_STATUS=0
  wait "$SVC_PID" || SVC_STATUS=$?
  SVC_PID=
}

# req PROTO METHOD PATH [CURL ARGS...]: PROTO is 1.1 or 2. Sets STATUS, BODY, VERSION and
# $SVC_TMP/headers (one "name: value" per line, names lower-cased, CR removed).
req() {
  local proto=$1 method=$2 path=$3
  shift 3
  local flag=--http1.1
  [[ $proto == 2 ]] && flag=--http2
  local out
  # A failed transfer must not leave the previous reply behind.
  : >"$SVC_TMP/body"
  : >"$SVC_TMP/raw_headers"
  out=$(curl -sk "$flag" --max-time 20 -X "$method" -D "$SVC_TMP/raw_headers" \
    -o "$SVC_TMP/body" -w '%{http_code} %{http_version}' "$@" "$SVC_URL$path") || true
  STATUS=${out%% *}
  VERSION=${out##* }
  BODY=$(cat "$SVC_TMP/body"; echo x)
  BODY=${BODY%x}
  # Only the final header block: the status line starts each block.
  awk 'BEGIN{IGNORECASE=1} /^HTTP\//{n=0; delete h; next} {sub(/\r$/,"")} /:/{i=index($0,":");
       name=tolower(substr($0,1,i-1)); val=substr($0,i+1); sub(/^ /,"",val); h[n++]=name": "val}
       END{for(i=0;i<n;i++) print h[i]}' "$SVC_TMP/raw_headers" >"$SVC_TMP/headers"
}

# hdr NAME: the value of the response header NAME (lower case) of the last req, empty if absent.
hdr() { awk -v n="$1: " 'index($0,n)==1{print substr($0,length(n)+1); exit}' "$SVC_TMP/headers"; }

# The sorted names of the last reply's headers, without those any server adds (date, length).
hdr_names() {
  cut -d: -f1 "$SVC_TMP/headers" | grep -vx -e date -e content-length | sort | tr '\n' ' '
}

# nreq METHOD PATH [NGHTTP ARGS...]: the same request through nghttp (HTTP/2 only). Sets
# NSTATUS, NBODY and $SVC_TMP/nheaders.
nreq() {
  local method=$1 path=$2
  shift 2
  local args=(-y -t 20 -H ":method: $method" "$@" "$SVC_URL$path")
  nghttp -nv "${args[@]}" >"$SVC_TMP/nghttp_verbose" 2>&1 || true
  NBODY=$(nghttp "${args[@]}" 2>/dev/null; echo x)
  NBODY=${NBODY%x}
  # Response header lines look like: [  0.012] recv (stream_id=13) content-type: application/json
  sed -n 's/^\[[ 0-9.]*\] recv (stream_id=[0-9]*) //p' "$SVC_TMP/nghttp_verbose" |
    grep -v '^:' >"$SVC_TMP/nheaders" || true
  NSTATUS=$(sed -n 's/^\[[ 0-9.]*\] recv (stream_id=[0-9]*) :status: //p' \
    "$SVC_TMP/nghttp_verbose" | head -n1)
}
nhdr() { awk -v n="$1: " 'index($0,n)==1{print substr($0,length(n)+1); exit}' "$SVC_TMP/nheaders"; }
