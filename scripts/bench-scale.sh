#!/bin/bash
# Scale-out benchmark in one go, in a private network namespace on loopback: PostgreSQL,
# PgBouncer and HAProxy from the shipped examples, then one and two bvservice instances behind
# them, each meeting a storm of members signing in at once and the online members' mixed load.
# Prints a table. Needs postgresql, pgbouncer, haproxy and openssl (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The optimised build with tests (the bench preset; linux-release leaves the tests out, and the
# driver is one), else the linux (ASan) build; the first that has the driver, else the bench one
# is built (only bvservice and the driver).
bin=${BV_BENCH_BIN:-}
if [ -z "$bin" ]; then
  for build in bench linux-release linux; do
    if [ -x "$root/build/$build/bin/bvservice" ] &&
      [ -x "$root/build/$build/bin/bvservice_scale_bench" ]; then
      bin=$root/build/$build/bin
      break
    fi
  done
fi
if [ -z "$bin" ] && [ -z "${BV_IN_NAMESPACE:-}" ]; then
  echo "== building bvservice and bvservice_scale_bench (bench preset)"
  if [ ! -f "$root/build/bench/CMakeCache.txt" ]; then
    cmake --preset bench -S "$root" >/dev/null
  fi
  cmake --build "$root/build/bench" --target bvservice bvservice_scale_bench -j2 >/dev/null
  bin=$root/build/bench/bin
fi
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  exec env BV_IN_NAMESPACE=1 BV_BENCH_BIN="$bin" unshare -rn "$0" "$@"
fi
ip link set lo up

storms=${BENCH_STORMS:-200,400}     # members signing in at once, one storm each
instances=${BENCH_INSTANCES:-1,2}   # instances behind HAProxy, in the order run
members=${BENCH_MEMBERS:-200}       # online members of the mixed load
rate=${BENCH_RATE:-600}             # requests per second they offer together
seconds=${BENCH_SECONDS:-20}        # length of each mixed load
pause=${BENCH_PAUSE_MS:-1000}       # a member's pause after "busy" (plus up to half as much)
threads=${BENCH_SIGNIN_THREADS:-2}  # --signin-threads of each instance
pool=${BENCH_DB_POOL:-4}            # --db-pool of each instance

echo "== $(nproc) cores; $(uptime | sed 's/^ *//')"
echo "== $bin; storms of $storms members; $members members at $rate requests/s for $seconds s;" \
  "--signin-threads $threads, --db-pool $pool; instances: $instances"
started=$(date +%s)
status=0
timeout 900 "$bin/bvservice_scale_bench" --storms "$storms" --instances "$instances" \
  --load-members "$members" --rate "$rate" --seconds "$seconds" --pause-ms "$pause" \
  --signin-threads "$threads" --db-pool "$pool" || status=$?
echo
echo "== took $(($(date +%s) - started)) s; $(uptime | sed 's/^ *//')"
exit "$status"
