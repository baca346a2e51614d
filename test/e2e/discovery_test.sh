#!/usr/bin/env bash
# Network discovery through the real binary on a test shop LAN (scripts/lan.sh): which hosts
# become devices and under which ids, names and JSON forms; the cache file in the working
# directory across a restart, a device switched off, a corrupt file and a read-only directory.
# Every refresh scans a /24 full of silent addresses (about 11 s), so there are
# only four.
source "$(dirname "$0")/lib.sh"
e2e_require_private_netns
LAN_BIN_DIR=$QV_BIN_DIR
source "$QV_SOURCE_DIR/scripts/lan.sh"

T=$(mktemp -d)
trap 'lan_down; rm -rf "$T"' EXIT

lan_shop
for host in 10 12 13 15; do lan_watch_port "$host" 23; done
lan_make_settings "$T"
CACHE=network_devices.cache

PRINTER_CMDS='[{"name":"printImages","props":{"dpi":160,"receipts":true}},{"name":"kickCashDrawer"}]'
ZEBRA_CMDS='[{"name":"printImages","props":{"dpi":203,"labels":true}}]'
PAX_CMDS='[{"name":"startPaymentTransaction"},{"name":"resetDevice"},{"name":"readCardData"}]'
device() {  # device OCTET NAME VENDOR COMMANDS [ID]: the JSON form of the host's device
  printf '{"id":"%s","name":"%s","vendor":"%s","ip":"%s","commands":%s}' \
    "${5:-$(lan_mac "$1")}" "$2 ($(lan_ip "$1"))" "$3" "$(lan_ip "$1")" "$4"
}
EPSON=$(device 12 "Epson Printer" epson "$PRINTER_CMDS")
PAX=$(device 13 "PAX Payment Terminal" pax "$PAX_CMDS")
PAX_BY_IP=$(device 13 "PAX Payment Terminal" pax "$PAX_CMDS" "$(lan_ip 13)")
STAR=$(device 10 "Star Micronics TSP143" starmicronics "$PRINTER_CMDS")
STAR_OFF=$(device 10 "Star Micronics " starmicronics "$PRINTER_CMDS")
ZEBRA=$(device 11 "Zebra Printer" zebra "$ZEBRA_CMDS")
# expect_list NAME DEVICE...: the last reply is the envelope of exactly these devices, in order.
expect_list() {
  local name=$1 IFS=,
  shift
  check "$name" "{\"data\":[$*]}"$'\n' "$LAN_BODY"
}

# cache_entry TYPE OCTET NAME [ID]: a cache line up to its LastSeen value.
cache_entry() {
  printf '{"Type":"*devices.%s","ID":"%s","Name":"%s (%s)","IP":"%s","LastSeen":"' \
    "$1" "${4:-$(lan_mac "$2")}" "$3" "$(lan_ip "$2")" "$(lan_ip "$2")"
}
# The cache lines without their LastSeen values, sorted (entry order follows the scan's timing).
cache_entries() { sed 's/"LastSeen":".*$/"LastSeen":"/' "$1" | sort; }
RFC3339='"LastSeen":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{0,8}[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"\}$'

# --- first start, no cache file: the scan alone ------------------------------------------------
# The terminal is not in the ARP cache yet: the snapshot comes before the scan, so it is known by
# its address.
lan_arp_learn 10 11 12
mkdir "$T/shop"
lan_start_service "$T/shop" "$T/log1"
lan_get /devices
check "first list status" 200 "$LAN_STATUS"
expect_list "first list: the four devices by name; MAC ids where ARP knew them" \
  "$EPSON" "$PAX_BY_IP" "$STAR" "$ZEBRA"
check "no load warning without a file" 0 "$(grep -c 'Failed to load network device cache' "$T/log1")"
check "cache file written" yes "$([[ -f $T/shop/$CACHE ]] && echo yes)"
check "cache lines" "$(printf '%s\n' "$(cache_entry EpsonPrinter 12 "Epson Printer")" \
  "$(cache_entry PAXPaymentTerminal 13 "PAX Payment Terminal" "$(lan_ip 13)")" \
  "$(cache_entry StarMicronicsPrinter 10 "Star Micronics TSP143")" \
  "$(cache_entry ZebraPrinter 11 "Zebra Printer")" | sort)" "$(cache_entries "$T/shop/$CACHE")"
