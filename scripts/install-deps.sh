#!/bin/bash
# Installs every Debian package the builds, the tests and the main job need (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3 clang libclang-rt-14-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  mingw-w64-tools
  wine64 wine xvfb x11-utils imagemagick xdotool
  googletest libgtest-dev libbenchmark-dev libsodium-dev libsqlite3-dev nlohmann-json3-dev
  iproute2 util-linux nsis zip unzip hyperfine
  # Benchmark peers: libcurl beside bv_http_request, the monitoring plugins beside bvcheck.
  libcurl4-openssl-dev monitoring-plugins-basic
)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
# wine32 would make /usr/bin/wine try the 32-bit loader, which this kernel cannot run.
if dpkg -s wine32 >/dev/null 2>&1; then
  echo "warning: wine32 is installed; the tests use /usr/lib/wine/wine64 directly" >&2
fi
