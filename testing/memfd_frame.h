#pragma once

// A guest frame as the renderer hands it over: BGRA pixels in a sealed memfd.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "SandboxEngine/gpu/gpu_frame.h"

namespace halcyte::testing {

// `pixels` holds width × height BGRA pixels, rows without padding; none when
// the memfd cannot be made.
inline std::shared_ptr<const GPUFrame> memfdFrame(std::uint32_t width, std::uint32_t height,
                                                  const std::vector<std::uint8_t>& pixels) {
  int fd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  UniqueFd owned(fd);
  if (::write(fd, pixels.data(), pixels.size()) != static_cast<ssize_t>(pixels.size())) return nullptr;
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  renderer_protocol::FrameInfo info{width, height, width * 4, GPUFrame::pixelFormatBGRA, pixels.size(), 0,
                                    renderer_protocol::FrameHandle::memfd};
  auto frame = GPUFrame::adopt(std::move(owned), info);
  return frame ? *frame : nullptr;
}

}  // namespace halcyte::testing
