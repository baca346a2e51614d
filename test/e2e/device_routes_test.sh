#!/usr/bin/env bash
# The device routes end to end, over HTTP/1.1 and HTTP/2, against the test build of the service
# whose fixed devices (a Star-like printer with a drawer, a PAX-like terminal, an Epson printer
# that lacks its advertised capabilities) record every call in a journal file.
source "$(dirname "$0")/service_lib.sh"
e2e_require_private_netns

svc_make_settings
export QV_FAKE_JOURNAL=$SVC_TMP/journal QV_FAKE_FAIL=$SVC_TMP/fail
: >"$QV_FAKE_JOURNAL"
svc_start "$QV_BIN_DIR/qv-fake-service"
refresh_done() { grep -q 'msg="Device registry: refresh-complete"' "$SVC_TMP/stderr"; }
svc_wait_for 30 refresh_done || check "first refresh completes" yes no

STAR=00:11:62:0a:0b:0c
PAX=00:1b:72:0d:0e:0f
EPSON=00:26:ab:01:02:03
AUTH=(-H "$SVC_AUTH")
NL=$'\n'

# Journal lines written since the last jmark.
jmark() { JMARK=$(wc -l <"$QV_FAKE_JOURNAL"); }
jnew() { tail -n +"$((JMARK + 1))" "$QV_FAKE_JOURNAL"; }

# post PROTO ROUTE-PATH BODY-FILE: an authorised POST with that body ("" for no body).
post() {
  local proto=$1 path=$2 file=$3
  if [[ -n $file ]]; then
    req "$proto" POST "$path" "${AUTH[@]}" -H 'Content-Type: application/json' \
      --data-binary "@$file"
  else
    req "$proto" POST "$path" "${AUTH[@]}"
  fi
}
body() { printf '%s' "$2" >"$SVC_TMP/$1"; }

# --- print archives: three PNG pages c, a, b told apart by their widths ----------------------
mkdir -p "$SVC_TMP/pages"
"$QV_BIN_DIR/qv-e2e-png" 3 1 "$SVC_TMP/pages/c.png"
"$QV_BIN_DIR/qv-e2e-png" 1 1 "$SVC_TMP/pages/a.png"
"$QV_BIN_DIR/qv-e2e-png" 2 1 "$SVC_TMP/pages/b.png"
printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9' \
  >"$SVC_TMP/pages/b.jpg"
tar -C "$SVC_TMP/pages" -cf - c.png a.png b.png | base64 -w0 >"$SVC_TMP/cab.b64"
tar -C "$SVC_TMP/pages" -cf - c.png a.png b.png | base64 -w76 | sed 's/$/\r/' >"$SVC_TMP/cab_crlf.b64"
tar -C "$SVC_TMP/pages" -cf - c.png a.png b.jpg | base64 -w0 >"$SVC_TMP/jpeg_third.b64"
body not_base64 'this is not base64!'
check "wrapped archive has CR LF lines" yes "$(grep -q $'\r$' "$SVC_TMP/cab_crlf.b64" && echo yes)"

STAR_JSON='{"id":"00:11:62:0a:0b:0c","name":"Star Micronics TSP143 (192.0.2.21)","vendor":"starmicronics","ip":"192.0.2.21","commands":[{"name":"printImages","props":{"dpi":160,"receipts":true}},{"name":"kickCashDrawer"}]}'
PAX_JSON='{"id":"00:1b:72:0d:0e:0f","name":"PAX Payment Terminal (192.0.2.60)","vendor":"pax","ip":"192.0.2.60","commands":[{"name":"startPaymentTransaction"},{"name":"resetDevice"},{"name":"readCardData"}]}'
EPSON_JSON='{"id":"00:26:ab:01:02:03","name":"Epson Printer (192.0.2.30)","vendor":"epson","ip":"192.0.2.30","commands":[{"name":"printImages","props":{"dpi":160,"receipts":true}},{"name":"kickCashDrawer"}]}'
LIST_BODY="{\"data\":[$STAR_JSON,$PAX_JSON,$EPSON_JSON]}$NL"
RESULT_TRUE='{"data":{"result":true}}'"$NL"
NOT_SUPPORTED='{"data":"command not supported"}'"$NL"
EOF_REPLY='{"data":"EOF"}'"$NL"

