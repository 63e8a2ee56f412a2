#!/bin/bash
# Fresh-connection HTTP speed of bvservice beside Debian's nginx serving the same bytes, in one
# command: health.json and the portal's signed-out sign-in page, rounds alternating, requests/s,
# CPU per request, then syscalls per request over a counted number of requests.
# Runs as real root in a private network namespace (nginx chowns its temp folders). Both servers
# on cores 0,1, wrk on 2-7 when the machine has 4+ cores (on fewer, the client shares them).
# BV_BENCH_SERVICE names the bvservice binary (default: the bench build's); BV_BENCH_BEFORE names
# a second one (an older build), measured in the same rounds on its own address.
# BENCH_ROUNDS, BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_STRACE_REQUESTS tune the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench-nginx.sh needs real root (nginx in a private network namespace)" >&2
    exit 1
  fi
  exec env BV_IN_NAMESPACE=1 unshare -n "$0" "$@"
fi
ip link set lo up
service_bin=${BV_BENCH_SERVICE:-$root/build/bench/bin/bvservice}
before_bin=${BV_BENCH_BEFORE:-}
rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-32}
counted=${BENCH_STRACE_REQUESTS:-5000}
cores=$(nproc)
server_cpus=0,1
client_cpus=2-7
if [ "$cores" -lt 4 ]; then client_cpus=0,1; fi
if [ "$cores" -lt 8 ] && [ "$cores" -ge 4 ]; then client_cpus=2-$((cores - 1)); fi
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# name address pid, one line each, for the servers under test
: >"$work/servers"

start_bvservice() {  # NAME BINARY ADDRESS
  local dir="$work/$1"
  mkdir -p "$dir"
  taskset -c "$server_cpus" "$2" --listen "$3" --db "$dir/bench.db" --quiet \
    --pop3-port 1110 --smtp-port 1587 --modem-port 5600 >"$dir/out" 2>"$dir/log" &
  local p=$!
  pids+=("$p")
  for _ in $(seq 1 600); do
    if grep -q listening "$dir/out"; then
      echo "$1 $3 $p" >>"$work/servers"
      return 0
    fi
    sleep 0.1
  done
  echo "$1 did not start: $(cat "$dir/log")" >&2
  return 1
}

start_bvservice bvservice "$service_bin" 127.0.0.1
if [ -n "$before_bin" ]; then start_bvservice before "$before_bin" 127.0.0.3; fi

# nginx serves what bvservice answered, byte for byte in its bodies.
mkdir -p "$work/www/api" "$work/nt"
chmod 755 "$work" "$work/www" "$work/www/api"
curl -sf http://127.0.0.1/api/health.json >"$work/www/api/health.json"
curl -sf http://127.0.0.1/ >"$work/www/index.html"
chmod 644 "$work/www/api/health.json" "$work/www/index.html"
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
  client_body_temp_path $work/nt/b; proxy_temp_path $work/nt/p; fastcgi_temp_path $work/nt/f;
  uwsgi_temp_path $work/nt/u; scgi_temp_path $work/nt/s;
  types { application/json json; text/html html; }
  server { listen 127.0.0.2:80; root $work/www; index index.html; }
}
CONF
taskset -c "$server_cpus" /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 50); do
  if curl -sf -o /dev/null http://127.0.0.2/api/health.json; then break; fi
  sleep 0.1
done
for page in /api/health.json /; do
  status=$(curl -s -o "$work/check" -w '%{http_code}' "http://127.0.0.2$page")
  want=$work/www/index.html
  if [ "$page" != / ]; then want=$work/www$page; fi
  if [ "$status" != 200 ] || ! cmp -s "$work/check" "$want"; then
    echo "nginx answers $status for $page, not 200 with the file" >&2
    exit 1
  fi
done
echo "nginx $nginx_pid 127.0.0.2" | awk '{print $1, $3, $2}' >>"$work/servers"

# Every thread of the server's processes (nginx: its master and workers).
server_pids() {  # PID
  echo "$1"
  pgrep -P "$1" || true
}
cpu_ticks() {  # PID: utime + stime of the process and its children
  local total=0 p
  for p in $(server_pids "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

echo "== $(date -u '+%F %T UTC'), $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
shared=""
if [ "$cores" -lt 4 ]; then shared=" (the client shares the servers' cores)"; fi
echo "   servers on cores $server_cpus, wrk -t4 -c$connections on cores $client_cpus$shared," \
  "Connection: close, ${seconds} s a round, $rounds rounds alternating"
for page in /api/health.json /; do
  for round in $(seq 1 "$rounds"); do
    while read -r name address p; do
      t0=$(cpu_ticks "$p")
      out=$(taskset -c "$client_cpus" wrk -t4 -c"$connections" -d"${seconds}s" \
        -H "Connection: close" "http://$address$page")
      t1=$(cpu_ticks "$p")
      requests=$(echo "$out" | awk '/requests in/ {print $1}')
      rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      errors=$(echo "$out" | awk '/Non-2xx|Socket errors/' | tr -s ' ' | tr '\n' ';')
      us=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$requests" \
        'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-"}')
      printf '   %-18s round %d %-10s %10s requests/s %7s us CPU/request %s\n' "$page" \
        "$round" "$name" "$rps" "$us" "${errors:+($errors)}"
    done <"$work/servers"
  done
done

echo "== syscalls per request: strace -f -c over $counted requests (ab -c 8), load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
for page in /api/health.json /; do
  while read -r name address p; do
    args=()
    for q in $(server_pids "$p"); do args+=(-p "$q"); done
    strace -f -c -o "$work/strace" "${args[@]}" 2>/dev/null &
    tracer=$!
    sleep 1
    taskset -c "$client_cpus" ab -q -n "$counted" -c 8 "http://$address$page" >"$work/ab" 2>&1 ||
      true
    sleep 0.5
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    failed=$(awk '/Failed requests|Non-2xx/ {s += $NF} END {print s + 0}' "$work/ab")
    calls=$(awk '$NF == "total" {print $4}' "$work/strace")
    top=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $NF, $4}' \
      "$work/strace" | sort -k2 -nr | head -12 |
      awk -v n="$counted" '{printf "%s %.2f, ", $1, $2 / n}')
    printf '   %-18s %-10s %6.1f syscalls/request (%s failed): %s\n' "$page" "$name" \
      "$(awk -v c="${calls:-0}" -v n="$counted" 'BEGIN {print c / n}')" "$failed" "${top%, }"
  done <"$work/servers"
done
