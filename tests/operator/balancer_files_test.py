"""The shipped HAProxy and PgBouncer files as a deployer gets them: only addresses, files and
secrets filled in, they check, start within a stock host's descriptor limit, pass members on to
an instance, pool its connections and open PgBouncer's admin console."""
import ipaddress
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from plugin_output import Process, require_private_network, wait_for_port

SOURCE = SERVICE = None
PUBLIC = "127.0.0.92"
INSTANCES = ["127.0.0.93", "127.0.0.94"]  # the second runs nothing: HAProxy has it DOWN
PROXY_SOURCE = "127.0.0.96"
BOUNCER = "127.0.0.97"
# The descriptor limit a stock host may give a service (the hard limit the test machine has).
HOST_NOFILE = 20000


def haproxy_env(**more):
    env = dict(os.environ, BV_PUBLIC_ADDR=PUBLIC, BV_INSTANCE_1=INSTANCES[0],
               BV_INSTANCE_2=INSTANCES[1], BV_PROXY_SOURCE=PROXY_SOURCE)
    env.update(more)
    return env


def self_signed_pem(folder):
    """A certificate and its key in one PEM file, made as the deployment guide makes one."""
    key, crt, pem = folder + "/tls.key", folder + "/tls.crt", folder + "/bvservice.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=isp.example.net", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    with open(pem, "w") as out:
        for part in (crt, key):
            with open(part) as f:
                out.write(f.read())
    return pem


def descriptor_limit(limit):
    def apply():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        value = min(limit, hard) if hard != resource.RLIM_INFINITY else limit
        resource.setrlimit(resource.RLIMIT_NOFILE, (value, value))
    return apply