check "every cache line ends in an RFC 3339 LastSeen" 0 "$(grep -cvE "$RFC3339" "$T/shop/$CACHE")"
STAR_LINE=$(grep -F '"*devices.StarMicronicsPrinter"' "$T/shop/$CACHE" || true)

# Telnet: asked only where the print port is open; a refused port is tried exactly five times.
check "refused telnet tried 5 times" 5 "$(lan_port_attempts 15 23)"
check "Star banner read once" 1 "$(lan_port_attempts 10 23)"
check "no telnet without a print port (Epson)" 0 "$(lan_port_attempts 12 23)"
check "no telnet without a print port (PAX)" 0 "$(lan_port_attempts 13 23)"
# The print-port probe connects and sends nothing, so no host has received a print job.
check "probes print nothing" 0 "$(find "$(lan_jobs 10)" "$(lan_jobs 11)" "$(lan_jobs 15)" -type f | wc -l)"

# --- the Star printer switched off; restart: the cache file brings it back ------------------------
lan_stop_device 10
lan_stop_service
check "interrupt exits 1" 1 "$LAN_SVC_STATUS"
# Now the terminal's MAC is known too: its new entry replaces the one at the same address.
lan_arp_learn 10 11 12 13
lan_start_service "$T/shop" "$T/log2"
lan_get /devices
check "after restart status" 200 "$LAN_STATUS"
expect_list "switched-off Star listed under its rebuilt name; the terminal once, by MAC" \
  "$EPSON" "$PAX" "$STAR_OFF" "$ZEBRA"
check "its cache line is kept as it was read" "$STAR_LINE" \
  "$(grep -F '"*devices.StarMicronicsPrinter"' "$T/shop/$CACHE")"

# --- a corrupt cache file: warned about, the cache in memory stays, the save replaces the file ----
{
  printf '{"Type":"*devices.EpsonPrinter","ID":"02:00:00:00:00:63","Name":"Epson Printer (%s)","IP":"%s","LastSeen":"2024-01-02T03:04:05Z"}\n' \
    "$(lan_ip 99)" "$(lan_ip 99)"
  printf '{"Type":"*devices.ZebraPrinter","ID":"02:00:00:00:00:64","Name":"Zebra Printer (%s)","IP":"%s","LastSeen":"2024-01-02T03:04:05Z"}\n' \
    "$(lan_ip 100)" "$(lan_ip 100)"
  printf '{"Type":"*devices.PAXPaymentTer'
} >"$T/shop/$CACHE"
lan_arp_learn 10 11 12 13
lan_get "/devices?refresh=true"
check "refresh over a corrupt file status" 200 "$LAN_STATUS"
expect_list "entries before the damage are not taken; the Star stays from memory" \
  "$EPSON" "$PAX" "$STAR_OFF" "$ZEBRA"
check_contains "load warning" 'level=warning msg="Failed to load network device cache: ' \
  "$(cat "$T/log2")"
check "the save replaced the corrupt file" "$(printf '%s\n' \
  "$(cache_entry EpsonPrinter 12 "Epson Printer")" \
  "$(cache_entry PAXPaymentTerminal 13 "PAX Payment Terminal")" \
  "$(cache_entry StarMicronicsPrinter 10 "Star Micronics TSP143")" \
  "$(cache_entry ZebraPrinter 11 "Zebra Printer")" | sort)" "$(cache_entries "$T/shop/$CACHE")"
check "the Star's line is written back unchanged" "$STAR_LINE" \
  "$(grep -F '"*devices.StarMicronicsPrinter"' "$T/shop/$CACHE")"
check "replaced file is whole" 0 "$(grep -cvE "$RFC3339" "$T/shop/$CACHE")"
lan_stop_service

# --- a read-only working directory: the save fails, the service still answers -----------------
mkdir "$T/readonly"
lan_arp_learn 10 11 12 13
lan_start_service "$T/readonly" "$T/log3" --read-only
lan_get /devices
check "read-only directory status" 200 "$LAN_STATUS"
expect_list "read-only directory: this scan's devices" "$EPSON" "$PAX" "$ZEBRA"
check_contains "save warning" 'level=warning msg="Failed to save network device cache: ' \
  "$(cat "$T/log3")"
check "no cache file in the read-only directory" "" "$(ls -A "$T/readonly")"
lan_stop_service
check "interrupt exits 1 (read-only run)" 1 "$LAN_SVC_STATUS"

e2e_finish
