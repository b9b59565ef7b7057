#!/usr/bin/env python3
"""The test run's summary on real ctest logs: a small project whose tests fail
once, report a sanitizer error, skip or fail for good runs twice as
scripts/test runs it, and the summary must fail or forgive each as it should."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SUMMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test-summary")

# name -> shell command; "$once" exists after the test's first run.
TESTS = {
    "fails_once": 'test -e once || { touch once; echo "first try lost a race"; exit 1; }',
    "asan_once": 'test -e once || { touch once; echo "==7==ERROR: AddressSanitizer: heap-use-after-free"; exit 1; }',
    "leak_once": 'test -e once || { touch once; echo "==7==ERROR: LeakSanitizer: detected memory leaks"; exit 1; }',
    "ubsan_passes": 'echo "a.cpp:3:5: runtime error: signed integer overflow"; exit 0',
    "skips": 'echo "a_test.cpp:9: Skipped"; echo "no render node here"; echo "[  SKIPPED ] GPU.Draws (0 ms)"; exit 0',
    "always_fails": "exit 1",
    "passes": "exit 0",
}


def project(names):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(summary NONE)", "enable_testing()"]
    for name in names:
        lines.append(f"file(MAKE_DIRECTORY ${{CMAKE_BINARY_DIR}}/{name})")
        lines.append(f"add_test(NAME {name} COMMAND sh -c [=[{TESTS[name]}]=] "
                     f"WORKING_DIRECTORY ${{CMAKE_BINARY_DIR}}/{name})")
    lines.append('set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")'
                 if "skips" in names else "")
    return "\n".join(lines) + "\n"


def run(names):
    """Runs the tests as scripts/test does; returns (status, summary output)."""
    with tempfile.TemporaryDirectory() as root:
        source, build = os.path.join(root, "src"), os.path.join(root, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(project(names))
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        logs = [os.path.join(root, "first.log")]
        first = subprocess.run(["ctest", "-j", "4"], cwd=build, capture_output=True)
        shutil.copy(log, logs[0])
        if first.returncode != 0:
            subprocess.run(["ctest", "--rerun-failed"], cwd=build, capture_output=True)
            logs.append(os.path.join(root, "rerun.log"))
            shutil.copy(log, logs[1])
        summary = subprocess.run([SUMMARY, *logs], capture_output=True, text=True)
        return summary.returncode, summary.stdout


class TestSummary(unittest.TestCase):
    def test_forgives_only_a_failure_without_a_sanitizer_report(self):
        cases = [
            # tests, status, lines the summary must hold
            (["fails_once", "passes"], 0,
             ["[test] passed only when run again (1):", "[test]   fails_once"]),
            (["asan_once", "fails_once"], 1,
             ["[test] sanitizer reports, which no rerun forgives (1):",
              "[test]   asan_once: ==7==ERROR: AddressSanitizer: heap-use-after-free", "[test]   fails_once"]),
            (["leak_once"], 1, ["[test]   leak_once: ==7==ERROR: LeakSanitizer: detected memory leaks"]),
            (["ubsan_passes"], 1, ["[test]   ubsan_passes: a.cpp:3:5: runtime error: signed integer overflow"]),
            (["always_fails", "passes"], 1, ["[test] failed (1):", "[test]   always_fails"]),
            (["skips", "passes"], 0, ["[test] skipped (1):", "[test]   GPU.Draws: no render node here"]),
        ]
        for names, status, expected in cases:
            with self.subTest(tests=names):
                got_status, output = run(names)
                self.assertEqual(got_status, status, output)
                lines = output.splitlines()
                for line in expected:
                    self.assertIn(line, lines)
                if "passes" in names:
                    self.assertNotIn("passes", " ".join(l for l in lines if l.startswith("[test]   ")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
