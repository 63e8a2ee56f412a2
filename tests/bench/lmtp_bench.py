#!/usr/bin/env python3
"""Inbound mail through Postfix by LMTP: bvservice's --lmtp beside Dovecot's LMTP, the same
messages, one after the other in one run (A B A B ...). Each target on the cores of
--target-cores, Postfix on --postfix-cores, the submitting clients on this process's own cores.
Messages/s from the first submission until Postfix's log shows every one delivered. Run as real
root in a private network namespace (scripts/bench-lmtp.sh)."""
import argparse
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
import mail_rig  # noqa: E402
import postfix_rig  # noqa: E402

DOMAIN = "brevane.example"
BODY = ("A line of an ordinary letter from the internet, long enough to be one.\r\n" * 28)


def message(n):
    return ("From: Writer <writer@outside.test>\r\nTo: member@%s\r\nSubject: bench %d\r\n"
            "Message-ID: <bench.%d@outside.test>\r\n\r\n%s" % (DOMAIN, n, n, BODY)).encode()


def start_bvservice(args, work, members):
    return mail_rig.Service(
        args.bvservice, "127.0.0.201", work,
        ["--db", os.path.join(work, "bench.db"), "--lmtp", "127.0.0.201:24", "--quiet",
         "--mailbox-max-messages", "1000000", "--mailbox-max-kb", "16000000",
         "--max-per-address", "4096"], {m: "pw-" + m for m in members},
        prefix=["taskset", "-c", args.target_cores])


def start_dovecot(args, work, members):
    base = os.path.join(work, "dovecot")
    mail = os.path.join(base, "mail")
    os.makedirs(mail)
    os.chmod(work, 0o755)
    os.chmod(base, 0o755)
    shutil.chown(mail, "nobody", "nogroup")
    users = os.path.join(base, "users")
    with open(users, "w") as f:
        for m in members:
            f.write("%s:{PLAIN}pw-%s:65534:65534::%s/%s\n" % (m, m, mail, m))
    conf = os.path.join(base, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("""base_dir = %(base)s/run
state_dir = %(base)s/state
log_path = %(base)s/dovecot.log
protocols = lmtp
ssl = no
first_valid_uid = 65534
mail_location = maildir:~/Maildir
auth_username_format = %%n
passdb {
  driver = passwd-file
  args = %(users)s
}
userdb {
  driver = passwd-file
  args = username_format=%%n %(users)s
}
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.202
    port = 24
  }
}
""" % {"base": base, "users": users})
    proc = subprocess.Popen(["taskset", "-c", args.target_cores, "dovecot", "-F", "-c", conf])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with smtplib.LMTP("127.0.0.202", 24, timeout=2) as probe:
                probe.noop()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    proc.wait()
    raise RuntimeError("dovecot did not start")


def submit(mx, count, clients, members):
    """count messages into Postfix's SMTP port by clients connections at once."""
    def client(first):
        smtp = smtplib.SMTP(mx, 25, timeout=30)
        smtp.ehlo("mail.outside.test")
        for n in range(first, count, clients):
            smtp.sendmail("writer@outside.test", ["%s@%s" % (members[n % len(members)], DOMAIN)],
                          message(n))
        smtp.quit()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def cpu_seconds(root):
    """CPU time (user and system) of root and every process below it, with the reaped ones'."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, ... utime (12th), stime, cutime, cstime.
        stats[int(entry)] = (int(fields[1]), sum(int(x) for x in fields[11:15]))
    below, total, changed = {root}, 0, True
    while changed:
        changed = False
        for pid, (ppid, _) in stats.items():
            if ppid in below and pid not in below:
                below.add(pid)
                changed = True
    for pid in below:
        total += stats.get(pid, (0, 0))[1]
    return total / os.sysconf("SC_CLK_TCK")


def one_run(postfix, relay, count, clients, members, target):
    before = postfix.log().count("status=sent")
    cpu_before = cpu_seconds(target.pid)
    t0 = time.monotonic()
    submit(postfix.listen, count, clients, members)
    submitted = time.monotonic() - t0
    while postfix.log().count("status=sent") - before < count:
        if time.monotonic() - t0 > 600:
            raise RuntimeError("not all delivered:\n" + postfix.log()[-2000:])
        time.sleep(0.02)
    delivered = time.monotonic() - t0
    cpu = cpu_seconds(target.pid) - cpu_before
    bad = [l for l in postfix.log().splitlines() if relay in l and "status=sent" not in l
           and "status=" in l]
    if bad:
        raise RuntimeError("refused: " + bad[0])
    return submitted, delivered, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bvservice", required=True)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--target-cores", default="0,1")
    parser.add_argument("--postfix-cores", default="8-11")
    args = parser.parse_args()
    members = ["m%d" % i for i in range(20)]
    work = tempfile.mkdtemp(prefix="bench-lmtp-")
    service = dovecot = None
    rigs = []
    try:
        service = start_bvservice(args, work, members)
        dovecot = start_dovecot(args, work, members)
        pin = ["taskset", "-c", args.postfix_cores]
        targets = {
            "bvservice": postfix_rig.mail_in(work, "127.0.0.203", DOMAIN, "inet:127.0.0.201:24",
                                             "127.0.0.205", prefix=pin),
            "dovecot": postfix_rig.mail_in(work, "127.0.0.204", DOMAIN, "inet:127.0.0.202:24",
                                           "127.0.0.206", prefix=pin),
        }
        rigs.extend(targets.values())
        time.sleep(1)
        print("== %d messages of %d bytes a round, %d SMTP clients, %d rounds; targets on cores "
              "%s, Postfix on %s, clients on %s" % (
                  args.messages, len(message(0)), args.clients, args.rounds, args.target_cores,
                  args.postfix_cores, ",".join(map(str, sorted(os.sched_getaffinity(0)))))
              )
        results = {name: [] for name in targets}
        served_by = {"bvservice": service.proc, "dovecot": dovecot}
        for r in range(args.rounds):
            for name, rig in targets.items():
                relay = "127.0.0.201" if name == "bvservice" else "127.0.0.202"
                submitted, delivered, cpu = one_run(rig, relay, args.messages, args.clients,
                                                    members, served_by[name])
                results[name].append(args.messages / delivered)
                print("round %d %-9s submitted in %.2f s, delivered in %.2f s: %.0f messages/s;"
                      " target CPU %.2f s (%.2f ms a message)"
                      % (r + 1, name, submitted, delivered, args.messages / delivered, cpu,
                         1000 * cpu / args.messages), flush=True)
        for name, rates in results.items():
            rates.sort()
            print("%-9s median %.0f messages/s (runs %s)" % (
                name, rates[len(rates) // 2], ", ".join("%.0f" % x for x in rates)))
    finally:
        for rig in rigs:
            rig.close()
        if service:
            service.stop()
        if dovecot:
            mail_rig.end(dovecot, 20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
