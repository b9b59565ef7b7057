/*
 * Implements the temporary directory, the polling wait and the source tree lookup that tests
 * share.
 */
#include "testing/test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace halcyte::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/hx-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // One last look, in case the condition came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::filesystem::path sourceDirectory() {
  const char* dir = std::getenv("HALCYTE_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace halcyte::testing
