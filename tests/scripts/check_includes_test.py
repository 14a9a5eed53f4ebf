#!/usr/bin/python3
"""scripts/check-includes' circles of includes, judged on a copy.

The copy holds the check and the folders whose files include only downward
(the check's LAYERED), with a build that compiles nothing, so only the
circles are judged. Unchanged, the copy passes, as the tree itself does. Each
include planted in CASES closes a circle: the run names the planted #include
at its file and line, and every other arrow of the circle, and fails.

Usage: check_includes_test.py BUILD_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None
LAYERED = ("crash",)

# Each case: its name, the file an #include is planted in (after its last
# #include line), the planted line, and the arrows the circle must name
# besides the planted one: (file, the file it includes).
CASES = [
    ("a helper's source includes the context's header, which includes the helper",
     "crash/CLSSDKLog.cpp", '#include "crash/CLSContext.h"',
     [("crash/CLSContext.cpp", "crash/CLSSDKLog.h")]),
    ("the same, named from the including file's folder",
     "crash/CLSAllocator.cpp", '#include "CLSContext.h"',
     [("crash/CLSContext.h", "crash/CLSAllocator.h")]),
    ("a header the context's header includes includes it back",
     "crash/CLSRecordFolder.h", '#  include "crash/CLSContext.h"',
     [("crash/CLSContext.h", "crash/CLSRecordFolder.h")]),
]


def run_check(root, build):
    env = dict(os.environ, MORVI_INCLUDE_CHECK_MAX="0")
    r = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-includes"), build],
                       capture_output=True, text=True, env=env)
    return r.returncode, r.stdout + r.stderr


class CheckIncludesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check-includes-test-")
        cls.copy = os.path.join(cls.scratch, "tree")
        for folder in LAYERED:
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(cls.copy, folder),
                            ignore=shutil.ignore_patterns("tests", "build"))
        os.makedirs(os.path.join(cls.copy, "scripts"))
        shutil.copy2(os.path.join(ROOT, "scripts", "check-includes"),
                     os.path.join(cls.copy, "scripts"))
        cls.build = os.path.join(cls.copy, "build")
        os.makedirs(cls.build)
        with open(os.path.join(cls.build, "compile_commands.json"), "w") as f:
            json.dump([], f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_tree_and_its_copy_have_no_circle(self):
        for root, build in ((ROOT, BUILD), (self.copy, self.build)):
            rc, out = run_check(root, build)
            self.assertEqual(rc, 0, out)
            self.assertIn("no circle of includes in crash", out)

    def test_each_planted_include_that_closes_a_circle_is_named(self):
        for name, rel, planted, others in CASES:
            with self.subTest(case=name):
                path = os.path.join(self.copy, rel)
                with open(path, encoding="utf-8") as f:
                    before = f.read()
                lines = before.split("\n")
                at = max(k for k, l in enumerate(lines) if re.match(r"\s*#\s*include", l)) + 1
                lines.insert(at, planted)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("\n".join(lines))
                try:
                    rc, out = run_check(self.copy, self.build)
                finally:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(before)
                self.assertEqual(rc, 1, out)
                circle = [l for l in out.splitlines() if "a circle of includes in crash/" in l]
                self.assertEqual(len(circle), 1, out)
                self.assertIn(f"{rel}:{at + 1} includes crash/CLSContext.h", circle[0])
                for source, target in others:
                    self.assertRegex(circle[0], re.escape(source) + r":\d+ includes " +
                                     re.escape(target))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_includes_test.py BUILD_DIR")
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
