#!/usr/bin/env python3
"""The test run's summary on real ctest logs: a small project whose tests fail
once, report a sanitizer error, die by a signal, skip or fail for good runs
twice as scripts/test runs it, and the summary must fail or forgive each as it
should. Children built with the sanitizers and the tree's report record
(cmake/sanitizer_report_record.cpp) report into a folder of the run, with
their output thrown away and their environment cleared."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "test-summary")
RECORD = os.path.join(HERE, "..", "cmake", "sanitizer_report_record.cpp")

# The children's program: a heap-use-after-free, a leak, or nothing wrong.
CHILD = r"""
#include <cstdlib>
#include <cstring>
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "use-after-free") == 0) {
    int* values = new int[4];
    delete[] values;
    return values[1];
  }
  if (argc > 1 && std::strcmp(argv[1], "leak") == 0) {
    static void* volatile kept;
    kept = std::malloc(7);
    kept = nullptr;
  }
  return 0;
}
"""

# name -> shell command; "$once" exists after the test's first run.
TESTS = {
    "fails_once": 'test -e once || { touch once; echo "first try lost a race"; exit 1; }',
    "asan_once": 'test -e once || { touch once; echo "==7==ERROR: AddressSanitizer: heap-use-after-free"; exit 1; }',
    "leak_once": 'test -e once || { touch once; echo "==7==ERROR: LeakSanitizer: detected memory leaks"; exit 1; }',
    "ubsan_passes": 'echo "a.cpp:3:5: runtime error: signed integer overflow"; exit 0',
    "skips": 'echo "a_test.cpp:9: Skipped"; echo "no render node here"; echo "[  SKIPPED ] GPU.Draws (0 ms)"; exit 0',
    "always_fails": "exit 1",
    "passes": "exit 0",
    "crashes_once": 'test -e once || { touch once; kill -SEGV $$; }',
    # A child whose report nobody reads: its standard error goes to /dev/null
    # and its environment is cleared; the test passes.
    "hidden_child_report": 'env -i "$CHILD" use-after-free 2>/dev/null; exit 0',
    # A grandchild, under a test that ctest starts through env.
    "hidden_grandchild_leak": 'sh -c \'env -i "$CHILD" leak 2>/dev/null\'; exit 0',
    "clean_child": 'env -i "$CHILD" 2>/dev/null',
}
# Tests whose command ctest runs through env, as the GL tests' is.
THROUGH_ENV = {"hidden_grandchild_leak"}


def project(names, child):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(summary NONE)", "enable_testing()"]
    for name in names:
        script = TESTS[name].replace("$CHILD", child)
        wrapper = "env HALCYTE_WRAPPED=1 " if name in THROUGH_ENV else ""
        lines.append(f"file(MAKE_DIRECTORY ${{CMAKE_BINARY_DIR}}/{name})")
        lines.append(f"add_test(NAME {name} COMMAND {wrapper}sh -c [=[{script}]=] "
                     f"WORKING_DIRECTORY ${{CMAKE_BINARY_DIR}}/{name})")
    lines.append('set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")'
                 if "skips" in names else "")
    return "\n".join(lines) + "\n"


def build_child(folder):
    """The child program, built with the sanitizers and the report record, which
    records into <folder>/reports; None without clang."""
    if not shutil.which("clang++"):
        return None
    source, child = os.path.join(folder, "child.cpp"), os.path.join(folder, "child")
    with open(source, "w") as f:
        f.write(CHILD)
    reports = os.path.join(folder, "reports")
    subprocess.run(["clang++", "-std=c++20", "-fsanitize=address,undefined", "-g", "-o", child, source,
                    f"-DHALCYTE_SANITIZER_REPORTS=\"{reports}\"", RECORD], check=True)
    return child


def run(names, child="/nonexistent"):
    """Runs the tests as scripts/test does; returns (status, summary output)."""
    reports = os.path.join(os.path.dirname(child), "reports")
    shutil.rmtree(reports, ignore_errors=True)
    with tempfile.TemporaryDirectory() as root:
        source, build = os.path.join(root, "src"), os.path.join(root, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(project(names, child))
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        logs = [os.path.join(root, "first.log")]
        output = os.path.join(root, "first.out")
        first = subprocess.run(["ctest", "-j", "4"], cwd=build, capture_output=True)
        with open(output, "wb") as f:
            f.write(first.stdout)
        shutil.copy(log, logs[0])
        if first.returncode != 0:
            subprocess.run(["ctest", "--rerun-failed"], cwd=build, capture_output=True)
            logs.append(os.path.join(root, "rerun.log"))
            shutil.copy(log, logs[1])
        summary = subprocess.run([SUMMARY, "--reports", reports, "--first-output", output, *logs],
                                 capture_output=True, text=True)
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
            (["crashes_once", "fails_once"], 1,
             ["[test] died by a signal in the first pass, which no rerun forgives (1):",
              "[test]   crashes_once (SEGFAULT)", "[test] passed only when run again (1):", "[test]   fails_once"]),
        ]
        self.check(cases)

    def test_a_report_recorded_by_a_child_fails_the_run_naming_it_and_its_test(self):
        with tempfile.TemporaryDirectory() as folder:
            child = build_child(folder)
            if child is None:
                self.skipTest("no clang++ to build a sanitized child")
            cases = [
                (["hidden_child_report", "passes"], 1,
                 ["[test] sanitizer reports, which no rerun forgives (1):",
                  re.compile(r"\[test\]   hidden_child_report, in child \(pid \d+\): "
                             r"SUMMARY: AddressSanitizer: heap-use-after-free .*child\.cpp:8")]),
                (["hidden_grandchild_leak"], 1,
                 [re.compile(r"\[test\]   hidden_grandchild_leak, in child \(pid \d+\): "
                             r"SUMMARY: AddressSanitizer: 7 byte\(s\) leaked")]),
                (["clean_child", "passes"], 0, []),
            ]
            self.check(cases, child)

    def check(self, cases, child="/nonexistent"):
        for names, status, expected in cases:
            with self.subTest(tests=names):
                got_status, output = run(names, child)
                self.assertEqual(got_status, status, output)
                lines = output.splitlines()
                for line in expected:
                    if isinstance(line, str):
                        self.assertIn(line, lines)
                    else:
                        self.assertTrue(any(line.match(l) for l in lines), f"{line.pattern} not in\n{output}")
                if "passes" in names:
                    self.assertNotIn("passes", " ".join(l for l in lines if l.startswith("[test]   ")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
