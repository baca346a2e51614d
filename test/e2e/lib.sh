# Shared helpers for the end-to-end scripts. Sourced, not run.
set -euo pipefail
: "${QV_BIN_DIR:?QV_BIN_DIR names the bin directory of the build}"
: "${QV_SOURCE_DIR:?QV_SOURCE_DIR names the source tree}"

# Refuse to run where a scan would reach a real network: only loopback may be up here, or the
# test hosts our own scripts build.
e2e_require_private_netns() {
  if ip -o -4 addr show scope global 2>/dev/null | grep -q . && [[ -z ${QV_E2E_LAN:-} ]]; then
    echo "refusing to run: this network namespace has global IPv4 addresses" >&2
    exit 1
  fi
}

E2E_FAILS=0
E2E_PASSES=0
check() {  # check NAME WANT GOT
  if [[ "$2" == "$3" ]]; then
    E2E_PASSES=$((E2E_PASSES + 1))
  else
    E2E_FAILS=$((E2E_FAILS + 1))
    printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$1" "$2" "$3" >&2
  fi
}
check_contains() {  # check_contains NAME NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then
    E2E_PASSES=$((E2E_PASSES + 1))
  else
    E2E_FAILS=$((E2E_FAILS + 1))
    printf 'FAIL %s\n  want to contain: %q\n  got: %q\n' "$1" "$2" "$3" >&2
  fi
}
e2e_finish() {
  echo "$E2E_PASSES checks passed, $E2E_FAILS failed"
  [[ $E2E_FAILS -eq 0 ]]
}
