#!/bin/bash
# bvcheck beside the monitoring plugins (check_http, check_pop, check_smtp, check_tcp), all
# probing one local bvservice, measured side by side in one hyperfine run. It runs itself in a
# private network namespace; expects the bench preset built (lib_bench's section in
# docs/benchmarks.md) and Debian's monitoring-plugins-basic. Extra arguments go to hyperfine.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${BV_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn env BV_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
host=127.0.0.30
bin="$root/build/bench/bin"
plugins=/usr/lib/nagios/plugins
. "$root/scripts/common.sh"
start_service "$bin/bvservice" "$host" 5600
service=$service_pid
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null' EXIT

http="$plugins/check_http -H $host -u /api/health.json -s '\"ok\":true'"
pop="$plugins/check_pop -H $host"
smtp="$plugins/check_smtp -H $host -p 587"
tcp="$plugins/check_tcp -H $host -p 5600 -E -s 'BVHELLO\r\n' -e BVOK"
# The four in a row, as one command: from a script file, so their quoting survives.
row="$(mktemp)"
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -f "$row"' EXIT
printf '%s && %s && %s && %s\n' "$http" "$pop" "$smtp" "$tcp" >"$row"
hyperfine --warmup 3 --runs "${RUNS:-40}" -N "$@" \
  -n "bvcheck (probe, sign-in, dial, hang-up)" "$bin/bvcheck $host" \
  -n check_http "$http" -n check_pop "$pop" -n check_smtp "$smtp" -n check_tcp "$tcp" \
  -n "the four plugins in a row" "sh $row"
