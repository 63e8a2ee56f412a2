#!/bin/bash
# The x64 installer under wine64 in a fresh prefix: silent install, the installed check tool against a local
# service, a second install over the first, silent uninstalls that keep or remove the member's settings.
# Usage: install_test.sh <setup.exe> <zip> <fake host .exe> <address 1> <address 2> <version>
# Binds the service ports on the two addresses: run it inside a private network namespace.
set -u
if [ $# -ne 6 ]; then
  echo "usage: $0 <setup.exe> <zip> <fake host .exe> <address 1> <address 2> <version>" >&2
  exit 2
fi
installer=$1 zip=$2 fake_host=$3 address1=$4 address2=$5 version=$6
wine=/usr/lib/wine/wine64

export WINEPREFIX
WINEPREFIX="$(mktemp -d /tmp/bv-pkg-wine.XXXXXX)"
export WINEDEBUG=-all
# No Mono or Gecko prompts, and no menu entries written to the desktop of the user running the test.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
work="$(mktemp -d /tmp/bv-pkg-work.XXXXXX)"
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

failed=0
expect() {  # expect <what> <command...>: one line per check, the run fails if any check does
  local what=$1
  shift
  if "$@"; then
    echo "ok:   $what"
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brevane Dovetrak'
settings_key='HKCU\Software\Brevane'
install_dir="$WINEPREFIX/drive_c/Program Files/Brevane"
menu_dir="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Brevane Dovetrak"
shipped=(bvdial.exe bvcheck.exe bvproto.dll bvres.dll README.txt)

# The data of one registry value as reg.exe prints it; nothing when the key or value is missing.
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
key_missing() { ! key_exists "$1"; }
# Runs a Windows program and then waits until every process of the prefix has ended: an NSIS
# uninstaller hands over to a copy of itself in %TEMP% and returns before that copy is done.
run_and_settle() {
  "$wine" "$@"
  local status=$?
  wineserver -w
  return $status
}

echo "== fresh prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
unzip -q "$zip" -d "$work/zip" || exit 1
zip_dir="$(ls -d "$work"/zip/*/)"

installed_as_shipped() {
  local f
  for f in "${shipped[@]}"; do
    cmp -s "$zip_dir/$f" "$install_dir/$f" || return 1
  done
  [ -f "$install_dir/uninstall.exe" ]
}
nothing_installed() { [ ! -e "$install_dir" ] && [ ! -e "$menu_dir" ]; }
# A shortcut names its target and arguments in the file; look for them as Windows stores text.
link_mentions() {
  python3 - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
text = sys.argv[2]
sys.exit(0 if text.encode("utf-16-le") in data or text.encode("latin-1") in data else 1)
EOF
}
registered() {
  [ "$(reg_value "$uninstall_key" DisplayName)" = "Brevane Dovetrak" ] &&
    [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] &&
    [ "$(reg_value "$uninstall_key" Publisher)" = "Brevane" ] &&
    [ "$(reg_value "$uninstall_key" UninstallString)" = '"C:\Program Files\Brevane\uninstall.exe"' ] &&
    [ "$(reg_value "$uninstall_key" QuietUninstallString)" = '"C:\Program Files\Brevane\uninstall.exe" /S' ]
}
installed_checks() {
  expect "the files are in Program Files\\Brevane as the ZIP ships them" installed_as_shipped
  expect "the Add/Remove Programs entry names the product, version, publisher and uninstallers" registered
  expect "Start menu: the dialer" link_mentions "$menu_dir/Brevane Dovetrak.lnk" 'C:\Program Files\Brevane\bvdial.exe'
  expect "Start menu: the check tool in a console" link_mentions "$menu_dir/Brevane Check Tool.lnk" \
    '/k "C:\Program Files\Brevane\bvcheck.exe"'
  expect "Start menu: the check tool runs cmd.exe" link_mentions "$menu_dir/Brevane Check Tool.lnk" 'cmd.exe'
}

# The installed check tool, started from another folder, against the fake service on one address.
check_run() {
  local address=$1 log="$work/service-$1.log" out="$work/check-$1.out" i status service_status
  "$wine" "$fake_host" "$address" >"$log" 2>&1 &
  local service=$!
  for i in $(seq 1 300); do
    grep -q '^ready' "$log" 2>/dev/null && break
    kill -0 $service 2>/dev/null || break
    sleep 0.2
  done
  (cd "$work" && "$wine" 'C:\Program Files\Brevane\bvcheck.exe' "$address") >"$out" 2>&1
  status=$?
  wait $service
  service_status=$?
  tr -d '\r' <"$out" >"$out.lines"
  sed 's/^/    bvcheck: /' "$out.lines"
  sed 's/^/    service: /' "$log" | tr -d '\r'
  expect "bvcheck against $address exits with 0" [ $status -eq 0 ]
  expect "bvcheck loads bvres.dll from its own folder" grep -q '^\[PASS\] Loaded bvres.dll (banner=' "$out.lines"
  expect "bvcheck prints seven PASS lines and no FAIL line" \
    [ "$(grep -c '^\[PASS\]' "$out.lines")" -eq 7 -a "$(grep -c '^\[FAIL\]' "$out.lines")" -eq 0 ]
  expect "bvcheck signs in and dials" grep -q '^\[PASS\] 56K Dial-Up session=S-PKG-1 assigned_ip=10.66.0.70$' "$out.lines"
  expect "bvcheck ends with OVERALL: PASS" [ "$(tail -n 1 "$out.lines")" = "OVERALL: PASS" ]
  expect "the service saw health, sign-in, dial and hang-up" [ $service_status -eq 0 ]
}

echo "== first install: $(basename "$installer") /S"
expect "the silent install exits with 0" run_and_settle "$installer" /S
installed_checks
check_run "$address1"

# The member's settings, as the dialer would leave them.
"$wine" reg add "$settings_key" /v MemberID /t REG_SZ /d pkgtest /f >/dev/null 2>&1
expect "the member's settings are written" [ "$(reg_value "$settings_key" MemberID)" = pkgtest ]

echo "== second install over the first"
expect "the silent install over the first exits with 0" run_and_settle "$installer" /S
installed_checks
check_run "$address2"

echo "== silent uninstall with the registered QuietUninstallString"
quiet="$(reg_value "$uninstall_key" QuietUninstallString)"
program="${quiet#\"}"
program="${program%%\"*}"
arguments="${quiet##*\" }"
expect "the quiet uninstall exits with 0" run_and_settle "$program" $arguments
expect "the files and the Start menu folder are gone" nothing_installed
expect "the Add/Remove Programs entry is gone" key_missing "$uninstall_key"
expect "the member's settings stay" [ "$(reg_value "$settings_key" MemberID)" = pkgtest ]

echo "== install again, uninstall with /REMOVESETTINGS"
expect "the silent install exits with 0" run_and_settle "$installer" /S
expect "the files are back" installed_as_shipped
expect "the uninstall removing the settings exits with 0" \
  run_and_settle 'C:\Program Files\Brevane\uninstall.exe' /S /REMOVESETTINGS
expect "the files and the Start menu folder are gone" nothing_installed
expect "the Add/Remove Programs entry is gone" key_missing "$uninstall_key"
expect "the member's settings are gone" key_missing "$settings_key"

echo "$failed checks failed"
[ "$failed" -eq 0 ]
