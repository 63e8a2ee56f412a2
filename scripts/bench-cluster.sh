#!/bin/bash
# The online-members load against three stores in one run, in a private network namespace on
# loopback: SQLite on disk, PostgreSQL, and two instances over one PostgreSQL database; one table
# row each. Needs the bench build (bvservice, bvservice_bench) and PostgreSQL (pg-temp.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BV_BENCH_BIN:-$root/build/bench/bin}
pg_temp=$root/scripts/pg-temp.sh
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  exec env BV_IN_NAMESPACE=1 unshare -rn "$0" "$@"
fi
ip link set lo up
members=${BENCH_MEMBERS:-1000} # online members (scaled for a 2-core machine)
rate=${BENCH_RATE:-800}        # requests per second they make together
seconds=${BENCH_SECONDS:-30}   # length of each configuration's run
pool=${BENCH_DB_POOL:-8}       # PostgreSQL connections per instance
work=$(mktemp -d)
pids=()
pg_made=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$pg_made" ]; then "$pg_temp" destroy "$work/pg" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 0 $((members - 1))); do echo "bench$i:pw-bench$i"; done >"$work/members"

# The PostgreSQL server first, so a machine without it fails before the first run, not after.
pg_made=1
"$pg_temp" init "$work/pg"
"$pg_temp" start "$work/pg"

# Starts a bvservice on ADDR over DB (then any further options) and waits until it listens;
# returns 1 when it exits or does not listen within 5 minutes (it hashes the members first).
start_instance() { # addr db option...
  local addr=$1 db=$2 out="$work/out.$1" log="$work/log.$1"
  shift 2
  : >"$out"
  : >"$log"
  "$bin/bvservice" --listen "$addr" --db "$db" --quiet "$@" >"$out" 2>"$log" &
  pids+=($!)
  for _ in $(seq 1 600); do
    if grep -q listening "$out"; then return 0; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.5
  done
  echo "   bvservice on $addr did not start; its log begins:" >&2
  head -n 5 "$log" | sed 's/^/   /' >&2
  return 1
}

stop_instances() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

rows=()
status=0
# Runs the members load against TARGETS (comma-separated) and keeps its table row under NAME.
run_members() { # name targets
  local name=$1 out line setup
  out=$("$bin/bvservice_bench" members --members "$members" --rate "$rate" --seconds "$seconds" \
    --targets "$2" 2>"$work/bench.err") || status=1
  echo "$out" | sed 's/^/   /'
  head -n 3 "$work/bench.err" | sed 's/^/   /' >&2
  setup=$(echo "$out" | sed -nE 's/.*dialled in [0-9.]+ s, ([0-9]+) failed.*/\1/p')
  line=$(echo "$out" | sed -nE 's/.*, ([0-9]+) requests in [0-9]+ s \(([0-9]+)\/s\), ([0-9]+) errors, p50 ([0-9]+) ms, p99 ([0-9]+) ms, max ([0-9]+) ms.*/\1 \3 \4 \5 \6 \2/p')
  if [ -z "$line" ]; then
    rows+=("$(printf '| %s | (no result) | | | | | |' "$name")")
    status=1
    return
  fi
  # shellcheck disable=SC2086 # six numbers
  set -- $line
  rows+=("$(printf '| %s | %s | %s | %s ms | %s ms | %s ms | %s |' "$name" "$1" \
    "$(($2 + ${setup:-0}))" "$3" "$4" "$5" "$6")")
}

did_not_start() {
  rows+=("$(printf '| %s | (did not start) | | | | | |' "$1")")
  status=1
  stop_instances
}

echo "== $members online members, $rate requests/s for $seconds s, three configurations"

# Runs configuration NAME: an instance on each of TARGETS (comma-separated) over DB, then the
# load. Only the first instance adds the members: the others must find them in the database.
run_configuration() { # name db targets
  local name=$1 db=$2 targets=$3 addr first=1 options
  echo "== $name"
  for addr in ${targets//,/ }; do
    options=()
    if [[ $db == postgresql://* ]]; then options+=(--db-pool "$pool"); fi
    if [ "$first" = 1 ]; then options+=(--members-file "$work/members"); fi
    first=0
    if ! start_instance "$addr" "$db" "${options[@]}"; then
      did_not_start "$name"
      return
    fi
  done
  run_members "$name" "$targets"
  stop_instances
}

# A fresh database NAME on the PostgreSQL server; prints its URI.
pg_database() {
  "$pg_temp" createdb "$work/pg" "$1" >&2
  "$pg_temp" uri "$work/pg" "$1"
}

run_configuration "(1) one bvservice, SQLite on disk" "$work/bench.db" 127.0.0.1
run_configuration "(2) one bvservice, PostgreSQL" "$(pg_database bench_one)" 127.0.0.1
run_configuration "(3) two bvservice, one PostgreSQL" "$(pg_database bench_two)" 127.0.0.1,127.0.0.2

echo
echo "| Configuration | Requests | Errors | p50 | p99 | max | Requests/s |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit "$status"
