"""check_brevane against the reference service: OK, a stopped port, a slow port, time-outs,
the member's sign-in and wrong usage, every output held to the plugin conventions."""
import os
import subprocess
import sys
import tempfile
import unittest

from plugin_output import GreetingServer, Process, require_private_network, run_plugin

PLUGIN = SERVICE = None
HOST = "127.0.0.90"  # the reference service on its usual ports
MOVED = "127.0.0.91"  # the reference service with a port moved away, a test server in its place
DEMO = "mtwzf14:tamblor64"


def start_service(host, *extra):
    return Process([SERVICE, "--listen", host, "--db", ":memory:", "--quiet"] + list(extra), ready=(host, 5600))


class ReferenceService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_service(HOST)
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.folder.cleanup()

    def member_file(self, text, mode=0o600):
        path = os.path.join(self.folder.name, "member-%d" % len(os.listdir(self.folder.name)))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def fifo(self):
        path = os.path.join(self.folder.name, "pipe")
        if not os.path.exists(path):
            os.mkfifo(path, 0o600)
        return path

    def test_every_port_answers_ok_with_perf_data_per_port(self):
        run = run_plugin(PLUGIN, ["-H", HOST, "-w", "5", "-c", "8", "-t", "9"])
        self.assertEqual(run.code, 0, run.out)
        self.assertEqual(list(run.perf), ["http", "pop3", "smtp", "modem"])
        for label, item in run.perf.items():
            self.assertEqual(run.port_state(label), "OK")
            self.assertGreater(item["value"], 0.0)
            self.assertLess(item["value"], 5.0)
            self.assertEqual((float(item["warn"]), float(item["crit"])), (5.0, 8.0))
            self.assertEqual(float(item["max"]), 9.0)
        self.assertEqual(len(run.out.splitlines()), 1, "one line without -v")

    def test_verbose_adds_a_line_per_check_after_the_status_line(self):
        run = run_plugin(PLUGIN, ["-H", HOST, "-v"])
        self.assertEqual(run.code, 0, run.out)
        detail = run.out.splitlines()[1:]
        self.assertEqual([d.split(":")[0] for d in detail], ["http", "pop3", "smtp", "modem"])
        self.assertIn("+OK", detail[1])

    def test_sign_in_adds_its_time_and_keeps_the_password_out(self):
        run = run_plugin(PLUGIN, ["-H", HOST, "-P", "http", "-m", self.member_file(DEMO + "\n")])
        self.assertEqual(run.code, 0, run.out)
        self.assertEqual(list(run.perf), ["http", "login"])
        self.assertEqual(run.port_state("login"), "OK")

        wrong = self.member_file("mtwzf14:not-the-password-7\n")
        run = run_plugin(PLUGIN, ["-H", HOST, "-P", "http", "-m", wrong, "-v"])
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("login"), "CRITICAL")
        self.assertNotIn("login", run.perf)
        self.assertNotIn("not-the-password-7", run.out)

    def test_unusable_member_files_are_unknown(self):
        cases = [
            ("open to others", self.member_file(DEMO, 0o644), "open to others"),
            ("missing", os.path.join(self.folder.name, "absent"), "cannot be read"),
            ("no colon", self.member_file("mtwzf14\n"), "ID:PASSWORD"),
            ("a folder", self.folder.name, "not a regular file"),
            ("a pipe", self.fifo(), "not a regular file"),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                run = run_plugin(PLUGIN, ["-H", HOST, "-m", path])
                self.assertEqual(run.code, 3, run.out)
                self.assertIn(text, run.status)
                self.assertNotIn("tamblor64", run.out)

    def test_wrong_usage_is_unknown_and_help_and_version_are_ok(self):
        for args in ([], ["-H"], ["-H", HOST, "-w", "soon"], ["-H", HOST, "-P", "ftp"],
                     ["-H", HOST, "--bogus"], ["-H", HOST, "-w", "3", "-c", "1"]):
            with self.subTest(args=args):
                run = run_plugin(PLUGIN, args)
                self.assertEqual(run.code, 3, run.out)
                self.assertIn("Usage:", run.out)
        version = run_plugin_plain(["-V"])
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^check_brevane \d+\.\d+\.\d+\n$")
        self.assertEqual(run_plugin_plain(["--help"]).returncode, 0)


def run_plugin_plain(args):
    return subprocess.run([PLUGIN] + args, capture_output=True, text=True, timeout=30)


class TroubledService(unittest.TestCase):
    def test_a_stopped_port_is_critical_and_has_no_perf_data(self):
        service = start_service(MOVED, "--smtp-port", "1587")
        try:
            run = run_plugin(PLUGIN, ["-H", MOVED, "-v"])
        finally:
            service.stop()
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("smtp"), "CRITICAL")
        self.assertIn("connect failed", run.status)
        self.assertEqual(list(run.perf), ["http", "pop3", "modem"])
        for label in ("http", "pop3", "modem"):
            self.assertEqual(run.port_state(label), "OK")

    def test_a_stopped_service_is_critical_on_every_port(self):
        run = run_plugin(PLUGIN, ["-H", MOVED])
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.perf, {})
        self.assertNotIn("|", run.status)
        for label in ("http", "pop3", "smtp", "modem"):
            self.assertEqual(run.port_state(label), "CRITICAL")

    def test_a_slow_port_is_warning_then_critical_by_the_thresholds(self):
        service = start_service(MOVED, "--pop3-port", "1110")
        slow = GreetingServer(MOVED, 110, b"+OK slow POP3 ready\r\n", 0.8)
        try:
            warn = run_plugin(PLUGIN, ["-H", MOVED, "-w", "0.5", "-c", "20"])
            crit = run_plugin(PLUGIN, ["-H", MOVED, "-w", "0.2", "-c", "0.5"])
            moved = run_plugin(PLUGIN, ["-H", MOVED, "-P", "pop3:1110", "-w", "0.5", "-c", "20"])
        finally:
            slow.close()
            service.stop()
        self.assertEqual(warn.code, 1, warn.out)
        self.assertEqual(warn.port_state("pop3"), "WARNING")
        self.assertGreaterEqual(warn.perf["pop3"]["value"], 0.5)
        self.assertEqual(crit.code, 2, crit.out)
        self.assertEqual(crit.port_state("pop3"), "CRITICAL")
        self.assertIn("pop3", crit.perf, "a slow answer is still measured")
        self.assertEqual(moved.code, 0, moved.out)
        self.assertEqual(list(moved.perf), ["pop3"])

    def test_a_port_that_never_greets_ends_within_the_timeout(self):
        silent = GreetingServer(MOVED, 110, None, 30)
        try:
            run = run_plugin(PLUGIN, ["-H", MOVED, "-P", "pop3", "-t", "2"])
        finally:
            silent.close()
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("pop3"), "CRITICAL")
        self.assertLess(run.seconds, 6)

    def test_a_wrong_greeting_is_critical(self):
        service = start_service(MOVED)
        try:
            run = run_plugin(PLUGIN, ["-H", MOVED, "-P", "pop3:587,modem:110"])
        finally:
            service.stop()
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("pop3"), "CRITICAL")
        self.assertEqual(run.port_state("modem"), "CRITICAL")
        self.assertIn("220", run.status, "what the port said is shown")


if __name__ == "__main__":
    PLUGIN, SERVICE = sys.argv.pop(1), sys.argv.pop(1)
    require_private_network()
    unittest.main(verbosity=2)
