#!/bin/bash
# Records the reference service's replies as fuzz seeds: starts build/<preset>/bin/bvservice in a
# private network namespace, signs in with the demo account, dials, beats, lists and reads mail,
# and writes each raw reply (and the bodies the JSON and list targets take) beside this script.
# Usage: record-service-replies.sh [BUILD-DIR] (default build/linux).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build/linux}"
if [ "${BV_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn env BV_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
host=127.0.0.31
"$build/bin/bvservice" --listen "$host" --db :memory: >/dev/null 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/$host/80") 2>/dev/null && break
  sleep 0.1
done

# One HTTP/1.0 exchange with the client's own head; prints the raw reply.
exchange() {  # method path token body
  local auth=""
  [ -n "$3" ] && auth="Authorization: Bearer $3"$'\r\n'
  exec 3<>"/dev/tcp/$host/80"
  printf '%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brevane-Win32/4.0\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "$host" "$auth" "${#4}" "$4" >&3
  cat <&3
  exec 3<&-
}
body_of() { sed -e '1,/^\r$/d'; }
# A JSON target seed: one byte choosing the key's length and the capacity, the key, the text.
json_seed() {  # name key file
  printf "\\x$(printf %02x $((${#2} + 96)))%s" "$2" >"$here/json/$1"
  body_of <"$3" >>"$here/json/$1"
}

out="$here/http_reply"
exchange POST /api/login "" '{"member_id":"mtwzf14","password":"tamblor64","client":"vc6-win32"}' >"$out/service_login"
token="$(body_of <"$out/service_login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
exchange POST /api/login "" '{"member_id":"mtwzf14","password":"wrong","client":"vc6-win32"}' >"$out/service_login_refused"
exchange POST /api/dial "$token" '{"pop_number":"212-555-0199","modem_model":"USRobotics 56K V.90 Sportster","baud_rate":50666,"transport":"vc6"}' >"$out/service_dial"
session="$(body_of <"$out/service_dial" | sed -n 's/.*"session_id":"\([^"]*\)".*/\1/p')"
exchange POST /api/heartbeat "$token" "{\"session_id\":\"$session\",\"rx_delta\":1200,\"tx_delta\":300,\"ad_imp_delta\":1}" >"$out/service_heartbeat"
exchange GET '/api/mail?folder=inbox' "$token" "" >"$out/service_mail_list"
id="$(body_of <"$out/service_mail_list" | sed -n 's/.*{"id":\([0-9]*\).*/\1/p' | head -n 1)"
exchange GET "/api/mail/view?id=$id" "$token" "" >"$out/service_mail_view"
exchange GET /api/health.json "" "" >"$out/service_health"
exchange POST /api/hangup "$token" "{\"session_id\":\"$session\"}" >"$out/service_hangup"

json_seed service_login token "$out/service_login"
json_seed service_login_refused error "$out/service_login_refused"
json_seed service_dial assigned_ip "$out/service_dial"
json_seed service_mail_view body "$out/service_mail_view"
printf '\x04' >"$here/mail_scan/service_mail_list"
body_of <"$out/service_mail_list" >>"$here/mail_scan/service_mail_list"
body_of <"$out/service_mail_view" | sed -n 's/.*"body":"\(.*\)".*/\1/p' | sed 's/\\n/\n/g; s/\\r/\r/g' \
  >"$root/tests/dialer/seeds/service_mail_body"
