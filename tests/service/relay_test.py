#!/usr/bin/env python3
"""Members' mail to outside addresses through a real Postfix: a bvservice with --relay hands it
to a throwaway Postfix, which relays it to smtp-sink; submission (swaks), the web mail and the
API each send, and what reaches the sink is counted. The relay stopped or stalled tells the
member to try later and delivers nothing anywhere; never an open relay; the outside rate.
Runs as real root in namespaces of its own (tests/realroot.sh).

argv: bvservice, the demo account's ID and password."""
import html
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import uuid

import mail_rig
import postfix_rig
from mail_rig import wait_for, web_sign_in
from postfix_rig import REFUSED, REFUSED_SENDER

BVSERVICE, DEMO_ID, DEMO_PASSWORD = sys.argv[1:4]
del sys.argv[1:4]
DOMAIN = "brevane.example"
SERVICE = "127.0.0.70"  # relays through Postfix
STALLED = "127.0.0.71"  # relays to a peer that accepts and never answers
POSTFIX, SINK, STALLER = "127.0.0.61", "127.0.0.62", "127.0.0.63"
MEMBERS = {m: m + "-pw-relay" for m in
           ["alice", "bob", "carol", "dave", "erin", "frank", "gina", "hank", "ivy", "jack", "kate", "lena"]}
OUTSIDE_RATE = 3
RELAY_AT_ONCE = 2  # the service's hand-offs under way at once
# The dialer gives up on a reply after this; the service must answer before.
CLIENT_RECEIVE_S = 6


def address(member):
    return member + "@" + DOMAIN


def marker():
    return "relay-" + uuid.uuid4().hex[:12]


