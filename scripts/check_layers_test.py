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


BUILD_CHECK = os.path.join(os.path.dirname(CHECK), "check-build-layers")


def source(*headers):
    """A source that includes `headers` and defines one function of its own."""
    global _functions
    _functions += 1
    return "".join(include(h) for h in headers) + f"int function{_functions}() {{ return 0; }}\n"


_functions = 0
BUILD_LAYERS = {
    "Platform": [("core", []), ("vm", ["core"])],
    "SandboxEngine": [("base", []), ("matching", []), ("vmconfig", ["base"]), ("gpu", ["vmconfig"])],
    "BrowserBridges": [("credentials", [])],
    "halcyte": [("app-state", []), ("chrome", []), ("window-kit", ["app-state"]),
                ("command-line", ["app-state", "window-kit"])],
}
# A small project built as the real one is (unity batches, Ninja), each line
# "# <name>" a place where a fault goes in.
BUILT = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(fixture CXX)
set(CMAKE_UNITY_BUILD ON)
add_library(halcyte_options INTERFACE)
target_include_directories(halcyte_options INTERFACE ${PROJECT_SOURCE_DIR})
# root variables
add_subdirectory(Platform)
add_subdirectory(SandboxEngine)
add_subdirectory(BrowserBridges)
add_subdirectory(testing)
add_subdirectory(halcyte)
# root aliases
""",
    "Platform/CMakeLists.txt": """add_library(halcyte_platform STATIC core/log.cpp)
target_link_libraries(halcyte_platform PUBLIC halcyte_options)
add_dependencies(halcyte_platform halcyte_assets)
# platform
add_subdirectory(vm)
""",
    "Platform/vm/CMakeLists.txt": """# vm
add_executable(halcyte-vsock-device vsock_device_main.cpp)
target_link_libraries(halcyte-vsock-device PRIVATE halcyte_platform)
""",
    "SandboxEngine/CMakeLists.txt": """add_library(halcyte_engine STATIC base/error.cpp base/x.cpp matching/glob.cpp
  vmconfig/config.cpp gpu/frame.cpp)
