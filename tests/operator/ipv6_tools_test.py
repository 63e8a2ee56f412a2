"""check_brevane and bvcheck against the reference service on an IPv6 address, in each form an
operator writes it, and check_brevane's sign-in held to thresholds of its own."""
import os
import subprocess
import sys
import tempfile
import unittest

from plugin_output import Process, require_private_network, run_plugin

PLUGIN = BVCHECK = SERVICE = None
# An address of this test's own on the namespace's loopback: ::1 is shared with other tests.
ADDRESS = "fd00:b7e::92"
DEMO = "mtwzf14:tamblor64"


class OverIPv6(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "-6", "addr", "replace", ADDRESS + "/128", "dev", "lo", "nodad"],
                       check=True)
        cls.folder = tempfile.TemporaryDirectory()
        cls.service = Process([SERVICE, "--listen", ADDRESS, "--db", ":memory:", "--quiet"],
                              ready=(ADDRESS, 5600), log=cls.folder.name + "/service.log")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.folder.cleanup()
        subprocess.run(["ip", "-6", "addr", "del", ADDRESS + "/128", "dev", "lo"])

    def test_the_plugin_checks_every_port_in_each_address_form(self):
        for host in (ADDRESS, "[%s]" % ADDRESS):
            with self.subTest(host):
                run = run_plugin(PLUGIN, ["-H", host, "-t", "9"])
                self.assertEqual(run.code, 0, run.out)
                self.assertEqual(list(run.perf), ["http", "pop3", "smtp", "modem"])

    def test_bvcheck_passes_every_step(self):
        for host in (ADDRESS, "[%s]" % ADDRESS):
            with self.subTest(host):
                p = subprocess.run([BVCHECK, host], capture_output=True, text=True, timeout=120,
                                   cwd=os.path.dirname(BVCHECK))
                self.assertEqual(p.returncode, 0, p.stdout)
                verdicts = [l for l in p.stdout.splitlines() if l.startswith("[")]
                self.assertEqual(len(verdicts), 7, p.stdout)
                self.assertTrue(all(l.startswith("[PASS]") for l in verdicts), p.stdout)

    def test_the_sign_in_is_held_to_its_own_thresholds(self):
        member = self.folder.name + "/member"
        with open(os.open(member, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(DEMO + "\n")
        # Ports must answer within 5 s, the sign-in (a password hash) within 20; a sign-in
        # lower bound of 0.000001 s shows its range is the one applied, not the ports'.
        run = run_plugin(PLUGIN, ["-H", ADDRESS, "-P", "http", "-w", "5", "-c", "8", "-m", member,
                                  "-W", "0.000001:", "-C", "20"])
        self.assertEqual(run.code, 0, run.out)
        self.assertEqual((run.perf["http"]["warn"], run.perf["http"]["crit"]), ("5", "8"))
        self.assertEqual((run.perf["login"]["warn"], run.perf["login"]["crit"]),
                         ("0.000001:", "20"))
        # A sign-in range it cannot meet: the sign-in alone goes WARNING.
        run = run_plugin(PLUGIN, ["-H", ADDRESS, "-P", "http", "-w", "5", "-m", member,
                                  "-W", "@0:20"])
        self.assertEqual(run.code, 1, run.out)
        self.assertEqual(run.port_state("http"), "OK")
        self.assertEqual(run.port_state("login"), "WARNING")


if __name__ == "__main__":
    PLUGIN, BVCHECK, SERVICE = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    require_private_network()
    unittest.main(verbosity=2)
