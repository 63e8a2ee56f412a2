#!/bin/bash
# Runs a Windows test program under wine64 (the ctest emulator of the win64 build).
# Uses $WINEPREFIX when set (the test runner makes a throwaway one); otherwise one beside the build.
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$(cd "$(dirname "$0")/.." && pwd)/build/wineprefix"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
exec /usr/lib/wine/wine64 "$@"
