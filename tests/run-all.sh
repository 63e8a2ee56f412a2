#!/bin/bash
# Runs every test: native (ASan + UBSan), win64 under wine64, win32 (the i686 product) under the
# emulated 32-bit Wine, and the fuzz targets, inside a private network namespace (real ports on
# 127.0.0.x, nothing leaves the machine) with Xvfb. Expects the presets to be built (scripts/build.sh).
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${BV_IN_NETNS:-}" != 1 ]; then
  # The emulated Wine comes from Debian's mirror, so it is made (once, cached) before the network goes.
  if [ -f "$root/build/win32/CTestTestfile.cmake" ]; then
    bash "$root/scripts/wine32-root.sh" >/dev/null || echo "== win32: no emulated Wine (scripts/wine32-root.sh)"
  fi
  # Tests of real servers (Postfix, Patroni...) run first, as real root, each in namespaces of its
  # own (tests/realroot.sh); the user namespace below cannot give them the uids they chown to.
  realroot_log="$(mktemp /tmp/bv-realroot.XXXXXX)"
  if [ -f "$root/build/linux/CTestTestfile.cmake" ]; then
    echo "== tests: realroot"
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
    "${as_root[@]}" ctest --test-dir "$root/build/linux" -L realroot --output-on-failure \
      --timeout 900 -j2 2>&1 | tee "$realroot_log"
  fi
  exec unshare -rn env BV_IN_NETNS=1 BV_REALROOT_LOG="$realroot_log" bash "$0" "$@"
fi
ip link set lo up

. "$root/scripts/common.sh"
start_xvfb

export WINEPREFIX="$(mktemp -d /tmp/bv-wine.XXXXXX)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo "== wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w

# The i686 build's own prefix, made by the emulated Wine 10 (the host's wine64 8 owns the other).
wine32_prefix="$(mktemp -d /tmp/bv-wine32.XXXXXX)"

cleanup() {
  wineserver -k >/dev/null 2>&1
  WINEPREFIX="$wine32_prefix" bash "$root/scripts/wine32-run.sh" -- wineserver -k >/dev/null 2>&1
  kill "$xvfb_pid" 2>/dev/null
  # Nothing is mounted below the prefixes: the emulated Wine's mounts live in its own namespaces.
  rm -rf --one-file-system "$WINEPREFIX" "$wine32_prefix"
}
trap cleanup EXIT

passed=0
failed=0
# The realroot stage's figures, from before this namespace (none when no such test is built).
if [ -s "${BV_REALROOT_LOG:-}" ]; then
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$BV_REALROOT_LOG" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$(($(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/') - $(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')))
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  elif ! grep -q 'No tests were found' "$BV_REALROOT_LOG"; then
    failed=1
  fi
fi
rm -f "${BV_REALROOT_LOG:-}"
for dir in linux win64 win32 fuzz; do
  build="$root/build/$dir"
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "== $dir: not built (scripts/build.sh $dir)"
    failed=$((failed + 1))
    continue
  fi
  echo "== tests: $dir"
  log="$build/ctest.log"
  # Fuzz targets only burn CPU, so both cores run them; the others share ports and the screen.
  jobs=1
  [ "$dir" = fuzz ] && jobs=2
  prefix="$WINEPREFIX"
  if [ "$dir" = win32 ]; then
    # One persistent server for the whole run: an emulated program then starts in about a second.
    prefix="$wine32_prefix"
    echo "== wine32 prefix $prefix"
    WINEPREFIX="$prefix" bash "$root/scripts/wine32-run.sh" --start-server
  fi
  # The linux build's realroot tests ran above, outside this namespace.
  skip=()
  [ "$dir" = linux ] && skip=(-LE realroot)
  WINEPREFIX="$prefix" ctest --test-dir "$build" "${skip[@]}" --output-on-failure --timeout 900 -j"$jobs" 2>&1 |
    tee "$log"
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    continue
  fi
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