body empty_object '{}'
body card '{"transactionType":"sale","amount":1.5,"timeout":3000,"allowMagneticSwipeEntry":true,"EDCType":"credit"}'
body payment '{"Type":"sale","amount":12.5,"reference":"r1","clientTransactionId":"c1","captureSignature":true}'
body payment_fail '{"type":"sale","amount":1,"reference":"fail"}'
body show '{"line1":"Total","line2":"<b>","title":"T","topDown":true}'
body show_fail '{"title":"fail"}'
body bad_json '{"amount":'
body wrong_type '{"amount":"12.50"}'

for p in 1.1 2; do
  req "$p" GET /devices "${AUTH[@]}"
  check "h$p protocol" "$p" "$VERSION"
  check "h$p device list" "$LIST_BODY" "$BODY"

  # Every device route answers an unknown id with the id in the text, and calls nothing.
  jmark
  for route in printImages resetDevice readCardData paxShowMessage paxClearMessage \
    kickCashDrawer startPaymentTransaction; do
    post "$p" "/devices/no-such-id/$route" "$SVC_TMP/empty_object"
    check "h$p $route unknown id status" 400 "$STATUS"
    check "h$p $route unknown id" '{"data":"Device not found: no-such-id"}'"$NL" "$BODY"
  done
  post "$p" "/devices/%3Cid%3E/kickCashDrawer" ""
  check "h$p unknown id escaped" '{"data":"Device not found: \u003cid\u003e"}'"$NL" "$BODY"
  check "h$p unknown ids call nothing" "" "$(jnew)"

  # kickCashDrawer: Star kicks, Epson advertises it but cannot.
  jmark
  post "$p" "/devices/$STAR/kickCashDrawer" ""
  check "h$p kick star" '{"data":"Successfully kicked cash drawer"}'"$NL" "$BODY"
  check "h$p kick star status" 200 "$STATUS"
  post "$p" "/devices/$EPSON/kickCashDrawer" ""
  check "h$p kick epson" "$NOT_SUPPORTED" "$BODY"
  check "h$p kick epson status" 400 "$STATUS"
  check "h$p kick journal" "star kickCashDrawer" "$(jnew)"

  # readCardData: the body is read before the capability is checked.
  jmark
  post "$p" "/devices/$STAR/readCardData" ""
  check "h$p readCardData printer empty body" "$EOF_REPLY" "$BODY"
  post "$p" "/devices/$STAR/readCardData" "$SVC_TMP/empty_object"
  check "h$p readCardData printer {}" "$NOT_SUPPORTED" "$BODY"
  post "$p" "/devices/$STAR/readCardData" "$SVC_TMP/bad_json"
  check "h$p readCardData bad JSON status" 400 "$STATUS"
  check "h$p readCardData bad JSON is the reader's" no \
    "$([[ $BODY == "$NOT_SUPPORTED" || $BODY == "$EOF_REPLY" ]] && echo yes || echo no)"
  post "$p" "/devices/$PAX/readCardData" "$SVC_TMP/wrong_type"
  check "h$p readCardData wrong type status" 400 "$STATUS"
  check_contains "h$p readCardData wrong type names the field" amount "$BODY"
  post "$p" "/devices/$PAX/readCardData" "$SVC_TMP/card"
  check "h$p readCardData pax status" 200 "$STATUS"
  check "h$p readCardData pax" '{"data":{"command":"T01","responseCode":"000000","responseMessage":"OK","entryMode":"swipe","track1":"","track2":"","track3":"","PAN":"","KSN":"","additionalInfo":""}}'"$NL" "$BODY"
  check "h$p readCardData journal" "pax readCardData transactionType=sale amount=1.5 timeout=3000 swipe=true manual=false contactless=false scanner=false EDCType=credit" "$(jnew)"

  # startPaymentTransaction
  jmark
  post "$p" "/devices/$STAR/startPaymentTransaction" ""
  check "h$p payment printer empty body" "$EOF_REPLY" "$BODY"
  post "$p" "/devices/$EPSON/startPaymentTransaction" "$SVC_TMP/empty_object"
  check "h$p payment epson {}" "$NOT_SUPPORTED" "$BODY"
  post "$p" "/devices/$PAX/startPaymentTransaction" "$SVC_TMP/payment"
  check "h$p payment status" 200 "$STATUS"
  check "h$p payment" '{"data":{"status":"ok","amount":12.5,"message":"APPROVED","maskedAccount":"************4242","cardholderName":"","cardType":"visa","transactionNumber":"17","entryMode":"","authCode":"","hostReferenceNumber":"","cardVerificationMethod":"","applicationLabel":"","applicationIdentifier":"","applicationCryptogramType":"","applicationCryptogram":"","gatewayTransactionId":"","base64EncodedSignData":"","signDataMimeType":""}}'"$NL" "$BODY"
  post "$p" "/devices/$PAX/startPaymentTransaction" "$SVC_TMP/payment_fail"
  check "h$p failed payment status" 400 "$STATUS"
  check "h$p failed payment text" '{"data":"terminal busy \u003ctry again\u003e \u0026 wait"}'"$NL" "$BODY"
  check "h$p payment journal" "pax startPaymentTransaction type=sale amount=12.5 reference=r1 clientTransactionId=c1 captureSignature=true uploadSignature=false${NL}pax startPaymentTransaction type=sale amount=1 reference=fail clientTransactionId= captureSignature=false uploadSignature=false" "$(jnew)"

  # resetDevice, also by the terminal's address.
  jmark
  post "$p" "/devices/$PAX/resetDevice" ""
  check "h$p reset" "$RESULT_TRUE" "$BODY"
  post "$p" "/devices/192.0.2.60/resetDevice" ""
  check "h$p reset by address" "$RESULT_TRUE" "$BODY"
  check "h$p reset by address status" 200 "$STATUS"
  post "$p" "/devices/$STAR/resetDevice" ""
  check "h$p reset printer" "$NOT_SUPPORTED" "$BODY"
  check "h$p reset journal" "pax resetDevice${NL}pax resetDevice" "$(jnew)"

  # The customer display.
  jmark
  post "$p" "/devices/$PAX/paxShowMessage" "$SVC_TMP/empty_object"
  check "h$p show {}" "$RESULT_TRUE" "$BODY"
  post "$p" "/devices/$PAX/paxShowMessage" "$SVC_TMP/show"
  check "h$p show" "$RESULT_TRUE" "$BODY"
  post "$p" "/devices/$PAX/paxShowMessage" "$SVC_TMP/show_fail"
  check "h$p show failure" '{"data":"display refused \u003cbusy\u003e \u0026 locked"}'"$NL" "$BODY"
  post "$p" "/devices/$PAX/paxShowMessage" ""
  check "h$p show empty body" "$EOF_REPLY" "$BODY"
  post "$p" "/devices/$STAR/paxShowMessage" "$SVC_TMP/empty_object"
  check "h$p show printer" "$NOT_SUPPORTED" "$BODY"
  post "$p" "/devices/$PAX/paxClearMessage" ""
  check "h$p clear" "$RESULT_TRUE" "$BODY"
  post "$p" "/devices/$EPSON/paxClearMessage" ""
  check "h$p clear epson" "$NOT_SUPPORTED" "$BODY"
  check "h$p display journal" "pax paxShowMessage line1= line2= title= topDown=false taxLine= totalLine= imageName= imageDescription= lineItemAction= itemIndex=
