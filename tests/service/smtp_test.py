#!/usr/bin/env python3
"""Mail submission of a real bvservice on 587 (STARTTLS) and 465 (implicit TLS): Debian's swaks
submitting to a member whose message then shows in POP3, the web mail and the API, and Python's
smtplib and raw sockets for the edge cases. Run inside a private network namespace (ctest's
unshare)."""
import base64
import html
import json
import os
import poplib
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest

import mail_rig
from mail_rig import client_context, make_certificate, route_figures, web_mail_inbox

BVSERVICE = sys.argv.pop(1)
LOOPBACK = "127.0.0.170"
OUTSIDE = "10.9.0.2"  # on lo, but not a loopback address: passwords need TLS there
# The outside instance keeps off the usual ports: another test may serve on this address.
OUTSIDE_PORTS = {"--http-port": 8170, "--pop3-port": 1170, "--smtp-port": 1587,
                 "--smtps-port": 1465, "--pop3s-port": 1995, "--modem-port": 15670}
MEMBERS = ["alice:alice-pw-1", "bob:bob-pw-22", "carol:carol-pw-3", "dave:dave-pw-44",
           "erin:erin-pw-5", "frank:frank-pw-6", "gina:gina-pw-7", "hank:hank-pw-8",
           "ivan:ivan-pw-9", "judy:judy-pw-10", "kate:kate-pw-11", "liam:liam-pw-12",
           "mia:mia-pw-13"]
PASSWORDS = dict(m.split(":") for m in MEMBERS)
DOMAIN = "brevane.example"
# Sign-ins from loopback come from these in turn: each source address has its own budget of
# hashes.
SOURCES = ["127.0.0.%d" % n for n in range(171, 180)]
next_source = [0]


def source():
    next_source[0] += 1
    return (SOURCES[next_source[0] % len(SOURCES)], 0)


def address(member):
    return member + "@" + DOMAIN


def plain(member, password=None):
    return base64.b64encode(("\0%s\0%s" % (member, password or PASSWORDS[member])).encode()).decode()


class Service(mail_rig.Service):
    def __init__(self, host, work, ports=None):
        self.ports = ports or {}
        super().__init__(
            BVSERVICE, host, work,
            ["--db", ":memory:", "--tls-cert", os.path.join(work, "live.crt"),
             "--tls-key", os.path.join(work, "live.key"), "--client-timeout-ms", "20000",
             "--signin-threads", "2", "--mailbox-max-messages", "3", "--mailbox-max-kb", "4",
             "--admin-listen", host + ":9170"], PASSWORDS,
            [str(a) for kv in self.ports.items() for a in kv],
            http_port=self.port("--http-port", 80))

    def port(self, option, default):
        return self.ports.get(option, default)

    def submission(self):
        return smtplib.SMTP(self.host, self.port("--smtp-port", 587), timeout=10,
                            source_address=source() if self.host.startswith("127.") else None)

    def submissions(self):
        return smtplib.SMTP_SSL(self.host, self.port("--smtps-port", 465),
                                context=client_context(), timeout=10)

    def raw(self, member="alice"):
        """A plain socket after the greeting, signed in (loopback takes it before TLS)."""
        s = socket.create_connection((self.host, self.port("--smtp-port", 587)), timeout=10,
                                     source_address=source())
        f = s.makefile("rb")
        assert f.readline().startswith(b"220")
        s.sendall(b"EHLO raw\r\nAUTH PLAIN " + plain(member).encode() + b"\r\n")
        while True:
            line = f.readline()
            if line.startswith(b"250 "):
                break
        assert f.readline().startswith(b"235"), "not signed in"
        return s, f


def answer(f):
    """One whole SMTP answer, its lines joined."""
    lines = []
    while True:
        line = f.readline()
        if not line:
            return b"".join(lines)
        lines.append(line)
        if line[3:4] != b"-":
            return b"".join(lines)


class SubmissionCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bvs-smtp-")
        make_certificate(cls.work, "live", DOMAIN)
        subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], capture_output=True)
        cls.service = Service(LOOPBACK, cls.work)
        cls.outside = Service(OUTSIDE, cls.work, OUTSIDE_PORTS)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.outside.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def signed_in(self, member="alice"):
        smtp = self.service.submission()
        smtp.starttls(context=client_context())
        smtp.login(member, PASSWORDS[member])
        return smtp

    def test_swaks_submits_and_pop3_web_mail_and_api_show_it(self):
        subject = "Grüße über STARTTLS"
        encoded = "=?UTF-8?B?" + base64.b64encode(subject.encode()).decode() + "?="
        run = subprocess.run(
            ["swaks", "--server", LOOPBACK, "--port", "587", "--tls",
             "--auth", "PLAIN", "--auth-user", "alice", "--auth-password", PASSWORDS["alice"],
             "--from", address("alice"), "--to", address("bob"), "--helo", "client.test",
             "--header", "Subject: " + encoded, "--body", "Hallo Bob,\nvon swaks.\n"],
            capture_output=True, text=True, timeout=50)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("250 2.0.0 Delivered to " + address("bob"), run.stdout)
        self.assertIn("STARTTLS", run.stdout)
        # The API.
        listed = self.service.inbox("bob")
        self.assertEqual([m["subject"] for m in listed], [subject], listed)
        # POP3 (loopback: a password before TLS is taken).
        pop = poplib.POP3(LOOPBACK, 110, timeout=10)
        pop.user("bob")
        pop.pass_(PASSWORDS["bob"])
        self.assertEqual(pop.stat()[0], 1)
        text = b"\r\n".join(pop.retr(1)[1]).decode()
        pop.quit()
        self.assertIn("From: " + address("alice"), text)
        self.assertIn("von swaks.", text)
        self.assertIn("Subject: =?", text)
        # The web mail: its sign-in form, then the inbox page.
        page = web_mail_inbox(self.service.http, LOOPBACK, "bob", PASSWORDS["bob"])
        self.assertIn(html.escape(subject), page)

    def test_metrics_count_each_ports_signins_deliveries_and_sessions(self):
        def figures():
            return route_figures(LOOPBACK, 9170, "smtp")

        before = figures()
        smtps = self.service.submissions()
        smtps.login("frank", PASSWORDS["frank"])
        smtps.sendmail(address("frank"), [address("frank")], b"Subject: self\r\n\r\nnote\r\n")
        smtps.quit()
        smtp = self.service.submission()
        smtp.ehlo("client.test")
        self.assertEqual(smtp.docmd("AUTH", "PLAIN " + plain("frank", "wrong"))[0], 535)
        smtp.quit()
        after = figures()
        for key in (("smtps/signin", 200), ("smtps/deliver", 200), ("smtps/session", 200),
                    ("smtp/signin", 401), ("smtp/session", 200)):
            self.assertEqual(after.get(key, 0) - before.get(key, 0), 1, key)

    def test_mime_intake_keeps_text_drops_attachments_and_refuses_html_only(self):
        smtp = self.signed_in("carol")
        with_attachment = (
            "From: carol@%s\r\nTo: dave@%s\r\nSubject: =?ISO-8859-1?Q?F=FCr_Dave?=\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
            "--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nSch=F6n.\r\n"
            "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
            "filename=plan.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
            "--XX--\r\n" % (DOMAIN, DOMAIN))
        smtp.sendmail(address("carol"), [address("dave")], with_attachment.encode("ascii"))
        html_only = ("Subject: html\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n"
                     "<p>only html</p>\r\n")
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            smtp.sendmail(address("carol"), [address("dave")], html_only.encode())
        self.assertEqual(refused.exception.smtp_code, 554)
        self.assertIn(b"plain text", refused.exception.smtp_error)
        smtp.quit()
        listed = self.service.inbox("dave")
        self.assertEqual([m["subject"] for m in listed], ["Für Dave"])
        status, body = self.service.api("GET", "/api/mail/view?id=%d" % listed[0]["id"],
                                        token=self.service.token("dave"))
        self.assertEqual(status, 200, body)
        text = json.dumps(body, ensure_ascii=False)
        self.assertIn("Schön.", text)
        self.assertIn("plan.pdf", text)
        self.assertNotIn("JVBERi0", text)

    def test_passwords_before_tls_only_on_loopback_and_the_greeting(self):
        smtp = self.outside.submission()
        code, _ = smtp.ehlo("client.test")
        self.assertEqual(code, 250)
        self.assertTrue(smtp.has_extn("starttls"))
        self.assertFalse(smtp.has_extn("auth"))
        for mechanism in ("PLAIN " + plain("erin"), "LOGIN"):
            code, text = smtp.docmd("AUTH", mechanism)
            self.assertEqual(code, 530, text)
            self.assertTrue(text.startswith(b"5.7.0"), text)
        smtp.starttls(context=client_context())
        smtp.ehlo("client.test")
        self.assertIn("PLAIN", smtp.esmtp_features["auth"])
        self.assertIn("LOGIN", smtp.esmtp_features["auth"])
        for extension in ("size", "8bitmime", "pipelining", "enhancedstatuscodes"):
            self.assertTrue(smtp.has_extn(extension), extension)
        smtp.login("erin", PASSWORDS["erin"])
        smtp.quit()
        # The greeting begins 220 before any TLS; on 465 TLS comes first.
        raw = socket.create_connection((OUTSIDE, OUTSIDE_PORTS["--smtp-port"]), timeout=10)
        self.assertTrue(raw.recv(512).startswith(b"220 "))
        raw.close()
        smtps = self.outside.submissions()
        smtps.ehlo("client.test")
        self.assertIn("PLAIN", smtps.esmtp_features["auth"])
        smtps.quit()

    def test_wrong_passwords_count_toward_the_hold(self):
        smtp = self.outside.submissions()
        smtp.ehlo("client.test")
        answers = []
        # Five mistypes are free; from the sixth the holds grow, and soon hold the next try.
        while len(answers) < 12 and not (answers and b"Too many" in answers[-1][1]):
            answers.append(smtp.docmd("AUTH", "PLAIN " + plain("frank", "wrong")))
        smtp.quit()
        self.assertGreaterEqual(len(answers), 7, answers)
        self.assertEqual(answers[0][0], 535, answers)
        self.assertIn(b"Invalid Member ID or password", answers[0][1])
        self.assertIn(b"Too many failed sign-ins", answers[-1][1])
        # The same hold on every door: the right password, by submission and by the API.
        smtp = self.outside.submissions()
        smtp.ehlo("client.test")
        code, text = smtp.docmd("AUTH", "PLAIN " + plain("frank"))
        self.assertIn(b"Too many failed sign-ins", text)
        self.assertNotEqual(code, 235)
        smtp.quit()
        status, _ = self.outside.api("POST", "/api/login",
                                     {"member_id": "frank", "password": PASSWORDS["frank"]})
        self.assertEqual(status, 429)

    def test_no_recipient_at_all_without_a_sign_in(self):
        before = self.service.inbox_total("erin")
        smtp = self.service.submission()
        smtp.starttls(context=client_context())
        smtp.ehlo("relay.test")
        self.assertEqual(smtp.docmd("MAIL", "FROM:<someone@elsewhere.test>")[0], 530)
        for to in (address("erin"), "victim@elsewhere.test"):
            code, text = smtp.docmd("RCPT", "TO:<%s>" % to)
            self.assertEqual(code, 530, text)
        self.assertEqual(smtp.docmd("DATA")[0], 503)
        smtp.quit()
        self.assertEqual(self.service.inbox_total("erin"), before)

    def test_envelope_rules(self):
        smtp = self.signed_in("alice")
        cases = [("MAIL", "FROM:<bob@%s>" % DOMAIN, 553), ("MAIL", "FROM:<alice@elsewhere.test>", 553),
                 ("MAIL", "FROM:<alice@%s> SIZE=9999999" % DOMAIN, 552),
                 ("MAIL", "FROM:<alice@%s> SIZE=1000 BODY=8BITMIME" % DOMAIN, 250),
                 ("RCPT", "TO:<friend@elsewhere.test>", 550),
                 ("RCPT", "TO:<nobody@%s>" % DOMAIN, 550),
                 ("RCPT", "TO:<carol@%s>" % DOMAIN, 250)]
        for verb, argument, code in cases:
            self.assertEqual(smtp.docmd(verb, argument)[0], code, (verb, argument))
        smtp.quit()

    def test_a_message_over_size_is_refused_and_nothing_is_delivered(self):
        before = self.service.inbox_total("erin")
        big = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * 70
        # Declared with SIZE (smtplib does): refused at MAIL FROM.
        smtp = self.signed_in("alice")
        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
            smtp.sendmail(address("alice"), [address("erin")], big)
        self.assertEqual(refused.exception.smtp_code, 552)
        smtp.quit()
        # Not declared: read to its end, then refused, and the session goes on.
        s, f = self.service.raw()
        s.sendall(b"MAIL FROM:<alice@" + DOMAIN.encode() + b">\r\nRCPT TO:<erin@" +
                  DOMAIN.encode() + b">\r\nDATA\r\n")
        for _ in range(3):
            answer(f)
        s.sendall(big + b".\r\n")
        self.assertTrue(answer(f).startswith(b"552 5.3.4"))
        s.sendall(b"MAIL FROM:<alice@" + DOMAIN.encode() + b">\r\nRCPT TO:<erin@" +
                  DOMAIN.encode() + b">\r\nDATA\r\n")
        for _ in range(3):
            answer(f)
        s.sendall(b"Subject: small\r\n\r\nfits\r\n.\r\nQUIT\r\n")
        self.assertTrue(answer(f).startswith(b"250 2.0.0 Delivered"))
        s.close()
        self.assertEqual(self.service.inbox_total("erin"), before + 1)

    def fill(self, member, count, body="x"):
        # bob sends the fillers: the senders under test keep their sending rate.
        for n in range(count):
            status, _ = self.service.api("POST", "/api/mail/send",
                                         {"to": address(member), "subject": "fill %d" % n,
                                          "body": body}, self.service.token("bob"))
            self.assertEqual(status, 200)

    def test_an_inbox_without_room_refuses_its_recipient_at_rcpt(self):
        self.fill("gina", 3)  # the quota's worth of messages
        self.fill("ivan", 1, "x" * 3500)  # of the 4 KiB, under 600 bytes left
        before = {m: self.service.inbox_total(m) for m in ("gina", "hank", "ivan")}
        s, f = self.service.raw("mia")
        # (SIZE=, each recipient with the start of its answer, the start of DATA's final answer)
        cases = (
            ("", ((b"hank", b"250 2.1.5"), (b"gina", b"452 4.2.2 The mailbox of gina@")),
             b"250 2.0.0 Delivered to hank@" + DOMAIN.encode() + b"\r\n"),
            (" SIZE=2000", ((b"ivan", b"452 4.2.2 The mailbox of ivan@"), (b"hank", b"250 2.1.5")),
             b"250 2.0.0 Delivered to hank@" + DOMAIN.encode() + b"\r\n"),
            (" SIZE=100", ((b"ivan", b"250 2.1.5"),),
             b"250 2.0.0 Delivered to ivan@" + DOMAIN.encode() + b"\r\n"),
            ("", ((b"gina", b"452 4.2.2"),), b"554 5.5.1 No valid recipients"),
        )
        for size, recipients, delivered in cases:
            s.sendall(b"MAIL FROM:<mia@" + DOMAIN.encode() + b">" + size.encode() + b"\r\n" +
                      b"".join(b"RCPT TO:<" + r + b"@" + DOMAIN.encode() + b">\r\n"
                               for r, _ in recipients) + b"DATA\r\n")
            self.assertTrue(answer(f).startswith(b"250 2.1.0"))
            for r, expected in recipients:
                got = answer(f)
                self.assertTrue(got.startswith(expected), (size, r, got))
            if delivered.startswith(b"554"):
                self.assertTrue(answer(f).startswith(delivered))
                s.sendall(b"RSET\r\n")
                self.assertTrue(answer(f).startswith(b"250"))
                continue
            self.assertTrue(answer(f).startswith(b"354"))
            s.sendall(b"Subject: small\r\n\r\nfits\r\n.\r\n")
            got = answer(f)
            self.assertEqual(got, delivered, size)
        s.close()
        self.assertEqual({m: self.service.inbox_total(m) for m in before},
                         {"gina": before["gina"], "hank": before["hank"] + 2,
                          "ivan": before["ivan"] + 1})

    def test_an_inbox_that_fills_after_rcpt_is_named_at_delivery(self):
        self.fill("judy", 2)
        self.fill("liam", 2)
        before = {m: self.service.inbox_total(m) for m in ("judy", "kate", "liam")}
        s, f = self.service.raw("mia")
        # (recipients, the one whose inbox fills between RCPT and DATA, the final answer)
        for recipients, filled, expected in (((b"kate", b"judy"), "judy",
                                              b"250 2.0.0 Delivered to kate@"),
                                             ((b"liam",), "liam",
                                              b"452 4.2.2 The mailbox of liam@")):
            s.sendall(b"MAIL FROM:<mia@" + DOMAIN.encode() + b">\r\n" + b"".join(
                b"RCPT TO:<" + r + b"@" + DOMAIN.encode() + b">\r\n" for r in recipients))
            for _ in range(len(recipients) + 1):
                got = answer(f)
                self.assertTrue(got.startswith(b"250"), got)
            self.fill(filled, 1)
            s.sendall(b"DATA\r\n")
            self.assertTrue(answer(f).startswith(b"354"))
            s.sendall(b"Subject: hello\r\n\r\ntext\r\n.\r\n")
            got = answer(f)
            self.assertTrue(got.startswith(expected), got)
            if len(recipients) == 2:
                self.assertIn(b"not to judy@" + DOMAIN.encode(), got)
        s.close()
        self.assertEqual({m: self.service.inbox_total(m) for m in before},
                         {"judy": before["judy"] + 1, "kate": before["kate"] + 1,
                          "liam": before["liam"] + 1})

    def test_bare_line_ends_never_end_or_split_a_message(self):
        before = self.service.inbox_total("carol")
        rcpt = b"MAIL FROM:<alice@" + DOMAIN.encode() + b">\r\nRCPT TO:<carol@" + \
            DOMAIN.encode() + b">\r\nDATA\r\n"
        for ending in (b"\n.\n", b"\r.\r", b"\r\n.\n", b"\n.\r\n", b"\r.\r\n", b"\r\n.\r"):
            s, f = self.service.raw()
            s.sendall(rcpt)
            self.assertTrue(answer(f).startswith(b"250"))
            self.assertTrue(answer(f).startswith(b"250"))
            self.assertTrue(answer(f).startswith(b"354"))
            # A second message smuggled behind the bare ending, then a proper end.
            s.sendall(b"Subject: first\r\n\r\nbody" + ending + rcpt + b"Subject: smuggled\r\n"
                      b"\r\nsecond\r\n.\r\n")
            got = answer(f)
            self.assertTrue(got.startswith(b"521 5.5.2"), (ending, got))
            self.assertEqual(f.readline(), b"", ending)  # and the session ends
            s.close()
        self.assertEqual(self.service.inbox_total("carol"), before)

    def test_over_long_lines(self):
        before = self.service.inbox_total("dave")
        s, f = self.service.raw()
        s.sendall(b"MAIL FROM:<alice@" + DOMAIN.encode() + b">\r\nRCPT TO:<dave@" +
                  DOMAIN.encode() + b">\r\nDATA\r\n")
        for _ in range(3):
            answer(f)
        s.sendall(b"Subject: long\r\n\r\n" + b"y" * 1200 + b"\r\n.\r\n")
        self.assertTrue(answer(f).startswith(b"500 5.5.2"))
        s.sendall(b"NOOP " + b"z" * 1100 + b"\r\n")
        self.assertTrue(answer(f).startswith(b"500 5.5.2 Line too long"))
        self.assertEqual(f.readline(), b"")
        s.close()
        self.assertEqual(self.service.inbox_total("dave"), before)

    def test_a_session_dropped_mid_data_delivers_nothing(self):
        before = self.service.inbox_total("erin")
        s, f = self.service.raw()
        s.sendall(b"MAIL FROM:<alice@" + DOMAIN.encode() + b">\r\nRCPT TO:<erin@" +
                  DOMAIN.encode() + b">\r\nDATA\r\n")
        for _ in range(3):
            answer(f)
        s.sendall(b"Subject: cut\r\n\r\nhalf a message\r\n")
        s.close()
        # A NOOP round trip on a fresh session: the service has seen the drop by then.
        s, f = self.service.raw()
        s.sendall(b"QUIT\r\n")
        answer(f)
        s.close()
        self.assertEqual(self.service.inbox_total("erin"), before)

    def test_commands_pipelined_after_starttls_are_dropped(self):
        raw = socket.create_connection((OUTSIDE, OUTSIDE_PORTS["--smtp-port"]), timeout=10)
        f = raw.makefile("rb")
        self.assertTrue(f.readline().startswith(b"220"))
        raw.sendall(b"EHLO x\r\n")
        answer(f)
        raw.sendall(b"STARTTLS\r\nEHLO injected\r\nMAIL FROM:<" + address("erin").encode() +
                    b">\r\n")
        self.assertEqual(answer(f), b"220 2.0.0 Ready to start TLS\r\n")
        tls = client_context().wrap_socket(raw)
        # Nothing sent before TLS counts inside it: no EHLO was taken.
        tls.sendall(b"MAIL FROM:<" + address("erin").encode() + b">\r\n")
        self.assertTrue(tls.recv(512).startswith(b"503 5.5.1 Send EHLO first"))
        tls.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
