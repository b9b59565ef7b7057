#pragma once

// Small helpers for tests: a private temporary directory with a short path
// (Unix socket paths are limited to 108 bytes) and a bounded wait.

#include <chrono>
#include <filesystem>
#include <functional>

namespace halcyte::testing {

class TempDir {
 public:
  TempDir();   // creates /tmp/hx-XXXXXX (0700)
  ~TempDir();  // removes it with everything inside
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` every millisecond until it holds or `timeout` passes, for
// work done by other threads. A guard against hangs, not a timing assertion.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// The source tree (for fixtures under testing/ and resources/).
std::filesystem::path sourceDirectory();

}  // namespace halcyte::testing
