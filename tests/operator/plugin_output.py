"""Runs check_brevane and holds its output to the monitoring plugins' conventions."""
import re
import socket
import subprocess
import threading
import time

STATES = {0: "OK", 1: "WARNING", 2: "CRITICAL", 3: "UNKNOWN"}
# The perf data parser of the monitoring plugins' own Perl library.
PERF_PARSER = r'''
use Monitoring::Plugin::Performance;
for my $p (Monitoring::Plugin::Performance->parse_perfstring($ARGV[0])) {
    print join("\t", $p->label, $p->value, $p->uom // "", $p->threshold->warning // "",
               $p->threshold->critical // "", $p->min // "", $p->max // ""), "\n";
}
'''


class PluginRun:
    def __init__(self, code, out, seconds):
        self.code, self.out, self.seconds = code, out, seconds
        self.lines = out.split("\n")
        self.status = self.lines[0]
        text, _, perf = self.status.partition("|")
        self.text = text.strip()
        self.perf = parse_perf(perf.strip()) if perf else {}

    def port_state(self, label):
        """The state the status text gives one check, e.g. 'pop3:110 WARNING 0.6s'."""
        m = re.search(r"\b%s(?::\d+)? (OK|WARNING|CRITICAL)\b" % re.escape(label), self.text)
        return m.group(1) if m else None


# The perf data item of the plugin guidelines, thresholds in their range form.
NUMBER = r"-?\d+(?:\.\d+)?"
RANGE = r"@?(?:(?:~|%s):)?(?:%s)?" % (NUMBER, NUMBER)
PERF_ITEM = re.compile(r"([a-z0-9]+)=(%s)([a-z%%]*);(%s);(%s);(%s)?;(%s)?" % (
    NUMBER, RANGE, RANGE, NUMBER, NUMBER))


def same_numbers(text):
    """A range with its numbers in one spelling: the library writes 0.000001 as 1e-06."""
    return re.sub(r"-?[\d.]+(?:e[-+]?\d+)?", lambda m: repr(float(m.group())), text)


def parse_perf(perf):
    parsed = {}
    for item in perf.split():
        m = PERF_ITEM.fullmatch(item)
        if not m:
            raise AssertionError("perf data item out of the guidelines' form: %r" % item)
        label, value, uom, warn, crit, low, high = m.groups()
        parsed[label] = dict(value=float(value), uom=uom, warn=warn, crit=crit, min=low or "",
                             max=high or "")
    # The monitoring plugins' own Perl library reads the same, except '@' ranges, which its
    # parser does not know.
    out = subprocess.run(["perl", "-e", PERF_PARSER, perf], capture_output=True, text=True,
                         check=True).stdout
    lines = out.splitlines()
    # The library drops what it cannot read: every item written must have been read.
    if sorted(line.split("\t")[0] for line in lines) != sorted(parsed):
        raise AssertionError("perf data the monitoring library cannot read: %r" % perf)
    for line in lines:
        label, value, uom, warn, crit, low, high = line.split("\t")
        mine = parsed.get(label)
        if mine is None or "@" in mine["warn"] + mine["crit"]:
            continue
        if (float(value), uom, same_numbers(warn), same_numbers(crit)) != (
                mine["value"], mine["uom"], same_numbers(mine["warn"]),
                same_numbers(mine["crit"])):
            raise AssertionError("the monitoring library reads %r otherwise: %r" % (perf, line))
    return parsed


def run_plugin(program, args, timeout=60):
    start = time.monotonic()
    p = subprocess.run([program] + args, capture_output=True, text=True, timeout=timeout)
    seconds = time.monotonic() - start
    run = PluginRun(p.returncode, p.stdout, seconds)
    check_conventions(run)
    return run


def check_conventions(run):
    """The plugin guidelines: exit code 0-3, one status line naming the same state first,
    perf data after a single '|', label=value[uom];[warn];[crit];[min];[max]."""
    assert run.code in STATES, "exit code %d" % run.code
    m = re.match(r"^BREVANE (OK|WARNING|CRITICAL|UNKNOWN) - \S", run.status)
    assert m, "status line %r" % run.status
    assert m.group(1) == STATES[run.code], "%r with exit code %d" % (run.status, run.code)
    assert run.status.count("|") <= 1, run.status
    assert len(run.status) < 1024, "status line too long for the monitoring core"
    for label, item in run.perf.items():
        assert re.fullmatch(r"[a-z0-9]+", label), label
        assert item["uom"] == "s", item
        assert float(item["min"]) == 0.0, item


def wait_for_port(host, port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing answers on %s:%d" % (host, port))


def require_private_network():
    """Servers here bind real ports: only inside a private network namespace."""
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise SystemExit("run inside a private network namespace (unshare -rn), not beside %s"
                         % names)


class GreetingServer:
    """A TCP port that greets after a delay, or never (greeting None)."""

    def __init__(self, host, port, greeting, delay):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.greeting, self.delay, self.open = greeting, delay, True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.open:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._greet, args=(conn,), daemon=True).start()

    def _greet(self, conn):
        with conn:
            time.sleep(self.delay)
            if self.greeting is not None:
                try:
                    conn.sendall(self.greeting)
                    conn.recv(64)
                except OSError:
                    pass

    def close(self):
        self.open = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


class Process:
    """A server program started for a test and stopped after it."""

    def __init__(self, argv, ready=None, log=None):
        self.log = open(log, "wb") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            if ready:
                wait_for_port(*ready)
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()
