# Third-party libraries, all from Debian 12 packages (scripts/install-deps).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(halcyte_asio INTERFACE)
target_include_directories(halcyte_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(halcyte_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(halcyte_asio INTERFACE Threads::Threads)

# Qt 6 Widgets: the application's windows and its main loop (halcyte/ only).
if(HALCYTE_APP)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
endif()
# Qt Test, for the application's view tests (found here, so that every folder
# sees this one target). Its interface defines the test's source and build
# folders, which no test reads: they would put the clone's path on every
# compile line, and a fresh clone would then miss the compiler cache.
if(HALCYTE_APP AND HALCYTE_TESTS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  get_target_property(halcyte_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER halcyte_qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(SOURCE|BUILD)DIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${halcyte_qt_test_definitions}")
endif()

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(halcyte_cli11 INTERFACE)
target_include_directories(halcyte_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})

if(HALCYTE_TESTS OR HALCYTE_BENCH)  # the benchmarks share the test doubles
  find_package(GTest REQUIRED)
endif()
if(HALCYTE_BENCH)
  find_package(benchmark REQUIRED)
endif()
