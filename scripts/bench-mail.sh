#!/bin/bash
# The mail ports' benchmark beside their peers, as real root in a private network namespace
# (Dovecot and Postfix need it): (a) POP3 download of the same 1,000 messages from bvservice and
# from Dovecot over a Maildir, (b) submission of the same 1,000 messages with AUTH PLAIN into
# bvservice and into Postfix delivering to a Maildir, (c) memory of 256 idle TLS sessions on each.
# Servers on cores 0-1, the client (tests/bench/mail_bench.py) on 2-7. BENCH_ROUNDS rounds,
# alternating. BV_BENCH_SERVICE names the bvservice (default: the linux-release build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BV_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root: Dovecot and Postfix need real root" >&2; exit 1; }
  exec env BV_IN_NAMESPACE=1 unshare -n "$0" "$@"
fi
ip link set lo up
# Postfix listens only on an address the interface has (127.0.0.1 alone is on lo).
ip addr add 127.0.0.2/8 dev lo
ip addr add 127.0.0.3/8 dev lo
service_bin=${BV_BENCH_SERVICE:-$root/build/linux-release/bin/bvservice}
rounds=${BENCH_ROUNDS:-5}
messages=${BENCH_MESSAGES:-1000}
idle=${BENCH_IDLE:-256}
python=/usr/bin/python3
client=(taskset -c 2-7 "$python" "$root/tests/bench/mail_bench.py")
servers=(taskset -c 0,1)
ours=127.0.0.1 dovecot_at=127.0.0.2 postfix_at=127.0.0.3
work=$(mktemp -d)
chmod 755 "$work"  # Dovecot's and Postfix's unprivileged processes walk into it
pid="" idle_pid=""
cleanup() {
  if [ -n "$idle_pid" ]; then kill "$idle_pid" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -f "$work/dovecot/run/master.pid" ]; then kill "$(cat "$work/dovecot/run/master.pid")" 2>/dev/null || true; fi
  if [ -d "$work/postfix" ]; then postfix -c "$work/postfix" stop >/dev/null 2>&1 || true; fi
  wait 2>/dev/null || true
  if [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work" >&2; fi
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mail.bench.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"
printf 'alice:pw-alice-1\nsink:pw-sink-1\n' >"$work/members"

# ---- bvservice
start_ours() {
  : >"$work/out"
  "${servers[@]}" "$service_bin" --listen "$ours" --db "$work/bench.db" --members-file "$work/members" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --quiet --send-per-minute 100000 \
    --max-text-clients 1024 --max-per-address 1024 --mailbox-max-messages 1000000 \
    --mailbox-max-kb 16000000 --admin-listen "$ours:9100" >"$work/out" 2>>"$work/service.log" &
  pid=$!
  for _ in $(seq 1 100); do grep -q listening "$work/out" && break; sleep 0.1; done
  grep -q listening "$work/out" || { echo "bvservice did not start" >&2; cat "$work/service.log"; exit 1; }
}
stop_ours() { kill "$pid"; wait "$pid" || true; pid=""; }
start_ours

echo "== filling alice's inbox with $messages messages through the API"
"${client[@]}" fill "$ours" alice pw-alice-1 alice@brevane.example "$messages" >/dev/null
mkdir "$work/messages"
"${client[@]}" dump "$ours" 110 alice pw-alice-1 "$work/messages" >/dev/null
echo "   $(ls "$work/messages" | wc -l) messages, $(du -sk "$work/messages" | cut -f1) KiB as served"

# ---- Dovecot: POP3 over the same messages in a Maildir, and the SASL service Postfix asks
mkdir -p "$work/dovecot/run" "$work/dovecot/state" "$work/maildir/alice/cur" \
  "$work/maildir/alice/new" "$work/maildir/alice/tmp"
n=0
for f in "$work"/messages/*; do
  n=$((n + 1))
  cp "$f" "$work/maildir/alice/cur/$((1700000000 + n)).M${n}P1.bench:2,S"
done
chown -R nobody:nogroup "$work/maildir"
cat >"$work/dovecot/users" <<EOF
alice:{PLAIN}pw-alice-1:65534:65534::$work/maildir/alice
sink:{PLAIN}pw-sink-1:65534:65534::$work/maildir/sink
EOF
cat >"$work/dovecot/dovecot.conf" <<EOF
base_dir = $work/dovecot/run
state_dir = $work/dovecot/state
log_path = $work/dovecot/log
protocols = pop3
listen = $dovecot_at
ssl = yes
ssl_cert = <$work/cert.pem
ssl_key = <$work/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 65534
mail_location = maildir:~
passdb {
  driver = passwd-file
  args = $work/dovecot/users
}
userdb {
  driver = passwd-file
  args = $work/dovecot/users
}
service pop3-login {
  process_limit = 300
}
service anvil {
  client_limit = 2000
}
service auth {
  client_limit = 2000
  unix_listener $work/dovecot/auth-postfix {
    mode = 0666
  }
}
EOF
"${servers[@]}" dovecot -c "$work/dovecot/dovecot.conf"
for _ in $(seq 1 50); do [ -f "$work/dovecot/run/master.pid" ] && break; sleep 0.1; done

# ---- Postfix: submission (587) and submissions (465) with Dovecot's SASL, into Maildirs
mkdir -p "$work/postfix" "$work/pfq" "$work/pfdata" "$work/pfmail"
chown nobody:nogroup "$work/pfmail"
chown postfix "$work/pfdata"
cat >"$work/postfix/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $work/pfq
data_directory = $work/pfdata
mail_owner = postfix
inet_interfaces = $postfix_at
inet_protocols = ipv4
myhostname = mail.bench.test
mydestination =
maillog_file = $work/postfix.log
maillog_file_prefixes = $work
virtual_mailbox_domains = brevane.example
virtual_mailbox_base = $work/pfmail
virtual_mailbox_maps = inline:{sink@brevane.example=sink/}
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtpd_sasl_type = dovecot
smtpd_sasl_path = $work/dovecot/auth-postfix
smtpd_sasl_auth_enable = yes
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_tls_cert_file = $work/cert.pem
smtpd_tls_key_file = $work/key.pem
smtpd_tls_security_level = may
smtpd_client_connection_count_limit = 0
default_process_limit = 1024
EOF
{
  # Debian's services, none chrooted (the instance lives in a temporary folder), without its
  # port 25 listener; then the two submission ports.
  awk '/^[a-z]/ { keep = !($1 == "smtp" && $2 == "inet"); if (keep) { $5 = "n"; print } next }
       /^[ \t]/ { if (keep) print }' /etc/postfix/master.cf
  echo "submission inet n - n - - smtpd"
  echo "submissions inet n - n - - smtpd -o smtpd_tls_wrappermode=yes"
} >"$work/postfix/master.cf"
# Under script(1): postfix says why it did not start only on a terminal.
script -qec "taskset -c 0,1 postfix -c $work/postfix start" /dev/null >"$work/postfix.start" 2>&1 || {
  cat "$work/postfix.start" >&2; echo "postfix did not start" >&2; exit 1; }
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/$postfix_at/587") 2>/dev/null && break
  sleep 0.1
done

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

echo "== (a) POP3: login + STAT + UIDL + RETR of every message, then QUIT (plain, loopback)"
for r in $(seq 1 "$rounds"); do
  read -r lb db nb bb < <("${client[@]}" pop3 "$ours" 110 alice pw-alice-1)
  read -r ld dd nd bd < <("${client[@]}" pop3 "$dovecot_at" 110 alice pw-alice-1)
  echo "   round $r: bvservice $nb msgs $bb bytes in ${db}s = $(rate "$nb" "$db") msg/s" \
    "(login ${lb}s); Dovecot $nd msgs $bd bytes in ${dd}s = $(rate "$nd" "$dd") msg/s (login ${ld}s)"
done

echo "== (a2) the same over TLS: POP3S on 995"
for r in $(seq 1 "$rounds"); do
  read -r lb db nb bb < <("${client[@]}" pop3 "$ours" 995 alice pw-alice-1 tls)
  read -r ld dd nd bd < <("${client[@]}" pop3 "$dovecot_at" 995 alice pw-alice-1 tls)
  echo "   round $r: bvservice $nb msgs in ${db}s = $(rate "$nb" "$db") msg/s" \
    "(TLS and login ${lb}s); Dovecot $nd msgs in ${dd}s = $(rate "$nd" "$dd") msg/s (TLS and login ${ld}s)"
done

echo "== (b) submission: AUTH PLAIN, $messages messages, 100 a session (plain, loopback)"
count_new() { if [ -d "$work/pfmail/sink/new" ]; then ls "$work/pfmail/sink/new" | wc -l; else echo 0; fi; }
for r in $(seq 1 "$rounds"); do
  read -r sb ab nb < <("${client[@]}" submit "$ours" 587 sink pw-sink-1 sink@brevane.example \
    sink@brevane.example "$messages" 100 "$work/messages")
  before=$(count_new)
  t0=$(date +%s.%N)
  read -r sp ap np < <("${client[@]}" submit "$postfix_at" 587 sink pw-sink-1 sink@brevane.example \
    sink@brevane.example "$messages" 100 "$work/messages")
  for _ in $(seq 1 600); do [ "$(count_new)" -ge $((before + messages)) ] && break; sleep 0.05; done
  delivered=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.4f", b - a }')
  echo "   round $r: bvservice $nb in ${sb}s = $(rate "$nb" "$sb") msg/s, AUTH ${ab}s of it" \
    "(each in its inbox at its 250); Postfix $np queued in ${sp}s = $(rate "$np" "$sp") msg/s," \
    "AUTH ${ap}s of it, $(( $(count_new) - before )) in the Maildir after ${delivered}s = $(rate "$np" "$delivered") msg/s"
done

kib() { awk '/^Rss:/ { r += $2 } /^Pss:/ { p += $2 } END { printf "%d %d", r, p }' "$@"; }
descendants() { # a process and all of its children, theirs too (this PID namespace is shared)
  echo "$1"
  for c in $(pgrep -P "$1"); do descendants "$c"; done
}
procs_of() { # bvservice alone, or every process of Dovecot's or Postfix's master
  case "$1" in
    ours) echo "$pid" ;;
    dovecot) descendants "$(cat "$work/dovecot/run/master.pid")" ;;
    postfix) descendants "$(tr -d ' ' <"$work/pfq/pid/master.pid")" ;;
  esac
}
memory() {
  local files=()
  for p in $(procs_of "$1"); do [ -r "/proc/$p/smaps_rollup" ] && files+=("/proc/$p/smaps_rollup"); done
  echo "$(kib "${files[@]}") ${#files[@]}"
}
echo "== (c) memory of $idle idle TLS sessions (RSS summed over the server's processes; PSS)"
for target in "ours $ours 995" "dovecot $dovecot_at 995" "ours $ours 465" "postfix $postfix_at 465"; do
  set -- $target
  # A fresh bvservice for each of its ports: memory freed by the sessions before stays mapped.
  if [ "$1" = ours ]; then stop_ours; start_ours; sleep 1; fi
  read -r r0 p0 n0 < <(memory "$1")
  coproc IDLE { "${client[@]}" idle "$2" "$3" "$idle"; }
  idle_pid=$IDLE_PID
  read -r ready _ <&"${IDLE[0]}"
  sleep 1
  read -r r1 p1 n1 < <(memory "$1")
  exec {IDLE[1]}>&-
  wait "$idle_pid" || true
  idle_pid=""
  echo "   $1 :$3: $ready; RSS $r0 -> $r1 KiB ($(( (r1 - r0) / idle )) KiB a session), PSS $p0 -> $p1 KiB" \
    "($(( (p1 - p0) / idle )) KiB a session), processes $n0 -> $n1"
  sleep 1
done
