#!/usr/bin/env python3
"""POP3 and POP3S of a real bvservice: Debian's fetchmail over STLS and over POP3S, and
Python's poplib for the edge cases. Run inside a private network namespace (ctest's unshare)."""
import email
import email.policy
import hashlib
import os
import poplib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import mail_rig
from mail_rig import client_context, make_certificate, route_figures

BVSERVICE = sys.argv.pop(1)
LOOPBACK = "127.0.0.160"
OUTSIDE = "10.9.0.1"  # on lo, but not a loopback address: passwords need TLS there
MEMBERS = ["alice:alice-pw-1", "bob:bob-pw-22", "carol:carol-pw-3", "dave:dave-pw-44",
           "erin:erin-pw-5", "frank:frank-pw-6"]
PASSWORDS = dict(m.split(":") for m in MEMBERS)
DOMAIN = "brevane.example"


class Service(mail_rig.Service):
    def __init__(self, host, work, *extra):
        self.cert, self.key = os.path.join(work, "live.crt"), os.path.join(work, "live.key")
        super().__init__(
            BVSERVICE, host, work,
            ["--db", ":memory:", "--tls-cert", self.cert, "--tls-key", self.key,
             "--client-timeout-ms", "20000", "--signin-threads", "2"], PASSWORDS, extra)

    def send(self, sender, to, subject, text):
        status, _ = self.api("POST", "/api/mail/send",
                             {"to": to + "@" + DOMAIN, "subject": subject, "body": text},
                             self.token(sender))
        return status

    def pop3(self):
        return poplib.POP3(self.host, 110, timeout=10)

    def pop3s(self):
        return poplib.POP3_SSL(self.host, 995, context=client_context(), timeout=10)


def retr_text(pop, n):
    """The message as RETR sends it, unstuffed, with CRLF line ends."""
    return b"".join(line + b"\r\n" for line in pop.retr(n)[1])


