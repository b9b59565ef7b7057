# Shared compile settings and the helpers every module uses to declare its tests,
# fuzzers and benchmarks.

add_library(halcyte_options INTERFACE)
target_compile_options(halcyte_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# A unity build includes each source from a generated one, so GCC takes every
# source for a header and warns on each coroutine frame that holds a file-local type.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(halcyte_options INTERFACE -Wno-subobject-linkage)
endif()
if(HALCYTE_WERROR)
  target_compile_options(halcyte_options INTERFACE -Werror)
endif()
if(HALCYTE_SANITIZE)
  target_compile_options(halcyte_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halcyte_options INTERFACE -fsanitize=address,undefined)
endif()
if(HALCYTE_FUZZ)
  # clang 14 cannot emit coroutine frames under coverage with UBSan's
  # function-type check ("Cannot represent a difference across sections").
  target_compile_options(halcyte_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                                                   -fno-omit-frame-pointer)
  target_link_options(halcyte_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(halcyte_options INTERFACE ${PROJECT_SOURCE_DIR})

# Tests on a virtual X server draw through Mesa's software driver, which the
# GL library unloads at exit, before LeakSanitizer's check: what it holds then
# shows as leaks of an unknown module. Under the sanitizers those tests load
# it up front (HALCYTE_GL_TEST_PRELOAD goes into their `env` command), so it
# stays mapped to the end.
set(HALCYTE_GL_TEST_PRELOAD "")
if(HALCYTE_SANITIZE OR HALCYTE_FUZZ)
  find_file(HALCYTE_MESA_SOFTWARE_DRIVER swrast_dri.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri NO_DEFAULT_PATH)
  if(HALCYTE_MESA_SOFTWARE_DRIVER)
    set(HALCYTE_GL_TEST_PRELOAD "LD_PRELOAD=${HALCYTE_MESA_SOFTWARE_DRIVER}")
  endif()
endif()

# Heavy headers compiled once per target: parsing the standard library, Asio
# and nlohmann/json (and Qt's widget headers with QT) is
# most of a translation unit's compile time. A file whose own includes clash
# with Qt's keyword macros (GLib's headers) #undefs them itself.
set(HALCYTE_PCH_HEADERS
  <nlohmann/json.hpp> <string> <string_view> <vector> <optional> <functional> <memory> <map>
  <chrono> <mutex> <atomic> <thread> <variant> <filesystem>
  <asio/io_context.hpp> <asio/strand.hpp> <asio/post.hpp> <asio/steady_timer.hpp>)
set(HALCYTE_PCH_QT_HEADERS
  <QApplication> <QWidget> <QPainter> <QLabel> <QVBoxLayout> <QHBoxLayout> <QPushButton>
  <QLineEdit> <QImage> <QString> <QTimer> <QPointer> <QKeyEvent> <QMouseEvent>)
#
# GCC only: CMake hands clang the header as `-Xclang -include -Xclang <absolute
# path>`, which the compiler cache cannot make relative, so every user of the
# header would miss the cache in a fresh clone (it saves clang a fifth of a
# library's compile time, less than the cache gives back).
function(halcyte_precompile target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "" ${ARGN})
  set(headers ${HALCYTE_PCH_HEADERS})
  if(ARG_QT)
    list(APPEND headers ${HALCYTE_PCH_QT_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# halcyte_add_tests(<name> SOURCES <files...> LIBS <targets...> [LOCK <resource>])
# LOCK: the executable's tests never run beside another test holding the same
# resource (a well-known name on the shared session bus, say).
# GoogleTest executables, one per folder (or one per library a folder
# builds), registered with CTest. When
# HALCYTE_TEST_FOLDERS lists folders, only tests under them are built (every
# preset leaves it empty). In the sanitizer preset they run on the same
# instrumented libraries as the fuzzers.
function(halcyte_add_tests name)
  if(NOT HALCYTE_TESTS)
    return()
  endif()
  if(HALCYTE_TEST_FOLDERS)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    set(selected OFF)
    foreach(prefix IN LISTS HALCYTE_TEST_FOLDERS)
      if(folder STREQUAL prefix OR folder MATCHES "^${prefix}/")
        set(selected ON)
      endif()
    endforeach()
    if(NOT selected)
      return()
    endif()
  endif()
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} halcyte_testing GTest::gmock halcyte_test_main halcyte_options)
  # No precompiled header: a test executable compiles in one to four unity
  # batches, and building its header costs more than the batches save by it.
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  # gtest_discover_tests splits every property value at ";" (escaping does not
  # survive its two passes), so each variable comes in a property of its own:
  # one through ENVIRONMENT, the other through ENVIRONMENT_MODIFICATION.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ${lock} ENVIRONMENT "HALCYTE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "HALCYTE_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# halcyte_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# libFuzzer targets, built in the clang presets: "fuzz" (optimised, the one
# scripts/run-fuzzers runs) and "sanitize" (-O0, beside the sanitizer tests).
function(halcyte_add_fuzzer name)
  if(NOT HALCYTE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} halcyte_options)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY HALCYTE_FUZZERS ${name})
endfunction()

# halcyte_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(halcyte_add_benchmark name)
  if(NOT HALCYTE_BENCH OR HALCYTE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark halcyte_options)
endfunction()

# halcyte_built_paths(<target> <name> <path> [<name> <path>...])
# Gives <target> the constants `halcyte::built::<name>` (const char[]), each
# holding its path (generator expressions allowed), in one generated source of
# their own. A path on a compile line differs from one checkout to the next, so
# every unity batch of the target would miss the compiler cache in a fresh
# clone; this way only the one small source does.
function(halcyte_built_paths target)
  set(content "// Generated by CMake: paths of this build tree.\nnamespace halcyte::built {\n")
  while(ARGN)
    list(POP_FRONT ARGN name path)
    string(APPEND content "extern const char ${name}[];\nconst char ${name}[] = R\"built(${path})built\";\n")
  endwhile()
  string(APPEND content "}  // namespace halcyte::built\n")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_built_paths.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "${content}")
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
