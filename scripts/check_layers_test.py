#!/usr/bin/env python3
"""The layering check on small trees: a well-layered tree of four modules
passes, and each fault planted in it fails with its file, line and reason."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# Each module's rows, bottom to top, with the folders each row includes.
LAYERS = {
    "Platform": [("core", [])],
    "SandboxEngine": [("base", []), ("vmconfig", ["base"]), ("gpu", ["base", "vmconfig"])],
    "BrowserBridges": [("credentials", [])],
    "halcyte": [("app-state", []), ("chrome", []), ("window-kit", ["app-state"]),
                ("chrome/views", ["chrome", "window-kit"])],
}


def include(header):
    return f'#include "{header}"\n'


def layer_file(module, rows):
    """A README.md whose rows start on line 5 (the header spaced unevenly on purpose)."""
    lines = [f"# {module}", "", "|folder | what it holds|includes |", "| --- | --- | --- |"]
    for folder, includes in rows:
        listed = ", ".join(f"`{name}`" for name in includes) or f"nothing of {module}"
        lines.append(f"|  `{folder}/` | what {folder} holds | {listed} |")
    return "\n".join(lines) + "\n"


SANDBOX_CMAKE = """add_library(halcyte_engine STATIC)
target_link_libraries(halcyte_engine PUBLIC halcyte_platform)
# Bottom to top.
foreach(subsystem base vmconfig
                  gpu)
  add_subdirectory(${subsystem})
endforeach()
"""

HALCYTE_CMAKE = """add_subdirectory(app-state)
add_subdirectory(chrome)  # plain C++
add_library(halcyte_app STATIC)
target_link_libraries(halcyte_app
  PUBLIC halcyte_bridges)
foreach(subsystem window-kit chrome/views)
  add_subdirectory(${subsystem})
endforeach()
"""

# Besides the layers, the good tree has a system include (base/error.h), a
# same-folder include (vmconfig/config.h, tab_view.cpp), a `../` include into
# the same layer from a folder that is no layer of its own (gpu/renderer/) and
# includes of lower modules.
GOOD = {
    "Platform/CMakeLists.txt": "add_library(halcyte_platform STATIC)\nadd_subdirectory(core)\n",
    "SandboxEngine/CMakeLists.txt": SANDBOX_CMAKE,
    "BrowserBridges/CMakeLists.txt": "add_library(halcyte_bridges STATIC)\n"
                                     "target_link_libraries(halcyte_bridges PUBLIC halcyte_engine)\n"
                                     "foreach(area credentials)\n  add_subdirectory(${area})\nendforeach()\n",
    "halcyte/CMakeLists.txt": HALCYTE_CMAKE,
    "Platform/core/log.h": "#pragma once\n#include <string>\n",
    "SandboxEngine/base/error.h": "#pragma once\n#include <vector>\n" + include("Platform/core/log.h"),
    "SandboxEngine/vmconfig/config_keys.h": "#pragma once\n",
    "SandboxEngine/vmconfig/config.h": include("SandboxEngine/base/error.h") + include("config_keys.h"),
    "SandboxEngine/gpu/frame.h": include("SandboxEngine/base/error.h"),
    "SandboxEngine/gpu/renderer/client.cpp": include("../frame.h") + include("SandboxEngine/vmconfig/config.h"),
    "BrowserBridges/credentials/store.h": include("SandboxEngine/vmconfig/config.h"),
    "halcyte/app-state/state.h": include("BrowserBridges/credentials/store.h"),
    "halcyte/chrome/tab_model.h": "#pragma once\n",
    "halcyte/window-kit/style.h": include("halcyte/app-state/state.h") + include("SandboxEngine/gpu/frame.h"),
    "halcyte/chrome/views/tab_view.h": "#pragma once\n",
    "halcyte/chrome/views/tab_view.cpp": include("halcyte/chrome/tab_model.h")
        + include("halcyte/window-kit/style.h") + include("tab_view.h"),
    "testing/test_support.h": include("SandboxEngine/gpu/frame.h"),
}
for _module, _rows in LAYERS.items():
    GOOD[f"{_module}/README.md"] = layer_file(_module, _rows)
    for _folder, _ in _rows:
        GOOD[f"{_module}/{_folder}/CMakeLists.txt"] = "target_sources(x PRIVATE)\n"


def planted(files):
    """The good tree with `files` ({path: text or None}) replaced, added or removed."""
    merged = dict(GOOD)
    for path, text in files.items():
        if text is None:
            merged.pop(path)
        else:
            merged[path] = text
    return merged


def run_check(files, *options):
    """Writes `files` ({path: text}) into a scratch tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, *options, root], capture_output=True, text=True)
        return done.returncode, done.stdout


