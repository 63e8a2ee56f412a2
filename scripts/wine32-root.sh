#!/bin/bash
# Makes (once) the emulated 32-bit Wine: a Debian 13 minimal root with Wine's classic layout and qemu-i386.
#
#   scripts/wine32-root.sh            make the root unless it is complete; print its path
#   BV_WINE32_ROOT=DIR scripts/...    another place (default /var/cache/brevane/wine32-root)
#
# Needs root and the Debian mirror of the host's apt sources. The root is cached outside the clone
# and reused while its stamp matches this recipe; a half-made base is made anew, and a root of an
# older recipe gets its packages brought up to date in place. Every mount (debootstrap's own, and
# the binfmt_misc hook that runs the i386 post-install scripts) is made inside a private mount
# namespace that ends with the command, so the host never sees one.
set -euo pipefail

root="${BV_WINE32_ROOT:-/var/cache/brevane/wine32-root}"
# The packages inside: Wine 10 (64-bit loader and server, 32-bit loader and libraries, run by
# qemu-i386) and ImageMagick, whose import takes the GUI tests' screenshots.
packages="wine64 libwine wine32:i386 libwine:i386 imagemagick"
recipe="trixie minbase; i386; qemu-user; $packages; v2"
stamp="$root/.bv-wine32-complete"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "$root"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "wine32-root: $root is not made yet; run this script as root once" >&2
  exit 2
fi
for tool in debootstrap unshare chroot; do
  command -v "$tool" >/dev/null || {
    echo "wine32-root: $tool is missing (scripts/install-deps.sh)" >&2
    exit 2
  }
done

# Removal only of a folder with nothing mounted at or below it: deleting a root while /dev was
# bound into it once deleted the host's device nodes.
safe_remove() {
  local dir
  dir="$(realpath -m "$1")"
  [ -e "$dir" ] || return 0
  if awk -v d="$dir" '{ m = $2; gsub(/\\040/, " ", m) } m == d || index(m, d "/") == 1 { found = 1 }
                      END { exit !found }' /proc/mounts; then
    echo "wine32-root: $dir has mounts below it (see /proc/mounts); not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# The host's own Debian mirror (the one its apt reads), for Debian 13's packages.
mirror=""
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror="$(grep -hoE '^(deb|URIs:)[[:space:]]+(\[[^]]*\][[:space:]]+)?https?://[^[:space:]]+/debian/?([[:space:]]|$)' "$f" |
    grep -oE 'https?://[^[:space:]]+' | head -n 1 || true)"
  [ -n "$mirror" ] && break
done
mirror="${BV_DEBIAN_MIRROR:-${mirror:-http://deb.debian.org/debian}}"

if [ ! -f "$root/.bv-base-complete" ]; then
  work="$root.new"
  safe_remove "$work"
  mkdir -p "$(dirname "$root")"
  echo "== wine32-root: debootstrap trixie from $mirror into $work" >&2
  unshare --mount --propagation private \
    debootstrap --variant=minbase --arch=amd64 trixie "$work" "$mirror" >&2
  touch "$work/.bv-base-complete"
  safe_remove "$root"
  mv "$work" "$root"
fi

# Inside: the i386 architecture, the static qemu-i386 first (it runs the i386 post-install
# scripts of what follows), then the packages. apt-get skips what is already there.
cat >"$root/tmp/bv-install-qemu.sh" <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends qemu-user
EOF
{
  echo "BV_PACKAGES='$packages'"
  cat <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C
apt-get install -y -q --no-install-recommends $BV_PACKAGES
apt-get clean
rm -rf /var/lib/apt/lists/*
EOF
} >"$root/tmp/bv-install-packages.sh"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

in_root() {
  # $1: the script in /tmp of the root. A user namespace with the full id range (dpkg hands files
  # to system users; unshare's own --map-users needs newuidmap), mapped from here once it exists.
  unshare --user --mount --propagation private bash -euc '
      until [ -n "$(cat /proc/self/uid_map)" ]; do sleep 0.05; done
      r="$1"; script="$2"
      for d in proc sys dev; do mount --rbind "/$d" "$r/$d"; done
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
      if [ -x "$r/usr/bin/qemu-i386" ]; then
        magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
        mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
        echo ":qemu-i386:M::${magic}:${mask}:$r/usr/bin/qemu-i386:F" >/proc/sys/fs/binfmt_misc/register
      fi
      chroot "$r" sh "$script"
    ' bv-wine32 "$root" "$1" >&2 &
  local child=$! self
  self="$(readlink /proc/self/ns/user)"
  while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null || echo "$self")" = "$self" ]; do
    kill -0 "$child" 2>/dev/null || break
    sleep 0.05
  done
  echo "0 0 65536" >"/proc/$child/gid_map"
  echo "0 0 65536" >"/proc/$child/uid_map"
  wait "$child"
}
echo "== wine32-root: qemu-i386 and the packages inside $root" >&2
in_root /tmp/bv-install-qemu.sh
in_root /tmp/bv-install-packages.sh
rm -f "$root/tmp/bv-install-qemu.sh" "$root/tmp/bv-install-packages.sh"
for program in usr/lib/wine/wine usr/lib/wine/wine64 usr/lib/wine/wineserver usr/bin/qemu-i386 usr/bin/import; do
  if [ ! -e "$root/$program" ] && [ ! -L "$root/$program" ]; then
    echo "wine32-root: $root/$program is missing after the install" >&2
    exit 1
  fi
done

echo "$recipe" >"$stamp"
echo "$root"
