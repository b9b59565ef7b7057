#pragma once

// One headless Chromium for the browser harness: started with a fresh
// profile folder and DevTools on 127.0.0.1 at a port of its own choosing
// (read from the folder's DevToolsActivePort), in a process group of its
// own that dies with this process. stop() ends the whole group and removes
// the folder; the destructor stops.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halcyte::testing {

class HeadlessChromium {
 public:
  HeadlessChromium() = default;
  ~HeadlessChromium() { stop(); }
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Starts `executable` and waits until its DevTools port is known. On
  // failure returns the reason and leaves nothing running.
  std::optional<std::string> start(const std::string& executable, std::chrono::milliseconds timeLimit);
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path profile_;
};

}  // namespace halcyte::testing
