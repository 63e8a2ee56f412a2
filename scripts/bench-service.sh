#!/bin/bash
# The service benchmark in one command, in a private network namespace on loopback: an attack
# with health probes, online members at a steady rate, health.json against nginx, peak memory,
# and a mail flood ended by kill -9. Needs the bench build (bvservice, bvservice_bench).
# "bench-service.sh attack" runs only the attack, then again with 4096 stalled 64 KiB bodies
# added, and the peak memory after each. BV_BENCH_SERVICE names another bvservice binary (an
# older build, to compare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BV_BENCH_BIN:-$root/build/bench/bin}
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  exec env BV_IN_NAMESPACE=1 unshare -rn "$0" "$@"
fi
ip link set lo up
members=${BENCH_MEMBERS:-1000}  # online members (scaled for a 2-core machine)
rate=${BENCH_RATE:-800}         # requests per second they make together
seconds=${BENCH_SECONDS:-60}    # length of the members run and of the flood
attack_seconds=${BENCH_ATTACK_SECONDS:-30}
stalled=${BENCH_STALLED:-4096}  # stalled 64 KiB bodies, 64 from each address
service_bin=${BV_BENCH_SERVICE:-$bin/bvservice}
mode=${1:-all}
work=$(mktemp -d)
pid=""
nginx_pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

{
  for i in $(seq 0 $((members - 1))); do echo "bench$i:pw-bench$i"; done
  for i in 0 1 2 3; do
    echo "flood$i:pw-flood$i"
    echo "sink$i:pw-sink$i"
  done
} >"$work/members"
: >"$work/none"

start_service() {
  : >"$work/out"
  "$service_bin" --listen 127.0.0.1 --db "$work/bench.db" --admin-listen 127.0.0.1:9100 \
    --members-file "$1" --quiet --send-per-minute 100000 --mailbox-max-messages 1000000 \
    --mailbox-max-kb 16000000 >"$work/out" 2>>"$work/service.log" &
  pid=$!
  for _ in $(seq 1 600); do
    if grep -q listening "$work/out"; then return 0; fi
    sleep 0.5
  done
  echo "bvservice did not start" >&2
  return 1
}

peak_mb() { awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$pid/status"; }

echo "== bvservice: $members members, their passwords hashed at start"
start_service "$work/members"
echo "== (a) attack: 300 POP3 idlers, 1000 silent HTTP, 400 slowloris, 600 wrong sign-ins"
"$bin/bvservice_bench" attack --seconds "$attack_seconds" --probe-every-ms 2000 || true
echo "   peak memory so far: $(peak_mb)"
if [ "$mode" = attack ]; then
  echo "== (a2) the same with $stalled stalled 64 KiB bodies added"
  "$bin/bvservice_bench" attack --seconds "$attack_seconds" --probe-every-ms 2000 \
    --stalled "$stalled" || true
  echo "   peak memory so far: $(peak_mb)"
  exit 0
fi
echo "== (b) members: $members online, $rate requests/s for $seconds s"
"$bin/bvservice_bench" members --members "$members" --rate "$rate" --seconds "$seconds" || true
echo "   peak memory so far: $(peak_mb)"

echo "== (c) GET /api/health.json, a fresh connection per request (wrk, 2 threads, 32 connections)"
mkdir -p "$work/www/api"
curl -s http://127.0.0.1/api/health.json >"$work/www/api/health.json"
cat >"$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nb; proxy_temp_path $work/np; fastcgi_temp_path $work/nf;
  uwsgi_temp_path $work/nu; scgi_temp_path $work/ns;
  server { listen 127.0.0.2:80; root $work/www; default_type application/json; }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1
for round in 1 2; do
  for target in 127.0.0.1 127.0.0.2; do
    name=bvservice
    if [ "$target" = 127.0.0.2 ]; then name=nginx; fi
    out=$(wrk -t2 -c32 -d10s -H "Connection: close" "http://$target/api/health.json")
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    errors=$(echo "$out" | awk '/Non-2xx|Socket errors/' | tr -s ' ' | tr '\n' ';')
    echo "   round $round, $name: $rps requests/s ${errors:+($errors)}"
  done
done
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

echo "== (d) peak memory of bvservice through (a) to (c): $(peak_mb)"
echo "== (e) mail flood for $seconds s, then kill -9 while it runs"
"$bin/bvservice_bench" flood --seconds "$seconds" --wal "$work/bench.db-wal" --pid "$pid" \
  --acked "$work/acked" || true
{ wait "$pid"; } 2>/dev/null || true
pid=""
start_service "$work/none"
"$bin/bvservice_bench" verify --acked "$work/acked" || true
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
