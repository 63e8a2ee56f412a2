#!/bin/bash
# The members' mix at saturation on SQLite and PostgreSQL, for one or more builds side by side in
# one run, rounds alternating: bvservice and the PostgreSQL server pinned to the same two cores,
# the load elsewhere; throughput, latency and CPU per request of the service and the backends.
#   scripts/bench-mix.sh [NAME=BINDIR ...]   (default: this=build/bench/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pg_temp=$root/scripts/pg-temp.sh
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  exec env BV_IN_NAMESPACE=1 unshare -rn "$0" "$@"
fi
ip link set lo up
members=${BENCH_MEMBERS:-200}   # online members
seconds=${BENCH_SECONDS:-6}     # length of each load, at the offered rate
rate=${BENCH_RATE:-20000}       # offered requests/s: more than is served, so the served rate shows
rounds=${BENCH_ROUNDS:-3}       # rounds; each runs every build on each database
pool=${BENCH_DB_POOL:-8}        # PostgreSQL connections of the instance
server_cores=${BENCH_SERVER_CORES:-0,1}
load_cores=${BENCH_LOAD_CORES:-2-7}
databases=${BENCH_DATABASES:-sqlite,postgresql} # which of the two each round runs
builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then builds=("this=$root/build/bench/bin"); fi
work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  "$pg_temp" destroy "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 0 $((members - 1))); do echo "bench$i:pw-bench$i"; done >"$work/members"
taskset -c "$server_cores" "$pg_temp" init "$work/pg" >/dev/null
taskset -c "$server_cores" "$pg_temp" start "$work/pg"

clk=$(getconf CLK_TCK)
# CPU ticks (user + system) of PID, 0 when it is gone.
ticks_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || {
    echo 0
    return
  }
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields after the name
  set -- $stat
  echo $((${12} + ${13}))
}
# CPU ticks of this run's PostgreSQL server: the postmaster and its children (the backends).
postgres_ticks() {
  local master sum=0 p stat
  master=$(head -n 1 "$work/pg/data/postmaster.pid")
  sum=$(ticks_of "$master")
  for p in /proc/[0-9]*; do
    stat=$(cat "$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    # shellcheck disable=SC2086 # the fields after the name
    set -- $stat
    [ "$2" = "$master" ] || continue
    sum=$((sum + $(ticks_of "${p#/proc/}")))
  done
  echo $sum
}

rows=()
run=0
# One load: build NAME from BIN over DB; appends a table row.
run_one() { # name bin dbname db
  local name=$1 bin=$2 dbname=$3 db=$4 out="$work/out" log="$work/log" res="$work/res"
  local options=(--members-file "$work/members")
  if [[ $db == postgresql://* ]]; then options+=(--db-pool "$pool"); fi
  : >"$out"
  taskset -c "$server_cores" "$bin/bvservice" --listen 127.0.0.1 --db "$db" --quiet \
    --send-per-minute 100000 --signin-threads 2 "${options[@]}" >"$out" 2>"$log" &
  service_pid=$!
  for _ in $(seq 1 600); do
    if grep -q listening "$out"; then break; fi
    sleep 0.2
  done
  if ! grep -q listening "$out"; then
    rows+=("| $name | $dbname | (did not start: $(head -n 1 "$log")) | | | | | |")
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    return
  fi
  : >"$res"
  # Behind its schedule, a worker sends at once: the served rate is what the servers manage.
  taskset -c "$load_cores" stdbuf -oL "$bin/bvservice_bench" members --members "$members" \
    --rate "$rate" --seconds "$seconds" --targets 127.0.0.1 >"$res" 2>"$work/bench.err" &
  local bench=$!
  while ! grep -q "signed in and dialled" "$res" && kill -0 "$bench" 2>/dev/null; do sleep 0.05; done
  sleep 0.5 # the load starts half a second after the last dial
  local s0 p0 s1 p1
  s0=$(ticks_of "$service_pid")
  p0=$(postgres_ticks)
  wait "$bench" || true
  s1=$(ticks_of "$service_pid")
  p1=$(postgres_ticks)
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  local line
  line=$(sed -nE 's/.*, ([0-9]+) requests in [0-9]+ s \(([0-9]+)\/s\), ([0-9]+) errors, p50 ([0-9]+) ms, p99 ([0-9]+) ms.*/\1 \2 \3 \4 \5/p' "$res")
  if [ -z "$line" ]; then
    rows+=("| $name | $dbname | (no result: $(head -n 1 "$work/bench.err")) | | | | | |")
    return
  fi
  # shellcheck disable=SC2086 # five numbers
  set -- $line
  local per_service per_pg
  per_service=$(awk -v t=$((s1 - s0)) -v n="$1" -v hz="$clk" 'BEGIN { printf "%.3f", t / hz * 1000 / n }')
  per_pg="—"
  if [ "$dbname" = PostgreSQL ]; then
    per_pg=$(awk -v t=$((p1 - p0)) -v n="$1" -v hz="$clk" 'BEGIN { printf "%.3f", t / hz * 1000 / n }')
  fi
  rows+=("| $name | $dbname | $2 | $3 | $4 ms | $5 ms | $per_service ms | $per_pg ms |")
  echo "   $name, $dbname: $2/s, $3 errors, service $per_service ms, backends $per_pg ms a request" >&2
}

echo "== $members members, $seconds s per load, $rounds rounds; servers on cores $server_cores," \
  "load on $load_cores; $(uptime)" >&2
for r in $(seq 1 "$rounds"); do
  # Alternate the builds' order from one round to the next.
  order=("${builds[@]}")
  if [ $((r % 2)) = 0 ]; then
    order=()
    for ((i = ${#builds[@]} - 1; i >= 0; i--)); do order+=("${builds[i]}"); done
  fi
  for b in "${order[@]}"; do
    name=${b%%=*}
    bin=${b#*=}
    run=$((run + 1))
    if [[ ,$databases, == *,sqlite,* ]]; then
      rm -f "$work/bench.db" "$work/bench.db-wal" "$work/bench.db-shm"
      run_one "$name (round $r)" "$bin" SQLite "$work/bench.db"
    fi
    if [[ ,$databases, == *,postgresql,* ]]; then
      "$pg_temp" createdb "$work/pg" "mix$run" >/dev/null
      run_one "$name (round $r)" "$bin" PostgreSQL "$("$pg_temp" uri "$work/pg" "mix$run")"
    fi
  done
done
echo "== done; $(uptime)" >&2

echo "| Build | Database | Requests/s | Errors | p50 | p99 | bvservice CPU a request | backends CPU a request |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
