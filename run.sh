#!/bin/bash
# The main job: the reference service on loopback, bvcheck against it, and (when a display is
# there) the dialer under Wine signed in against the same service. Installs and builds as needed.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v ninja >/dev/null \
   || [ ! -e /usr/lib/wine/wine64 ] || [ ! -e /usr/include/boost/beast.hpp ] \
   || ! pkg-config --exists libsodium sqlite3 libpq; then
  bash scripts/install-deps.sh
fi
presets=(linux)
if [ -n "${DISPLAY:-}" ]; then presets+=(win64); fi
echo "== building: ${presets[*]} (scripts/build.sh; the programs go to build/<preset>/bin)"
bash scripts/build.sh "${presets[@]}"
exec unshare -rn env BV_IN_NETNS=1 bash scripts/main-job.sh
