"""Members as the dialer drives them, through several bvservice instances: dial, heartbeats,
hang-up, mail sent and resent, inbox polls; each request a fresh connection with the dialer's
6 s receive time-out. Every request is recorded, and what each member was told is kept so a
checker can count it against the database."""
import http.client
import json
import random
import socket
import threading
import time

RECEIVE_TIMEOUT = 6.0
WRITES = ("dial", "beat", "hangup", "send")
# A line's k-th heartbeat reports 2**k bytes received, so the line's total says exactly which
# beats took effect. Past this many a member hangs up and dials again.
BEATS_PER_LINE = 28
SUBJECT_PREFIX = "fo-"


def call(address, method, path, body=None, token=None):
    """(status, answer) where status is the HTTP code, or "timeout", or "refused"/"reset"."""
    conn = http.client.HTTPConnection(address, 80, timeout=RECEIVE_TIMEOUT)
    headers = {"Connection": "close"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        text = r.read()
        try:
            answer = json.loads(text.decode() or "null")
        except ValueError:
            answer = None
        return r.status, answer
    except socket.timeout:
        return "timeout", None
    except ConnectionRefusedError:
        return "refused", None
    except (ConnectionError, http.client.HTTPException, OSError):
        return "reset", None
    finally:
        conn.close()


class Line:
    def __init__(self, sid):
        self.sid = sid
        self.open = True        # as the member believes
        self.next_beat = 0
        self.acked = 0          # bits of beats answered 200
        self.unanswered = 0     # bits of beats answered 503 or not at all
        self.ended_by_service = False  # a beat was told the line had ended (409)
        self.explained = False  # its story was told once


class Member:
    def __init__(self, member_id, password, instances, rng):
        self.id = member_id
        self.password = password
        self.instances = instances
        self.rng = rng
        self.token = None
        self.lines = {}
        self.current = None
        self.untold_dials = 0    # dials answered 503 or not at all
        self.outbox = []         # (to, subject, body) not yet answered 200
        self.delivered = []      # (to, subject) answered 200
        self.sequence = 0
        # A dial or hang-up told "try later" (or not answered), which the member makes again
        # before anything else, as the dialer does: until one is answered it never goes back to
        # the line it was leaving, whose fate a reconciler may still be settling.
        self.again = None

    def address(self):
        return self.rng.choice(self.instances)


class Load:
    def __init__(self, members, peers):
        self.members = members
        self.peers = peers       # member ids mail goes to
        self.addresses = {}      # member id: mail address, as its sign-in said
        self.records = []
        self.pending = {}        # requests on their way, by a number of their own: (kind, t0)
        self.sent = 0
        self.lock = threading.Lock()
        self.running = threading.Event()
        self.threads = []
        self.pause_s = (0.1, 0.1)  # a member's think time: at least the first, plus up to the second

    def request(self, m, kind, method, path, body=None):
        address = m.address()
        t0 = time.monotonic()
        with self.lock:
            self.sent += 1
            number = self.sent
            self.pending[number] = (kind, t0)
        status, answer = call(address, method, path, body, m.token)
        t1 = time.monotonic()
        # The line it was about, or the one a dial opened: a finding can then tell its story.
        line = (body or {}).get("session_id")
        if kind == "dial" and status == 200:
            line = answer["session_id"]
        with self.lock:
            del self.pending[number]
            self.records.append({"member": m.id, "kind": kind, "status": status, "t0": t0,
                                 "t1": t1, "instance": address, "line": line})
        return status, answer

    def unanswered(self):
        """The requests still on their way, as records with status "pending"."""
        with self.lock:
            return [{"kind": kind, "status": "pending", "t0": t0, "t1": None}
                    for kind, t0 in self.pending.values()]

    def sign_in(self, m):
        while True:
            status, answer = self.request(m, "login", "POST", "/api/login",
                                          {"member_id": m.id, "password": m.password})
            if status == 200:
                m.token = answer["token"]
                self.addresses[m.id] = answer["email"]
                return True
            if not self.running.is_set():
                return False
            time.sleep(0.5)

    def dial(self, m):
        status, answer = self.request(m, "dial", "POST", "/api/dial",
                                      {"pop_number": "555-0100", "modem_model": "rig"})
        m.again = None
        if status == 200:
            if m.current:
                m.lines[m.current].open = False  # a new dial ends the line before it
            m.current = answer["session_id"]
            m.lines[m.current] = Line(m.current)
        elif status in (503, "timeout", "reset"):
            m.untold_dials += 1
            m.again = self.dial
        elif status == 401:
            self.sign_in(m)
            m.again = self.dial

    def beat(self, m):
        line = m.lines[m.current]
        bit = 1 << line.next_beat
        line.next_beat += 1
        status, _ = self.request(m, "beat", "POST", "/api/heartbeat",
                                 {"session_id": line.sid, "rx_delta": bit, "tx_delta": 0,
                                  "ad_imp_delta": 1})
        if status == 200:
            line.acked |= bit
        elif status in (503, "timeout", "reset"):
            line.unanswered |= bit
        elif status == 409:
            line.ended_by_service = True
            line.open = False
            m.current = None
        elif status == 401:
            self.sign_in(m)

    def hangup(self, m):
        line = m.lines[m.current]
        status, _ = self.request(m, "hangup", "POST", "/api/hangup", {"session_id": line.sid})
        m.again = self.hangup if status in (503, "timeout", "reset", 401) else None
        if status == 200:
            line.open = False
            m.current = None
        elif status == 409:
            line.ended_by_service = True
            line.open = False
            m.current = None
        elif status == 401:
            self.sign_in(m)

    def send(self, m, resend):
        if resend:
            to, subject, text = m.outbox[0]
        else:
            m.sequence += 1
            to = self.addresses[m.rng.choice([p for p in self.peers if p != m.id])]
            subject = "%s%s-%d" % (SUBJECT_PREFIX, m.id, m.sequence)
            text = "Message %d from %s." % (m.sequence, m.id)
            m.outbox.append((to, subject, text))
        status, _ = self.request(m, "send", "POST", "/api/mail/send",
                                 {"to": to, "subject": subject, "body": text})
        if status == 200:
            m.outbox.remove((to, subject, text))
            m.delivered.append((to, subject))
        elif status == 401:
            self.sign_in(m)
        return status

    def poll(self, m):
        status, _ = self.request(m, "poll", "GET", "/api/mail?folder=inbox")
        if status == 401:
            self.sign_in(m)

    def step(self, m):
        r = m.rng.random()
        if m.again:
            m.again(m)
        elif m.outbox and r < 0.3:
            self.send(m, resend=True)
        elif m.current is None:
            self.dial(m)
        elif m.lines[m.current].next_beat >= BEATS_PER_LINE:
            self.hangup(m)
        elif r < 0.6:
            self.beat(m)
        elif r < 0.75:
            self.send(m, resend=False)
        elif r < 0.85:
            self.poll(m)
        elif r < 0.92:
            self.dial(m)
        else:
            self.hangup(m)

    def run_member(self, m):
        while self.running.is_set():
            self.step(m)
            time.sleep(self.pause_s[0] + m.rng.random() * self.pause_s[1])

    def start(self):
        self.running.set()
        self.threads = [threading.Thread(target=self.run_member, args=(m,), daemon=True)
                        for m in self.members]
        for t in self.threads:
            t.start()

    def stop(self):
        """Each member finishes the request it is in (bounded by the receive time-out)."""
        self.running.clear()
        for t in self.threads:
            t.join(timeout=3 * RECEIVE_TIMEOUT)
        self.threads = []

    def flush_outboxes(self, timeout):
        """Members send again what was not answered 200, as a member would, until it is."""
        until = time.monotonic() + timeout
        for m in self.members:
            while m.outbox and time.monotonic() < until:
                if self.send(m, resend=True) != 200:
                    time.sleep(0.3)
        return all(not m.outbox for m in self.members)


def make_members(count, instances, seed):
    rng = random.Random(seed)
    return [Member("fo%02d" % i, "pw-fo%02d-%d" % (i, seed), instances,
                   random.Random(rng.random())) for i in range(count)]
