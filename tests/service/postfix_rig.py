"""A throwaway Postfix from Debian for the mail tests and benchmark: its own config, queue and log
under one folder, its SMTP port on one address, and what it relays written to files by Postfix's
own smtp-sink. mail_in() hands mail for our domain on by LMTP (the bounces to outside senders go
to the sink); relay() takes the service's outside mail over STARTTLS and relays it to the sink.
Needs real root in a private network namespace (tests/realroot.sh)."""
import glob
import os
import re
import shutil
import subprocess
import time

from mail_rig import end, make_certificate, wait_for

# The one recipient the relay refuses at RCPT, and the one sender it refuses at MAIL.
REFUSED = "nobody-here@example.com"
REFUSED_SENDER = "lena@brevane.example"

# The services of Debian's master.cf an instance runs, none chrooted: the folder is its own.
MASTER = """\
smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class Postfix:
    """One instance in WORK/postfix-LISTEN: mail in on listen:25, relayed to an smtp-sink on
    sink:2525 writing into DIR/sink, with settings over the ones every instance has. prefix goes
    before the start command (taskset for a benchmark: the daemons inherit it)."""

    def __init__(self, work, listen, sink, settings, prefix=None):
        self.listen = listen
        self.dir = os.path.join(work, "postfix-" + listen)
        self.conf = os.path.join(self.dir, "conf")
        self.sink_dir = os.path.join(self.dir, "sink")
        self.log_path = os.path.join(self.dir, "maillog")
        self.prefix = prefix or []
        data = os.path.join(self.dir, "data")
        for d in (self.conf, os.path.join(self.dir, "queue"), data, self.sink_dir):
            os.makedirs(d, exist_ok=True)
        shutil.chown(self.sink_dir, "nobody")
        shutil.chown(data, "postfix", "postfix")
        os.chmod(work, 0o755)
        os.chmod(self.dir, 0o755)
        every = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(self.dir, "queue"),
            "data_directory": data,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "inet_interfaces": listen,
            "inet_protocols": "ipv4",
            "mydestination": "",
            "mynetworks": "127.0.0.0/8",
            "local_recipient_maps": "",
            "alias_maps": "",
            "alias_database": "",
            "relayhost": "[%s]:2525" % sink,
            "smtp_dns_support_level": "disabled",
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.dir,
            # Retries about a second after the target comes back (defaults: minutes).
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
        }
        every.update(settings)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            for key, value in every.items():
                f.write("%s = %s\n" % (key, value))
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER)
        # Postfix listens only on an address an interface has.
        for address in (listen, sink):
            subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"],
                           capture_output=True, timeout=10)
        self.sink = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-d", os.path.join(self.sink_dir, "%H%M%S."),
             sink + ":2525", "100"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.start()
        except BaseException:
            self._stop_sink()
            raise

    def postfix(self, *args, prefix=()):
        return subprocess.run(list(prefix) + ["postfix", "-c", self.conf] + list(args),
                              capture_output=True, text=True, timeout=30)

    def start(self):
        run = self.postfix("start", prefix=self.prefix)
        if run.returncode != 0:
            raise RuntimeError("postfix start: " + run.stdout + run.stderr + self.log()[-4000:])

    def stop(self):
        """Postfix alone (the sink stays): "stop" waits for the master to go, its listening
        socket with it."""
        self.postfix("stop")

    def running(self):
        return self.postfix("status").returncode == 0

    def close(self):
        if self.running():
            self.stop()
        # What the master leaves behind dies with the namespace.
        self._stop_sink()

    def _stop_sink(self):
        end(self.sink, 10)

    def flush(self):
        """Tries every deferred message again now."""
        subprocess.run(["postqueue", "-c", self.conf, "-f"], capture_output=True, timeout=30)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queue_ids(self):
        """IDs of the messages still queued (deferred or active)."""
        out = subprocess.run(["postqueue", "-c", self.conf, "-j"], capture_output=True,
                             text=True, timeout=30).stdout
        return re.findall(r'"queue_id": *"(\w+)"', out)

    def queue_empty(self):
        run = subprocess.run(["postqueue", "-c", self.conf, "-p"], capture_output=True,
                             text=True, timeout=30)
        return "Mail queue is empty" in run.stdout

    def sunk(self):
        """The messages smtp-sink took, each as text."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.sink_dir, "*"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                found.append(f.read())
        return found

    def arrived(self, marker):
        """The sink's messages whose text holds marker."""
        return [m for m in self.sunk() if marker in m]

    def settled(self, marker, count, seconds=30):
        """The messages holding marker once count of them are at the sink and Postfix holds
        nothing more that could still arrive."""
        self.flush()
        wait_for(lambda: len(self.arrived(marker)) >= count and self.queue_empty(), seconds,
                 "%d message(s) with %r at the sink" % (count, marker))
        return self.arrived(marker)

    def tls_sessions(self):
        """TLS sessions Postfix's smtpd has logged (only the service connects to it)."""
        return self.log().count("TLS connection established from")

    def wait_log(self, pattern, deadline_s=30, count=1):
        """The log's matches of pattern once there are count of them, within a loose deadline."""
        end = time.monotonic() + deadline_s
        while True:
            found = re.findall(pattern, self.log())
            if len(found) >= count:
                return found
            if time.monotonic() > end:
                raise AssertionError("no %r in Postfix's log:\n%s" % (pattern, self.log()[-3000:]))
            time.sleep(0.05)


def mail_in(work, listen, domain, lmtp, sink, extra=None, prefix=None):
    """Mail in for domain, every recipient handed on to lmtp ("inet:ADDR:PORT" or
    "unix:PATH"); extra settings over these."""
    settings = {
        "myhostname": "mx." + domain,
        "smtputf8_enable": "no",
        "virtual_mailbox_domains": domain,
        # Whether a member exists is the service's to say, at LMTP's RCPT.
        "virtual_mailbox_maps": "static:ok",
        "virtual_transport": "lmtp:" + lmtp,
    }
    settings.update(extra or {})
    return Postfix(work, listen, sink, settings, prefix)


def relay(work, listen, sink):
    """The service's relay: everything from mynetworks to the sink, REFUSED and REFUSED_SENDER
    refused, STARTTLS offered and each session logged."""
    cert, key = make_certificate(work, "relay", "relay.test")
    return Postfix(work, listen, sink, {
        "myhostname": "relay.test",
        # Only the service on loopback may relay; any other client reaches nobody.
        "smtpd_relay_restrictions": "permit_mynetworks, reject_unauth_destination",
        # One address the relay refuses, as a receiver refuses a mailbox it lacks.
        "smtpd_recipient_restrictions": "check_recipient_access"
        " inline:{ {%s = 550 5.1.1 No such mailbox here} }" % REFUSED,
        "smtpd_sender_restrictions": "check_sender_access"
        " inline:{ {%s = 553 5.7.1 Not from this sender} }" % REFUSED_SENDER,
        "smtp_connect_timeout": "2s",
        "smtpd_tls_cert_file": cert,
        "smtpd_tls_key_file": key,
        "smtpd_tls_security_level": "may",
        "smtpd_tls_loglevel": "1",
    })
