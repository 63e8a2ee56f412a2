"""A throwaway Postfix for outside mail: it takes mail from the service on loopback (mynetworks)
and relays it to Postfix's own smtp-sink, which writes each message it takes to a file of its
own. Needs real root in a private network namespace (the test runs under tests/realroot.sh)."""
import glob
import os
import shutil
import signal
import subprocess
import time

from mail_rig import make_certificate

# The one recipient this Postfix refuses at RCPT, and the one sender it refuses at MAIL.
REFUSED = "nobody-here@example.com"
REFUSED_SENDER = "lena@brevane.example"

POSTFIX_MASTER = """\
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
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def wait_for(check, seconds, what):
    """Polls check() until it is true; a loose bound, so a slow machine only waits longer."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class PostfixRelay:
    """Postfix on listen:25 relaying everything from mynetworks to smtp-sink on sink:port."""

    def __init__(self, work, listen, sink, sink_port=2525):
        self.work = work
        self.listen = listen
        self.sink_address = "%s:%d" % (sink, sink_port)
        self.config = os.path.join(work, "postfix")
        self.spool = os.path.join(work, "sink")
        self.sink = None
        for address in (listen, sink):
            subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"],
                           capture_output=True)
        os.makedirs(self.config)
        os.makedirs(self.spool)
        os.chmod(work, 0o755)
        shutil.chown(self.spool, "nobody")
        queue = os.path.join(work, "queue")
        data = os.path.join(work, "data")
        cert, key = make_certificate(work, "relay", "relay.test")
        os.makedirs(queue)
        os.makedirs(data)
        shutil.chown(data, "postfix")
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write("\n".join([
                "compatibility_level = 3.6",
                "queue_directory = " + queue,
                "data_directory = " + data,
                "mail_owner = postfix",
                "myhostname = relay.test",
                "mydestination =",
                "inet_interfaces = " + listen,
                "inet_protocols = ipv4",
                # Only the service on loopback may relay; any other client reaches nobody.
                "mynetworks = 127.0.0.0/8",
                "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination",
                # One address the relay refuses, as a receiver refuses a mailbox it lacks.
                "smtpd_recipient_restrictions = check_recipient_access"
                " inline:{ {%s = 550 5.1.1 No such mailbox here} }" % REFUSED,
                "smtpd_sender_restrictions = check_sender_access"
                " inline:{ {%s = 553 5.7.1 Not from this sender} }" % REFUSED_SENDER,
                "relayhost = [%s]:%d" % (sink, sink_port),
                "smtp_host_lookup = native",
                "disable_dns_lookups = yes",
                "maillog_file = " + os.path.join(work, "postfix.log"),
                "maillog_file_prefixes = " + work,
                "queue_run_delay = 1s",
                "minimal_backoff_time = 1s",
                "maximal_backoff_time = 2s",
                "smtp_connect_timeout = 2s",
                # STARTTLS offered to the service, and each TLS session logged.
                "smtpd_tls_cert_file = " + cert,
                "smtpd_tls_key_file = " + key,
                "smtpd_tls_security_level = may",
                "smtpd_tls_loglevel = 1",
                "alias_maps =",
                "alias_database =",
                "",
            ]))
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            f.write(POSTFIX_MASTER)
        self.start_sink()
        self.start()

    def postfix(self, *args):
        return subprocess.run(["postfix", "-c", self.config] + list(args), capture_output=True,
                              text=True, timeout=30)

    def start(self):
        run = self.postfix("start")
        if run.returncode != 0:
            raise RuntimeError("postfix start: " + run.stdout + run.stderr + self.log())

    def stop(self):
        # "stop" waits for the master to go; its listening socket goes with it.
        self.postfix("stop")

    def running(self):
        return self.postfix("status").returncode == 0

    def start_sink(self):
        self.sink = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-d", os.path.join(self.spool, "%H%M%S."),
             self.sink_address, "100"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def queue_empty(self):
        run = subprocess.run(["postqueue", "-c", self.config, "-p"], capture_output=True,
                             text=True, timeout=30)
        return "Mail queue is empty" in run.stdout

    def flush(self):
        subprocess.run(["postqueue", "-c", self.config, "-f"], capture_output=True, timeout=30)

    def arrived(self, marker):
        """The sink's messages whose text holds marker, each as text."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.spool, "*"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if marker in text:
                found.append(text)
        return found

    def settled(self, marker, count, seconds=30):
        """The messages holding marker once count of them are at the sink and Postfix holds
        nothing more that could still arrive."""
        self.flush()
        wait_for(lambda: len(self.arrived(marker)) >= count and self.queue_empty(), seconds,
                 "%d message(s) with %r at the sink" % (count, marker))
        return self.arrived(marker)

    def tls_sessions(self):
        """TLS sessions Postfix's smtpd has logged (only the service connects to it)."""
        return self.log(whole=True).count("TLS connection established from")

    def log(self, whole=False):
        try:
            with open(os.path.join(self.work, "postfix.log"), encoding="utf-8") as f:
                text = f.read()
                return text if whole else text[-4000:]
        except OSError:
            return ""

    def close(self):
        if self.running():
            self.stop()
        if self.sink:
            self.sink.send_signal(signal.SIGTERM)
            try:
                self.sink.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sink.kill()
                self.sink.wait()