class Pop3Case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bvs-pop3-")
        cls.first = make_certificate(cls.work, "first")
        cls.second = make_certificate(cls.work, "second")
        shutil.copy(cls.first[0], os.path.join(cls.work, "live.crt"))
        shutil.copy(cls.first[1], os.path.join(cls.work, "live.key"))
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], capture_output=True)
        cls.service = Service(LOOPBACK, cls.work, "--mailbox-max-messages", "3",
                              "--admin-listen", LOOPBACK + ":9100")
        cls.outside = Service(OUTSIDE, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.outside.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def fill(self, member, sender="alice"):
        """Three messages, the quota's worth: a non-ASCII subject, a line starting with a dot."""
        texts = [("Grüße aus Köln", "Hallo!\r\nSchöne Grüße.\r\n"),
                 ("dots", "first\r\n.hidden line\r\n..two dots\r\n.\r\nlast"),
                 ("plain", "x" * 300)]
        for subject, text in texts:
            self.assertEqual(self.service.send(sender, member, subject, text), 200)
        self.assertEqual(self.service.send(sender, member, "over", "no room"), 507)
        return texts

    def fetchmail(self, member, implicit_tls, extra, tag):
        out = os.path.join(self.work, "out-" + tag)
        os.makedirs(out, exist_ok=True)
        mda = os.path.join(self.work, "mda.sh")
        with open(mda, "w") as f:
            f.write('#!/bin/sh\ncat > "$1/$(date +%s%N).eml"\n')
        os.chmod(mda, 0o755)
        rc = os.path.join(self.work, "fetchmailrc-" + tag)
        with open(rc, "w") as f:
            f.write('set no syslog\nset idfile "%s"\n' % os.path.join(self.work, "ids-" + member))
            f.write('poll %s protocol POP3 port %d uidl\n' % (self.service.host,
                                                               995 if implicit_tls else 110))
            f.write('  user "%s" password "%s"\n' % (member, PASSWORDS[member]))
            f.write('  %s sslproto "TLS1.2+" sslcertfile "%s" no sslcertck\n'
                    % ("ssl" if implicit_tls else "", self.first[0]))
            f.write('  %s mda "%s %s"\n' % (extra, mda, out))
        os.chmod(rc, 0o600)
        before = set(os.listdir(out))
        run = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v"], capture_output=True,
                             text=True, timeout=50,
                             env=dict(os.environ, FETCHMAILHOME=self.work, HOME=self.work))
        fetched = sorted(set(os.listdir(out)) - before)
        messages = []
        for name in fetched:
            with open(os.path.join(out, name), "rb") as f:
                messages.append(f.read())
        return run, messages

    def check_fetchmail(self, member, implicit_tls, sender):
        tag = member + ("-pop3s" if implicit_tls else "-stls")
        self.fill(member, sender)
        run, messages = self.fetchmail(member, implicit_tls, "keep", tag)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("TLS" if implicit_tls else "STLS", run.stderr + run.stdout)
        self.assertEqual(len(messages), 3, run.stderr)
        joined = b"\n".join(messages)
        self.assertIn(b"Subject: =?", joined)  # RFC 2047
        self.assertIn(b"Content-Type: text/plain; charset=utf-8", joined)
        self.assertIn(b"\n.hidden line", joined)  # unstuffed by the client as it came
        # Kept and known by UIDL: the second run fetches nothing new.
        run, messages = self.fetchmail(member, implicit_tls, "keep", tag)
        self.assertEqual(run.returncode, 1, run.stderr)  # 1: no mail
        self.assertEqual(messages, [])
        self.assertEqual(self.service.inbox_total(member), 3)
        # --nokeep deletes them all, and their room comes back to the inbox.
        run, messages = self.fetchmail(member, implicit_tls, "fetchall nokeep", tag)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(messages), 3)
        self.assertEqual(self.service.inbox_total(member), 0)
        self.assertEqual(self.service.send(sender, member, "room again", "fits"), 200)

    def test_fetchmail_over_stls(self):
        self.check_fetchmail("bob", False, "alice")

    def test_fetchmail_over_pop3s(self):
        self.check_fetchmail("carol", True, "erin")

    def test_list_counts_what_retr_sends_and_uids_stay(self):
        texts = self.fill("dave")
        pop = self.service.pop3s()
        pop.user("dave")
        pop.pass_(PASSWORDS["dave"])
        listed = [tuple(map(int, line.split())) for line in pop.list()[1]]
        uids = pop.uidl()[1]
        self.assertEqual(len(listed), 3)
        for n, size in listed:
            message = retr_text(pop, n)
            self.assertEqual(len(message), size)
            self.assertNotIn(b"\n\n", message.replace(b"\r\n", b""))  # no bare LF
            for header in (b"Date: ", b"From: alice@", b"To: dave@", b"Subject: ",
                           b"Message-Id: <", b"MIME-Version: 1.0"):
                self.assertIn(b"\r\n" + header, b"\r\n" + message)
        # A mail program reads back the stored subject and text, whatever their characters.
        for n, (subject, text) in enumerate(texts, 1):
            parsed = email.message_from_bytes(retr_text(pop, n), policy=email.policy.default)
            self.assertEqual(parsed["subject"], subject)
            self.assertEqual(parsed.get_content_type(), "text/plain")
            self.assertEqual(parsed.get_content_charset(), "utf-8")
            self.assertEqual(parsed.get_content().replace("\r\n", "\n").rstrip("\n"),
                             text.replace("\r\n", "\n").rstrip("\n"))
        body = retr_text(pop, 2).split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body, texts[1][1].encode() + b"\r\n")
        top = pop.top(2, 1)[1]
        self.assertEqual(top[-2:], [b"", b"first"])
        pop.quit()
        pop = self.service.pop3s()
        pop.user("dave@" + DOMAIN)
        pop.pass_(PASSWORDS["dave"])
        self.assertEqual(pop.uidl()[1], uids)
        self.assertEqual(retr_text(pop, 1), retr_text(pop, 1))
        pop.quit()

    def test_metrics_count_each_ports_signins_and_sessions(self):
        def figures():
            return route_figures(LOOPBACK, 9100, "pop3")

        before = figures()
        pop = self.service.pop3s()
        pop.user("alice")
        pop.pass_(PASSWORDS["alice"])
        pop.quit()
        pop = self.service.pop3()
        pop.user("alice")
        with self.assertRaises(poplib.error_proto):
            pop.pass_("wrong")
        pop.quit()
        after = figures()
        for key in (("pop3s/signin", 200), ("pop3s/quit", 200), ("pop3s/session", 200),
                    ("pop3/signin", 401), ("pop3/session", 200)):
            self.assertEqual(after.get(key, 0) - before.get(key, 0), 1, key)

    def test_passwords_before_tls_only_on_loopback(self):
        pop = self.outside.pop3()
        self.assertTrue(pop.getwelcome().startswith(b"+OK"))
        capa = pop.capa()
        self.assertIn("STLS", capa)
        self.assertNotIn("USER", capa)
        for command in ("USER erin", "AUTH PLAIN " + "AGVyaW4AZXJpbi1wdy01", "PASS x"):
            with self.assertRaises(poplib.error_proto) as refused:
                pop._shortcmd(command)
            self.assertIn(b"TLS", refused.exception.args[0])
        pop.stls(client_context())
        self.assertIn("USER", pop.capa())
        self.assertTrue(pop._shortcmd("AUTH PLAIN AGVyaW4AZXJpbi1wdy01").startswith(b"+OK"))
        pop.quit()
        # A deployment that says so takes them before TLS anywhere.
        subprocess.run(["ip", "addr", "add", "10.9.0.2/32", "dev", "lo"], capture_output=True)
        allowing = Service("10.9.0.2", self.work, "--allow-plaintext-passwords")
        try:
            pop = allowing.pop3()
            self.assertIn("USER", pop.capa())
            pop.user("erin")
            self.assertTrue(pop.pass_(PASSWORDS["erin"]).startswith(b"+OK"))
            pop.quit()
        finally:
            allowing.stop()
        pop = self.service.pop3()  # loopback: taken as it is
        pop.user("erin")
        self.assertTrue(pop.pass_(PASSWORDS["erin"]).startswith(b"+OK"))
        pop.quit()

    def test_wrong_passwords_count_toward_the_hold(self):
        pop = self.outside.pop3s()
        answers = []
        # Five mistypes are free; from the sixth the holds grow, and soon hold the next try.
        while len(answers) < 12 and not (answers and b"Too many" in answers[-1]):
            pop.user("frank")
            try:
                pop.pass_("wrong")
            except poplib.error_proto as e:
                answers.append(e.args[0])
        pop.quit()
        self.assertGreaterEqual(len(answers), 7, answers)
        self.assertTrue(all(a.startswith(b"-ERR [AUTH]") for a in answers), answers)
        self.assertIn(b"Invalid Member ID or password", answers[0])
        self.assertIn(b"Too many failed sign-ins", answers[-1])
        # The same hold on every door: the right password, by POP3 and by the API.
        pop = self.outside.pop3s()
        pop.user("frank")
        with self.assertRaises(poplib.error_proto) as held:
            pop.pass_(PASSWORDS["frank"])
        self.assertIn(b"Too many failed sign-ins", held.exception.args[0])
        pop.quit()
        status, _ = self.outside.api("POST", "/api/login",
                                     {"member_id": "frank", "password": PASSWORDS["frank"]})
        self.assertEqual(status, 429)

    def test_one_session_per_mailbox_and_a_dropped_one_deletes_nothing(self):
        self.assertEqual(self.service.send("alice", "erin", "keep me", "still here"), 200)
        first = self.service.pop3s()
        first.user("erin")
        first.pass_(PASSWORDS["erin"])
        count = first.stat()[0]
        second = self.service.pop3s()
        second.user("erin")
        with self.assertRaises(poplib.error_proto) as in_use:
            second.pass_(PASSWORDS["erin"])
        self.assertTrue(in_use.exception.args[0].startswith(b"-ERR [IN-USE]"))
        for n in range(1, count + 1):
            first.dele(n)
        first.close()  # dropped without QUIT
        # The mailbox is let go at once, with every message still in it.
        deadline = time.monotonic() + 10
        while True:
            second.user("erin")
            try:
                second.pass_(PASSWORDS["erin"])
                break
            except poplib.error_proto:
                self.assertLess(time.monotonic(), deadline, "the dropped session kept it")
                time.sleep(0.1)
        self.assertEqual(second.stat()[0], count)
        second.quit()

    def test_commands_pipelined_after_stls_are_dropped(self):
        raw = socket.create_connection((self.outside.host, 110), timeout=10)
        self.assertTrue(raw.recv(512).startswith(b"+OK"))
        raw.sendall(b"STLS\r\nUSER erin\r\nCAPA\r\n")
        self.assertEqual(raw.recv(512), b"+OK Begin TLS negotiation\r\n")
        tls = client_context().wrap_socket(raw)
        tls.sendall(b"PASS " + PASSWORDS["erin"].encode() + b"\r\n")
        self.assertEqual(tls.recv(512), b"-ERR USER first\r\n")  # no USER was taken
        tls.sendall(b"QUIT\r\n")
        self.assertEqual(tls.recv(512), b"+OK bye\r\n")
        tls.close()

    def test_an_over_long_line_is_refused_and_ends_the_session(self):
        raw = socket.create_connection((self.service.host, 110), timeout=10)
        self.assertTrue(raw.recv(512).startswith(b"+OK"))
        raw.sendall(b"USER " + b"a" * 2000 + b"\r\nNOOP\r\n")
        got = b""
        while True:
            chunk = raw.recv(4096)
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, b"-ERR Line too long\r\n")
        raw.close()

    def test_pop3s_behind_a_proxy_header(self):
        # The PROXY header and the ClientHello in one write: the hello must reach the handshake.
        proxied = Service("127.0.0.162", self.work, "--proxy-from", "127.0.0.1")
        try:
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = client_context().wrap_bio(incoming, outgoing)
            raw = socket.create_connection(("127.0.0.162", 995), timeout=10,
                                           source_address=("127.0.0.1", 0))
            first = b"PROXY TCP4 10.9.9.9 127.0.0.162 5555 995\r\n"
            received = b""
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(first + outgoing.read())
                    first = b""
                    incoming.write(raw.recv(65536))
            raw.sendall(outgoing.read())

            def command(line):
                if line:
                    tls.write(line)
                    raw.sendall(outgoing.read())
                while True:
                    try:
                        return tls.read(4096)
                    except ssl.SSLWantReadError:
                        incoming.write(raw.recv(65536))

            received = command(b"")
            self.assertTrue(received.startswith(b"+OK Brevane POP3 ready"), received)
            self.assertEqual(command(b"USER alice\r\n"), b"+OK send PASS\r\n")
            self.assertTrue(command(b"PASS " + PASSWORDS["alice"].encode() + b"\r\n")
                            .startswith(b"+OK alice has"))
            raw.close()
        finally:
            proxied.stop()

    def test_tls_below_1_2_is_refused(self):
        context = client_context()
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("ALL:@SECLEVEL=0")
        with socket.create_connection((self.service.host, 995), timeout=10) as raw:
            with self.assertRaises(ssl.SSLError) as refused:
                context.wrap_socket(raw).recv(64)
        self.assertIn("PROTOCOL_VERSION", str(refused.exception))  # the service's alert
        # TLS 1.2 alone is taken.
        context = client_context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        with socket.create_connection((self.service.host, 995), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                self.assertEqual(tls.version(), "TLSv1.2")
                self.assertTrue(tls.recv(64).startswith(b"+OK"))

    def test_sighup_serves_the_new_certificate_to_the_next_connection(self):
        def served():
            with socket.create_connection((self.outside.host, 995), timeout=10) as raw:
                with client_context().wrap_socket(raw) as tls:
                    return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()

        def fingerprint(path):
            with open(path) as f:
                der = ssl.PEM_cert_to_DER_cert(f.read())
            return hashlib.sha256(der).hexdigest()

        self.assertEqual(served(), fingerprint(self.first[0]))
        live = os.path.join(self.work, "renewed")
        os.makedirs(live, exist_ok=True)
        try:
            shutil.copy(self.second[0], self.outside.cert + ".new")
            shutil.copy(self.second[1], self.outside.key + ".new")
            os.replace(self.outside.cert + ".new", self.outside.cert)
            os.replace(self.outside.key + ".new", self.outside.key)
            self.outside.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while served() != fingerprint(self.second[0]):
                self.assertLess(time.monotonic(), deadline, "the new certificate was not served")
                time.sleep(0.1)
            self.assertIsNone(self.outside.proc.poll())
        finally:
            shutil.copy(self.first[0], self.outside.cert)
            shutil.copy(self.first[1], self.outside.key)


if __name__ == "__main__":
    unittest.main(verbosity=2)
