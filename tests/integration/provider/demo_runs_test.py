#!/usr/bin/python3
"""Two demo runs of sandbox/with-provider in a row, and a demo stopped with Ctrl+C.

Run as root, outside any namespace (each case starts the provider itself):
    python3 tests/integration/provider/demo_runs_test.py

With --demo-file the second run has the first run's passwords, generations
and webmail sign-ins, so a client started again is still signed in; a stop
by SIGINT or SIGTERM removes the run's state folder like a normal end.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
WITH_PROVIDER = os.path.join(ROOT, "sandbox", "with-provider")
sys.path.insert(0, HERE)

# The step a run performs inside the namespace: sign alice in (first run) or reuse the kept cookies
# (later runs), and report what the webmail's grant said.
STEP = r"""
import json, os, sys
sys.path.insert(0, %(here)r)
import provider_test as p
out = sys.argv[1]
cookies = sys.argv[2]
b = p.Browser()
if os.path.exists(cookies):
    with open(cookies) as f:
        b.cookies = json.load(f)
else:
    b.sign_in(p.ALICE)
    with open(cookies, "w") as f:
        json.dump(b.cookies, f)
g = b.grant()
with open(out, "w") as f:
    json.dump({"status": g.status, "grant": g.json() if g.status == 200 else None,
               "passwords": p.passwords()}, f)
"""


class DemoRuns(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (the provider's namespaces)")
        self.work = tempfile.mkdtemp(prefix="vostel-demo-test.")
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        os.chmod(self.root, 0o755)
        self.demo = os.path.join(self.work, "demo.json")
        self.step = os.path.join(self.work, "step.py")
        with open(self.step, "w") as f:
            f.write(STEP % {"here": HERE})

    def tearDown(self):
        if hasattr(self, "work"):
            shutil.rmtree(self.work, ignore_errors=True)

    def provider(self, *cmd, demo=True):
        args = [WITH_PROVIDER, "--seed", "demo", "--state-root", self.root]
        if demo:
            args += ["--demo-file", self.demo]
        return args + ["--"] + list(cmd)

    def run_step(self, n, demo=True):
        out = os.path.join(self.work, "out%d.json" % n)
        r = subprocess.run(self.provider(sys.executable, self.step, out, os.path.join(self.work, "cookies.json"),
                                         demo=demo), capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            return json.load(f)

    def test_second_run_keeps_passwords_and_sign_ins(self):
        first = self.run_step(1)
        self.assertEqual(first["status"], 200)
        mode = stat.S_IMODE(os.lstat(self.demo).st_mode)
        self.assertEqual(mode, 0o600)
        with open(self.demo) as f:
            kept = json.load(f)
        self.assertEqual(kept["passwords"], first["passwords"])

        second = self.run_step(2)
        self.assertEqual(second["passwords"], first["passwords"])
        self.assertEqual(second["status"], 200, "the kept sign-in still holds")
        self.assertEqual(second["grant"]["generation"], first["grant"]["generation"])
        self.assertEqual(os.listdir(self.root), [], "no state folder is left")

    def test_without_the_demo_file_every_run_is_new(self):
        first = self.run_step(1, demo=False)
        second = self.run_step(2, demo=False)
        self.assertNotEqual(second["passwords"], first["passwords"])
        self.assertEqual(second["status"], 401)
        self.assertFalse(os.path.exists(self.demo))

    def test_a_broken_demo_file_is_replaced(self):
        with open(self.demo, "w") as f:
            f.write('{"passwords": {"alice@vostel.test": "x\\u0001y"}, "sessions": [1], "generations": 7}')
        first = self.run_step(1)
        self.assertEqual(first["status"], 200)
        self.assertNotEqual(first["passwords"]["alice@vostel.test"], "x\x01y")
        with open(self.demo) as f:
            self.assertEqual(json.load(f)["passwords"], first["passwords"])

    def test_a_symbolic_link_is_not_followed(self):
        target = os.path.join(self.work, "elsewhere")
        with open(target, "w") as f:
            f.write("keep me")
        os.symlink(target, self.demo)
        self.run_step(1)
        with open(target) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertFalse(os.path.islink(self.demo), "the link was replaced by the demo file")

    def test_interrupt_and_terminate_remove_the_state_folder(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                ready = os.path.join(self.work, "ready")
                if os.path.exists(ready):
                    os.unlink(ready)
                p = subprocess.Popen(self.provider("sh", "-c", 'touch "$0"; exec sleep 60', ready),
                                     stderr=subprocess.PIPE, text=True)
                deadline = time.time() + 60
                while not os.path.exists(ready) and time.time() < deadline and p.poll() is None:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(ready), "the command did not start")
                self.assertEqual(len(os.listdir(self.root)), 1)
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
                self.assertEqual(os.listdir(self.root), [], err)
                self.assertNotIn("state kept", err)
                self.assertTrue(os.path.exists(self.demo), "the demo file is kept on a stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
