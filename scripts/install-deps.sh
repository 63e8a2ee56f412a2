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
  # The Debian packages, the unit check, man pages; servers and the perf data parser for check_brevane.
  dpkg-dev lintian systemd scdoc nginx-light dovecot-pop3d python3-aiosmtpd libmonitoring-plugin-perl
  # The service's networking; wrk and curl for its benchmark.
  libboost1.81-dev wrk curl
  procps  # pgrep, for tests/bench/bar_idle_cpu.sh
  debootstrap
  # Benchmark peers: libcurl beside bv_http_request, the monitoring plugins beside bvcheck.
  libcurl4-openssl-dev monitoring-plugins-basic
  # The service's PostgreSQL store (libpq) and the throwaway server of its tests (pg-temp.sh).
  postgresql libpq-dev
  # The shipped load balancer and connection pooler, run by the scale test and benchmark.
  haproxy pgbouncer openssl
  # The member portal: its templates (header-only Mustache), and its tests: a real browser driven
  # through WebDriver, a text browser, and Node for axe-core's package.
  libkainjow-mustache-dev chromium chromium-driver python3-selenium w3m nodejs
  # A shifted wall clock for one service instance in the fault tests (test_service_faults).
  faketime
  # The mail ports: TLS (OpenSSL under Boost.Asio), messages rendered by GMime 3, and the real
  # mail program their tests drive.
  libssl-dev libgmime-3.0-dev fetchmail
  # The mail program the submission test drives.
  swaks msmtp
  # Postfix as the mail system that talks to the internet (LMTP in, relay out), Dovecot's LMTP
  # and POP3 as benchmark peers, and testssl.sh for the TLS ports' scan.
  postfix dovecot-lmtpd testssl.sh
  # The replicated PostgreSQL: Patroni over etcd, pgBackRest for archiving and restore.
  patroni etcd-server etcd-client pgbackrest python3-psycopg2
  # Counting a request's syscalls and cycles for the speed benchmarks.
  strace linux-perf
)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
# nginx, Dovecot, Postfix and etcd would start their daemons on install: the tests start their own, in private.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  made_policy=1
fi
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
if [ -n "$made_policy" ]; then $sudo rm -f "$policy"; fi
# npm: Debian's, unless the installed nodejs brings its own. axe-core (the portal's accessibility
# checks) from the npm registry into a cache the tests read (tests/portal/CMakeLists.txt).
if ! command -v npm >/dev/null 2>&1; then
  $sudo apt-get install -y --no-install-recommends npm
fi
$sudo mkdir -p /var/cache/brevane-npm
$sudo npm install --prefix /var/cache/brevane-npm --no-audit --no-fund axe-core@4 >/dev/null
# wine32 would make /usr/bin/wine try the 32-bit loader, which this kernel cannot run.
if dpkg -s wine32 >/dev/null 2>&1; then
  echo "warning: wine32 is installed; the tests use /usr/lib/wine/wine64 directly" >&2
fi
# The emulated 32-bit Wine that runs the i686 build's tests (cached; made once per machine).
$sudo bash "$(dirname "$0")/wine32-root.sh" >/dev/null
