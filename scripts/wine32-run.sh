#!/bin/bash
# Runs a 32-bit Windows program under the emulated Wine of scripts/wine32-root.sh.
#
#   scripts/wine32-run.sh PROGRAM.exe [ARGS...]   the program under Wine's 32-bit loader
#   scripts/wine32-run.sh -- COMMAND [ARGS...]     any command of the root (wineserver -k, wine64 reg ...)
#   scripts/wine32-run.sh --start-server            a server that stays until wineserver -k, with
#                                                   Wine's own services started, so many runs share them
#
# The caller's display ($DISPLAY and /tmp/.X11-unix), network namespace, working folder and
# $WINEPREFIX (default build/wine32prefix; made on first use) pass through. A fresh private
# user+mount namespace per call holds every mount and ends with the command: a tmpfs whose
# system folders come from the cached root and whose other top-level folders (/tmp, /home, the
# clone's) from the host, and a binfmt_misc of its own that hands i386 ELF programs to
# qemu-i386. Nothing is mounted on the host and nothing in the cached root changes.
set -u
root="${BV_WINE32_ROOT:-/var/cache/brevane/wine32-root}"
if [ ! -f "$root/.bv-wine32-complete" ]; then
  echo "wine32-run: no emulated Wine at $root (scripts/wine32-root.sh, as root)" >&2
  exit 2
fi
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "$0")/.." && pwd)/build/wine32prefix"
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Inside the root, wine, wine64 and wineserver are found by name.
export PATH=/usr/lib/wine:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
unset WINESERVER WINELOADER WINEDLLPATH

if [ "${BV_WINE32_INSIDE:-}" != 1 ]; then
  mkdir -p "$WINEPREFIX"
  # Already root of a user namespace of its own (the tests' network namespace): only a mount
  # namespace, so the programs keep that root's right to bind ports below 1024 there. Otherwise a
  # user namespace too, which also keeps the binfmt_misc mount away from the host's.
  ns=(--map-root-user --mount)
  if [ "$(id -u)" -eq 0 ] && [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" != "004294967295" ]; then
    ns=(--mount)
  fi
  exec unshare "${ns[@]}" --propagation private \
    env BV_WINE32_INSIDE=1 BV_WINE32_CWD="$PWD" BV_WINE32_CLONE="$(cd "$(dirname "$0")/.." && pwd)" \
    bash "$0" "$@"
fi

# From here on: inside the private namespace, which must not be the host's user namespace (there
# the binfmt_misc mount below would be the host's own).
set -e
if [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" = "004294967295" ]; then
  echo "wine32-run: not in a user namespace of its own; refusing to mount" >&2
  exit 2
fi
new="$root/mnt"
mount -t tmpfs -o mode=755 bv-wine32 "$new"
for entry in "$root"/*; do
  name="$(basename "$entry")"
  case "$name" in
    proc | sys | dev | tmp | home | root | mnt | media | run) continue ;;
  esac
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$new/$name"
  elif [ -d "$entry" ]; then
    mkdir "$new/$name"
    mount --rbind "$entry" "$new/$name"
  fi
done
for name in proc sys dev tmp home root media run srv opt "$(echo "$BV_WINE32_CWD" | cut -d/ -f2)" \
  "$(echo "$WINEPREFIX" | cut -d/ -f2)" "$(echo "$BV_WINE32_CLONE" | cut -d/ -f2)"; do
  [ -n "$name" ] && [ -d "/$name" ] && [ ! -e "$new/$name" ] || continue
  mkdir "$new/$name"
  mount --rbind "/$name" "$new/$name"
done
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# The registration belongs to the user namespace: an earlier run in the same one may have made it.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  echo ":qemu-i386:M::${magic}:${mask}:$root/usr/bin/qemu-i386:F" >/proc/sys/fs/binfmt_misc/register
fi

# A new prefix is made once, by the first caller (64-bit wineboot also sets up the 32-bit side).
inside() { chroot "$new" /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$BV_WINE32_CWD" "$@"; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  exec 9>"$WINEPREFIX/.bv-boot.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    inside /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    inside wineserver -w || true
  fi
  flock -u 9
  exec 9>&-
fi

if [ "${1:-}" = "--start-server" ]; then
  # Wine's service processes start with the first program and inherit its standard handles; with
  # a lasting server they last too, so a harmless native program starts them with /dev/null, and
  # a test's output pipe is never held open after it ends.
  inside wineserver -p </dev/null >/dev/null 2>&1 || true
  inside wine64 cmd /c exit </dev/null >/dev/null 2>&1
elif [ "${1:-}" = "--" ]; then
  shift
  inside "$@"
else
  inside /usr/lib/wine/wine "$@"
fi
