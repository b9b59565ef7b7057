/*
 * Sends each GPU log line either to syslog or to the innermost live capture. Captures form a chain
 * through previous_, and one function-local mutex guards both the head of the chain and the line
 * vectors.
 */
#include "SandboxEngine/gpu/gpu_system_log.h"

#include <syslog.h>

#include <mutex>

namespace halcyte {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>* capture = nullptr;  // guarded by mutex()

}  // namespace

void gpuSystemLog(std::string_view line) {
  {
    std::lock_guard lock(mutex());
    if (capture) {
      capture->emplace_back(line);
      return;
    }
  }
  // syslog takes a C string and a string_view need not end in a null byte, hence the copy.
  std::string text(line);
  ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

GPUSystemLogCapture::GPUSystemLogCapture() {
  std::lock_guard lock(mutex());
  previous_ = capture;
  capture = &lines_;
}

GPUSystemLogCapture::~GPUSystemLogCapture() {
  std::lock_guard lock(mutex());
  if (capture == &lines_) capture = previous_;
}

std::vector<std::string> GPUSystemLogCapture::lines() const {
  std::lock_guard lock(mutex());
  return lines_;
}

bool GPUSystemLogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

std::size_t GPUSystemLogCapture::count(std::string_view fragment) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
  return n;
}

}  // namespace halcyte
