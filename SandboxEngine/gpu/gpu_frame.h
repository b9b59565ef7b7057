#pragma once

// One frame the renderer hands back: a descriptor holding the pixels with its
// shape, in place of a shared GPU surface. The descriptor is a memfd sealed
// against shrinking (a dmabuf is reserved for hosts with a GPU), so the
// read-only mapping taken here can never fault: the renderer can neither
// truncate the memory under the view nor hand over less than the shape needs.
// A frame is immutable once adopted and may be shared between threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "SandboxEngine/gpu/renderer_protocol.h"

namespace halcyte {

enum class GPUFrameError {
  badDimensions,   // width or height outside 1...8192, or more than 32 Mi pixels
  badPixelFormat,  // anything but 'BGRA'
  badRowBytes,     // fewer than 4 bytes per pixel per row
  badAllocation,   // over 256 MiB, or smaller than the rows it must hold
  planar,          // planes present
  reservedHandle,  // a dmabuf: not accepted yet
  unsealed,        // not a memfd sealed against shrinking
  shortMemory,     // shorter than bytes per row x height
  mapFailed,
};

std::string_view describe(GPUFrameError error);

class GPUFrame {
 public:
  static constexpr std::uint32_t maximumSide = 8192;
  static constexpr std::uint64_t maximumPixels = 33554432;
  static constexpr std::uint32_t pixelFormatBGRA = 0x42475241;  // 'BGRA', 32 bits per pixel
  static constexpr std::uint64_t maximumAllocation = 268435456;  // 256 MiB

  // Checks the shape alone.
  static Result<void, GPUFrameError> check(const renderer_protocol::FrameInfo& info);

  // Takes `descriptor` as the frame `info` describes, after the shape checks
  // and the descriptor's seals and length, and maps it read-only.
  static Result<std::shared_ptr<const GPUFrame>, GPUFrameError> adopt(UniqueFd descriptor,
                                                                     const renderer_protocol::FrameInfo& info);

  ~GPUFrame();
  GPUFrame(const GPUFrame&) = delete;
  GPUFrame& operator=(const GPUFrame&) = delete;

  int descriptor() const { return descriptor_.get(); }
  renderer_protocol::FrameHandle handle() const { return info_.handle; }
  std::uint32_t width() const { return info_.width; }
  std::uint32_t height() const { return info_.height; }
  std::uint32_t bytesPerRow() const { return info_.bytesPerRow; }
  std::uint32_t pixelFormat() const { return info_.pixelFormat; }
  std::uint64_t allocationSize() const { return info_.allocationSize; }
  std::uint32_t planeCount() const { return info_.planeCount; }

  // The rows, bytesPerRow x height bytes, mapped read-only.
  std::span<const std::uint8_t> bytes() const { return {mapped_, mappedLength_}; }

 private:
  GPUFrame(UniqueFd descriptor, const renderer_protocol::FrameInfo& info, const std::uint8_t* mapped,
           std::size_t length)
      : descriptor_(std::move(descriptor)), info_(info), mapped_(mapped), mappedLength_(length) {}

  UniqueFd descriptor_;
  renderer_protocol::FrameInfo info_;
  const std::uint8_t* mapped_;
  std::size_t mappedLength_;
};

}  // namespace halcyte
