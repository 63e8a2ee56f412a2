"""What the mail port tests share: a throwaway certificate, a client's TLS context that takes
it, the service's request figures of one port family read from its metrics, and a member's web
mail inbox page."""
import html
import http.client
import os
import re
import ssl
import subprocess
import urllib.parse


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


def web_mail_inbox(http, host, member, password):
    """The web mail's inbox page of member, through its sign-in form. http(method, path, body,
    headers) returns (reply, data)."""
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
    session = "; ".join(c.split(";")[0] for c in reply.headers.get_all("Set-Cookie"))
    reply, page = http("GET", "/mail", None, {"Cookie": session})
    assert reply.status == 200, reply.status
    return page.decode()
