#!/bin/bash
# Replicated PostgreSQL benchmark, outside CI: the mixed member load over one PostgreSQL without
# replication and over three under Patroni in synchronous mode, in one run, then the time until
# writes are served again over several kill -9 failovers of the primary (min, median, max).
#   scripts/bench-failover.sh [SECONDS] [FAILOVERS]   (as root; BVSERVICE=path picks the build)
# Needs patroni, etcd-server, etcd-client, postgresql 15 and python3-psycopg2
# (scripts/install-deps.sh). PostgreSQL runs on cores 0-1, bvservice on 2-3, the load on 4-7.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BVSERVICE:-}" ]; then
  # The optimised build first (cmake --preset bench; cmake --build build/bench --target bvservice).
  for build in bench linux-release linux; do
    if [ -x "$root/build/$build/bin/bvservice" ]; then
      BVSERVICE=$root/build/$build/bin/bvservice
      break
    fi
  done
fi
[ -n "${BVSERVICE:-}" ] || { echo "bench-failover.sh: no bvservice built (build/bench, build/linux)" >&2; exit 1; }
export BVSERVICE
exec "$root/tests/realroot.sh" /usr/bin/python3 "$root/tests/cluster/failover_bench.py" "$BVSERVICE" \
  "${1:-30}" "${2:-5}"
