#!/bin/bash
# Runs one test of real servers (Postfix, Dovecot, Patroni, etcd) as real root in private network,
# mount and PID namespaces: the servers chown their folders, which a user namespace cannot, and
# whatever the test leaves running dies with the namespace's first process.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "realroot: needs real root (tests/run-all.sh runs these first, as root)" >&2
  exit 77
fi
exec unshare --net --mount --pid --fork --mount-proc --propagation private \
  bash -c 'ip link set lo up && exec "$@"' realroot "$@"
