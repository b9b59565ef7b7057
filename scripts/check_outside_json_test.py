#!/usr/bin/env python3
"""The direct-parse check on small trees: each direct parse planted in product
code fails with its file and line, and the near misses pass."""
import os
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-outside-json")
PASSED = "[check-outside-json] product code parses outside JSON only through Platform/core/outside_json.h\n"
ALLOWED_FILE = "SandboxEngine/vm/mac_address_pool.cpp"

# Every named file parses directly, so that only the planted source decides.
BASE = {path: "auto j = nlohmann::json::parse(text, nullptr, false);\n"
        for path in SourceFileLoader("check_outside_json", CHECK).load_module().ALLOWED}
BASE["Platform/core/outside_json.h"] = "return nlohmann::json::parse(text.begin(), text.end(), cb, false);\n"

PLANTED = "halcyte/mcp/reader.cpp"

# (name, path, text, the line reported or None when the tree passes)
CASES = [
    ("qualified parse", PLANTED, "int a;\nauto v = nlohmann::json::parse(line, nullptr, false);\n", 2),
    ("parse through `using nlohmann::json`", PLANTED, "json v = json::parse(line);\n", 1),
    ("ordered_json accept", PLANTED, "bool ok = nlohmann::ordered_json::accept(text);\n", 1),
    ("basic_json<> with spaces", PLANTED, "auto v = nlohmann::basic_json<> :: parse (text);\n", 1),
    ("an alias of another name", PLANTED, "using Doc = nlohmann::json;\n\nDoc v = Doc::parse(text);\n", 3),
    ("a binary reader", PLANTED, "auto v = json::from_cbor(bytes);\n", 1),
    ("the iterator form", PLANTED, "auto v = json::parse(line.begin(), line.end());\n", 1),
    ("a header", "Platform/vm/reader.h", "inline json read(std::string s) { return json::parse(s); }\n", 1),
    ("an included fragment, in upper case", "Platform/vm/Reader.INC", "json read(std::string s) { return json::parse(s); }\n", 1),
    (">> into a json", PLANTED, "nlohmann::json document;\nstream >> document;\n", 2),
    (">> into one auto declares", PLANTED, "auto document = nlohmann::json::object();\nin >>document;\n", 2),
    ("after a continued comment", PLANTED, "// a comment \\\nthat goes on\nauto v = json::parse(t);\n", 3),
    # Near misses.
    ("the helper", PLANTED, "auto v = parseOutsideJSON(line, kLimit);\n", None),
    ("a test", "halcyte/mcp/reader_test.cpp", "auto v = nlohmann::json::parse(line);\n", None),
    ("test support", "halcyte/mcp/reader_test_support.h", "auto v = nlohmann::json::parse(line);\n", None),
    ("a fuzzer", "halcyte/mcp/reader_fuzzer.cpp", "auto v = nlohmann::json::parse(line);\n", None),
    ("outside the modules", "testing/peer.cpp", "auto v = nlohmann::json::parse(line);\n", None),
    ("a named file", ALLOWED_FILE, "auto v = nlohmann::json::parse(text);\nauto w = json::parse(t);\n", None),
    ("in a comment", PLANTED, "// json::parse(line) is not used\n/* nor json::parse(x) */\n", None),
    ("in a string", PLANTED, 'const char* s = "json::parse(line)";\nauto r = R"x(json::parse(a))x";\n', None),
    ("a socket's accept", PLANTED, "int fd = ::accept(listener, nullptr, nullptr);\nServer::accept();\n", None),
    ("another type's parse", PLANTED, "auto id = UUID::parse(text);\nauto u = URL::parse(t);\n", None),
    ("parse events", PLANTED, "auto e = nlohmann::json::parse_event_t::key;\n", None),
    ("a shift", PLANTED, "nlohmann::json j;\nint high = length >> 24;\nauto k = json(x >> 2);\n", None),
    ("a digit separator", PLANTED, "int n = 9'999'999;\nauto v = parseOutsideJSON(t, 4);\n", None),
]


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run(root):
    result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return result.returncode, result.stdout


class CheckOutsideJSONTest(unittest.TestCase):
    def test_cases(self):
        for name, path, text, line in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, {**BASE, path: text})
                status, output = run(root)
                if line is None:
                    self.assertEqual((status, output), (0, PASSED))
                else:
                    self.assertEqual(status, 1, output)
                    self.assertIn(f"{path}:{line}: ", output)
                    self.assertEqual(output.count("\n"), 1, output)

    def test_a_named_file_that_parses_nothing_directly_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**BASE, ALLOWED_FILE: "auto v = parseOutsideJSON(text, 4);\n"})
            status, output = run(root)
            self.assertEqual(status, 1)
            self.assertIn(f"{ALLOWED_FILE}: named as parsing", output)

    def test_this_checkout_passes(self):
        self.assertEqual(run(os.path.join(HERE, "..")), (0, PASSED))


if __name__ == "__main__":
    unittest.main()
