#!/usr/bin/env python3
"""scripts/check-own-files judged on a copy of the product's sources.

The copy holds the check, its list and every product source and header the
build's compile_commands.json leads to, less the files the check still
names on the real tree (until the list is finished), with a
compile_commands.json of its own. Unchanged, the check passes on it; a
`::open` of a path, a `std::ifstream` or a `std::filesystem::remove`
planted in a source or a header fails it, naming that file and line; the
forms the check leaves alone (a member call, a comment, a string) still
pass; a list entry that allows nothing fails.

Usage: check_own_files_test.py BUILD_DIR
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

PLANTS = {
    "open": 'int plantedOpen() { return ::open("/tmp/planted", O_RDONLY | O_CLOEXEC); }',
    "ifstream": 'inline bool plantedStream(const char* p) { std::ifstream in(p); return bool(in); }',
    "remove": ('inline void plantedRemove(const std::string& p) {\n'
               '  std::error_code ec;\n'
               '  std::filesystem::remove(p, ec);\n'
               '}'),
    "statx": ('inline bool plantedStatx(const char* p, struct statx* s) { '
              'return ::statx(AT_FDCWD, p, 0, STATX_BTIME, s) == 0; }'),
}
# The line of each plant that holds the call, counted from its first line.
CALL_LINE = {"open": 0, "ifstream": 0, "remove": 2, "statx": 0}
# Forms that are not a call by path.
BENIGN = ('// ::open("/tmp/x", O_RDONLY) and std::ifstream in a comment\n'
          'inline const char* plantedText() { return "std::filesystem::remove(p) ::open(p, 0)"; }\n'
          'template <typename F> bool plantedMember(F& file) { return file.open("x", 0) && '
          'file->rename("a", "b"); }\n'
          'inline int plantedSort(int* a, int n) { return *std::remove(a, a + n, 0); }\n')


def product_files(build):
    """The product's sources (from the build's compile_commands.json, unity
    batches opened) and the headers of their top folders, from ROOT."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    sources = set()
    for e in db:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        members = [path]
        if os.sep + "Unity" + os.sep in path:
            with open(path) as f:
                members = [os.path.normpath(l.split('"')[1]) for l in f
                           if l.startswith("#include") and '"' in l]
        for m in members:
            rel = os.path.relpath(m, ROOT)
            if not rel.startswith("..") and rel.split(os.sep)[0] not in (
                    "tests", "bench", "fuzz", "services", "build"):
                sources.add(rel)
    headers = set()
    for top in {s.split(os.sep)[0] for s in sources}:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in ("tests", "build")]
            headers.update(os.path.relpath(os.path.join(folder, n), ROOT) for n in files
                           if n.endswith((".h", ".hpp", ".inc")))
    return sorted(sources), sorted(headers)


def run_check(root, build=None):
    r = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-own-files"),
                        build or os.path.join(root, "build")], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def named(output):
    """The FILE:LINE pairs a run names."""
    return set(re.findall(r"^([\w./+-]+):(\d+): ", output, re.M))


class CheckOwnFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check-own-files-test-")
        cls.sources, cls.headers = product_files(BUILD)
        assert cls.sources, "no product source in the build's compile_commands.json"
        # What the check names on the real tree stays out of the copy.
        rc, out = run_check(ROOT, BUILD)
        assert rc in (0, 1), out
        cls.pending = {f for f, _ in named(out)}
        cls.copy = os.path.join(cls.scratch, "tree")
        cls.kept_sources = [s for s in cls.sources if s not in cls.pending]
        cls.kept_headers = [h for h in cls.headers if h not in cls.pending]
        cls.build_copy()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def build_copy(cls):
        root = cls.copy
        shutil.rmtree(root, ignore_errors=True)
        for rel in cls.kept_sources + cls.kept_headers + ["scripts/check-own-files"]:
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), os.path.join(root, rel))
        kept = set(cls.kept_sources + cls.kept_headers)
        with open(os.path.join(ROOT, "scripts", "own-files-allowed.txt")) as f:
            rows = [r for r in f.read().split("\n")
                    if not r.strip() or r.startswith("#") or r.split(" | ")[0] in kept]
        with open(os.path.join(root, "scripts", "own-files-allowed.txt"), "w") as f:
            f.write("\n".join(rows))
        os.makedirs(os.path.join(root, "build"))
        with open(os.path.join(root, "build", "compile_commands.json"), "w") as f:
            json.dump([{"directory": os.path.join(root, "build"), "file": os.path.join(root, s),
                        "command": f"c++ -c {os.path.join(root, s)}"} for s in cls.kept_sources],
                      f)

    def setUp(self):
        self.changed = []

    def tearDown(self):
        # Last change first: a file changed twice gets its first text back.
        for rel, text in reversed(self.changed):
            with open(os.path.join(self.copy, rel), "w", encoding="utf-8") as f:
                f.write(text)

    def append(self, rel, text):
        """Appends `text` to the copy's `rel`; answers the line it starts at."""
        path = os.path.join(self.copy, rel)
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            before = f.read()
        self.changed.append((rel, before))
        body = before if before.endswith("\n") or not before else before + "\n"
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(body + text + "\n")
        return body.count("\n") + 1

    def places(self):
        """A few product files to plant in: sources of several top folders
        and a header."""
        by_top = {}
        for s in self.kept_sources:
            by_top.setdefault(s.split(os.sep)[0], s)
        picked = sorted(by_top.values())[:2]
        picked.append(self.kept_headers[len(self.kept_headers) // 2])
        return picked

    def test_the_unchanged_copy_passes(self):
        self.assertGreater(len(self.kept_sources), len(self.sources) // 2)
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 0, out)
        self.assertIn("no file reached by its path", out)

    def test_each_planted_call_fails_naming_its_file_and_line(self):
        # Every plant in every place at once: one run must name each of them
        # at its own file and line, and nothing else.
        expected = set()
        for rel in self.places():
            for what, plant in PLANTS.items():
                line = self.append(rel, plant) + CALL_LINE[what]
                expected.add((rel, str(line)))
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 1, out)
        self.assertEqual(named(out), expected, out)
        self.assertIn("os/foundation/OwnFile.h", out)
        self.assertIn("scripts/own-files-allowed.txt", out)

    def test_a_member_call_a_comment_and_a_string_pass(self):
        for rel in self.places():
            self.append(rel, BENIGN)
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 0, out)

    def test_an_entry_that_allows_nothing_fails(self):
        rel = self.places()[0]
        list_rel = "scripts/own-files-allowed.txt"
        line = self.append(list_rel, f"{rel} | ::open\\(\"/nowhere\" | a file nobody opens")
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 1, out)
        self.assertIn(f"{list_rel}:{line}: the entry for {rel}", out)
        self.assertIn("stale", out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_own_files_test.py BUILD_DIR")
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
