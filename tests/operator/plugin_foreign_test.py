"""check_brevane against servers written by others, from Debian's packages: nginx for HTTP,
Dovecot for POP3 and aiosmtpd for SMTP, started here without systemd."""
import os
import shutil
import sys
import tempfile
import unittest

from plugin_output import Process, require_private_network, run_plugin

PLUGIN = None
HOST = "127.0.0.95"
# Dovecot runs as an unprivileged user in a user namespace of its own (it cannot drop
# privileges in ours), so it takes a port above 1023.
POP3_PORT = 1110

NGINX_CONF = """
daemon off;
master_process off;
user root root;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  server {{
    listen {host}:80;
    location = /api/health.json {{ default_type application/json; return 200 '{{"ok":true}}'; }}
  }}
  server {{
    listen {host}:8080;
    location / {{ return 404; }}
  }}
}}
"""

DOVECOT_CONF = """
protocols = pop3
listen = {host}
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
ssl = no
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
mail_location = mbox:{d}/mail
passdb {{
  driver = static
  args = nopassword=y
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={d}/home
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class ForeignServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.folder.name
        os.chmod(d, 0o755)
        for sub in ("nginx", "nginx/tmp", "dovecot", "dovecot/run", "dovecot/state"):
            os.mkdir(os.path.join(d, sub))
        write(os.path.join(d, "nginx/nginx.conf"), NGINX_CONF.format(d=d + "/nginx", host=HOST))
        write(os.path.join(d, "dovecot/dovecot.conf"),
              DOVECOT_CONF.format(d=d + "/dovecot", host=HOST, port=POP3_PORT))
        cls.servers = []
        try:
            cls.servers.append(Process([shutil.which("nginx") or "/usr/sbin/nginx", "-p", d + "/nginx",
                                        "-c", d + "/nginx/nginx.conf"], ready=(HOST, 80),
                                       log=d + "/nginx.out"))
            cls.servers.append(Process(["unshare", "--user", "--map-user=65534", "--map-group=65534",
                                        "/usr/sbin/dovecot", "-F", "-c", d + "/dovecot/dovecot.conf"],
                                       ready=(HOST, POP3_PORT), log=d + "/dovecot.out"))
            cls.servers.append(Process(["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                                        "%s:587" % HOST], ready=(HOST, 587), log=d + "/smtpd.out"))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in reversed(cls.servers):
            server.stop()
        cls.folder.cleanup()

    def test_each_server_passes_its_own_check(self):
        for ports, label in (("http", "http"), ("pop3:%d" % POP3_PORT, "pop3"), ("smtp", "smtp")):
            with self.subTest(label):
                run = run_plugin(PLUGIN, ["-H", HOST, "-P", ports, "-w", "5", "-c", "10", "-v"])
                self.assertEqual(run.code, 0, run.out)
                self.assertEqual(list(run.perf), [label])
                self.assertEqual(run.port_state(label), "OK")

    def test_all_three_together_and_the_missing_modem_port(self):
        ports = "http,pop3:%d,smtp" % POP3_PORT
        run = run_plugin(PLUGIN, ["-H", HOST, "-P", ports])
        self.assertEqual(run.code, 0, run.out)
        self.assertEqual(list(run.perf), ["http", "pop3", "smtp"])
        run = run_plugin(PLUGIN, ["-H", HOST, "-P", ports + ",modem"])
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("modem"), "CRITICAL")
        self.assertEqual(list(run.perf), ["http", "pop3", "smtp"])

    def test_what_the_servers_say_wrongly_is_critical(self):
        cases = [
            ("a page that is not there", "http:8080", "http", "HTTP 404"),
            ("SMTP where POP3 was asked", "pop3:587", "pop3", "220"),
            ("POP3 where SMTP was asked", "smtp:%d" % POP3_PORT, "smtp", "+OK"),
            ("HTTP where the modem was asked", "modem:80", "modem", "HTTP/1.1 400"),
        ]
        for name, ports, label, said in cases:
            with self.subTest(name):
                run = run_plugin(PLUGIN, ["-H", HOST, "-P", ports])
                self.assertEqual(run.code, 2, run.out)
                self.assertEqual(run.port_state(label), "CRITICAL")
                self.assertIn(said, run.status)
                self.assertEqual(run.perf, {})


if __name__ == "__main__":
    PLUGIN = sys.argv.pop(1)
    require_private_network()
    unittest.main(verbosity=2)