pax paxShowMessage line1=Total line2=<b> title=T topDown=true taxLine= totalLine= imageName= imageDescription= lineItemAction= itemIndex=
pax paxShowMessage line1= line2= title=fail topDown=false taxLine= totalLine= imageName= imageDescription= lineItemAction= itemIndex=
pax paxClearMessage" "$(jnew)"

  # printImages: pages in archive order; a damaged archive prints nothing.
  jmark
  post "$p" "/devices/$STAR/printImages" "$SVC_TMP/cab.b64"
  check "h$p print" '{"data":"Successfully printed"}'"$NL" "$BODY"
  check "h$p print status" 200 "$STATUS"
  post "$p" "/devices/$STAR/printImages" "$SVC_TMP/cab_crlf.b64"
  check "h$p print wrapped" '{"data":"Successfully printed"}'"$NL" "$BODY"
  post "$p" "/devices/$STAR/printImages" ""
  check "h$p print nothing" '{"data":"Successfully printed"}'"$NL" "$BODY"
  check "h$p print journal" "star printImages pages=3 3x1 1x1 2x1${NL}star printImages pages=3 3x1 1x1 2x1${NL}star printImages pages=0" "$(jnew)"
  jmark
  post "$p" "/devices/$STAR/printImages" "$SVC_TMP/jpeg_third.b64"
  check "h$p JPEG page status" 400 "$STATUS"
  check "h$p JPEG page" '{"data":"image: unknown format"}'"$NL" "$BODY"
  post "$p" "/devices/$STAR/printImages" "$SVC_TMP/not_base64"
  check "h$p bad base64 status" 400 "$STATUS"
  for dev in "$PAX" "$EPSON"; do
    post "$p" "/devices/$dev/printImages" "$SVC_TMP/not_base64"
    check "h$p print $dev bad body" "$NOT_SUPPORTED" "$BODY"
    post "$p" "/devices/$dev/printImages" "$SVC_TMP/cab.b64"
    check "h$p print $dev good body" "$NOT_SUPPORTED" "$BODY"
  done
  check "h$p damaged archives print nothing" "" "$(jnew)"
