"""A throwaway Postfix from Debian for the mail-in tests and benchmark: its own config, queue and
log under one folder, its SMTP port on one address, mail for our domain handed on by LMTP, and
everything else (the bounces to outside senders) to Postfix's own smtp-sink. Needs real root
in a private network namespace (tests/realroot.sh)."""
import glob
import os
import re
import shutil
import subprocess
import time

# The services of Debian's master.cf a mail-in instance runs, none chrooted: the folder is its own.
MASTER = """\
smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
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
    """One instance: mail in on listen:25 for domain, delivered to lmtp ("inet:ADDR:PORT");
    other mail to an smtp-sink on sink_address:2525 writing into DIR/sink. prefix goes before
    the start command (taskset for a benchmark: the daemons inherit it)."""

    def __init__(self, work, listen, domain, lmtp, sink_address, extra=None, prefix=None):
        self.dir = os.path.join(work, "postfix-" + listen)
        self.conf = os.path.join(self.dir, "conf")
        self.sink_dir = os.path.join(self.dir, "sink")
        self.log_path = os.path.join(self.dir, "maillog")
        for d in (self.conf, os.path.join(self.dir, "queue"), os.path.join(self.dir, "data"),
                  self.sink_dir):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.sink_dir, 0o777)
        shutil.chown(os.path.join(self.dir, "data"), "postfix", "postfix")
        os.chmod(work, 0o755)
        os.chmod(self.dir, 0o755)
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(self.dir, "queue"),
            "data_directory": os.path.join(self.dir, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "inet_interfaces": listen,
            "inet_protocols": "ipv4",
            "myhostname": "mx." + domain,
            "mydestination": "",
            "mynetworks": "127.0.0.0/8",
            "local_recipient_maps": "",
            "alias_maps": "",
            "smtputf8_enable": "no",
            "virtual_mailbox_domains": domain,
            # Whether a member exists is the service's to say, at LMTP's RCPT.
            "virtual_mailbox_maps": "static:ok",
            "virtual_transport": "lmtp:" + lmtp,
            "relayhost": "[%s]:2525" % sink_address,
            "smtp_dns_support_level": "disabled",
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.dir,
            # Retries about a second after the target comes back (defaults: minutes).
            "queue_run_delay": "1s",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
        }
        settings.update(extra or {})
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            for key, value in settings.items():
                f.write("%s = %s\n" % (key, value))
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER)
        # Postfix listens only on an address an interface has.
        for address in (listen, sink_address):
            subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"],
                           capture_output=True, timeout=10)
        self.sink = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-d", os.path.join(self.sink_dir, "%H%M%S."),
             sink_address + ":2525", "64"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            started = subprocess.run((prefix or []) + ["postfix", "-c", self.conf, "start"],
                                     capture_output=True, text=True, timeout=30)
            if started.returncode != 0:
                raise RuntimeError("postfix start: " + started.stderr + self.log())
        except BaseException:
            self._stop_sink()
            raise
        self.started = True

    def _stop_sink(self):
        self.sink.kill()
        self.sink.wait(timeout=10)

    def stop(self):
        if self.started:
            subprocess.run(["postfix", "-c", self.conf, "stop"], capture_output=True, timeout=30)
            self.started = False
        # The master leaves with "stop"; what it leaves behind dies with the namespace.
        self._stop_sink()

    def flush(self):
        """Tries every deferred message again now."""
        subprocess.run(["postqueue", "-c", self.conf, "-f"], capture_output=True, timeout=30)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queue_ids(self):
        """IDs of the messages still queued (deferred or active)."""
        out = subprocess.run(["postqueue", "-c", self.conf, "-j"], capture_output=True,
                             text=True, timeout=30).stdout
        return re.findall(r'"queue_id": *"(\w+)"', out)

    def sunk(self):
        """The messages smtp-sink took (bounces to outside senders), as text."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.sink_dir, "*"))):
            with open(path, errors="replace") as f:
                found.append(f.read())
        return found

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
