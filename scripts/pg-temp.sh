#!/bin/bash
# A throwaway PostgreSQL server in one directory, reachable only on a Unix socket there.
#   pg-temp.sh init DIR | start DIR | stop DIR | status DIR | createdb DIR NAME | uri DIR NAME
#              | destroy DIR
set -euo pipefail

marker=.bv-pg-temp  # written by init; destroy removes nothing without it
user=bv

die() {
  echo "pg-temp.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: pg-temp.sh init|start|stop|status|destroy DIR" >&2
  echo "       pg-temp.sh createdb|uri DIR NAME" >&2
  exit 2
}

# The newest installed server's binaries.
find_bin() {
  local dir found=""
  for dir in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V); do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && [ -x "$dir/psql" ]; then found=$dir; fi
  done
  [ -n "$found" ] || die "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb);" \
    "install the postgresql package (scripts/install-deps.sh)"
  echo "$found"
}

# initdb, pg_ctl and postgres refuse uid 0: as root (also root of a user namespace) they run in
# a nested user namespace as uid 1000, which is still the same user outside it.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare --map-user=1000 --map-group=1000 -- "$@"
  else
    "$@"
  fi
}

# DIR as an absolute path. pg_ctl hands paths to /bin/sh inside double quotes and the socket's
# path is limited to about 100 bytes, so only plain path characters are accepted.
resolve_dir() {
  local dir=$1
  [ -n "$dir" ] || die "DIR is empty"
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  [[ $dir =~ ^[A-Za-z0-9._/-]+$ ]] || die "DIR may hold only letters, digits and . _ / -: $dir"
  [ ${#dir} -le 80 ] || die "DIR is too long for a Unix socket path (80 characters at most): $dir"
  echo "$dir"
}

# DIR must be one that init made: a real directory (not a link) holding the marker.
check_made() {
  if [ ! -d "$1" ] || [ -L "$1" ]; then die "$1 is not a directory"; fi
  [ -f "$1/$marker" ] || die "$1 was not made by pg-temp.sh init (no $marker); leaving it alone"
}

check_name() {
  [[ $1 =~ ^[a-z_][a-z0-9_]{0,62}$ ]] ||
    die "database name must be lower-case letters, digits and _ (at most 63): $1"
}

cmd_init() {
  local dir=$1 bin
  bin=$(find_bin)
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    if [ ! -d "$dir" ] || [ -L "$dir" ]; then die "$dir exists and is not a directory"; fi
    [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  else
    mkdir -p "$dir"
  fi
  chmod 700 "$dir"
  echo "made by pg-temp.sh init" >"$dir/$marker"
  as_server_user "$bin/initdb" -D "$dir/data" -A trust -U "$user" -E UTF8 --locale=C.UTF-8 \
    --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    die "initdb failed in $dir"
  }
  # Unix socket in DIR only, no TCP port. Not durable against a crash of the machine (no fsync),
  # but every acknowledged COMMIT is written before its answer (synchronous_commit), so tests
  # that restart the server and count acknowledged writes can count on them.
  cat >>"$dir/data/postgresql.conf" <<CONF

# pg-temp.sh: a throwaway server for tests
listen_addresses = ''
unix_socket_directories = '$dir'
max_connections = 200
shared_buffers = 32MB
fsync = off
synchronous_commit = on
full_page_writes = off
logging_collector = off
CONF
  # Trust on the socket only; nothing else may connect.
  echo "local all all trust" >"$dir/data/pg_hba.conf"
}

cmd_status() {
  local bin
  bin=$(find_bin)
  as_server_user "$bin/pg_ctl" -D "$1/data" status
}

running() {
  local bin
  bin=$(find_bin)
  as_server_user "$bin/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

cmd_start() {
  local dir=$1 bin
  bin=$(find_bin)
  if running "$dir"; then return 0; fi
  as_server_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null || {
    tail -n 20 "$dir/server.log" >&2 || true
    die "the server in $dir did not start"
  }
}

cmd_stop() {
  local dir=$1 bin
  bin=$(find_bin)
  if ! running "$dir"; then return 0; fi
  as_server_user "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null ||
    die "the server in $dir did not stop"
}

cmd_createdb() {
  local dir=$1 name=$2 bin
  bin=$(find_bin)
  # psql substitutes :"db" as a quoted identifier (the name is checked as well).
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -v db="$name" -h "$dir" -U "$user" -d postgres <<'SQL'
SET client_min_messages = warning;
DROP DATABASE IF EXISTS :"db" WITH (FORCE);
CREATE DATABASE :"db";
SQL
}

# Percent-encodes everything but unreserved characters and '/'.
uri_encode() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
    [A-Za-z0-9._~/-]) out+=$c ;;
    *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  echo "$out"
}

cmd_uri() {
  echo "postgresql:///$2?host=$(uri_encode "$1")&user=$user"
}

cmd_destroy() {
  local dir=$1
  cmd_stop "$dir"
  rm -rf -- "$dir"
}

[ $# -ge 2 ] || usage
command=$1
dir=$(resolve_dir "$2")
case $command in
init)
  [ $# -eq 2 ] || usage
  cmd_init "$dir"
  ;;
start | stop | status | destroy)
  [ $# -eq 2 ] || usage
  check_made "$dir"
  "cmd_$command" "$dir"
  ;;
createdb | uri)
  [ $# -eq 3 ] || usage
  check_made "$dir"
  check_name "$3"
  "cmd_$command" "$dir" "$3"
  ;;
*) usage ;;
esac
