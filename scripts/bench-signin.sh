#!/bin/bash
# Sign-ins per second at --signin-threads 1 and then 2, one bvservice each over the same members,
# in a private network namespace on loopback. Needs bvservice and bvservice_bench from the bench,
# linux-release or linux build (the hash is libsodium's either way).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BV_BENCH_BIN:-}
if [ -z "$bin" ]; then
  for build in bench linux-release linux; do
    if [ -x "$root/build/$build/bin/bvservice" ] && [ -x "$root/build/$build/bin/bvservice_bench" ]; then
      bin=$root/build/$build/bin
      break
    fi
  done
fi
if [ -z "$bin" ]; then
  echo "no build holds bvservice and bvservice_bench (set BV_BENCH_BIN)" >&2
  exit 1
fi
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  exec env BV_IN_NAMESPACE=1 BV_BENCH_BIN="$bin" unshare -rn "$0" "$@"
fi
ip link set lo up
members=${BENCH_MEMBERS:-32}     # members signed in, in turn
clients=${BENCH_CLIENTS:-8}      # sign-ins in flight at once: more than any thread count tried
seconds=${BENCH_SECONDS:-20}     # length of each run
threads=${BENCH_THREADS:-"1 2"}  # the --signin-threads of each run, in order
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 0 $((members - 1))); do echo "bench$i:pw-bench$i"; done >"$work/members"
echo "== $(nproc) cores; $members members; $clients clients signing in for $seconds s a run ($bin)"

# CPU time the service has used so far, in clock ticks (user and system, all its threads).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
tick=$(getconf CLK_TCK)

summary=()
for n in $threads; do
  : >"$work/out"
  rm -f "$work/bench.db"*
  "$bin/bvservice" --listen 127.0.0.1 --db "$work/bench.db" --quiet --signin-threads "$n" \
    --members-file "$work/members" >"$work/out" 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 600); do
    if grep -q listening "$work/out" || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  if ! grep -q listening "$work/out"; then
    echo "bvservice did not start:" >&2
    head -n 5 "$work/log" >&2
    exit 1
  fi
  before=$(cpu_ticks)
  started=$(date +%s.%N)
  line=$("$bin/bvservice_bench" signin --members "$members" --clients "$clients" \
    --seconds "$seconds") || {
    echo "$line"
    exit 1
  }
  cores=$(echo "$(cpu_ticks) $before $started $(date +%s.%N) $tick" |
    awk '{printf "%.2f", ($1 - $2) / $5 / ($4 - $3)}')
  echo "   --signin-threads $n: $line; the service kept $cores cores busy"
  rate=$(echo "$line" | sed -n 's/.*: \([0-9.]*\)\/s,.*/\1/p')
  summary+=("$(printf '   --signin-threads %-3s %8s sign-ins/s  %s cores busy' "$n" "$rate" "$cores")")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
done

echo "== sign-ins per second, in the order run"
printf '%s\n' "${summary[@]}"
