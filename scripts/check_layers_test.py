#!/usr/bin/env python3
"""The layering check on small trees: it names a cycle with one include per
step, and ignores what tests, test support and fuzzers include."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")


def run_check(files):
    """Writes `files` ({path: text}) into a scratch tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


def include(header):
    return f'#include "{header}"\n'


class CheckLayersTest(unittest.TestCase):
    def test_cycles_fail_and_name_each_step(self):
        cases = [
            ("two folders", {
                "SandboxEngine/a/x.h": include("SandboxEngine/b/y.h"),
                "SandboxEngine/b/y.cpp": include("SandboxEngine/a/x.h"),
            }, ["SandboxEngine: folders in a cycle: a, b",
                "a -> b: SandboxEngine/a/x.h:1 includes SandboxEngine/b/y.h",
                "b -> a: SandboxEngine/b/y.cpp:1 includes SandboxEngine/a/x.h"]),
            ("three folders, in a nested source", {
                "halcyte/a/x.h": include("halcyte/b/y.h"),
                "halcyte/b/y.h": "// the view\n" + include("halcyte/c/z.h"),
                "halcyte/c/views/z.cpp": include("halcyte/a/x.h"),
            }, ["halcyte: folders in a cycle: a, b, c",
                "one cycle: a -> b -> c -> a",
                "b -> c: halcyte/b/y.h:2 includes halcyte/c/z.h",
                "c -> a: halcyte/c/views/z.cpp:1 includes halcyte/a/x.h"]),
        ]
        for name, files, lines in cases:
            with self.subTest(name):
                status, out = run_check(files)
                self.assertEqual(status, 1, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_layered_trees_pass(self):
        cases = [
            ("a chain", {
                "Platform/a/x.h": include("Platform/b/y.h"),
                "Platform/b/y.h": include("Platform/c/z.h"),
            }),
            ("back edges only from tests, test support and fuzzers", {
                "SandboxEngine/a/x.h": include("SandboxEngine/b/y.h"),
                "SandboxEngine/b/y_test.cpp": include("SandboxEngine/a/x.h"),
                "SandboxEngine/b/y_test_support.h": include("SandboxEngine/a/x.h"),
                "SandboxEngine/b/y_test_support.cpp": include("SandboxEngine/a/x.h"),
                "SandboxEngine/b/y_fuzzer.cpp": include("SandboxEngine/a/x.h"),
            }),
            ("another module's folder of the same name", {
                "SandboxEngine/a/x.h": include("Platform/b/y.h"),
                "SandboxEngine/b/y.h": include("SandboxEngine/a/x.h"),
            }),
        ]
        for name, files in cases:
            with self.subTest(name):
                status, out = run_check(files)
                self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
