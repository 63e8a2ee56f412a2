#!/bin/bash
# Inbound mail by LMTP through Postfix: bvservice's --lmtp beside Dovecot's LMTP in one run, each
# on cores 0,1, Postfix on 8-11 and the SMTP clients on 2-7. Needs real root (Postfix and Dovecot
# chown their folders), Debian's postfix and dovecot-lmtpd, and bvservice from the bench,
# linux-release or linux build. Outside CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BV_BENCH_BIN:-}
if [ -z "$bin" ]; then
  for build in bench linux-release linux; do
    if [ -x "$root/build/$build/bin/bvservice" ]; then
      bin=$root/build/$build/bin
      break
    fi
  done
fi
if [ -z "$bin" ]; then
  echo "no build holds bvservice (set BV_BENCH_BIN)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-lmtp: needs real root" >&2
  exit 1
fi
echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); bvservice from $bin"
# Every process it starts dies with the namespace's first process.
exec unshare --net --mount --pid --fork --mount-proc --propagation private \
  taskset -c "${BENCH_CLIENT_CORES:-2-7}" bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench \
  "$root/tests/bench/lmtp_bench.py" --bvservice "$bin/bvservice" \
  --messages "${BENCH_MESSAGES:-2000}" --clients "${BENCH_CLIENTS:-8}" \
  --rounds "${BENCH_ROUNDS:-3}" --target-cores "${BENCH_TARGET_CORES:-0,1}" \
  --postfix-cores "${BENCH_POSTFIX_CORES:-8-11}"
