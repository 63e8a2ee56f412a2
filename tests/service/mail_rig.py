"""What the mail port tests share: a bvservice started for a test with its members, its HTTP API
signed in once a member, a child's end, a throwaway certificate, a client's TLS context that
takes it, the service's request figures of one port family read from its metrics, the web mail
signed in and a member's inbox page there, and a loose wait."""
import html
import http.client
import json
import os
import re
import ssl
import subprocess
import time
import urllib.parse


class Service:
    """A bvservice on host: binary --listen host, then args, an --add-member for each of
    passwords ({member: password}), then extra; its stderr in WORK/HOST.log. Ready once it says
    "listening". prefix goes before the command (taskset for a benchmark)."""

    def __init__(self, binary, host, work, args, passwords, extra=(), http_port=80,
                 http_timeout=10, prefix=None):
        self.host = host
        self.passwords = passwords
        self.http_port = http_port
        self.http_timeout = http_timeout
        self.tokens = {}
        self.log = open(os.path.join(work, host + ".log"), "w")
        try:
            self.proc = subprocess.Popen(
                (prefix or []) + [binary, "--listen", host] + list(args)
                + [a for m, pw in passwords.items() for a in ("--add-member", m + ":" + pw)]
                + list(extra), stdout=subprocess.PIPE, stderr=self.log, text=True)
        except BaseException:
            self.log.close()
            raise
        line = self.proc.stdout.readline()
        if "listening" not in line:
            self.stop()
            raise RuntimeError("bvservice did not start: " + line)

    def stop(self):
        end(self.proc, 30)
        self.proc.stdout.close()
        self.log.close()

    def http(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.http_port, timeout=self.http_timeout)
        try:
            conn.request(method, path, body, headers or {})
            reply = conn.getresponse()
            return reply, reply.read()
        finally:
            conn.close()

    def api(self, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        reply, data = self.http(method, path, json.dumps(body) if body is not None else None,
                                headers)
        return reply.status, json.loads(data) if data else {}

    def token(self, member, password=None):
        # One sign-in a member: every sign-in costs a hash from the address's budget.
        if member not in self.tokens:
            status, body = self.api("POST", "/api/login",
                                    {"member_id": member,
                                     "password": password or self.passwords[member]})
            assert status == 200, (status, body)
            self.tokens[member] = body["token"]
        return self.tokens[member]

    def mailbox(self, member, folder="inbox"):
        """The API's answer for one of member's folders: its messages and the inbox's total."""
        status, body = self.api("GET", "/api/mail?folder=" + folder, token=self.token(member))
        assert status == 200, (status, body)
        return body

    def inbox(self, member):
        return self.mailbox(member)["messages"]

    def inbox_total(self, member):
        return self.mailbox(member)["inbox"]

    def folder(self, member, name):
        return self.mailbox(member, name)["messages"]

    def subjects(self, member):
        return sorted(m["subject"] for m in self.inbox(member))


def end(proc, seconds):
    """Ends a child: asked to go, then killed if it has not within seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for(check, seconds, what):
    """Polls check() until it is true; a loose bound, so a slow machine only waits longer."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def make_certificate(directory, name, subject=None):
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + (subject or name), "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def route_figures(host, port, family):
    """{(route, status): count} of bvservice_requests_total for routes "family/..." and
    "familys/..." (the port and its implicit-TLS twin)."""
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    found = {}
    for route, status, count in re.findall(
            r'bvservice_requests_total\{route="(' + family + r's?/\w+)",status="(\d+)"\} (\d+)',
            text):
        found[(route, int(status))] = int(count)
    return found


def web_sign_in(http, host, member, password):
    """The web mail's session cookies for member, through its sign-in form. http(method, path,
    body, headers) returns (reply, data)."""
    reply, page = http("GET", "/mail", None, {})
    cookies = "; ".join(c.split(";")[0] for c in reply.headers.get_all("Set-Cookie") or [])
    csrf = re.search(rb'name="?csrf"? value="([^"]+)"', page)
    assert csrf, page[:2000]
    form = urllib.parse.urlencode({"member_id": member, "password": password,
                                   "csrf": html.unescape(csrf.group(1).decode()), "then": "mail"})
    action = re.search(rb'<form[^>]*action="(/[^"]*signin[^"]*)"', page).group(1).decode()
    reply, _ = http("POST", action, form, {"Content-Type": "application/x-www-form-urlencoded",
                                          "Cookie": cookies, "Origin": "http://" + host})
    assert reply.status == 303, reply.status
    return "; ".join(c.split(";")[0] for c in reply.headers.get_all("Set-Cookie"))


def web_mail_inbox(http, host, member, password):
    """The web mail's inbox page of member, signed in through its form."""
    session = web_sign_in(http, host, member, password)
    reply, page = http("GET", "/mail", None, {"Cookie": session})
    assert reply.status == 200, reply.status
    return page.decode()
