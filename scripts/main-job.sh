#!/bin/bash
# Inside a private network namespace: start bvservice on 127.0.0.1 with the real ports, run the
# check tool against it, then the dialer under Wine when a display is there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/linux/bin"
ip link set lo up

"$bin/bvservice" --listen 127.0.0.1 --db "${BV_SERVICE_DB:-:memory:}" 2>"$root/build/bvservice.log" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then break; fi
  sleep 0.1
done

echo "== bvcheck against the reference service on 127.0.0.1"
status=0
"$bin/bvcheck" 127.0.0.1 || status=$?

if [ -n "${DISPLAY:-}" ] && [ -x "$root/scripts/run-dialer.sh" ]; then
  echo "== bvdial under Wine on $DISPLAY (sign in with the demo account; Hang Up ends it)"
  "$root/scripts/run-dialer.sh" 127.0.0.1 || true
fi
exit "$status"
