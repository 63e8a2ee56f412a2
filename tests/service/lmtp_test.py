#!/usr/bin/env python3
"""Mail in by LMTP to a real bvservice. "direct": raw sockets against the listener for the edge
cases (pipelining, an answer per recipient, bare LF, over-long lines, a connection lost inside
DATA), run inside ctest's private network namespace. "postfix": Debian's Postfix takes mail on
its SMTP port and hands it on by LMTP; the member sees it in POP3, the web mail and the API, a
full inbox defers it until there is room, an unknown member bounces; needs real root
(tests/realroot.sh)."""
import os
import poplib
import shutil
import smtplib
import socket
import stat
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import mail_rig
from mail_rig import route_figures, web_mail_inbox

BVSERVICE = sys.argv.pop(1)
MODE = sys.argv.pop(1)
HOST = "127.0.0.190"
LMTP_PORT = 2400
ADMIN_PORT = 9190
OUTSIDE = "10.9.0.190"  # on lo, but not a loopback address
MEMBERS = ["alice:alice-pw-1", "bob:bob-pw-22", "carol:carol-pw-3", "dave:dave-pw-44",
           "erin:erin-pw-5", "frank:frank-pw-6", "gina:gina-pw-7", "hank:hank-pw-8",
           "ivan:ivan-pw-9", "judy:judy-pw-10"]
PASSWORDS = dict(m.split(":") for m in MEMBERS)
DOMAIN = "brevane.example"
INBOX_MAX = 3


def address(member):
    return member + "@" + DOMAIN


class Service(mail_rig.Service):
    def __init__(self, work, host=HOST, lmtp=None):
        self.db = os.path.join(work, host + ".db")
        super().__init__(
            BVSERVICE, host, work,
            ["--db", self.db, "--lmtp", lmtp or "%s:%d" % (host, LMTP_PORT),
             "--admin-listen", "%s:%d" % (host, ADMIN_PORT),
             "--mailbox-max-messages", str(INBOX_MAX), "--signin-threads", "2",
             "--client-timeout-ms", "20000"], PASSWORDS)

    def pop3(self, member):
        pop = poplib.POP3(self.host, 110, timeout=10)
        pop.user(member)
        pop.pass_(PASSWORDS[member])
        return pop


def message(subject, sender="Outside Writer <writer@outside.test>", body="Hello from outside."):
    return ("From: %s\r\nTo: someone@%s\r\nSubject: %s\r\n\r\n%s\r\n"
            % (sender, DOMAIN, subject, body)).encode()


class Lmtp:
    """A raw LMTP client: bytes out as given, whole answers back."""

    def __init__(self, path=None):
        if path:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.settimeout(10)
            self.sock.connect(path)
        else:
            self.sock = socket.create_connection((HOST, LMTP_PORT), timeout=10)
        self.file = self.sock.makefile("rb")
        greeting = self.answer()
        assert greeting.startswith(b"220 ") and b"LMTP" in greeting, greeting

    def answer(self):
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                return b"".join(lines)
            lines.append(line)
            if line[3:4] != b"-":
                return b"".join(lines)

    def answers(self, count):
        return [self.answer() for _ in range(count)]

    def codes(self, count):
        return [a[:9].decode() for a in self.answers(count)]

    def send(self, data):
        self.sock.sendall(data)

    def closed(self):
        """Whether the service has ended the connection (read until it does, within the
        socket's time-out)."""
        try:
            while self.sock.recv(4096):
                pass
            return True
        except OSError:
            return False

    def close(self):
        self.file.close()
        self.sock.close()


def envelope(sender, recipients):
    return b"".join([b"MAIL FROM:<%s>\r\n" % sender.encode()] +
                    [b"RCPT TO:<%s>\r\n" % r.encode() for r in recipients])


def deliver(recipients, data, sender="writer@outside.test", path=None):
    """One whole transaction in one write: the codes of LHLO, MAIL, each RCPT, DATA and each
    answer after the message, then QUIT's. path: over that Unix socket."""
    lmtp = Lmtp(path)
    lmtp.send(b"LHLO client.test\r\n" + envelope(sender, recipients) + b"DATA\r\n" + data +
              b".\r\nQUIT\r\n")
    head = lmtp.codes(3 + len(recipients))
    taken = sum(1 for c in head[2:2 + len(recipients)] if c.startswith("250"))
    tail = lmtp.codes((taken if head[-1].startswith("354") else 0) + 1)
    lmtp.close()
    return head, tail


class DirectCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bvs-lmtp-")
        cls.service = Service(cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_pipelined_session_answers_each_recipient_after_the_message(self):
        before = route_figures(HOST, ADMIN_PORT, "lmtp")
        head, tail = deliver([address("alice"), "nobody@" + DOMAIN, address("bob"),
                              "someone@elsewhere.test", address("alice")],
                             message("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= pipelined"))
        self.assertTrue(head[0].startswith("250"), head)
        self.assertEqual(head[1:], ["250 2.1.0", "250 2.1.5", "550 5.1.1", "250 2.1.5",
                                    "550 5.1.1", "250 2.1.5", "354 End t"])
        # alice, bob, alice again: three answers, one message each.
        self.assertEqual(tail, ["250 2.0.0", "250 2.0.0", "250 2.0.0", "221 2.0.0"])
        for member in ("alice", "bob"):
            listed = self.service.inbox(member)
            self.assertEqual([m["subject"] for m in listed], ["Grüße pipelined"], member)
            self.assertEqual(listed[0]["sender"], "writer@outside.test")
        after = route_figures(HOST, ADMIN_PORT, "lmtp")
        # Counted before its answers go out.
        self.assertEqual(after.get(("lmtp/deliver", 200), 0) - before.get(("lmtp/deliver", 200), 0),
                         1, after)

    def test_the_sender_shown_is_from_then_the_envelope_then_the_mailer_daemon(self):
        cases = [
            # (subject, From header or None, envelope sender, sender shown)
            ("named", "Someone <someone@outside.test>", "bounces@lists.test",
             "someone@outside.test"),
            ("no from", None, "envelope@outside.test", "envelope@outside.test"),
            ("a group", "undisclosed:;", "group@outside.test", "group@outside.test"),
            ("a bounce", None, "", "MAILER-DAEMON"),
        ]
        members = ["ivan", "judy"]  # inboxes of INBOX_MAX messages
        for n, (subject, header, sender, _) in enumerate(cases):
            data = (("From: %s\r\n" % header if header else "") +
                    "Subject: %s\r\n\r\ntext\r\n" % subject)
            _, tail = deliver([address(members[n % 2])], data.encode(), sender=sender)
            self.assertEqual(tail[0], "250 2.0.0", subject)
        shown = {m["subject"]: m["sender"] for member in members
                 for m in self.service.inbox(member)}
        self.assertEqual(shown, {subject: who for subject, _, _, who in cases})

    def test_lhlo_offers_lmtps_extensions_and_no_sign_in(self):
        lmtp = Lmtp()
        lmtp.send(b"MAIL FROM:<a@outside.test>\r\nEHLO client.test\r\nLHLO client.test\r\n"
                  b"AUTH PLAIN AGFsaWNlAGFsaWNlLXB3LTE=\r\nSTARTTLS\r\nNOOP\r\nRSET\r\n")
        early, ehlo, lhlo, auth, starttls, noop, rset = lmtp.answers(7)
        self.assertTrue(early.startswith(b"503 5.5.1"), early)
        self.assertTrue(ehlo.startswith(b"502 5.5.1"), ehlo)
        for extension in (b"PIPELINING", b"ENHANCEDSTATUSCODES", b"8BITMIME", b"SIZE 65536"):
            self.assertIn(extension, lhlo)
        for absent in (b"AUTH", b"STARTTLS"):
            self.assertNotIn(absent, lhlo)
        self.assertTrue(auth.startswith(b"502 5.5.1"), auth)
        self.assertTrue(starttls.startswith(b"502 5.5.1"), starttls)
        self.assertEqual([noop[:9], rset[:9]], [b"250 2.0.0", b"250 2.0.0"])
        lmtp.close()

    def test_full_inbox_defers_that_recipient_only(self):
        for n in range(INBOX_MAX - 1):
            _, tail = deliver([address("carol")], message("filler %d" % n))
            self.assertEqual(tail[0], "250 2.0.0")
        # Room for one at RCPT, none when the message comes: the answer after it defers carol.
        lmtp = Lmtp()
        lmtp.send(b"LHLO client.test\r\n" +
                  envelope("writer@outside.test", [address("carol"), address("dave")]))
        self.assertEqual(lmtp.codes(4)[1:], ["250 2.1.0", "250 2.1.5", "250 2.1.5"])
        _, tail = deliver([address("carol")], message("the last room"))
        self.assertEqual(tail[0], "250 2.0.0")
        lmtp.send(b"DATA\r\n" + message("to both") + b".\r\nQUIT\r\n")
        self.assertEqual(lmtp.codes(4), ["354 End t", "452 4.2.2", "250 2.0.0", "221 2.0.0"])
        lmtp.close()
        # Full already at RCPT: refused there, the other recipient still takes the message.
        head, tail = deliver([address("carol"), address("dave")], message("to both again"))
        self.assertEqual(head[2:5], ["452 4.2.2", "250 2.1.5", "354 End t"])
        self.assertEqual(tail, ["250 2.0.0", "221 2.0.0"])
        self.assertEqual(self.service.subjects("dave"), ["to both", "to both again"])
        self.assertNotIn("to both", self.service.subjects("carol"))
        self.assertNotIn("to both again", self.service.subjects("carol"))

    def test_refused_messages_deliver_nothing(self):
        html_only = (b"Subject: html only\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
                     b"<p>hi</p>\r\n")
        cases = [
            # (what, message, each recipient's answer)
            ("over-long line", message("long", body="a\r\n" + "y" * 1200), "500 5.5.2"),
            ("html only", html_only, "554 5.6.0"),
            ("text over the bound", message("big", body=("z" * 90 + "\r\n") * 100), "554 5.6.0"),
        ]
        for what, data, code in cases:
            with self.subTest(what):
                _, tail = deliver([address("erin"), address("frank")], data)
                self.assertEqual(tail, [code, code, "221 2.0.0"])
        self.assertEqual(self.service.subjects("erin"), [])
        self.assertEqual(self.service.subjects("frank"), [])

    def test_bare_line_ends_and_long_commands_end_the_session(self):
        cases = [
            ("bare LF in the message", b"DATA\r\nSubject: smuggled\n.\nMAIL FROM:<x@y>\r\n",
             "521 5.5.2"),
            ("bare CR in the message", b"DATA\r\nSubject: smuggled\r.\rRSET\r\n", "521 5.5.2"),
            ("over-long command", b"NOOP " + b"n" * 1100 + b"\r\n", "500 5.5.2"),
        ]
        for what, data, code in cases:
            with self.subTest(what):
                lmtp = Lmtp()
                lmtp.send(b"LHLO client.test\r\n" + envelope("w@outside.test", [address("erin")]))
                lmtp.answers(3)
                lmtp.send(data)
                got = lmtp.answers(2 if data.startswith(b"DATA") else 1)[-1]
                self.assertTrue(got.startswith(code.encode()), (what, got))
                self.assertTrue(lmtp.closed(), what)
                lmtp.close()
        self.assertEqual(self.service.subjects("erin"), [])

    def test_a_connection_lost_inside_data_delivers_nothing(self):
        lmtp = Lmtp()
        lmtp.send(b"LHLO client.test\r\n" + envelope("w@outside.test", [address("gina")]) +
                  b"DATA\r\n")
        self.assertEqual(lmtp.codes(4)[-1], "354 End t")
        lmtp.send(message("cut off")[:-2])
        lmtp.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(lmtp.closed())
        lmtp.close()
        # Connections are served in order of their lines: the next message is in, the cut one
        # never is.
        _, tail = deliver([address("gina")], message("after the cut"))
        self.assertEqual(tail[0], "250 2.0.0")
        subjects = self.service.subjects("gina")
        self.assertIn("after the cut", subjects)
        self.assertNotIn("cut off", subjects)

    def test_a_database_that_cannot_be_written_defers_the_message(self):
        # Another process holds the database's write lock past the service's wait for it.
        holder = sqlite3.connect(self.service.db, isolation_level=None, timeout=30)
        try:
            holder.execute("BEGIN EXCLUSIVE")
            _, tail = deliver([address("hank")], message("while away"))
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(tail[0], "451 4.3.0")
        _, tail = deliver([address("hank")], message("once back"))
        self.assertEqual(tail[0], "250 2.0.0")
        self.assertEqual(self.service.subjects("hank"), ["once back"])

    def test_a_unix_socket_takes_mail_and_goes_at_stop(self):
        folder = os.path.join(self.work, "sockets")
        os.mkdir(folder)
        path = os.path.join(folder, "lmtp.sock")
        # A stale socket of an earlier run is replaced; any other file is left and refused.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(path)
        stale.close()
        other = Service(self.work, "127.0.0.191", "unix:" + path)
        try:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o666)
            _, tail = deliver([address("alice")], message("by the socket"), path=path)
            self.assertEqual(tail, ["250 2.0.0", "221 2.0.0"])
            self.assertEqual(other.subjects("alice"), ["by the socket"])
        finally:
            other.stop()
        self.assertFalse(os.path.exists(path))
        with open(path, "w") as f:
            f.write("not a socket")
        refused = subprocess.run([BVSERVICE, "--listen", "127.0.0.191", "--db", ":memory:",
                                  "--lmtp", "unix:" + path], capture_output=True, text=True,
                                 timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("not a socket", refused.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "not a socket")

    def test_a_non_loopback_address_needs_the_operators_word(self):
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], capture_output=True)
        base = [BVSERVICE, "--listen", OUTSIDE, "--db", ":memory:", "--lmtp", OUTSIDE + ":2424"]
        refused = subprocess.run(base, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("not a loopback address", refused.stderr)
        taken = subprocess.Popen(base + ["--lmtp-any-address"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertIn("listening", taken.stdout.readline())
            with socket.create_connection((OUTSIDE, 2424), timeout=10) as s:
                self.assertTrue(s.recv(512).startswith(b"220 "))
        finally:
            taken.terminate()
            taken.wait(timeout=30)


class PostfixCase(unittest.TestCase):
    MX = "127.0.0.191"
    SINK = "127.0.0.192"
    # A second Postfix that asks the service about each recipient before taking a message, as
    # docs/deployment.md sets it, and hands mail on over a Unix socket to a second service; its
    # client comes from outside its mynetworks.
    LOCAL_SERVICE = "127.0.0.196"
    VERIFYING_MX = "127.0.0.193"
    VERIFYING_SINK = "127.0.0.194"
    STRANGER = "127.0.0.195"

    @classmethod
    def setUpClass(cls):
        import postfix_rig
        cls.work = tempfile.mkdtemp(prefix="bvs-lmtp-postfix-")
        cls.service = Service(cls.work)
        try:
            cls.postfix = postfix_rig.mail_in(cls.work, cls.MX, DOMAIN,
                                              "inet:%s:%d" % (HOST, LMTP_PORT), cls.SINK)
        except BaseException:
            cls.service.stop()
            raise
        try:
            os.mkdir(os.path.join(cls.work, "lmtp"))
            socket_path = os.path.join(cls.work, "lmtp", "lmtp.sock")
            subprocess.run(["ip", "addr", "add", cls.LOCAL_SERVICE + "/32", "dev", "lo"],
                           capture_output=True)
            cls.local_service = Service(cls.work, cls.LOCAL_SERVICE, "unix:" + socket_path)
        except BaseException:
            cls.postfix.close()
            cls.service.stop()
            raise
        try:
            cls.verifying = postfix_rig.mail_in(
                cls.work, cls.VERIFYING_MX, DOMAIN, "unix:" + socket_path,
                cls.VERIFYING_SINK, extra={
                    "mynetworks": "127.0.0.1/32",
                    "smtpd_recipient_restrictions": "permit_mynetworks, "
                    "reject_unauth_destination, reject_unverified_recipient",
                    "unverified_recipient_reject_code": "550",
                    "address_verify_poll_delay": "1s"})
        except BaseException:
            cls.local_service.stop()
            cls.postfix.close()
            cls.service.stop()
            raise
        subprocess.run(["ip", "addr", "add", cls.STRANGER + "/32", "dev", "lo"],
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.verifying.close()
        cls.local_service.stop()
        cls.postfix.close()
        cls.service.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def send(self, recipients, data, sender="writer@outside.test"):
        """Mail in on Postfix's SMTP port, as the internet sends it; its queue ID."""
        smtp = smtplib.SMTP(self.MX, 25, timeout=10)
        smtp.ehlo("mail.outside.test")
        smtp.mail(sender)
        for r in recipients:
            self.assertEqual(smtp.rcpt(r)[0], 250)
        code, text = smtp.data(data)
        smtp.quit()
        self.assertEqual(code, 250, text)
        return text.decode().split()[-1]

    def test_mail_from_outside_shows_in_pop3_web_mail_and_the_api(self):
        queue_id = self.send([address("alice")],
                             message("=?UTF-8?B?R3LDvMOfZSB2b24gZHJhdcOfZW4=?=",
                                     sender="Writer <writer@outside.test>",
                                     body="Sent from the internet."))
        self.postfix.wait_log(queue_id + r": to=<alice@brevane\.example>.*status=sent")
        subject = "Grüße von draußen"
        listed = self.service.inbox("alice")
        self.assertEqual([(m["subject"], m["sender"]) for m in listed],
                         [(subject, "writer@outside.test")])
        pop = self.service.pop3("alice")
        text = b"\r\n".join(pop.retr(1)[1]).decode()
        pop.quit()
        self.assertIn("From: writer@outside.test", text)
        self.assertIn("Sent from the internet.", text)
        page = web_mail_inbox(self.service.http, HOST, "alice", PASSWORDS["alice"])
        self.assertIn("writer@outside.test", page)
        self.assertIn(subject, page)

    def test_full_inbox_defers_then_delivers_once_when_there_is_room(self):
        for n in range(INBOX_MAX):
            _, tail = deliver([address("dave")], message("filler %d" % n))
            self.assertEqual(tail[0], "250 2.0.0")
        queue_id = self.send([address("dave")], message("waited for room"))
        self.postfix.wait_log(queue_id + r": to=<dave@brevane\.example>.*status=deferred"
                              r".*452 4\.2\.2")
        self.assertIn(queue_id, self.postfix.queue_ids())
        pop = self.service.pop3("dave")
        pop.dele(1)
        pop.quit()
        self.postfix.flush()
        self.postfix.wait_log(queue_id + r": to=<dave@brevane\.example>.*status=sent")
        self.postfix.wait_log(queue_id + r": removed")
        self.assertEqual(self.service.subjects("dave").count("waited for room"), 1)
        self.assertEqual(len(self.postfix.wait_log(queue_id + r": to=<dave.*status=sent")), 1)

    def test_verified_recipients_over_a_unix_socket_refuse_an_unknown_member_at_smtp_time(self):
        smtp = smtplib.SMTP(self.VERIFYING_MX, 25, timeout=30,
                            source_address=(self.STRANGER, 0))
        smtp.ehlo("mail.outside.test")
        self.assertEqual(smtp.mail("writer@outside.test")[0], 250)
        code, text = smtp.rcpt("nobody@" + DOMAIN)
        self.assertEqual(code, 550, text)
        self.assertIn(b"5.1.1", text)
        self.assertEqual(smtp.rcpt(address("erin"))[0], 250)
        self.assertEqual(smtp.data(message("verified first"))[0], 250)
        smtp.quit()
        self.verifying.wait_log(r"to=<erin@brevane\.example>.*status=sent")
        self.assertEqual(self.local_service.subjects("erin"), ["verified first"])
        self.assertNotIn("status=bounced", self.verifying.log())

    def test_unknown_member_bounces_to_the_sender(self):
        queue_id = self.send(["nobody@" + DOMAIN, address("bob")], message("half known"),
                             sender="bounce-me@outside.test")
        self.postfix.wait_log(queue_id + r": to=<nobody@brevane\.example>.*status=bounced"
                              r".*550 5\.1\.1")
        self.postfix.wait_log(queue_id + r": to=<bob@brevane\.example>.*status=sent")
        self.assertEqual(self.service.subjects("bob"), ["half known"])
        # The bounce goes to the outside sender: here Postfix's own sink.
        self.postfix.wait_log(r"to=<bounce-me@outside\.test>.*status=sent")
        bounces = [m for m in self.postfix.sunk() if "nobody@" + DOMAIN in m]
        self.assertEqual(len(bounces), 1, self.postfix.sunk())
        self.assertIn("550 5.1.1", bounces[0])


if __name__ == "__main__":
    chosen = {"direct": DirectCase, "postfix": PostfixCase}[MODE]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(chosen)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