def rows(module, changed):
    """The module's layer file with the includes cell of some rows replaced ({folder: names})."""
    return layer_file(module, [(folder, changed.get(folder, listed)) for folder, listed in LAYERS[module]])


BASE_UP = ("`base` may include only folders below it in SandboxEngine/README.md; "
           "`gpu` is above it")
EXTENSIONS = ["h", "hh", "hpp", "hxx", "inl", "ipp", "tpp", "txx", "tcc", "inc", "c", "cc", "cpp", "cxx", "CPP", "Hpp"]
TEST_FILES = ["error_test.cpp", "error_test_support.h", "error_test_support.cpp", "parse_fuzzer.cpp"]


class CheckLayersTest(unittest.TestCase):
    def test_faults_fail_with_file_line_and_reason(self):
        cases = [
            ("angle brackets", {
                "SandboxEngine/base/error.h": "#pragma once\n#include <SandboxEngine/gpu/frame.h>\n",
            }, [f"SandboxEngine/base/error.h:2: includes SandboxEngine/gpu/frame.h: {BASE_UP}"]),
            ("a path from ../", {
                "SandboxEngine/base/error.h": include("../gpu/frame.h"),
            }, [f"SandboxEngine/base/error.h:1: includes ../gpu/frame.h: {BASE_UP}"]),
            ("no space before the quote", {
                "SandboxEngine/base/error.h": '#include"SandboxEngine/gpu/frame.h"\n',
            }, [f"SandboxEngine/base/error.h:1: includes SandboxEngine/gpu/frame.h: {BASE_UP}"]),
            ("# include, indented", {
                "SandboxEngine/base/error.h": '#if 1\n  #  include "SandboxEngine/gpu/frame.h"\n#endif\n',
            }, [f"SandboxEngine/base/error.h:2: includes SandboxEngine/gpu/frame.h: {BASE_UP}"]),
            ("what the preprocessor reads past: comments, joined lines, a byte-order mark, %:", {
                "SandboxEngine/base/a.h": '/* note */ #include "SandboxEngine/gpu/frame.h"\n',
                "SandboxEngine/base/b.h": '/* a comment\n   that ends here */ #include "SandboxEngine/gpu/frame.h"\n',
                "SandboxEngine/base/c.h": '#include \\\n  "SandboxEngine/gpu/frame.h"\n',
                "SandboxEngine/base/d.h": "\ufeff" + include("SandboxEngine/gpu/frame.h"),
                "SandboxEngine/base/e.h": '%:include "SandboxEngine/gpu/frame.h"\n',
                "SandboxEngine/base/f.cpp": 'const char* glob = "a/*";\n' + include("SandboxEngine/gpu/frame.h"),
            }, [f"SandboxEngine/base/{name}: includes SandboxEngine/gpu/frame.h: {BASE_UP}"
                for name in ["a.h:1", "b.h:2", "c.h:1", "d.h:1", "e.h:1", "f.cpp:2"]]),
            ("#include_next, #import, a ./ path the compiler takes from the checkout", {
                "SandboxEngine/base/a.h": '#include_next <SandboxEngine/gpu/frame.h>\n',
                "SandboxEngine/base/b.h": '#import "SandboxEngine/gpu/frame.h"\n',
                "SandboxEngine/base/c.h": include("./SandboxEngine/gpu/frame.h"),
            }, [f"SandboxEngine/base/{name}: includes {written}: {BASE_UP}" for name, written in [
                ("a.h:1", "SandboxEngine/gpu/frame.h"), ("b.h:1", "SandboxEngine/gpu/frame.h"),
                ("c.h:1", "./SandboxEngine/gpu/frame.h")]]),
            ("the only upward include past the first 4 KiB", {
                "SandboxEngine/base/error.h": GOOD["SandboxEngine/base/error.h"]
                    + "// Padding.\n" * 400 + "int x;\n" + include("SandboxEngine/gpu/frame.h"),
            }, [f"SandboxEngine/base/error.h:405: includes SandboxEngine/gpu/frame.h: {BASE_UP}"]),
            ("a source in a folder below a layer's", {
                "SandboxEngine/base/sub/x.cpp": include("SandboxEngine/gpu/frame.h"),
            }, [f"SandboxEngine/base/sub/x.cpp:1: includes SandboxEngine/gpu/frame.h: {BASE_UP}"]),
            ("every source extension", {
                f"SandboxEngine/base/x.{ext}": include("SandboxEngine/gpu/frame.h") for ext in EXTENSIONS
            }, [f"SandboxEngine/base/x.{ext}:1: includes SandboxEngine/gpu/frame.h: {BASE_UP}"
                for ext in EXTENSIONS]),
            ("a nested folder's layer above its parent's neighbour", {
                "halcyte/window-kit/style.h": GOOD["halcyte/window-kit/style.h"]
                    + include("halcyte/chrome/views/tab_view.h"),
            }, ["halcyte/window-kit/style.h:3: includes halcyte/chrome/views/tab_view.h: `window-kit` "
                "may include only folders below it in halcyte/README.md; `chrome/views` is above it"]),
            ("a quoted path found beside the including file", {
                "halcyte/chrome/tab_model.h": include("views/tab_view.h"),
            }, ["halcyte/chrome/tab_model.h:1: includes views/tab_view.h: `chrome` may include only "
                "folders below it in halcyte/README.md; `chrome/views` is above it"]),
            ("a folder the layer file does not name", {
                "SandboxEngine/stray/x.h": "#include <map>\n" + include("SandboxEngine/base/error.h"),
                "SandboxEngine/stray/y.h": "#include <map>\n",
            }, ["SandboxEngine/stray/x.h:2: includes SandboxEngine/base/error.h: `stray` is not a "
                "folder named in SandboxEngine/README.md",
                "SandboxEngine/stray/y.h:1: `stray` is not a folder named in SandboxEngine/README.md"]),
            ("a file in the module's root folder", {
                "halcyte/main.cpp": "int main() {}\n",
            }, ["halcyte/main.cpp:1: the root folder of halcyte is not a layer of halcyte/README.md"]),
            ("an include of a folder the layer file does not name", {
                "SandboxEngine/stray/x.h": "#pragma once\n",
                "SandboxEngine/gpu/frame.h": GOOD["SandboxEngine/gpu/frame.h"] + include("SandboxEngine/stray/x.h"),
            }, ["SandboxEngine/gpu/frame.h:2: includes SandboxEngine/stray/x.h: `stray` is not a "
                "folder named in SandboxEngine/README.md",
                "SandboxEngine/stray/x.h:1: `stray` is not a folder named in SandboxEngine/README.md"]),
            ("an include up the module order", {
                "Platform/core/log.h": include("SandboxEngine/base/error.h"),
            }, ["Platform/core/log.h:1: includes SandboxEngine/base/error.h: the modules go Platform, "
                "SandboxEngine, BrowserBridges, halcyte from the bottom; Platform may not include "
                "SandboxEngine, which is above it"]),
            ("a cycle across modules", {
                "SandboxEngine/vmconfig/config.h": include("SandboxEngine/base/error.h")
                    + include("BrowserBridges/credentials/store.h"),
            }, ["SandboxEngine/vmconfig/config.h:2: includes BrowserBridges/credentials/store.h: "
                "the modules go Platform, SandboxEngine, BrowserBridges, halcyte from the bottom; "
                "SandboxEngine may not include BrowserBridges, which is above it"]),
            ("product code including test support, names like tests' included", {
                "SandboxEngine/gpu/frame.h": include("SandboxEngine/base/error.h")
                    + include("testing/test_support.h"),
                "SandboxEngine/gpu/test_command.cpp": include("testing/test_support.h"),
                "SandboxEngine/gpu/gpu_test_commands.h": "#include <testing/test_support.h>\n",
                "SandboxEngine/gpu/frame_test.h": include("../../testing/test_support.h"),
            }, [f"SandboxEngine/gpu/{name}: includes {written}: product code includes test support "
                "(testing/)" for name, written in [
                    ("frame.h:2", "testing/test_support.h"),
                    ("test_command.cpp:1", "testing/test_support.h"),
                    ("gpu_test_commands.h:1", "testing/test_support.h"),
                    ("frame_test.h:1", "../../testing/test_support.h")]]),
            ("product code including a test file", {
                "SandboxEngine/base/error_test_support.h": "#pragma once\n",
                "SandboxEngine/gpu/frame.h": include("SandboxEngine/base/error.h")
                    + include("SandboxEngine/base/error_test_support.h"),
            }, ["SandboxEngine/gpu/frame.h:2: includes SandboxEngine/base/error_test_support.h: "
                "product code includes a test file"]),
            ("an include its row does not list", {
                "SandboxEngine/README.md": rows("SandboxEngine", {"gpu": ["vmconfig"]}),
            }, ["SandboxEngine/gpu/frame.h:1: includes SandboxEngine/base/error.h: `gpu` includes "
                "`base`, which its row in SandboxEngine/README.md does not list"]),
            ("rows listing what they may not or do not include", {
                "SandboxEngine/README.md": rows("SandboxEngine", {
                    "base": ["gpu"], "vmconfig": ["base", "vmconfig"], "gpu": ["base", "vmconfig", "network"]}),
                "SandboxEngine/vmconfig/config.h": include("config_keys.h"),
            }, ["SandboxEngine/README.md:5: `base` lists `gpu`, which is above it",
                "SandboxEngine/README.md:6: `vmconfig` lists `base`, which its product code does not include",
                "SandboxEngine/README.md:6: `vmconfig` lists itself",
                "SandboxEngine/README.md:7: `gpu` lists `network`, which is not a folder of the table"]),
            ("a missing layer file, one without the table", {
                "BrowserBridges/README.md": None,
                "halcyte/README.md": "# halcyte\n\n| folder | includes |\n| --- | --- |\n| `chrome/` | |\n",
            }, ["BrowserBridges/README.md:1: missing",
                "halcyte/README.md:1: has no table whose header row is `| folder | what it holds | includes |`"]),
            ("CMake folders out of order", {
                "SandboxEngine/CMakeLists.txt": SANDBOX_CMAKE.replace("base vmconfig\n                  gpu",
                                                                      "base gpu\n  vmconfig"),
                "halcyte/CMakeLists.txt": "add_subdirectory(chrome/views)\n"
                                          + HALCYTE_CMAKE.replace(" chrome/views)", ")"),
            }, ["SandboxEngine/CMakeLists.txt:5: adds `vmconfig` after `gpu`, which is above it in "
                "SandboxEngine/README.md",
                "halcyte/CMakeLists.txt:1: adds `chrome/views` before `app-state`, which is below it in "
                "halcyte/README.md"]),
            ("CMake missing a folder, adding one the layer file does not name", {
                "SandboxEngine/CMakeLists.txt": SANDBOX_CMAKE.replace("base vmconfig", "base network"),
                "halcyte/CMakeLists.txt": HALCYTE_CMAKE.replace("add_subdirectory(chrome)",
                                                                "# add_subdirectory(chrome)"),
            }, ["SandboxEngine/CMakeLists.txt:4: adds `network`, which is not a folder named in "
                "SandboxEngine/README.md",
                "SandboxEngine/CMakeLists.txt:5: does not add `vmconfig`, which has a CMakeLists.txt; "
                "SandboxEngine/README.md puts it after `base`",
                "halcyte/CMakeLists.txt:6: does not add `chrome`, which has a CMakeLists.txt; "
                "halcyte/README.md puts it after `app-state`"]),
            ("a module library linking a higher module's library", {
                "SandboxEngine/gpu/CMakeLists.txt": "target_sources(halcyte_engine PRIVATE frame.cpp)\n"
                                                    "target_link_libraries(halcyte_engine\n"
                                                    "  PRIVATE Qt6::Core $<LINK_ONLY:halcyte_app>)\n",
            }, ["SandboxEngine/gpu/CMakeLists.txt:3: halcyte_engine (a library of SandboxEngine) links "
                "halcyte_app, a library of halcyte, which is above it"]),
            ("a library linked up or to test support through variables, objects, lists, .cmake files", {
                "BrowserBridges/credentials/CMakeLists.txt": "add_library(halcyte_bridges_objects OBJECT store.cpp)\n",
                "SandboxEngine/gpu/CMakeLists.txt": "set(up halcyte_app)\n"
                                                    "target_link_libraries(halcyte_engine PRIVATE ${up})\n"
                                                    "target_sources(halcyte_engine PRIVATE\n"
                                                    "  $<TARGET_OBJECTS:halcyte_bridges_objects>)\n",
                "SandboxEngine/gpu/gpu.cmake": "target_link_libraries(halcyte_engine PUBLIC "
                                               "$<$<BOOL:ON>:halcyte_platform;halcyte_app>)\n",
                "testing/CMakeLists.txt": "add_library(halcyte_testing STATIC fake.cpp)\n",
                "Platform/core/CMakeLists.txt": "target_link_libraries(halcyte_platform PRIVATE halcyte_testing GTest::gmock)\n"
                                                "target_sources(halcyte_platform PRIVATE\n"
                                                "  ${PROJECT_SOURCE_DIR}/testing/fake.cpp log_test_support.cpp)\n",
            }, ["SandboxEngine/gpu/CMakeLists.txt:2: halcyte_engine (a library of SandboxEngine) links "
                "halcyte_app, a library of halcyte, which is above it",
                "SandboxEngine/gpu/CMakeLists.txt:4: halcyte_engine (a library of SandboxEngine) links "
                "halcyte_bridges_objects, a library of BrowserBridges, which is above it",
                "SandboxEngine/gpu/gpu.cmake:1: halcyte_engine (a library of SandboxEngine) links "
                "halcyte_app, a library of halcyte, which is above it",
                "Platform/core/CMakeLists.txt:1: halcyte_platform (a library of Platform) links "
                "halcyte_testing, which is test support",
                "Platform/core/CMakeLists.txt:1: halcyte_platform (a library of Platform) links "
                "GTest::gmock, which is test support",
                "Platform/core/CMakeLists.txt:3: halcyte_platform (a library of Platform) compiles "
                "${PROJECT_SOURCE_DIR}/testing/fake.cpp, a test source",
                "Platform/core/CMakeLists.txt:3: halcyte_platform (a library of Platform) compiles "
                "log_test_support.cpp, a test source"]),
        ]
        for name, files, lines in cases:
            with self.subTest(name):
                status, out = run_check(planted(files))
                self.assertEqual(status, 1, out)
                for line in lines:
                    self.assertIn(f"[check-layers] {line}", out)
                self.assertEqual(len(out.splitlines()), len(lines) + 1, out)
                self.assertIn(f"[check-layers] {len(lines)} violations", out.splitlines()[-1])

    def test_layered_trees_pass(self):
        cases = [
            ("the good tree", {}),
            ("test files reaching up and into test support", {
                f"SandboxEngine/base/{name}": include("SandboxEngine/gpu/frame.h")
                    + include("halcyte/window-kit/style.h") + include("testing/test_support.h")
                for name in TEST_FILES
            }),
            ("test files in a folder no row names", {
                f"SandboxEngine/stray/{name}": include("SandboxEngine/gpu/frame.h") for name in TEST_FILES
            }),
            ("an include inside a block comment", {
                "SandboxEngine/base/error.h": "/* Once it moves:\n" + include("SandboxEngine/gpu/frame.h")
                    + "*/\n#include <vector>\n",
            }),
            ("another module's folder of the same name", {
                "Platform/README.md": layer_file("Platform", [("core", []), ("gpu", ["core"])]),
                "Platform/gpu/device.h": include("Platform/core/log.h"),
                "SandboxEngine/base/error.h": GOOD["SandboxEngine/base/error.h"] + include("Platform/gpu/device.h"),
            }),
            ("./ paths beside the file and from the checkout, a quoted path missing beside it", {
                "SandboxEngine/vmconfig/config.h": include("./config_keys.h")
                    + include("./SandboxEngine/base/error.h") + include("gpu/frame.h"),
            }),
            ("includes in line comments", {
                "SandboxEngine/base/error.h": GOOD["SandboxEngine/base/error.h"]
                    + '// #include "SandboxEngine/gpu/frame.h"\n'
                    + '#define KEEP 1  // #include "halcyte/chrome/tab_model.h"\n',
            }),
            ("CMake lists that leave out folders without a CMakeLists.txt", {
                "SandboxEngine/vmconfig/CMakeLists.txt": None,
                "SandboxEngine/CMakeLists.txt": SANDBOX_CMAKE.replace("base vmconfig", "base"),
            }),
        ]
        for name, files in cases:
            with self.subTest(name):
                status, out = run_check(planted(files))
                self.assertEqual(status, 0, out)
                self.assertIn("every include goes down the layers", out)

    def test_print_includes_lists_each_layer_in_the_table_form(self):
        status, out = run_check(planted({"SandboxEngine/README.md": rows("SandboxEngine", {"gpu": []})}),
                                "--print-includes")
        self.assertEqual(status, 0, out)
        for line in ["SandboxEngine/README.md:", "  `base/`: nothing", "  `gpu/`: `base`, `vmconfig`",
                     "  `chrome/views/`: `chrome`, `window-kit`"]:
            self.assertIn(line + "\n", out)


if __name__ == "__main__":
    unittest.main()
