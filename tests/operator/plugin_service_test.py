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

    def test_every_range_form_by_the_guidelines(self):
        # Every port answers in well under a second: where that falls in each range.
        cases = [
            (["-w", "10"], 0, "10", ""),
            (["-w", "10:"], 1, "10:", ""),
            (["-w", "~:10"], 0, "~:10", ""),
            (["-w", "10:20"], 1, "10:20", ""),
            (["-w", "@10:20"], 0, "@10:20", ""),
            (["-c", "@0:10"], 2, "", "@0:10"),
            (["-c", "@1:2"], 0, "", "@1:2"),
            (["-w", "0:10", "-c", "@~:5"], 2, "0:10", "@~:5"),
            (["-w", "~:0.000001", "-c", "10"], 1, "~:0.000001", "10"),
        ]
        for args, code, warn, crit in cases:
            with self.subTest(args=args):
                run = run_plugin(PLUGIN, ["-H", HOST, "-t", "9"] + args)
                self.assertEqual(run.code, code, run.out)
                self.assertEqual(list(run.perf), ["http", "pop3", "smtp", "modem"])
                for label, item in run.perf.items():
                    self.assertEqual(run.port_state(label), ["OK", "WARNING", "CRITICAL"][code])
                    # The thresholds go into the perf data as they were given.
                    self.assertEqual((item["warn"], item["crit"]), (warn, crit))
                    self.assertEqual(float(item["max"]), 9.0)

    def test_wrong_usage_is_unknown_and_help_and_version_are_unknown(self):
        for args in ([], ["-H"], ["-H", HOST, "-w", "soon"], ["-H", HOST, "-P", "ftp"],
                     ["-H", HOST, "--bogus"], ["-H", HOST, "-w", "3", "-c", "1"],
                     ["-H", HOST, "-w", "20:10"], ["-H", HOST, "-c", "@"]):
            with self.subTest(args=args):
                run = run_plugin(PLUGIN, args)
                self.assertEqual(run.code, 3, run.out)
                self.assertIn("Usage:", run.out)
        # As Debian's monitoring plugins do (check_tcp -h, -V): UNKNOWN, 3.
        version = run_plugin_plain(["-V"])
        self.assertEqual(version.returncode, 3)
        self.assertRegex(version.stdout, r"^check_brevane \d+\.\d+\.\d+\n$")
        for args in (["-h"], ["--help"], ["-H", HOST, "--help"]):
            with self.subTest(args=args):
                usage = run_plugin_plain(args)
                self.assertEqual(usage.returncode, 3)
                self.assertTrue(usage.stdout.startswith("Usage: check_brevane"), usage.stdout)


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

    def test_a_hung_port_fails_alone_whatever_its_place(self):
        # HTTP takes the connection and never answers; POP3 greets at once.
        hung = GreetingServer(MOVED, 8081, None, 30)
        pop3 = GreetingServer(MOVED, 1110, b"+OK POP3 ready\r\n", 0)
        try:
            runs = [run_plugin(PLUGIN, ["-H", MOVED, "-t", "3", "-P", ports])
                    for ports in ("http:8081,pop3:1110", "pop3:1110,http:8081")]
        finally:
            hung.close()
            pop3.close()
        for run in runs:
            self.assertEqual(run.code, 2, run.out)
            self.assertEqual(run.port_state("http"), "CRITICAL", run.out)
            # Its own reason, or the time-out's when a loaded host ran it late.
            self.assertRegex(run.status, r"http:8081 CRITICAL \((no HTTP reply|no answer within "
                                         r"3 s)\)")
            self.assertEqual(run.port_state("pop3"), "OK", run.out)
            self.assertEqual(list(run.perf), ["pop3"])
            self.assertLess(run.perf["pop3"]["value"], 1.0)
            self.assertLess(run.seconds, 6)
        self.assertRegex(runs[0].status, r"http:8081 CRITICAL .*, pop3:1110 OK")

    def test_the_overall_time_out_keeps_what_answered(self):
        # The sign-in goes to port 80, which takes the connection and never answers; the
        # time-out ends it and the port that answered is still reported.
        hung = GreetingServer(MOVED, 80, None, 30)
        pop3 = GreetingServer(MOVED, 1110, b"+OK POP3 ready\r\n", 0)
        folder = tempfile.TemporaryDirectory()
        member = os.path.join(folder.name, "member")
        with open(member, "w") as f:
            f.write(DEMO + "\n")
        os.chmod(member, 0o600)
        try:
            run = run_plugin(PLUGIN, ["-H", MOVED, "-t", "2", "-P", "pop3:1110", "-m", member,
                                      "-v"])
        finally:
            hung.close()
            pop3.close()
            folder.cleanup()
        self.assertEqual(run.code, 2, run.out)
        self.assertEqual(run.port_state("pop3"), "OK", run.out)
        self.assertEqual(run.port_state("login"), "CRITICAL", run.out)
        self.assertIn("login CRITICAL (no answer within 2 s)", run.status)
        self.assertEqual(list(run.perf), ["pop3"])
        self.assertEqual([l.split(":")[0] for l in run.out.splitlines()[1:]], ["pop3", "login"])
        self.assertNotIn("tamblor64", run.out)
        self.assertLess(run.seconds, 5)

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
