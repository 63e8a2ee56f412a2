#!/usr/bin/python3
# The member portal in a real browser (Debian's chromium through chromedriver and Selenium)
# against the real bvservice: an application approved from the command line, sign-in, the
# welcome mail, sending and deleting, sign-out, refused forms, escaping, a mistyped password change
# answered beside its form, the password change ending the dialer's token; axe-core on every page,
# w3m -dump of every page, screenshots.
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HOST = "127.0.0.110"
BASE = "http://" + HOST
SIZES = [(1024, 768), (640, 480)]
XSS = "<script>alert(1)</script>"

failures = []
passes = 0


def expect(condition, what):
    global passes
    if condition:
        passes += 1
    else:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def fatal(what):
    failures.append(what)
    print("FAIL: " + what, flush=True)
    finish()


def finish():
    print("%d passed, %d failed" % (passes, len(failures)), flush=True)
    sys.exit(1 if failures else 0)


def wait_for_port(timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((HOST, 80), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def http(method, path, body=None, headers=None):
    """One request outside the browser: (status, headers, text)."""
    request = urllib.request.Request(BASE + path, data=body, method=method, headers=headers or {})
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(request, timeout=20) as reply:
            return reply.status, reply.headers, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", "replace")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def browser_cookies(driver):
    return "; ".join("%s=%s" % (c["name"], c["value"]) for c in driver.get_cookies())


class Portal:
    def __init__(self, driver, axe_source, artifacts):
        self.d = driver
        self.axe = axe_source
        self.artifacts = artifacts

    def open(self, path):
        self.d.get(BASE + path)

    def main_text(self):
        from selenium.webdriver.common.by import By
        return self.d.find_element(By.TAG_NAME, "main").text

    def check_page(self, name, must_show, w3m_must_show):
        """axe-core, screenshots at both sizes and w3m -dump of the page the server sends."""
        from selenium.webdriver.common.by import By
        expect(all(s in self.main_text() for s in must_show),
               "%s: page shows %r (it shows %r)" % (name, must_show, self.main_text()[:300]))
        expect(self.d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "en",
               name + ": lang is set")
        self.check_axe(name)
        for width, height in SIZES:
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
            path = os.path.join(self.artifacts, "%s-%dx%d.png" % (name, width, height))
            expect(self.d.save_screenshot(path) and os.path.getsize(path) > 1000,
                   name + ": screenshot %dx%d" % (width, height))
        self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        # What the server sends for this address, read as a text browser reads it.
        path = urllib.parse.urlsplit(self.d.current_url)
        target = path.path + ("?" + path.query if path.query else "")
        status, _, html = http("GET", target, headers={"Cookie": browser_cookies(self.d)})
        dump = subprocess.run(["w3m", "-dump", "-T", "text/html", "-cols", "80", "-O", "UTF-8"],
                              input=html.encode(), capture_output=True, timeout=30)
        text = dump.stdout.decode("utf-8", "replace")
        with open(os.path.join(self.artifacts, name + ".txt"), "w") as out:
            out.write(text)
        expect(dump.returncode == 0 and all(s in text for s in w3m_must_show),
               "%s: w3m -dump shows %r:\n%s" % (name, w3m_must_show, text))

    def check_axe(self, name):
        """axe-core on the page as the browser shows it: no serious or critical violation."""
        self.d.execute_script(self.axe)
        result = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            ".then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact,"
            " help: v.help, nodes: v.nodes.map(n => n.html).slice(0, 3)}))))"
            ".catch(e => done({error: String(e)}));")
        if not expect(isinstance(result, list), name + ": axe ran (%r)" % (result,)):
            return
        bad = [v for v in result if v["impact"] in ("serious", "critical")]
        expect(not bad, name + ": no serious or critical axe violation: " + json.dumps(bad))
        for v in result:
            if v not in bad:
                print("note: %s: axe %s (%s): %s" % (name, v["id"], v["impact"], v["help"]))

    def in_first_screen(self, element_id, width, height):
        """Whether the element is wholly on the first screen at that window size."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        try:
            return self.d.execute_script(
                "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                "return r.top >= 0 && r.bottom <= window.innerHeight;", element_id)
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def fill(self, fields):
        from selenium.webdriver.common.by import By
        for field_id, value in fields.items():
            box = self.d.find_element(By.ID, field_id)
            box.clear()
            box.send_keys(value)

    def press(self, label):
        from selenium.webdriver.common.by import By
        buttons = [b for b in self.d.find_elements(By.CSS_SELECTOR, "input[type=submit]")
                   if b.get_attribute("value") == label]
        if not buttons:
            fatal("no button %r on %s" % (label, self.d.current_url))
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        page = self.d.find_element(By.TAG_NAME, "html")
        buttons[0].click()
        # The form's answer has replaced the page before anything else is asked of it. Asked
        # while the old page is being torn down, chromedriver may answer "Node with given id
        # does not belong to the document" rather than "stale": that is asked again.
        from selenium.common.exceptions import WebDriverException
        WebDriverWait(self.d, 30, ignored_exceptions=[WebDriverException]).until(
            expected_conditions.staleness_of(page))

    def sign_in(self, member, password):
        self.open("/")
        self.fill({"member_id": member, "password": password})
        self.press("Sign in")

    def sign_out(self):
        self.press("Sign out")


def api_login(member, password):
    body = json.dumps({"member_id": member, "password": password}).encode()
    status, _, text = http("POST", "/api/login", body, {"Content-Type": "application/json"})
    return status, (json.loads(text).get("token") if status == 200 else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bvservice", required=True)
    parser.add_argument("--axe", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--domain", required=True)
    args = parser.parse_args()
    # Nothing is skipped: a missing browser, driver, w3m or axe-core fails the test.
    for tool in ["/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/w3m", args.axe,
                 args.bvservice]:
        if not os.path.exists(tool):
            fatal("missing %s (scripts/install-deps.sh installs it)" % tool)
    try:
        from selenium import webdriver
        from selenium.common.exceptions import NoAlertPresentException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError:
        fatal("python3-selenium is missing (scripts/install-deps.sh installs it)")
    with open(args.axe) as f:
        axe_source = f.read()
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bvportal.")
    db = os.path.join(work, "portal.db")
    log = open(os.path.join(work, "service.log"), "w")
    service = subprocess.Popen([args.bvservice, "--listen", HOST, "--db", db, "--quiet",
                                "--add-member", "bob:bob-pass-1"], stdout=log, stderr=log)
    driver = None
    try:
        if not wait_for_port():
            fatal("bvservice did not start (run inside a network namespace)")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--window-size=1024,768", "--user-data-dir=" + os.path.join(work, "profile")]:
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(60)
        p = Portal(driver, axe_source, args.artifacts)

        # An application, decided by the operator from the command line.
        p.open("/signup")
        p.check_page("signup", ["What happens next"],
                     ["Member ID you would like", "[Apply for membership]"])
        p.fill({"wished_id": "dana", "full_name": "Dana Example", "contact": "555-0100",
                "password": "dana-pass-1", "password2": "dana-pass-1"})
        p.press("Apply for membership")
        p.check_page("applied", ["Application received", "What happens next"],
                     ["What happens next"])
        listed = subprocess.run([args.bvservice, "applications", "--db", db],
                                capture_output=True, text=True, timeout=60)
        expect(listed.returncode == 0 and "dana" in listed.stdout and "Dana Example"
               in listed.stdout, "the operator lists the application: " + listed.stdout)
        number = [line.split()[0] for line in listed.stdout.splitlines() if " dana " in line]
        approved = subprocess.run([args.bvservice, "approve", number[0] if number else "0",
                                   "--db", db], capture_output=True, text=True, timeout=60)
        expect(approved.returncode == 0, "the operator approves: " + approved.stdout +
               approved.stderr)

        # Signed out, then in; the welcome mail read.
        p.open("/")
        p.check_page("welcome", ["Sign in"], ["Member ID", "Password", "[Sign in]"])
        p.sign_in("dana", "dana-pass-1")
        p.check_page("home", ["Dana Example", "Dovetrak Classic", "1 of 1000 messages"],
                     ["Time remaining", "[Change password]"])
        p.open("/mail")
        p.check_page("inbox", ["Welcome to Brevane Dovetrak 4.0"],
                     ["Welcome to Brevane Dovetrak 4.0", "[Delete every read message]"])
        driver.find_element(By.LINK_TEXT, "Welcome to Brevane Dovetrak 4.0").click()
        p.check_page("message", ["welcome aboard", "dana@" + args.domain],
                     ["welcome aboard", "[Delete this message]"])

        # Mail to another member, its subject a script that must stay text.
        p.open("/mail/compose")
        p.check_page("compose", ["To"], ["Subject", "[Send]"])
        p.fill({"to": "bob@" + args.domain, "subject": XSS, "body": "Hello Bob <b>bold</b>"})
        p.press("Send")
        expect("Message sent." in p.main_text(), "sending says so: " + p.main_text()[:200])
        p.open("/mail?folder=sent")
        p.check_page("sent", [XSS], ["Sent messages"])
        # The read welcome mail goes with "delete every read message", its room with it.
        p.open("/mail")
        p.press("Delete every read message")
        expect("Every read message is deleted." in p.main_text()
               and "0 of 1000 messages" in p.main_text(), "read mail deleted, room back: "
               + p.main_text()[:300])
        p.sign_out()
        expect("You are signed out." in p.main_text(), "signed out")
        p.open("/mail")
        expect("Please sign in" in p.main_text(), "mail needs a sign-in after signing out")

        # Bob finds it, as text, and deletes it; the quota's room comes back.
        dialer_status, token = api_login("bob", "bob-pass-1")
        expect(dialer_status == 200 and token, "the dialer signs bob in")
        p.sign_in("bob", "bob-pass-1")
        p.open("/mail")
        expect("1 of 1000 messages" in p.main_text(), "bob's inbox holds the message")
        links = driver.find_elements(By.LINK_TEXT, XSS)
        expect(len(links) == 1, "the subject shows as its own text in the inbox")
        try:
            driver.switch_to.alert
            expect(False, "no script ran from a subject")
        except NoAlertPresentException:
            expect(True, "no script ran")
        if links:
            links[0].click()
        expect(driver.title == XSS + " - Brevane", "the message's title is the text: "
               + driver.title)
        expect("Hello Bob <b>bold</b>" in p.main_text(), "the text shows as text")
        p.press("Delete this message")
        expect("Message deleted." in p.main_text() and "0 of 1000 messages" in p.main_text(),
               "deleting gives the room back: " + p.main_text()[:300])

        # A form posted without its token is refused, in the browser and outside it.
        p.open("/mail/compose")
        driver.execute_script(
            "document.querySelector('form[action=\"/mail/send\"] input[name=csrf]').remove();")
        p.fill({"to": "dana@" + args.domain, "subject": "no token", "body": "x"})
        p.press("Send")
        expect(driver.title.startswith("Form refused"), "the browser's tokenless form refused")
        status, _, _ = http("POST", "/mail/send", b"to=dana%40" + args.domain.encode() +
                            b"&subject=x&body=y",
                            {"Cookie": browser_cookies(driver),
                             "Content-Type": "application/x-www-form-urlencoded"})
        expect(status == 403, "a tokenless POST gets 403 (got %d)" % status)

        # The password change ends the dialer's token, and the new password works there.
        status, _, _ = http("GET", "/api/mail?folder=inbox", headers={
            "Authorization": "Bearer " + (token or "")})
        expect(status == 200, "the dialer's token works before (%d)" % status)
        # A mistyped current password: the error, and the form to try again under it on the
        # first screen, with no "failed sign-in" told back for the member's own mistype.
        p.open("/")
        p.fill({"current": "not-bobs", "new1": "bob-pass-2", "new2": "bob-pass-2"})
        p.press("Change password")
        expect("Your current password is not right." in p.main_text()
               and "failed sign-in" not in p.main_text(),
               "a mistyped current password says so, and only that: " + p.main_text()[:300])
        p.check_axe("password-retry")
        for width, height in SIZES:
            expect(p.in_first_screen("current", width, height),
                   "the form to try again is on the first screen at %dx%d" % (width, height))
        p.fill({"current": "bob-pass-1", "new1": "bob-pass-2", "new2": "bob-pass-2"})
        p.press("Change password")
        expect("Your password is changed" in p.main_text(), "the password is changed")
        status, _, _ = http("GET", "/api/mail?folder=inbox", headers={
            "Authorization": "Bearer " + (token or "")})
        expect(status == 401, "the old token is refused after the change (%d)" % status)
        expect(api_login("bob", "bob-pass-2")[0] == 200, "the dialer signs in with the new one")
        p.sign_out()

        # The pages anyone may see.
        p.open("/plans")
        p.check_page("plans", ["Dovetrak Classic"], ["Dovetrak Classic", "10 hours"])
        p.open("/no-such-page")
        p.check_page("notfound", ["no such page"], ["no such page"])
    finally:
        if driver:
            driver.quit()
        service.terminate()
        try:
            service.wait(timeout=15)
        except subprocess.TimeoutExpired:
            service.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
