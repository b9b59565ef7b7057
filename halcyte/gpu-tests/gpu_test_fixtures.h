#pragma once

// What the GPU command tests share: captured output streams, memfd frames
// filled with one colour, and a GPUTestEnvironment over a given executor.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SandboxEngine/gpu/gpu_frame.h"
#include "halcyte/gpu-tests/gpu_test_environment.h"

namespace halcyte::testing {

class CapturedStream {
 public:
  CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A sealed memfd frame of one BGRA colour.
inline std::shared_ptr<const GPUFrame> solidFrame(std::uint32_t width, std::uint32_t height,
                                                  std::array<std::uint8_t, 4> bgra) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(bgra.begin(), bgra.end(), pixels.begin() + i);
  int fd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::write(fd, pixels.data(), pixels.size()) != static_cast<ssize_t>(pixels.size())) return nullptr;
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  renderer_protocol::FrameInfo info{width, height, width * 4, GPUFrame::pixelFormatBGRA, pixels.size(), 0,
                                    renderer_protocol::FrameHandle::memfd};
  auto frame = GPUFrame::adopt(UniqueFd(fd), info);
  return frame ? *frame : nullptr;
}

// Turns `executor` and Qt's events until done, or throws after `limit` of real time.
inline void turnUntil(const std::function<bool()>& done, const std::function<void()>& step,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the run did not end");
    step();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

}  // namespace halcyte::testing