target_link_libraries(halcyte_engine PUBLIC halcyte_platform)
configure_file(gpu/gpu_build.h.in ${CMAKE_CURRENT_BINARY_DIR}/gpu/gpu_build.h)
target_include_directories(halcyte_engine PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
# engine
add_subdirectory(gpu/renderer)
add_executable(engine_gpu_tests gpu/frame_test.cpp)
target_link_libraries(engine_gpu_tests PRIVATE halcyte_engine halcyte_app halcyte_testing)
""",
    "SandboxEngine/gpu/renderer/CMakeLists.txt": """add_executable(halcyte-gpu-renderer renderer_main.cpp)
target_link_libraries(halcyte-gpu-renderer PRIVATE halcyte_engine)
# renderer
""",
    "BrowserBridges/CMakeLists.txt": """add_library(halcyte_bridges STATIC credentials/store.cpp)
target_link_libraries(halcyte_bridges PUBLIC halcyte_engine)
# bridges
""",
    "testing/CMakeLists.txt": "add_library(halcyte_testing STATIC fake.cpp)\n"
                              "target_link_libraries(halcyte_testing PUBLIC halcyte_platform)\n",
    "halcyte/CMakeLists.txt": """add_subdirectory(chrome)
add_library(halcyte_app STATIC app-state/state.cpp window-kit/style.cpp)
target_link_libraries(halcyte_app PUBLIC halcyte_bridges halcyte_chrome)
add_library(halcyte_bits OBJECT chrome/bits.cpp)
target_link_libraries(halcyte_bits PRIVATE halcyte_options)
add_custom_target(halcyte_assets)
add_executable(halcyte command-line/main.cpp)
target_link_libraries(halcyte PRIVATE halcyte_app)
""",
    "halcyte/chrome/CMakeLists.txt": """add_library(halcyte_chrome STATIC tab.cpp)
target_link_libraries(halcyte_chrome PUBLIC halcyte_options)
# chrome
""",
    "Platform/core/log.h": "#pragma once\n",
    "Platform/core/log.cpp": source("Platform/core/log.h"),
    "Platform/vm/vsock_device_main.cpp": include("Platform/core/log.h") + "int main() {}\n",
    "SandboxEngine/base/error.h": "#pragma once\n" + include("Platform/core/log.h"),
    "SandboxEngine/base/error.cpp": source("SandboxEngine/base/error.h"),
    "SandboxEngine/base/quote.h": "#pragma once\n",
    "SandboxEngine/base/x.cpp": source("SandboxEngine/base/error.h"),
    "SandboxEngine/matching/glob.cpp": source(),
    "SandboxEngine/vmconfig/config_keys.h": "#pragma once\n",
    "SandboxEngine/vmconfig/config.h": "#pragma once\n" + include("SandboxEngine/base/error.h")
                                       + include("config_keys.h"),
    "SandboxEngine/vmconfig/config.cpp": source("SandboxEngine/vmconfig/config.h"),
    # A generated header of the layer, reaching `base` through `vmconfig`.
    "SandboxEngine/gpu/gpu_build.h.in": "#pragma once\n" + include("SandboxEngine/vmconfig/config.h"),
    "SandboxEngine/gpu/frame.h": "#pragma once\n",
    "SandboxEngine/gpu/frame.cpp": source("SandboxEngine/gpu/frame.h", "gpu/gpu_build.h"),
    "SandboxEngine/gpu/frame_test.cpp": source("SandboxEngine/gpu/frame.h", "halcyte/window-kit/style.h",
                                               "testing/fake.h") + "int main() {}\n",
    "SandboxEngine/gpu/renderer/renderer_main.cpp": include("SandboxEngine/gpu/frame.h") + "int main() {}\n",
    "BrowserBridges/credentials/store.h": "#pragma once\n",
    "BrowserBridges/credentials/store.cpp": source("BrowserBridges/credentials/store.h",
                                                   "SandboxEngine/vmconfig/config.h"),
    "testing/fake.h": include("SandboxEngine/gpu/frame.h"),
    "testing/fake.cpp": source("testing/fake.h"),
    "halcyte/app-state/state.h": "#pragma once\n",
    "halcyte/app-state/state.cpp": source("halcyte/app-state/state.h"),
    "halcyte/chrome/tab.cpp": source(),
    "halcyte/chrome/bits.cpp": source(),
    "halcyte/chrome/tab_rules.cpp": source(),
    "halcyte/window-kit/style.h": "#pragma once\n" + include("halcyte/app-state/state.h"),
    "halcyte/window-kit/style.cpp": source("halcyte/window-kit/style.h"),
    "halcyte/window-kit/extra.cpp": source(),
    "halcyte/command-line/main.cpp": include("halcyte/window-kit/style.h") + "int main() {}\n",
}
for _module, _rows in BUILD_LAYERS.items():
    BUILT[f"{_module}/README.md"] = layer_file(_module, _rows)

# Each fault as someone might write it: (file, the "# <name>" line it replaces, or a
# file's new text).
FAULTS = [
    # Includes only the build sees whole: a .tpp, generated headers, an include
    # directory into another folder or module, a ./ path from the checkout.
    ("SandboxEngine/base/x.cpp", None, source("SandboxEngine/base/error.h") + include("x_impl.tpp")),
    ("SandboxEngine/base/x_impl.tpp", None, include("SandboxEngine/gpu/frame.h")),
    ("SandboxEngine/CMakeLists.txt", "# engine", """configure_file(base/base_build.h.in base/base_build.h)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/matching/glob_build.h
  CONTENT "#include \\"BrowserBridges/credentials/store.h\\"\\n")