done

# --- HTTP/2 through nghttp -----------------------------------------------------------------
jmark
nreq POST "/devices/$PAX/paxShowMessage" -H "$SVC_AUTH" -d "$SVC_TMP/empty_object"
check "nghttp show status" 200 "$NSTATUS"
check "nghttp show" "$RESULT_TRUE" "$NBODY"
nreq POST "/devices/$STAR/printImages" -H "$SVC_AUTH" -d "$SVC_TMP/cab.b64"
check "nghttp print" '{"data":"Successfully printed"}'"$NL" "$NBODY"
check "nghttp journal" 2 "$(jnew | grep -c 'star printImages pages=3 3x1 1x1 2x1')"

# --- a body over the limit ------------------------------------------------------------------
# Over HTTP/2 the service answers before the body has arrived and then resets the stream with
# NO_ERROR, which HTTP/2 allows; curl reports that as a failed transfer, so nghttp checks it.
head -c $((32 * 1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$SVC_TMP/huge"
TOO_LARGE='{"data":"request body too large (limit 32 MiB)"}'"$NL"
jmark
post 1.1 "/devices/$PAX/readCardData" "$SVC_TMP/huge"
check "h1.1 huge body status" 400 "$STATUS"
check "h1.1 huge body" "$TOO_LARGE" "$BODY"
post 1.1 "/devices/$STAR/printImages" "$SVC_TMP/huge"
check "h1.1 huge archive" "$TOO_LARGE" "$BODY"
nreq POST "/devices/$PAX/readCardData" -H "$SVC_AUTH" -d "$SVC_TMP/huge"
check "h2 huge body status" 400 "$NSTATUS"
check "h2 huge body" "$TOO_LARGE" "$NBODY"
nreq POST "/devices/$STAR/printImages" -H "$SVC_AUTH" -d "$SVC_TMP/huge"
check "h2 huge archive" "$TOO_LARGE" "$NBODY"
check "huge bodies reach no device" "" "$(jnew)"
rm -f "$SVC_TMP/huge"

# --- refresh on request, a failing refresh and the recovery ---------------------------------
finds() { grep -cx find "$QV_FAKE_JOURNAL"; }
for q in "refresh=True" "refresh=1" "refresh" "x=refresh%3Dtrue" "refresh=false&refresh=true"; do
  before=$(finds)
  req 2 GET "/devices?$q" "${AUTH[@]}"
  check "no refresh for $q" "$before" "$(finds)"
  check "list for $q" "$LIST_BODY" "$BODY"
done
for q in "refresh=true" "refresh=%74rue" "refresh=true&refresh=false"; do
  before=$(finds)
  req 1.1 GET "/devices?$q" "${AUTH[@]}"
  check "refresh for $q" "$((before + 1))" "$(finds)"
  check "list after $q" "$LIST_BODY" "$BODY"
done

touch "$QV_FAKE_FAIL"
FAILED='{"data":"fake finder: scan failed"}'"$NL"
for p in 1.1 2; do
  req "$p" GET "/devices?refresh=true" "${AUTH[@]}"
  check "h$p failed refresh status" 400 "$STATUS"
  check "h$p failed refresh" "$FAILED" "$BODY"
  req "$p" GET /devices "${AUTH[@]}"
  check "h$p list after failure" "$FAILED" "$BODY"
  jmark
  post "$p" "/devices/$STAR/kickCashDrawer" ""
  check "h$p lookup after failure" "$FAILED" "$BODY"
  check "h$p no call after failure" "" "$(jnew)"
done
starts=$(grep -c 'msg="Device registry: refresh-start"' "$SVC_TMP/stderr")
completions=$(grep -c 'msg="Device registry: refresh-complete"' "$SVC_TMP/stderr")
check "failed refreshes announce no completion" 2 "$((starts - completions))"
rm -f "$QV_FAKE_FAIL"
req 2 GET "/devices?refresh=true" "${AUTH[@]}"
check "recovered list" "$LIST_BODY" "$BODY"
post 1.1 "/devices/$STAR/kickCashDrawer" ""
check "recovered lookup" '{"data":"Successfully kicked cash drawer"}'"$NL" "$BODY"

svc_interrupt
check "SIGINT exits 1" 1 "$SVC_STATUS"
e2e_finish
