#!/bin/bash
# Continuous archiving and point-in-time restore with pgBackRest, for a pg-temp.sh server.
#   pg-archive.sh setup DIR | backup DIR full|diff | point DIR NAME | restore DIR TIME
# setup writes DIR/pgbackrest.conf (repository in DIR/repo), turns WAL archiving on, makes the
# stanza "bv" and takes a full backup. point names a restore point, waits until its WAL segment
# is archived and prints the server's time of it. restore stops the server, keeps its data folder
# as data.before-restore, restores the newest backup older than TIME into a fresh data folder,
# replays the archive up to TIME and promotes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
temp=$here/pg-temp.sh
stanza=bv
user=bv

die() {
  echo "pg-archive.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: pg-archive.sh setup DIR" >&2
  echo "       pg-archive.sh backup DIR full|diff" >&2
  echo "       pg-archive.sh point DIR NAME" >&2
  echo "       pg-archive.sh restore DIR TIME" >&2
  exit 2
}

command -v pgbackrest >/dev/null || die "pgBackRest is not installed (scripts/install-deps.sh)"

# The same rule as pg-temp.sh: the server and its files belong to uid 1000 when run as root.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare --map-user=1000 --map-group=1000 -- "$@"
  else
    "$@"
  fi
}

backrest() {
  as_server_user pgbackrest --config="$dir/pgbackrest.conf" --stanza=$stanza "$@"
}

sql() {
  psql -X -q -At -v ON_ERROR_STOP=1 -h "$dir" -U $user -d postgres "$@"
}

cmd_setup() {
  [ ! -e "$dir/pgbackrest.conf" ] || die "$dir is archived already"
  mkdir -p "$dir/repo" "$dir/backrest"
  # start-fast: a backup begins with an immediate checkpoint rather than waiting for one.
  cat >"$dir/pgbackrest.conf" <<CONF
[global]
repo1-path=$dir/repo
repo1-retention-full=2
repo1-retention-diff=6
lock-path=$dir/backrest
log-path=$dir/backrest
spool-path=$dir/backrest
log-level-console=warn
log-level-file=info
compress-type=lz4
start-fast=y

[$stanza]
pg1-path=$dir/data
pg1-socket-path=$dir
pg1-user=$user
CONF
  cat >>"$dir/data/postgresql.conf" <<CONF

# pg-archive.sh: every WAL segment goes to the pgBackRest repository
wal_level = replica
archive_mode = on
archive_command = 'pgbackrest --config=$dir/pgbackrest.conf --stanza=$stanza archive-push %p'
CONF
  # archive_mode takes effect only at a start.
  "$temp" stop "$dir"
  "$temp" start "$dir"
  backrest stanza-create
  backrest check
  cmd_backup full
}

cmd_backup() {
  case $1 in full | diff) ;; *) usage ;; esac
  backrest --type="$1" backup
  # A restore to a time takes a backup that stopped before it, counted in whole seconds: a point
  # in the backup's last second would find none.
  sleep 1
}

cmd_point() {
  local name=$1 at segment i
  # The time is the server's own, read just before the named point: a restore to it holds every
  # commit answered before this was asked for and none asked for after it was answered. A replay
  # to a time stops only at a commit later than it: the empty transaction after the time is one,
  # even when nothing else is written since.
  at=$(sql -v name="$name" <<'SQL'
SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || '+00';
SELECT pg_current_xact_id() IS NULL;
SELECT pg_create_restore_point(:'name') IS NULL;
SELECT pg_switch_wal() IS NULL;
SQL
  )
  at=${at%%$'\n'*}
  # The segment holding the point must be in the repository before anything may rely on it.
  segment=$(sql -c "SELECT pg_walfile_name(pg_current_wal_lsn() - 1)")
  for ((i = 0; i < 300; i++)); do
    if [ "$(sql -c "SELECT COALESCE(last_archived_wal, '') >= '$segment' FROM pg_stat_archiver")" = t ]; then
      echo "$at"
      return 0
    fi
    sleep 0.1
  done
  die "the WAL segment $segment was not archived within 30 s"
}

cmd_restore() {
  local at=$1 i
  "$temp" stop "$dir"
  rm -rf -- "$dir/data.before-restore"
  mv "$dir/data" "$dir/data.before-restore"
  mkdir -m 700 "$dir/data"
  # For a time, pgBackRest itself picks the newest backup that ended before it.
  backrest --type=time --target="$at" --target-action=promote restore
  "$temp" start "$dir"
  # The server answers while it still replays; it is ours once promoted.
  for ((i = 0; i < 600; i++)); do
    "$temp" status "$dir" >/dev/null 2>&1 || {
      tail -n 20 "$dir/server.log" >&2
      die "the restored server in $dir stopped"
    }
    [ "$(sql -c 'SELECT pg_is_in_recovery()' 2>/dev/null)" = f ] && return 0
    sleep 0.1
  done
  die "the restored server in $dir was not promoted within 60 s"
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
[ -f "$dir/.bv-pg-temp" ] || die "$dir was not made by pg-temp.sh init"
case $command in
setup)
  [ $# -eq 2 ] || usage
  cmd_setup
  ;;
backup)
  [ $# -eq 3 ] || usage
  cmd_backup "$3"
  ;;
point)
  [ $# -eq 3 ] || usage
  [[ $3 =~ ^[A-Za-z0-9_-]{1,63}$ ]] || die "a restore point's name is letters, digits, _ and -: $3"
  cmd_point "$3"
  ;;
restore)
  [ $# -eq 3 ] || usage
  [[ $3 =~ ^[0-9:.\ +-]{10,40}$ ]] || die "TIME is a timestamp like 2027-01-02 19:45:31.5+00: $3"
  cmd_restore "$3"
  ;;
*) usage ;;
esac