class Service(mail_rig.Service):
    def __init__(self, host, relay, work):
        super().__init__(
            BVSERVICE, host, work,
            ["--db", ":memory:", "--relay", relay, "--outside-per-minute", str(OUTSIDE_RATE),
             "--client-timeout-ms", "20000"], MEMBERS, http_timeout=CLIENT_RECEIVE_S)

    def send_api(self, member, to, subject, password=None):
        return self.api("POST", "/api/mail/send",
                        {"to": to, "subject": subject, "body": "Hello from the dialer.\n"},
                        token=self.token(member, password))

    def web_session(self, member):
        """The web mail signed in: its cookies and the compose form's CSRF token."""
        session = web_sign_in(self.http, self.host, member, MEMBERS[member])
        reply, page = self.http("GET", "/mail/compose", headers={"Cookie": session})
        assert reply.status == 200, reply.status
        csrf = re.search(rb'name="csrf" value="([^"]+)"', page).group(1).decode()
        return session, html.unescape(csrf)

    def send_web(self, member, to, subject):
        session, csrf = self.web_session(member)
        form = urllib.parse.urlencode({"to": to, "subject": subject,
                                       "body": "Hello from the web mail.\n", "csrf": csrf})
        reply, page = self.http("POST", "/mail/send", form, {
            "Content-Type": "application/x-www-form-urlencoded", "Cookie": session,
            "Origin": "http://" + self.host})
        return reply.status, html.unescape(page.decode())

    def send_swaks(self, member, to, subject, headers=()):
        """swaks submitting on 587 (loopback: AUTH before TLS is taken); its transcript."""
        run = subprocess.run(
            ["swaks", "--server", self.host, "--port", "587", "--auth", "PLAIN",
             "--auth-user", member, "--auth-password", MEMBERS[member],
             "--from", address(member), "--to", ",".join(to), "--helo", "client.test",
             "--header", "Subject: " + subject, "--body", "Hello from a mail program.\n"]
            + [arg for h in headers for arg in ("--header", h)]
            + ["--timeout", str(CLIENT_RECEIVE_S * 2)],
            capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr


class Staller:
    """A relay that accepts connections and never says a word."""

    def __init__(self, host, port):
        self.listener = socket.create_server((host, port))
        self.accepted = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.accepted:
            conn.close()


def envelope_recipients(message):
    """The RCPT TO addresses the sink was given, as it notes them."""
    return sorted(re.findall(r"^X-Rcpt-Args: <([^>]+)>", message, re.M))


def header(message, name):
    found = re.search(r"^" + name + r": *(.*)$", message, re.M | re.I)
    return found.group(1).strip() if found else None


class RelayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bvs-relay-")
        cls.postfix = cls.staller = cls.service = cls.stalled = None
        try:
            subprocess.run(["ip", "addr", "add", STALLER + "/32", "dev", "lo"],
                           capture_output=True)
            cls.postfix = postfix_rig.relay(cls.work, POSTFIX, SINK)
            cls.staller = Staller(STALLER, 2600)
            cls.service = Service(SERVICE, POSTFIX + ":25", cls.work)
            cls.stalled = Service(STALLED, STALLER + ":2600", cls.work)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in (cls.service, cls.stalled):
            if s:
                s.stop()
        if cls.staller:
            cls.staller.close()
        if cls.postfix:
            cls.postfix.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        if not self.postfix.running():
            self.postfix.start()

    # Each door sends, as its member, once to an outside address; swaks adds a member beside it.
    # Every test has members of its own: each outside recipient counts against the rate.
    def send(self, door, member, subject, outside):
        if door == "api":
            status, body = self.service.send_api(member, outside, subject)
            return status == 200, status, body.get("message") or body.get("error", "")
        if door == "web":
            status, page = self.service.send_web(member, outside, subject)
            return status == 303, status, page
        code, transcript = self.service.send_swaks(member, [outside, address("ivy")], subject)
        whole = "250 2.0.0 Delivered to %s, %s\n" % (outside, address("ivy"))
        return code == 0 and whole in transcript, code, transcript

    def test_each_door_hands_the_message_to_postfix_and_it_arrives_once(self):
        for door, member in [("api", "alice"), ("web", "bob"), ("submission", "carol")]:
            with self.subTest(door=door):
                subject = marker()
                outside = "friend+%s@example.org" % door
                ivy_before = len(self.service.folder("ivy", "inbox"))
                tls_before = self.postfix.tls_sessions()
                ok, status, said = self.send(door, member, subject, outside)
                self.assertTrue(ok, (status, said))
                arrived = self.postfix.settled(subject, 1)
                self.assertEqual(len(arrived), 1, arrived)
                message = arrived[0]
                self.assertEqual(header(message, "X-Mail-Args"), "<%s>" % address(member))
                self.assertEqual(envelope_recipients(message), [outside])
                self.assertEqual(header(message, "From"), address(member))
                self.assertIn(outside, header(message, "To"))
                self.assertEqual(header(message, "Subject"), subject)
                self.assertEqual(header(message, "MIME-Version"), "1.0")
                self.assertIsNotNone(header(message, "Date"))
                self.assertRegex(header(message, "Message-ID") or "",
                                 r"^<[^<>@\s]+@" + re.escape(DOMAIN) + ">$")
                self.assertIn("Hello from", message)
                # The service took the STARTTLS Postfix offers (postlogd writes a moment late).
                wait_for(lambda: self.postfix.tls_sessions() > tls_before, 10, "a TLS session")
                # The member's sent folder keeps it; a member beside it got it only once too.
                sent = [m for m in self.service.folder(member, "sent") if m["subject"] == subject]
                beside = [address("ivy")] if door == "submission" else []
                self.assertEqual(sorted(m["recipient"] for m in sent), sorted([outside] + beside))
                ivy_now = self.service.folder("ivy", "inbox")
                got = [m for m in ivy_now if m["subject"] == subject]
                self.assertEqual(len(got), len(beside), ivy_now)
                self.assertEqual(len(ivy_now), ivy_before + len(got))

    def test_a_recipient_the_relay_refuses_is_refused_alone(self):
        subject = marker()
        code, transcript = self.service.send_swaks(
            "jack", [REFUSED, "taken@example.org", address("ivy")], subject)
        self.assertEqual(code, 0, transcript)
        refused = "The mail server refused %s: 5.1.1 <%s>: Recipient address rejected: " \
                  "No such mailbox here." % (REFUSED, REFUSED)
        self.assertIn("250 2.0.0 Delivered to taken@example.org, %s; not to %s: %s" %
                      (address("ivy"), REFUSED, refused), transcript)
        arrived = self.postfix.settled(subject, 1)
        self.assertEqual(len(arrived), 1)
        self.assertEqual(envelope_recipients(arrived[0]), ["taken@example.org"])
        self.assertEqual([m["subject"] for m in self.service.folder("ivy", "inbox")
                          if m["subject"] == subject], [subject])
        # The API's one recipient: refused with the relay's reason, and nothing goes out.
        subject = marker()
        status, body = self.service.send_api("jack", REFUSED, subject)
        self.assertEqual(status, 404, body)
        self.assertEqual(body["error"], refused)
        self.assertTrue(self.postfix.queue_empty())
        self.assertEqual(self.postfix.arrived(subject), [])
        # The whole message refused (here at MAIL): every outside recipient refused with the
        # relay's words, and the member beside them still gets it.
        subject = marker()
        self.assertEqual(address("lena"), REFUSED_SENDER)
        code, transcript = self.service.send_swaks("lena", ["anyone@example.org", address("ivy")],
                                                   subject)
        self.assertEqual(code, 0, transcript)
        self.assertIn("250 2.0.0 Delivered to %s; not to anyone@example.org: The mail server "
                      "refused anyone@example.org: 5.7.1 <%s>: Sender address rejected: Not from "
                      "this sender." % (address("ivy"), REFUSED_SENDER), transcript)
        self.assertTrue(self.postfix.queue_empty())
        self.assertEqual(self.postfix.arrived(subject), [])

    def test_a_recipient_left_out_of_to_and_cc_stays_hidden(self):
        subject = marker()
        code, transcript = self.service.send_swaks(
            "kate", ["seen@example.org", "hidden@example.net"], subject,
            ["To: Seen One <seen@example.org>", "Cc: copy@example.org"])
        self.assertEqual(code, 0, transcript)
        arrived = self.postfix.settled(subject, 1)
        self.assertEqual(len(arrived), 1, arrived)
        self.assertEqual(envelope_recipients(arrived[0]),
                         ["hidden@example.net", "seen@example.org"])
        self.assertEqual(header(arrived[0], "To"), "seen@example.org, copy@example.org")
        shown = [line for line in arrived[0].splitlines() if not line.startswith("X-Rcpt-Args")]
        self.assertNotIn("hidden@", "\n".join(shown))

    def test_relay_stopped_tells_try_later_delivers_nothing_and_a_resend_arrives_once(self):
        for door, member in [("api", "dave"), ("web", "erin"), ("submission", "frank")]:
            with self.subTest(door=door):
                subject = marker()
                ivy_before = len(self.service.folder("ivy", "inbox"))
                self.postfix.stop()
                self.assertFalse(self.postfix.running())
                ok, status, said = self.send(door, member, subject, "later@example.net")
                self.assertFalse(ok, said)
                if door == "submission":
                    self.assertIn("451 4.4.1", said)
                else:
                    self.assertEqual(status, 503, said)
                self.assertIn("try again later", said)
                self.postfix.start()
                # Nothing reached Postfix or an inbox: the member beside it got nothing.
                self.assertEqual(self.postfix.arrived(subject), [])
                self.assertTrue(self.postfix.queue_empty())
                self.assertEqual(len(self.service.folder("ivy", "inbox")), ivy_before)
                ok, status, said = self.send(door, member, subject, "later@example.net")
                self.assertTrue(ok, (status, said))
                self.assertEqual(len(self.postfix.settled(subject, 1)), 1)

    def test_a_stalled_relay_is_given_up_in_time_and_gets_nothing(self):
        before = len(self.staller.accepted)
        status, body = self.stalled.send_api("alice", "slow@example.com", marker())
        self.assertEqual(status, 503, body)
        self.assertIn("try again later", body["error"])
        code, transcript = self.stalled.send_swaks("bob", ["slow@example.com"], marker())
        self.assertNotEqual(code, 0)
        self.assertIn("451 4.4.1", transcript)
        # It was reached (and then dropped): the answer came from giving up, not from a refusal.
        self.assertEqual(len(self.staller.accepted), before + 2)

    def test_a_stalled_relay_holds_two_workers_at_most(self):
        # Four members at once: two hand-offs wait out the relay, the others are told at once
        # without trying it, so the workers left keep answering.
        members = ["carol", "dave", "erin", "frank"]
        for m in members:
            self.stalled.token(m)
        before = len(self.staller.accepted)
        answers = {}
        threads = [threading.Thread(target=lambda m=m: answers.__setitem__(
            m, self.stalled.send_api(m, "slow@example.com", marker()))) for m in members]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        self.assertEqual(sorted(a[0] for a in answers.values()), [503] * len(members), answers)
        self.assertTrue(all("try again later" in a[1]["error"] for a in answers.values()))
        self.assertEqual(len(self.staller.accepted), before + RELAY_AT_ONCE)

    def test_never_an_open_relay(self):
        s = socket.create_connection((SERVICE, 587), timeout=CLIENT_RECEIVE_S)
        f = s.makefile("rb")
        try:
            self.assertTrue(f.readline().startswith(b"220"))
            cases = [(b"EHLO open.test", b"250"),
                     (b"MAIL FROM:<spammer@example.org>", b"530"),
                     (b"RCPT TO:<victim@example.com>", b"530"),
                     (b"AUTH PLAIN " + __import__("base64").b64encode(
                         b"\0gina\0" + MEMBERS["gina"].encode()), b"235"),
                     (b"MAIL FROM:<spammer@example.org>", b"553"),
                     (b"MAIL FROM:<" + address("gina").encode() + b">", b"250"),
                     (b"RCPT TO:<victim@[10.0.0.1]>", b"550"),
                     (b"RCPT TO:<\"quoted victim\"@example.com>", b"550"),
                     (b"QUIT", b"221")]
            for command, expected in cases:
                s.sendall(command + b"\r\n")
                while True:
                    line = f.readline()
                    if line[3:4] != b"-":
                        break
                self.assertTrue(line.startswith(expected), (command, line))
        finally:
            f.close()
            s.close()
        # The demo account's password is public: it sends nothing out, at any door.
        subject = marker()
        status, body = self.service.send_api(DEMO_ID, "anyone@example.com", subject,
                                             password=DEMO_PASSWORD)
        self.assertEqual(status, 403, body)
        run = subprocess.run(
            ["swaks", "--server", SERVICE, "--port", "587", "--auth", "PLAIN",
             "--auth-user", DEMO_ID, "--auth-password", DEMO_PASSWORD,
             "--from", address(DEMO_ID), "--to", "anyone@example.com",
             "--header", "Subject: " + subject],
            capture_output=True, text=True, timeout=60)
        self.assertIn("550 5.7.1 The demo account can only send mail to itself.", run.stdout)
        self.assertEqual(self.postfix.arrived(subject), [])

    def test_the_outside_rate_refuses_with_its_text(self):
        subject = marker()
        answers = [self.service.send_api("hank", "many%d@example.org" % n, subject)
                   for n in range(OUTSIDE_RATE + 1)]
        self.assertEqual([a[0] for a in answers], [200] * OUTSIDE_RATE + [429], answers)
        self.assertEqual(answers[-1][1]["error"],
                         "You are sending mail to addresses outside Brevane too fast. "
                         "Please wait a minute.")
        # Mail to members is not outside mail: it still goes.
        status, body = self.service.send_api("hank", address("ivy"), subject)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(self.postfix.settled(subject, OUTSIDE_RATE)), OUTSIDE_RATE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
