#pragma once

// The few GPU reports that go to the system log (syslog(3)) rather than to
// standard output: the renderer client's "[GPU renderer] " lines and the
// command processor's rejection, upload and budget lines. Tests install a
// capture in place of syslog.

#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

// Writes one line to the system log, or to the active capture.
void gpuSystemLog(std::string_view line);

// While alive, lines go here instead of syslog. Captures nest: the newest
// takes the lines, and the one before it takes them again once it is gone.
class GPUSystemLogCapture {
 public:
  GPUSystemLogCapture();
  ~GPUSystemLogCapture();
  GPUSystemLogCapture(const GPUSystemLogCapture&) = delete;
  GPUSystemLogCapture& operator=(const GPUSystemLogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  std::size_t count(std::string_view fragment) const;

 private:
  std::vector<std::string> lines_;                  // guarded by the log's mutex
  std::vector<std::string>* previous_ = nullptr;  // the capture this one hides
};

}  // namespace halcyte