def stats_socket(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


class HAProxy(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bv-haproxy.")
        self.addCleanup(shutil.rmtree, self.work)
        self.cfg = SOURCE + "/packaging/haproxy/bvservice-haproxy.cfg"

    def test_the_shipped_file_checks_with_and_without_a_certificate(self):
        cases = [("no certificate: HTTP only", {}),
                 ("a certificate made as the guide says", {"BV_TLS_CERT": self_signed_pem(self.work)}),
                 ("the mail ports over TLS passed through", {"BV_MAIL_TLS": "1"})]
        for what, more in cases:
            with self.subTest(what):
                p = subprocess.run(["haproxy", "-c", "-f", self.cfg], env=haproxy_env(**more),
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_the_shipped_defaults_name_specific_addresses(self):
        with open(self.cfg) as f:
            defaults = dict(re.findall(r"(?m)^\s*presetenv (BV_\w+) (\S+)$", f.read()))
        addresses = {k: v for k, v in defaults.items() if k.endswith(("_ADDR", "_SOURCE")) or
                     k.startswith("BV_INSTANCE_")}
        self.assertEqual(sorted(addresses), ["BV_INSTANCE_1", "BV_INSTANCE_2", "BV_PROXY_SOURCE",
                                             "BV_PUBLIC_ADDR"])
        for name, value in addresses.items():
            with self.subTest(name):
                self.assertFalse(ipaddress.ip_address(value).is_unspecified, value)

    def test_it_starts_within_a_hosts_descriptor_limit_and_reaches_an_instance(self):
        # What only a real host has (its own user, a chroot, syslog, a daemon's fork) left out.
        with open(self.cfg) as f:
            text = re.sub(r"\n[ \t]*(user|group|chroot|daemon|log /dev/log)\b[^\n]*", "", f.read())
        cfg = self.work + "/haproxy.cfg"
        with open(cfg, "w") as f:
            f.write(text)
        instance = Process([SERVICE, "--listen", INSTANCES[0], "--db", ":memory:", "--quiet",
                            "--proxy-from", PROXY_SOURCE], ready=(INSTANCES[0], 5600),
                           log=self.work + "/instance.log")
        self.addCleanup(instance.stop)
        log = self.work + "/haproxy.log"
        with open(log, "wb") as out:
            proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=out,
                                     stderr=subprocess.STDOUT, preexec_fn=descriptor_limit(HOST_NOFILE),
                                     env=haproxy_env(BV_HAPROXY_RUN=self.work))
        self.addCleanup(lambda: (proxy.poll() is None and proxy.terminate(), proxy.wait(10)))
        try:
            wait_for_port(PUBLIC, 80, seconds=10)
        except AssertionError:
            with open(log) as f:
                self.fail("haproxy did not start: " + f.read())
        status = body = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://%s/api/health.json" % PUBLIC, timeout=5) as r:
                    status, body = r.status, r.read().decode()
                    break
            except OSError:
                time.sleep(0.2)
        if status != 200:
            with open(log) as f:
                self.fail("no 200 through haproxy: %s\n%s" % (status, f.read()))
        self.assertIn('"ok":true', body.replace(" ", ""))
        info = stats_socket(self.work + "/admin.sock", "show info")
        maxconn = int(re.search(r"(?m)^Maxconn: (\d+)$", info).group(1))
        self.assertGreater(maxconn, 0)
        self.assertLessEqual(2 * maxconn, HOST_NOFILE, info)


    def test_the_mail_ports_over_tls_reach_an_instance_with_the_clients_address(self):
        with open(self.cfg) as f:
            text = re.sub(r"\n[ \t]*(user|group|chroot|daemon|log /dev/log)\b[^\n]*", "", f.read())
        cfg = self.work + "/haproxy.cfg"
        with open(cfg, "w") as f:
            f.write(text)
        cert, key = self.work + "/mail.crt", self.work + "/mail.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=mail.isp.example", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        instance_log = self.work + "/instance.log"
        instance = Process([SERVICE, "--listen", INSTANCES[0], "--db", ":memory:", "--tls-cert",
                            cert, "--tls-key", key, "--proxy-from", PROXY_SOURCE],
                           ready=(INSTANCES[0], 5600), log=instance_log)
        self.addCleanup(instance.stop)
        log = self.work + "/haproxy.log"
        with open(log, "wb") as out:
            proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=out,
                                     stderr=subprocess.STDOUT,
                                     env=haproxy_env(BV_HAPROXY_RUN=self.work, BV_MAIL_TLS="1"))
        self.addCleanup(lambda: (proxy.poll() is None and proxy.terminate(), proxy.wait(10)))
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        client = "127.0.0.97"
        # (port, the greeting's start, the instance's name for the session in its log)
        for port, greeting, name in ((995, b"+OK Brevane", "pop3s"), (465, b"220 ", "smtps")):
            got = b""
            deadline = time.monotonic() + 20  # HAProxy's checks first have to find it up
            while not got.startswith(greeting) and time.monotonic() < deadline:
                try:
                    with socket.create_connection((PUBLIC, port), timeout=5,
                                                  source_address=(client, 0)) as raw:
                        with context.wrap_socket(raw) as tls:
                            got = tls.recv(64)
                            tls.sendall(b"QUIT\r\n")
                            tls.recv(64)
                except OSError:
                    time.sleep(0.2)
            with open(log) as f:
                self.assertTrue(got.startswith(greeting), (port, got, f.read()))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(instance_log) as f:
                    if re.search(r"(?m) %s:\d+ %s " % (re.escape(client), name), f.read()):
                        break
                time.sleep(0.1)
            with open(instance_log) as f:
                self.assertRegex(f.read(), r"(?m) %s:\d+ %s " % (re.escape(client), name))


class PgBouncer(unittest.TestCase):
    """A throwaway PostgreSQL behind the shipped pgbouncer.ini."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bv-pgb.", dir="/tmp")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.pg = self.work + "/pg"
        self.pg_temp = SOURCE + "/scripts/pg-temp.sh"
        subprocess.run(["bash", self.pg_temp, "init", self.pg], check=True, capture_output=True)
        subprocess.run(["bash", self.pg_temp, "start", self.pg], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["bash", self.pg_temp, "stop", self.pg],
                        capture_output=True)

    def psql(self, sql, user, db, host, port=None, env=None):
        argv = ["psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", host, "-U", user, "-d", db,
                "-c", sql]
        if port:
            argv[1:1] = ["-p", str(port)]
        p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout.strip()

    def test_the_shipped_file_pools_the_service_and_opens_its_admin_console(self):
        # The role and database as the deployment guide creates them, and the userlist from
        # pg_authid; the admin console's user has a password of its own.
        password, admin_password = "pool-" + os.urandom(8).hex(), "admin-" + os.urandom(8).hex()
        self.psql("CREATE ROLE bvservice LOGIN PASSWORD '%s'" % password, "bv", "postgres",
                  self.pg)
        self.psql("CREATE DATABASE bvservice OWNER bvservice", "bv", "postgres", self.pg)
        secret = self.psql("SELECT rolpassword FROM pg_authid WHERE rolname = 'bvservice'", "bv",
                           "postgres", self.pg)
        self.assertTrue(secret.startswith("SCRAM-SHA-256$"), secret)
        userlist = self.work + "/userlist.txt"
        with open(userlist, "w") as f:
            f.write('"bvservice" "%s"\n"pgbouncer" "%s"\n' % (secret, admin_password))

        with open(SOURCE + "/packaging/pgbouncer/pgbouncer.ini") as f:
            shipped = f.read()
        # Only addresses and the host's files: the server, where PgBouncer listens, its files.
        filled = {"listen_addr": BOUNCER, "auth_file": userlist,
                  "logfile": self.work + "/pgbouncer.log", "pidfile": self.work + "/pgbouncer.pid"}
        ini, n = re.subn(r"(?m)^(bvservice = host=)\S+ port=\S+", r"\g<1>%s port=5432" % self.pg,
                         shipped)
        self.assertEqual(n, 1, "one bvservice database line")
        for key, value in filled.items():
            ini, n = re.subn(r"(?m)^%s = .*$" % key, "%s = %s" % (key, value), ini)
            self.assertEqual(n, 1, key)
        config = self.work + "/pgbouncer.ini"
        with open(config, "w") as f:
            f.write(ini)
        port = int(re.search(r"(?m)^listen_port = (\d+)$", ini).group(1))
        argv = ["pgbouncer", config]
        if os.geteuid() == 0:  # it refuses root: the namespace's root runs it as a plain user
            argv = ["unshare", "--map-user=1000", "--map-group=1000", "--"] + argv
        bouncer = Process(argv, ready=(BOUNCER, port), log=self.work + "/pgbouncer.out")
        self.addCleanup(bouncer.stop)

        member = dict(os.environ, PGPASSWORD=password)
        self.assertEqual(self.psql("SHOW statement_timeout", "bvservice", "bvservice", BOUNCER,
                                   port, member), "5s")
        self.assertEqual(self.psql("SELECT current_user", "bvservice", "bvservice", BOUNCER, port,
                                   member), "bvservice")
        admin = dict(os.environ, PGPASSWORD=admin_password)
        pools = self.psql("SHOW POOLS", "pgbouncer", "pgbouncer", BOUNCER, port, admin)
        self.assertRegex(pools, r"(?m)^bvservice\|bvservice\|")
        for command in ("PAUSE bvservice", "RESUME bvservice"):
            self.psql(command, "pgbouncer", "pgbouncer", BOUNCER, port, admin)
        self.assertEqual(self.psql("SELECT 1", "bvservice", "bvservice", BOUNCER, port, member),
                         "1")


if __name__ == "__main__":
    SOURCE, SERVICE = sys.argv.pop(1), sys.argv.pop(1)
    require_private_network()
    for program in ("haproxy", "pgbouncer", "psql", "openssl"):
        if not shutil.which(program):
            raise SystemExit("%s is not installed (scripts/install-deps.sh)" % program)
    unittest.main(verbosity=2)
