#!/usr/bin/env python3
"""The mail benchmark's one client for every server (scripts/bench-mail.sh): a POP3 download of
a whole mailbox, a submission of many messages with AUTH PLAIN, and idle TLS sessions held open.
  mail_bench.py pop3 HOST PORT USER PASSWORD [tls]      -> login_s download_s messages bytes
  mail_bench.py submit HOST PORT USER PASSWORD FROM TO N PER_SESSION DIR  -> seconds auth_s N
  mail_bench.py idle HOST PORT N                         holds N TLS sessions until stdin closes
  mail_bench.py fill HOST SENDER PASSWORD TO N           N messages through the HTTP API
  mail_bench.py dump HOST PORT USER PASSWORD DIR         each message into DIR, one file each"""
import http.client
import json
import os
import poplib
import random
import smtplib
import socket
import ssl
import sys
import time


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def source():
    # A fresh loopback address a session: the service keeps a budget of password hashes per
    # client address, which rounds of sign-ins from one address would spend (mail programs
    # come from addresses of their own).
    return ("127.1.%d.%d" % (random.randrange(256), random.randrange(1, 255)), 0)


class FromPop3(poplib.POP3):
    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=source())


class FromPop3s(poplib.POP3_SSL):
    def _create_socket(self, timeout):
        sock = socket.create_connection((self.host, self.port), timeout, source_address=source())
        return self.context.wrap_socket(sock, server_hostname=self.host)


def pop3_session(host, port, user, password, tls=None):
    if tls:
        pop = FromPop3s(host, int(port), context=client_context(), timeout=60)
    else:
        pop = FromPop3(host, int(port), timeout=60)
    pop.user(user)
    pop.pass_(password)
    return pop


def pop3(host, port, user, password, tls=None):
    t0 = time.perf_counter()
    pop = pop3_session(host, port, user, password, tls)
    t1 = time.perf_counter()
    count, _ = pop.stat()
    pop.uidl()
    total = 0
    for n in range(1, count + 1):
        _, lines, octets = pop.retr(n)
        total += octets
    t2 = time.perf_counter()
    pop.quit()
    print("%.4f %.4f %d %d" % (t1 - t0, t2 - t1, count, total))


def fill(host, sender, password, to, n):
    conn = http.client.HTTPConnection(host, 80, timeout=60)

    def call(path, body, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request("POST", path, json.dumps(body), headers)
        reply = conn.getresponse()
        data = json.loads(reply.read())
        if reply.status != 200:
            raise RuntimeError("%s: %d %r" % (path, reply.status, data))
        return data

    token = call("/api/login", {"member_id": sender, "password": password})["token"]
    for i in range(int(n)):
        # About 3 KB each, lines of mail-program length, a few starting with a dot.
        lines = ["Line %d of message %d: the quick brown fox jumps over the lazy dog." % (k, i)
                 for k in range(40)]
        lines[7] = ".a line that starts with a dot"
        call("/api/mail/send", {"to": to, "subject": "Benchmark message %d" % i,
                                "body": "\n".join(lines)}, token)
    print(n)


def dump(host, port, user, password, folder):
    pop = pop3_session(host, port, user, password)
    count, _ = pop.stat()
    for n in range(1, count + 1):
        _, lines, _ = pop.retr(n)
        with open(os.path.join(folder, "%06d" % n), "wb") as f:
            f.write(b"\r\n".join(lines) + b"\r\n")
    pop.quit()
    print(count)


def submit(host, port, user, password, sender, to, n, per_session, folder):
    messages = [open(os.path.join(folder, name), "rb").read()
                for name in sorted(os.listdir(folder))][:int(n)]
    t0 = time.perf_counter()
    sent = 0
    signing_in = 0.0
    while sent < len(messages):
        smtp = smtplib.SMTP(host, int(port), timeout=60, source_address=source())
        smtp.ehlo("bench.client")
        t1 = time.perf_counter()
        smtp.login(user, password)
        signing_in += time.perf_counter() - t1
        for message in messages[sent:sent + int(per_session)]:
            refused = smtp.sendmail(sender, [to], message)
            if refused:
                raise RuntimeError("refused: %r" % refused)
            sent += 1
        smtp.quit()
    print("%.4f %.4f %d" % (time.perf_counter() - t0, signing_in, sent))


def idle(host, port, n):
    context = client_context()
    held = []
    for _ in range(int(n)):
        raw = socket.create_connection((host, int(port)), timeout=30)
        tls = context.wrap_socket(raw)
        if not tls.recv(512):
            raise RuntimeError("no greeting")
        held.append(tls)
    print("ready %d" % len(held), flush=True)
    sys.stdin.read()
    for tls in held:
        tls.close()


if __name__ == "__main__":
    {"pop3": pop3, "fill": fill, "dump": dump, "submit": submit, "idle": idle}[sys.argv[1]](*sys.argv[2:])