target_include_directories(halcyte_engine PRIVATE base)
target_sources(halcyte_engine PRIVATE $<TARGET_OBJECTS:halcyte_bits>)
set(ui halcyte_app)
target_link_libraries(halcyte_engine PRIVATE ${ui})"""),
    ("SandboxEngine/base/base_build.h.in", None, include("SandboxEngine/vmconfig/config_keys.h")),
    ("SandboxEngine/base/error.cpp", None, source("SandboxEngine/base/error.h", "base/base_build.h")),
    ("SandboxEngine/matching/glob.cpp", None, source("matching/glob_build.h", "quote.h")),
    ("Platform/CMakeLists.txt", "# platform", """target_include_directories(halcyte_platform PRIVATE
  ${PROJECT_SOURCE_DIR}/SandboxEngine/vmconfig)
target_sources(halcyte_platform PRIVATE ${PROJECT_SOURCE_DIR}/halcyte/chrome/tab_rules.cpp
  ${PROJECT_SOURCE_DIR}/testing/fake.cpp)"""),
    ("Platform/core/log.cpp", None, source("Platform/core/log.h", "config_keys.h")),
    ("halcyte/app-state/state.cpp", None, source("halcyte/app-state/state.h", "./halcyte/window-kit/style.h")),
    # Links through a root variable, an alias and an interface property of the
    # root file, link_libraries(), a lower module's executable, test support.
    ("CMakeLists.txt", "# root variables", "set(HALCYTE_UI halcyte_app)"),
    ("CMakeLists.txt", "# root aliases", "add_library(halcyte::chrome ALIAS halcyte_chrome)\n"
                                         "set_property(TARGET halcyte_platform APPEND PROPERTY\n"
                                         "  INTERFACE_LINK_LIBRARIES halcyte_chrome)"),
    ("BrowserBridges/CMakeLists.txt", "# bridges", "target_link_libraries(halcyte_bridges PRIVATE\n"
                                                   "  halcyte::chrome ${HALCYTE_UI} halcyte_testing)"),
    ("Platform/vm/CMakeLists.txt", "# vm", "link_libraries(halcyte_app)"),
    ("SandboxEngine/gpu/renderer/CMakeLists.txt", "# renderer",
     "target_link_libraries(halcyte-gpu-renderer PRIVATE halcyte_bridges)"),
    # A layer's library compiling a source of a layer above it.
    ("halcyte/chrome/CMakeLists.txt", "# chrome", "target_sources(halcyte_chrome PRIVATE ../window-kit/extra.cpp)"),
]

ABOVE = "which is above it"
ENGINE_UP = "the modules go Platform, SandboxEngine, BrowserBridges, halcyte from the bottom; "
BUILD_FAULTS = [
    "SandboxEngine/base/x.cpp: brings in SandboxEngine/gpu/frame.h: `base` may include only folders "
    "below it in SandboxEngine/README.md; `gpu` is above it",
    "SandboxEngine/base/error.cpp: brings in SandboxEngine/vmconfig/config_keys.h: `base` may include "
    "only folders below it in SandboxEngine/README.md; `vmconfig` is above it",
    "SandboxEngine/matching/glob.cpp: brings in BrowserBridges/credentials/store.h: " + ENGINE_UP
    + "SandboxEngine may not include BrowserBridges, which is above it",
    "SandboxEngine/matching/glob.cpp: brings in SandboxEngine/base/quote.h: `matching` reaches `base`, "
    "which the includes column of SandboxEngine/README.md does not lead to from `matching`",
    "Platform/core/log.cpp: brings in SandboxEngine/vmconfig/config_keys.h: the modules go Platform, "
    "SandboxEngine, BrowserBridges, halcyte from the bottom; Platform may not include SandboxEngine, "
    "which is above it",
    "halcyte/app-state/state.cpp: brings in halcyte/window-kit/style.h: `app-state` may include only "
    "folders below it in halcyte/README.md; `window-kit` is above it",
    "Platform/CMakeLists.txt:6: halcyte_platform (a library of Platform) compiles "
    "halcyte/chrome/tab_rules.cpp, a source of halcyte, " + ABOVE,
    "Platform/CMakeLists.txt:6: halcyte_platform (a library of Platform) compiles testing/fake.cpp, "
    "a test source",
    "Platform/CMakeLists.txt:1: halcyte_platform (a library of Platform) links halcyte_chrome, "
    "a library of halcyte, " + ABOVE,
    "Platform/vm/CMakeLists.txt:2: halcyte-vsock-device (an executable of Platform) links halcyte_app, "
    "a library of halcyte, " + ABOVE,
    "SandboxEngine/CMakeLists.txt:10: halcyte_engine (a library of SandboxEngine) compiles the objects "
    "of halcyte_bits, a library of halcyte, " + ABOVE,
    "SandboxEngine/CMakeLists.txt:1: halcyte_engine (a library of SandboxEngine) links halcyte_app, "
    "a library of halcyte, " + ABOVE,
    "BrowserBridges/CMakeLists.txt:1: halcyte_bridges (a library of BrowserBridges) links "
    "halcyte_chrome, a library of halcyte, " + ABOVE,
    "BrowserBridges/CMakeLists.txt:1: halcyte_bridges (a library of BrowserBridges) links "
    "halcyte_app, a library of halcyte, " + ABOVE,
    "BrowserBridges/CMakeLists.txt:1: halcyte_bridges (a library of BrowserBridges) links "
    "halcyte_testing, which is test support",
    "SandboxEngine/gpu/renderer/CMakeLists.txt:1: halcyte-gpu-renderer (an executable of SandboxEngine) "
    "links halcyte_bridges, a library of BrowserBridges, " + ABOVE,
    "halcyte/chrome/CMakeLists.txt:3: halcyte_chrome (of `chrome` in halcyte/README.md) compiles "
    "halcyte/window-kit/extra.cpp, a source of `window-kit`, " + ABOVE,
]


def with_faults():
    files = dict(BUILT)
    for path, place, text in FAULTS:
        if place is None:
            files[path] = text
        else:
            assert place in files[path], (path, place)
            files[path] = files[path].replace(place, text)
    return files


def build_and_check(files):
    """Configures and builds `files` with Ninja in a scratch folder, then runs the build check."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                # GCC takes two headers of the same text and time for one under #pragma once.
                f.write(f"// {path}\n{text}" if path.endswith((".h", ".tpp", ".in")) else text)
        build = os.path.join(root, "build")
        env = dict(os.environ, CCACHE_DISABLE="1")
        for command in (["cmake", "-S", root, "-B", build, "-G", "Ninja"], ["cmake", "--build", build]):
            done = subprocess.run(command, capture_output=True, text=True, env=env)
            if done.returncode != 0:
                raise AssertionError(done.stdout + done.stderr)
        done = subprocess.run([sys.executable, BUILD_CHECK, build], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(root + "/", "")


class CheckBuildLayersTest(unittest.TestCase):
    def test_what_the_build_compiled_and_linked_is_held_to_the_layers(self):
        status, out = build_and_check(BUILT)
        self.assertEqual(status, 0, out)
        self.assertIn("go down the layers", out)

        status, out = build_and_check(with_faults())
        self.assertEqual(status, 1, out)
        for line in BUILD_FAULTS:
            self.assertIn(f"[check-build-layers] {line}\n", out)
        self.assertEqual(len(out.splitlines()), len(BUILD_FAULTS) + 1, out)

    def test_an_unbuilt_tree_fails(self):
        with tempfile.TemporaryDirectory() as root:
            files = {"CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(p CXX)\n"
                                       "add_library(halcyte_platform STATIC Platform/core/log.cpp)\n",
                     "Platform/core/log.cpp": "int f() { return 0; }\n"}
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            subprocess.run(["cmake", "-S", root, "-B", f"{root}/build", "-G", "Ninja"],
                           capture_output=True, check=True)
            done = subprocess.run([sys.executable, BUILD_CHECK, f"{root}/build"], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("halcyte_platform has no dependency records", done.stdout)


if __name__ == "__main__":
    unittest.main()
