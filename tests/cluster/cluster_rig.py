"""A replicated PostgreSQL for tests and benchmarks: etcd, three PostgreSQL 15 servers under
Patroni (synchronous mode, pg_rewind), each node in a network namespace of its own on a bridge,
and bvservice instances on a three-host libpq string. Needs real root (tests/realroot.sh)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

import psycopg2

PG_BIN = "/usr/lib/postgresql/15/bin"
BRIDGE = "bvbr0"
BRIDGE_ADDRESS = "10.77.0.1"
NODE_ADDRESS = "10.77.0.1{}"  # node 1 is 10.77.0.11
SUPERUSER_PASSWORD = "rig-super"
DATABASE = "bvservice"
# Patroni's clock: as SERVERS.md measured, writes come back about the ttl after a leader dies.
TIMINGS = {"ttl": 10, "loop_wait": 1, "retry_timeout": 4}
# Patroni 3.0.2 (Debian 12) over etcd's v3 API renews an expired lease and then writes the leader
# key unconditionally: a primary stopped past the ttl takes the key back from its successor when it
# resumes (fixed in Patroni 3.0.3). Its v2 API client compares before it writes, so that is the
# default; BV_PATRONI_DCS=etcd3 shows the other.
DCS = os.environ.get("BV_PATRONI_DCS", "etcd")
# Straight to the address asked, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def run(*command, check=True, timeout=30):
    return subprocess.run(list(command), check=check, capture_output=True, text=True,
                          timeout=timeout)


def as_postgres(command):
    return ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"] + command


def wait_for(what, predicate, timeout, step=0.2):
    """predicate()'s first true value, or an exception naming what did not happen in time."""
    until = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > until:
            raise TimeoutError("not within %.0f s: %s" % (timeout, what))
        time.sleep(step)


def reap_orphans(stop):
    """Under tests/realroot.sh this program is the PID namespace's first process, so a killed
    postmaster's orphans come here: a zombie holding postmaster.pid's number would make a
    restarted Patroni wait for it forever. Children of our own Popen objects are left to them."""
    me = os.getpid()
    while not stop.wait(0.2):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            pid = int(entry)
            if fields[0] == "Z" and int(fields[1]) == me and pid not in OWN_CHILDREN:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


OWN_CHILDREN = set()


def spawn(command, **kwargs):
    p = subprocess.Popen(command, **kwargs)
    OWN_CHILDREN.add(p.pid)
    return p


