"""The main job (run.sh's part inside the namespace): it says what it started, where the log is,
that it stopped it and what to do next, and stops early, saying why, when the service cannot
start."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

from plugin_output import require_private_network

SOURCE = None
ADDRESS = "127.0.0.89"


class MainJob(unittest.TestCase):
    def run_job(self, log):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(BV_JOB_ADDRESS=ADDRESS, BV_JOB_LOG=log)
        return subprocess.run(["bash", SOURCE + "/scripts/main-job.sh"], capture_output=True,
                              text=True, env=env, timeout=180)

    def test_it_reports_what_it_ran_and_when_it_could_not(self):
        cases = [("the ports free", False, 0), ("the HTTP port taken", True, 1)]
        for what, taken, code in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                log = folder + "/bvservice.log"
                blocker = None
                if taken:
                    blocker = socket.socket()
                    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    blocker.bind((ADDRESS, 80))
                    blocker.listen(1)
                try:
                    p = self.run_job(log)
                finally:
                    if blocker:
                        blocker.close()
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                if taken:
                    self.assertIn("bvservice did not start on %s" % ADDRESS, p.stderr)
                    self.assertIn(log, p.stderr)
                    self.assertIn("cannot listen", p.stderr)  # the log's own reason
                    self.assertNotIn("bvcheck", p.stdout)
                    continue
                out = p.stdout
                self.assertRegex(out, r"== started bvservice \(pid \d+\) on %s" % ADDRESS)
                self.assertIn("log " + log, out)
                self.assertIn("OVERALL: PASS", out)
                self.assertRegex(out, r"== stopped bvservice \(pid \d+\); its log stays in %s"
                                 % log)
                self.assertIn("== bvcheck: every step passed", out)
                self.assertIn("== Next:", out)
                self.assertLess(out.index("OVERALL: PASS"), out.index("== stopped"))
                self.assertLess(out.index("== stopped"), out.index("== Next:"))
                self.assertTrue(os.path.getsize(log) > 0, "the request log was written")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    require_private_network()
    unittest.main(verbosity=2)
