#!/bin/bash
# Inside a private network namespace: start bvservice on 127.0.0.1 with the real ports, run the
# check tool against it, then the dialer under Wine when a display is there; say what ran, where
# its log is, and what to do next.
#   BV_SERVICE_DB (default :memory:), BV_JOB_ADDRESS (127.0.0.1), BV_JOB_LOG (build/bvservice.log)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/linux/bin"
address=${BV_JOB_ADDRESS:-127.0.0.1}
db=${BV_SERVICE_DB:-:memory:}
log=${BV_JOB_LOG:-$root/build/bvservice.log}
ip link set lo up

"$bin/bvservice" --listen "$address" --db "$db" 2>"$log" &
service=$!
stop_service() {
  if kill "$service" 2>/dev/null; then
    wait "$service" 2>/dev/null || true
    echo "== stopped bvservice (pid $service); its log stays in $log"
  fi
}
trap stop_service EXIT
started=0
for _ in $(seq 1 100); do
  if ! kill -0 "$service" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/$address/5600") 2>/dev/null; then
    started=1
    break
  fi
  sleep 0.1
done
if [ "$started" != 1 ]; then
  echo "== bvservice did not start on $address; the end of its log ($log):" >&2
  tail -n 5 "$log" >&2 || true
  exit 1
fi
echo "== started bvservice (pid $service) on $address: HTTP 80, POP3 110, SMTP 587, modem 5600;"
echo "   database $db; log $log. It runs in this job's own network namespace, so only this"
echo "   job reaches it, and it stops when the job ends."

echo "== bvcheck against the reference service on $address"
status=0
"$bin/bvcheck" "$address" || status=$?

if [ -n "${DISPLAY:-}" ] && [ -x "$root/scripts/run-dialer.sh" ]; then
  echo "== bvdial under Wine on $DISPLAY (sign in with the demo account; Hang Up ends it)"
  "$root/scripts/run-dialer.sh" "$address" || true
fi

stop_service
trap - EXIT
if [ "$status" = 0 ]; then
  echo "== bvcheck: every step passed"
else
  echo "== bvcheck: a step failed (exit $status); see the lines above and $log"
fi
cat <<EOF
== Next:
   the tests:            unshare -rn bash -c 'ip link set lo up; cd build/linux && ctest -j4'
   the service yourself: build/linux/bin/bvservice --help (options), bvservice(8) in man/
   the dialer:           run ./run.sh with a display (DISPLAY set) to sign in with it
   packages, operators:  README.md, "For operators"; many members: docs/deployment.md
EOF
exit "$status"
