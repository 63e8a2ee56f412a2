#!/bin/bash
# The members' mix's PostgreSQL statements replayed by pgbench, flight by flight and piece by
# piece, over the schema and functions a build's bvservice makes: transactions/s and the backends'
# CPU a transaction, the server pinned to two cores and pgbench to others.
#   scripts/bench-mix-statements.sh [BINDIR]   (default: build/bench/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pg_temp=$root/scripts/pg-temp.sh
bin=${1:-$root/build/bench/bin}
seconds=${BENCH_SECONDS:-8}   # each script's run
clients=${BENCH_CLIENTS:-8}   # pgbench's connections, as the service's --db-pool
server_cores=${BENCH_SERVER_CORES:-0,1}
load_cores=${BENCH_LOAD_CORES:-2-7}
command -v pgbench >/dev/null || {
  echo "bench-mix-statements.sh: pgbench is not installed (postgresql-contrib)" >&2
  exit 1
}
work=$(mktemp -d)
cleanup() {
  "$pg_temp" destroy "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c "$server_cores" "$pg_temp" init "$work/pg" >/dev/null
taskset -c "$server_cores" "$pg_temp" start "$work/pg"
"$pg_temp" createdb "$work/pg" mix >/dev/null
uri=$("$pg_temp" uri "$work/pg" mix)
psql_mix() { psql -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -U bv -d mix "$@"; }

# The schema and functions as the build makes them: its bvservice started once, in a network
# namespace of its own, until it listens.
for i in $(seq 0 199); do echo "bench$i:pw-bench$i"; done >"$work/members"
# shellcheck disable=SC2016 # expanded by the inner shell
BV_URI=$uri BV_BIN=$bin BV_WORK=$work unshare -rn bash -c '
  ip link set lo up
  "$BV_BIN/bvservice" --listen 127.0.0.1 --db "$BV_URI" --quiet --members-file "$BV_WORK/members" \
    --db-pool 2 >"$BV_WORK/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do grep -q listening "$BV_WORK/out" && break; sleep 0.2; done
  kill "$pid"
  wait "$pid" || true
  grep -q listening "$BV_WORK/out"' || {
  echo "bench-mix-statements.sh: bvservice did not start: $(head -n 3 "$work/out")" >&2
  exit 1
}

# 200 members signed in and dialled, as in the mix: token N is the digest of "tokN", line sN.
has_turn_key=$(psql_mix -tA -c "SELECT count(*) FROM information_schema.columns
  WHERE table_name = 'tokens' AND column_name = 'turn_key'")
psql_mix <<SQL
INSERT INTO tokens(digest, member_id, issued_at)
  SELECT sha256(('tok' || i)::bytea), 'bench' || i, bv_now_ms() / 1000 FROM generate_series(0, 199) i;
INSERT INTO sessions(id, member_id, pop_number, modem_model, baud_rate, transport, ip_index, active,
  started_at, last_beat_at)
  SELECT 's' || i, 'bench' || i, '555-0142', 'Bench 56K', 50666, 'ppp', i, 1, bv_now_ms() / 1000,
  bv_now_ms() / 1000 FROM generate_series(0, 199) i;
UPDATE members SET remaining_seconds = 1000000000;
SQL
if [ "$has_turn_key" = 1 ]; then psql_mix -c "UPDATE tokens SET turn_key = bv_member_key(member_id)"; fi
psql_mix -c "VACUUM ANALYZE"

# The heartbeat's flight as the driver sends it (pipelined, by name), the pieces left out in turn.
begin="BEGIN ISOLATION LEVEL READ COMMITTED;"
mark="INSERT INTO bv_request_marks(key, at_ms) VALUES(int8send(:m),
 (extract(epoch FROM clock_timestamp()) * 1000)::bigint)"
limits="set_config('statement_timeout', '9000', true), set_config('lock_timeout', '9000', true),
 set_config('idle_in_transaction_session_timeout', '10000', true),
 set_config('synchronous_commit', 'on', true)"
call="SELECT * FROM bv_heartbeat(sha256(('tok' || :i)::bytea), 86400, 's' || :i, 8192, 1024, 0, 300);"
flight() { # name, statements between BEGIN and COMMIT
  printf '\\set i random(0, 199)\n\\set m random(1, 1000000000000000)\n\\startpipeline\n%s\n%s\nCOMMIT;\n\\endpipeline\n' \
    "$begin" "$2" | tr -s '\n' >"$work/$1.sql"
}
flight heartbeat "WITH mark AS ($mark RETURNING 1) SELECT $limits, txid_current() FROM mark;
$call"
flight no_xid "WITH mark AS ($mark RETURNING 1) SELECT $limits FROM mark;
$call"
flight no_limits "$mark;
$call"
flight call_only "$call"
flight setup_only "WITH mark AS ($mark RETURNING 1) SELECT $limits, txid_current() FROM mark;"
printf '\\set i random(0, 199)\nSELECT * FROM bv_mail_list(sha256(('"'tok'"' || :i)::bytea), 86400, '"'inbox'"', 50);\n' \
  >"$work/inbox_poll.sql"

master=$(head -n 1 "$work/pg/data/postmaster.pid")
# CPU ticks of the server: the postmaster's own and its reaped children's, and its live children's.
server_ticks() {
  local sum p
  # shellcheck disable=SC2046 # four numbers
  set -- $(cut -d' ' -f14-17 "/proc/$master/stat")
  sum=$(($1 + $2 + $3 + $4))
  for p in $(pgrep -P "$master"); do
    # shellcheck disable=SC2046 # two numbers
    set -- $(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null || echo 0 0)
    sum=$((sum + $1 + $2))
  done
  echo "$sum"
}
clk=$(getconf CLK_TCK)
echo "| Script | Transactions/s | backends CPU a transaction |"
echo "|---|---|---|"
for s in heartbeat no_xid no_limits call_only setup_only inbox_poll; do
  t0=$(server_ticks)
  out=$(taskset -c "$load_cores" pgbench -n -M prepared -c "$clients" -j 2 -T "$seconds" \
    -h "$work/pg" -U bv -f "$work/$s.sql" mix 2>&1) || {
    echo "bench-mix-statements.sh: pgbench failed on $s: $out" >&2
    exit 1
  }
  sleep 0.5 # the backends gone are reaped
  t1=$(server_ticks)
  n=$(echo "$out" | sed -n 's/number of transactions actually processed: \([0-9]*\).*/\1/p')
  tps=$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p')
  awk -v s="$s" -v n="$n" -v t=$((t1 - t0)) -v hz="$clk" -v tps="$tps" \
    'BEGIN { printf "| %s | %.0f | %.4f ms |\n", s, tps, t / hz * 1000 / n }'
done