class Node:
    def __init__(self, rig, index):
        self.index = index
        self.name = "pg%d" % index
        self.netns = "bvpg%d" % index
        self.veth = "bvv%d" % index  # the bridge's end; the node's end is eth0 in its namespace
        self.address = NODE_ADDRESS.format(index)
        self.home = os.path.join(rig.root, self.name)
        self.data = os.path.join(self.home, "data")
        self.config = os.path.join(self.home, "patroni.yml")
        self.log_path = os.path.join(self.home, "patroni.log")
        self.patroni = None
        self.log = None

    def postmaster_pid(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def pids(self):
        """Every process in the node's namespace: Patroni and its PostgreSQL."""
        out = run("ip", "netns", "pids", self.netns, check=False).stdout
        return [int(p) for p in out.split()]


class Cluster:
    def __init__(self, nodes=3, timings=None, log=print, synchronous=True, cores=None):
        self.root = tempfile.mkdtemp(prefix="bv-cluster.")
        os.chmod(self.root, 0o755)
        self.timings = dict(TIMINGS, **(timings or {}))
        self.say = log
        self.nodes = [Node(self, i) for i in range(1, nodes + 1)]
        self.etcd = None
        self.services = []
        self.haproxy = None
        self.db_uri = None  # what the instances' --db names: the multi-host string unless set
        self.stopped = set()
        self.synchronous = synchronous
        self.cores = cores  # PostgreSQL and Patroni pinned to these (taskset -c), for benchmarks
        self.reaping = threading.Event()
        self.reaper = None
        if os.getpid() == 1:
            self.reaper = threading.Thread(target=reap_orphans, args=(self.reaping,), daemon=True)
            self.reaper.start()

    # --- the network: one bridge, a veth pair and a namespace per node ---
    def make_network(self):
        # The namespaces' names live in a folder of this mount namespace only, so tests side by
        # side (and one that died) do not meet there.
        os.makedirs("/run/netns", exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "size=1m", "bv-netns", "/run/netns")
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "addr", "add", BRIDGE_ADDRESS + "/24", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        for n in self.nodes:
            run("ip", "netns", "add", n.netns)
            run("ip", "link", "add", n.veth, "type", "veth", "peer", "name", "eth0", "netns",
                n.netns)
            run("ip", "link", "set", n.veth, "master", BRIDGE, "up")
            inside = ["ip", "netns", "exec", n.netns]
            run(*inside, "ip", "link", "set", "lo", "up")
            run(*inside, "ip", "addr", "add", n.address + "/24", "dev", "eth0")
            run(*inside, "ip", "link", "set", "eth0", "up")

    def cut(self, node):
        """The node's only link goes down: nothing reaches it, nothing leaves it."""
        run("ip", "link", "set", node.veth, "down")

    def heal(self, node):
        run("ip", "link", "set", node.veth, "up")

    # --- etcd, one member: enough for a test ---
    def start_etcd(self):
        data = os.path.join(self.root, "etcd")
        os.mkdir(data, 0o700)
        shutil.chown(data, "postgres", "postgres")
        url = "http://%s:2379" % BRIDGE_ADDRESS
        peer = "http://%s:2380" % BRIDGE_ADDRESS
        log = open(os.path.join(self.root, "etcd.log"), "w")
        self.etcd = spawn(
            as_postgres(["etcd", "--name", "e1", "--data-dir", data, "--listen-client-urls", url,
                         "--advertise-client-urls", url, "--listen-peer-urls", peer,
                         "--initial-advertise-peer-urls", peer, "--initial-cluster",
                         "e1=" + peer, "--enable-v2=" + str(DCS == "etcd").lower()]), stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_for("etcd answers", lambda: self._get(url + "/health") is not None, 30)

    # --- Patroni nodes ---
    def write_config(self, n):
        hba = ["local all all trust", "host all all 10.77.0.0/24 trust",
               "host replication all 10.77.0.0/24 trust"]
        config = {
            "scope": "bv",
            "name": n.name,
            "restapi": {"listen": n.address + ":8008", "connect_address": n.address + ":8008"},
            DCS: {"hosts": BRIDGE_ADDRESS + ":2379"},
            "bootstrap": {
                "dcs": dict(self.timings, maximum_lag_on_failover=1048576, synchronous_mode=self.synchronous,
                            postgresql={"use_pg_rewind": True, "use_slots": True,
                                        "parameters": {"wal_log_hints": "on",
                                                       "max_connections": 100,
                                                       "max_wal_senders": 10,
                                                       "max_replication_slots": 10,
                                                       "hot_standby": "on"}}),
                "initdb": [{"encoding": "UTF8"}, {"locale": "C"}, "data-checksums"],
                "pg_hba": hba,
            },
            "postgresql": {
                "listen": n.address + ":5432",
                "connect_address": n.address + ":5432",
                "data_dir": n.data,
                "bin_dir": PG_BIN,
                "pgpass": os.path.join(n.home, "pgpass"),
                "authentication": {
                    "superuser": {"username": "postgres", "password": SUPERUSER_PASSWORD},
                    "replication": {"username": "replicator", "password": "rig-repl"},
                    "rewind": {"username": "rewinder", "password": "rig-rewind"},
                },
                "parameters": {"unix_socket_directories": n.home},
                "pg_hba": hba,
            },
            "tags": {"nofailover": False, "noloadbalance": False, "clonefrom": False},
        }
        with open(n.config, "w") as f:
            json.dump(config, f, indent=1)  # JSON is YAML

    def start_node(self, n):
        if not os.path.isdir(n.home):
            os.mkdir(n.home, 0o700)
            shutil.chown(n.home, "postgres", "postgres")
            self.write_config(n)
            shutil.chown(n.config, "postgres", "postgres")
        n.log = open(n.log_path, "a")
        env = dict(os.environ, HOME=n.home, PATH=PG_BIN + ":" + os.environ.get("PATH", ""))
        # ip netns exec and setpriv each exec: the child is Patroni itself.
        n.patroni = spawn(["ip", "netns", "exec", n.netns] +
                                     as_postgres(["patroni", n.config]), stdout=n.log,
                                     stderr=subprocess.STDOUT, env=env)

    def start(self, nodes_ready=True):
        self.make_network()
        self.start_etcd()
        for n in self.nodes:
            self.start_node(n)
            if n.index == 1:
                # The first node bootstraps; the others then clone it.
                wait_for("pg1 leads", lambda: self.role_of(self.nodes[0]) == "primary", 60)
        if nodes_ready:
            if len(self.nodes) > 1:
                self.wait_ready(90)
            else:
                wait_for("pg1 leads", lambda: self.primary(), 60)
        if self.cores:
            for n in self.nodes:
                for pid in n.pids():
                    run("taskset", "-a", "-p", "-c", self.cores, str(pid), check=False)
        self.make_database()

    # --- what the cluster says of itself ---
    def _get(self, url, timeout=1.0):
        try:
            with DIRECT.open(url, timeout=timeout) as r:
                return json.loads(r.read().decode() or "null")
        except Exception:
            return None

    def role_of(self, n):
        """The node's own word (Patroni's REST API): primary, replica or None when silent."""
        if n.index in self.stopped:
            return None
        answer = self._get("http://%s:8008/patroni" % n.address)
        if not answer:
            return None
        role = answer.get("role")
        return "primary" if role == "master" else role  # Patroni 3.0 still says "master"

    def members(self):
        """patronictl list -f json: one record per member (Member, Role, State, Lag in MB...)."""
        out = run("patronictl", "-c", self.nodes[0].config, "list", "-f", "json", check=False,
                  timeout=20)
        try:
            return json.loads(out.stdout)
        except ValueError:
            return []

    def ready(self, count=None):
        """A leader running, a synchronous standby streaming, and count members running."""
        members = self.members()
        roles = {m.get("Role"): m for m in members}
        running = [m for m in members if m.get("State") in ("running", "streaming")]
        leader = roles.get("Leader")
        sync = roles.get("Sync Standby")
        if not leader or leader.get("State") != "running" or not sync:
            return None
        if sync.get("State") not in ("running", "streaming"):
            return None
        if len(running) < (count or len(self.nodes)):
            return None
        return leader["Member"]

    def wait_ready(self, timeout, count=None):
        return wait_for("a leader, a synchronous standby and every member running",
                        lambda: self.ready(count), timeout, step=0.5)

    def primary(self):
        """The node whose Patroni says it is the primary, when exactly one says so."""
        leaders = [n for n in self.nodes if self.role_of(n) == "primary"]
        return leaders[0] if len(leaders) == 1 else None

    def node(self, name):
        return next(n for n in self.nodes if n.name == name)

    # --- SQL, straight to one node ---
    def connect(self, n, dbname=DATABASE, timeout=3):
        c = psycopg2.connect(host=n.address, port=5432, user="postgres", dbname=dbname,
                             connect_timeout=timeout, password=SUPERUSER_PASSWORD,
                             options="-c statement_timeout=%d" % (timeout * 1000))
        c.autocommit = True
        return c

    def in_recovery(self, n):
        """True for a read-only server, False for one taking writes, None when unreachable."""
        try:
            c = self.connect(n, dbname="postgres", timeout=2)
            try:
                cur = c.cursor()
                cur.execute("SELECT pg_is_in_recovery()")
                return cur.fetchone()[0]
            finally:
                c.close()
        except psycopg2.Error:
            return None

    def make_database(self):
        leader = self.primary()
        c = self.connect(leader, dbname="postgres")
        cur = c.cursor()
        cur.execute("CREATE ROLE bvservice LOGIN")
        cur.execute("CREATE DATABASE %s OWNER bvservice" % DATABASE)
        c.close()

    def uri(self, extra=""):
        hosts = ",".join(n.address + ":5432" for n in self.nodes)
        # A silent host must not hold a connect for long: libpq moves on after connect_timeout.
        return ("postgresql://%s/%s?user=bvservice&target_session_attrs=read-write"
                "&connect_timeout=2%s" % (hosts, DATABASE, extra))

    def switchover(self, to):
        """Planned changes of primary until node to is it. In synchronous mode Patroni promotes
        only the synchronous standby, so the primary moves through the standbys in turn."""
        # Patroni names a new synchronous standby a few seconds after a promotion: until then
        # there is no candidate, and the loop waits for one rather than giving up.
        until = time.monotonic() + 150
        while time.monotonic() < until:
            current = self.primary()
            if current is to:
                return
            self.wait_ready(120)
            sync = [m["Member"] for m in self.members() if m.get("Role") == "Sync Standby"]
            if not current or not sync:
                time.sleep(0.5)
                continue
            run("patronictl", "-c", self.nodes[0].config, "switchover", "--leader", current.name,
                "--candidate", sync[0], "--force", timeout=60)
            wait_for("%s primary" % sync[0], lambda: self.primary() is self.node(sync[0]), 60)
        raise TimeoutError("%s did not become primary by switchovers" % to.name)

    # --- HAProxy on Patroni's health check, the database side of docs/deployment.md ---
    def start_haproxy(self, address="127.0.0.30", port=5000):
        servers = "".join("    server %s %s:5432 maxconn 100 check port 8008\n" % (n.name, n.address)
                          for n in self.nodes)
        config = os.path.join(self.root, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("global\n    maxconn 1000\ndefaults\n    mode tcp\n    timeout connect 2s\n"
                    "    timeout client 30m\n    timeout server 30m\n    timeout check 1s\n"
                    "listen bv_postgres\n    bind %s:%d\n    option httpchk GET /primary\n"
                    "    http-check expect status 200\n"
                    "    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions\n"
                    "%s" % (address, port, servers))
        log = open(os.path.join(self.root, "haproxy.log"), "w")
        self.haproxy = spawn(["haproxy", "-db", "-f", config], stdout=log,
                             stderr=subprocess.STDOUT)
        log.close()
        self.db_uri = "postgresql://%s:%d/%s?user=bvservice&connect_timeout=2" % (
            address, port, DATABASE)

        # HAProxy starts with every server up: until the standbys fail their checks, a
        # connection may land on one.
        def only_primary():
            for _ in range(len(self.nodes)):
                try:
                    c = psycopg2.connect(host=address, port=port, user="postgres",
                                         dbname="postgres", connect_timeout=2)
                    try:
                        cur = c.cursor()
                        cur.execute("SELECT pg_is_in_recovery()")
                        if cur.fetchone()[0]:
                            return False
                    finally:
                        c.close()
                except psycopg2.Error:
                    return False
            return True
        wait_for("HAProxy reaching the primary only", only_primary, 30, step=0.5)

    # --- faults ---
    def kill(self, n):
        """kill -9 of the node's Patroni and postmaster."""
        pids = [n.patroni.pid, n.postmaster_pid()]
        for pid in pids:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        n.patroni.wait(timeout=10)
        n.patroni = None
        n.log.close()

    def pause(self, n):
        """SIGSTOP of every process of the node."""
        self.stopped.add(n.index)
        for pid in n.pids():
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass

    def resume(self, n):
        for pid in n.pids():
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.stopped.discard(n.index)

    # --- bvservice instances ---
    def start_service(self, binary, address, members_file, extra=(), log_name=None, cores=None):
        log = open(os.path.join(self.root, log_name or ("bvservice-%s.log" % address)), "w")
        command = [binary, "--listen", address, "--http-port", "80", "--db",
                   self.db_uri or self.uri(),
                   "--members-file", members_file, "--admin-listen", address + ":9100",
                   "--quiet"] + list(extra)
        if cores:
            command = ["taskset", "-c", cores] + command
        p = spawn(command, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.services.append(p)
        wait_for("bvservice on %s answers" % address,
                 lambda: p.poll() is None and self._get("http://%s/api/alive.json" % address),
                 60)
        return p

    def stop_services(self):
        for p in self.services:
            if p.poll() is None:
                p.terminate()
        for p in self.services:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.services = []

    def close(self, keep=False):
        """Everything down, on every path: services, Patroni (which stops its PostgreSQL),
        whatever is left in the nodes' namespaces, etcd, the network and the folders."""
        self.stop_services()
        if self.haproxy:
            self.haproxy.terminate()
            self.haproxy.wait()
        for n in self.nodes:
            if n.index in self.stopped:
                self.resume(n)
        for n in self.nodes:
            if n.patroni and n.patroni.poll() is None:
                n.patroni.terminate()
        for n in self.nodes:
            if n.patroni:
                try:
                    n.patroni.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    n.patroni.kill()
                    n.patroni.wait()
                n.log.close()
            for pid in n.pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.etcd:
            self.etcd.terminate()
            try:
                self.etcd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.etcd.kill()
                self.etcd.wait()
        for n in self.nodes:
            wait_for("%s's processes gone" % n.name, lambda: not n.pids(), 10)
            run("ip", "netns", "del", n.netns, check=False)
        run("ip", "link", "del", BRIDGE, check=False)
        if self.reaper:
            self.reaping.set()
            self.reaper.join()
        if keep:
            self.say("cluster files kept in " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
