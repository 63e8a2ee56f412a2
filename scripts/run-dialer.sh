#!/bin/bash
# Starts the dialer under Wine on the user's display, set to sign in against the given host.
# The member presses Connect; the script returns the dialer's exit code.
#   scripts/run-dialer.sh HOST [BUILD_DIR]     (BUILD_DIR defaults to build/win64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
host="${1:-}"
build="${2:-$root/build/win64}"
if [ -z "$host" ]; then
  echo "usage: $0 HOST [BUILD_DIR]" >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "run-dialer: no DISPLAY; the dialer is a windowed program" >&2
  exit 2
fi
if [ ! -f "$build/bin/bvdial.exe" ] || [ ! -f "$build/bin/bvres.dll" ]; then
  echo "run-dialer: $build/bin has no bvdial.exe and bvres.dll (scripts/build.sh win64)" >&2
  exit 2
fi
wine=/usr/lib/wine/wine64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
prefix="${WINEPREFIX:-$HOME/.wine}"
if [ ! -f "$prefix/system.reg" ]; then
  echo "run-dialer: creating the Wine prefix $prefix"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# The sign-in dialog opens with this host; the member's other settings stay as stored.
"$wine" reg add 'HKCU\Software\Brevane' /v Host /t REG_SZ /d "$host" /f >/dev/null 2>&1
cd "$build/bin"
status=0
"$wine" bvdial.exe || status=$?
echo "run-dialer: bvdial exited with $status"
exit "$status"
