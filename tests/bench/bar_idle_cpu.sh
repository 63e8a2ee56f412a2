#!/bin/bash
# The bar's CPU while idle under wine64: for each folder (bvdial.exe, bvproto.dll, bvres.dll) in
# turn, in one run, the dialer is signed in against the scripted fake service and its bar left
# alone for SECONDS; the CPU time of the bvdial process (every thread), the prefix's wineserver
# and the X server over that time is printed as a share of one core.
# Usage: tests/bench/bar_idle_cpu.sh [SECONDS] [FOLDER...]   (default: 60 build/win64/bin)
# Needs the win64 build (bar_idle_driver.exe); runs in a private network namespace with its own
# Xvfb and a throwaway Wine prefix, so nothing leaves loopback and nothing else is touched.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "${BV_IN_NETNS:-}" != 1 ]; then
  exec unshare -rn env BV_IN_NETNS=1 bash "$0" "$@"
fi
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=("$root/build/win64/bin")
driver="$root/build/win64/bin/bar_idle_driver.exe"
[ -f "$driver" ] || { echo "missing $driver (cmake --build --preset win64)"; exit 2; }
ip link set lo up

. "$root/scripts/common.sh"
start_xvfb
export WINEPREFIX="$(mktemp -d /tmp/bv-idle.XXXXXX)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work="$(mktemp -d /tmp/bv-idle-out.XXXXXX)"
cleanup() {
  wineserver -k >/dev/null 2>&1
  kill "$xvfb_pid" 2>/dev/null
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

# Nanoseconds of CPU that a process's threads have run (schedstat, summed over its threads).
cpu_ns() {
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$t" 2>/dev/null && total=$((total + run))
  done
  echo "$total"
}

# The process of this prefix whose command line holds the pattern (other sessions may run their
# own Wine programs on this machine).
prefix_pid() {
  local pid
  for pid in $(pgrep -f "$1"); do
    if { tr "\0" "\n" <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return
    fi
  done
}

share() {  # ns over seconds -> percent of one core, 3 decimals
  awk -v ns="$1" -v s="$seconds" 'BEGIN { printf "%.3f", ns / (s * 1e9) * 100 }'
}

to_windows() {  # a Unix folder as the Z: drive path Wine gives it
  echo "Z:$(cd "$1" && pwd | tr '/' '\\')"
}

printf '%-40s %10s %12s %8s %6s\n' "folder" "bvdial %" "wineserver %" "Xvfb %" "polls"
status=0
for folder in "${folders[@]}"; do
  out="$work/driver.out"
  : >"$out"
  /usr/lib/wine/wine64 "$driver" "$(to_windows "$folder")" "$seconds" 127.0.0.90 >"$out" 2>&1 &
  driver_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^READY' "$out" && break
    kill -0 "$driver_pid" 2>/dev/null || break
    sleep 0.1
  done
  dial=$(prefix_pid 'bvdial\.exe')
  server=$(prefix_pid 'wineserver')
  if ! grep -q '^READY' "$out" || [ -z "$dial" ]; then
    echo "$folder: the dialer did not come up"; cat "$out"
    wait "$driver_pid"
    status=1
    continue
  fi
  d0=$(cpu_ns "$dial"); s0=$(cpu_ns "${server:-0}"); x0=$(cpu_ns "$xvfb_pid")
  sleep "$seconds"
  d1=$(cpu_ns "$dial"); s1=$(cpu_ns "${server:-0}"); x1=$(cpu_ns "$xvfb_pid")
  wait "$driver_pid" || status=1
  polls=$(sed -n 's/^polls //p' "$out")
  grep -q '^exit 0' "$out" || { echo "$folder: the dialer did not hang up cleanly"; cat "$out"; status=1; }
  printf '%-40s %10s %12s %8s %6s\n' "${folder#$root/}" "$(share $((d1 - d0)))" \
    "$(share $((s1 - s0)))" "$(share $((x1 - x0)))" "${polls:-?}"
done
exit "$status"
