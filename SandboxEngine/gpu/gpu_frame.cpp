#include "SandboxEngine/gpu/gpu_frame.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace halcyte {

std::string_view describe(GPUFrameError error) {
  switch (error) {
    case GPUFrameError::badDimensions: return "The frame's width or height is out of range.";
    case GPUFrameError::badPixelFormat: return "The frame is not in BGRA format.";
    case GPUFrameError::badRowBytes: return "The frame's rows are too short for its width.";
    case GPUFrameError::badAllocation: return "The frame's allocation size is out of range.";
    case GPUFrameError::planar: return "The frame has planes.";
    case GPUFrameError::reservedHandle: return "The frame's descriptor kind is not supported.";
    case GPUFrameError::unsealed: return "The frame's memory is not sealed against shrinking.";
    case GPUFrameError::shortMemory: return "The frame's memory is shorter than its rows.";
    case GPUFrameError::mapFailed: return "The frame's memory could not be mapped.";
  }
  return "The frame is malformed.";
}

Result<void, GPUFrameError> GPUFrame::check(const renderer_protocol::FrameInfo& info) {
  if (info.width < 1 || info.width > maximumSide || info.height < 1 || info.height > maximumSide ||
      static_cast<std::uint64_t>(info.width) * info.height > maximumPixels)
    return fail(GPUFrameError::badDimensions);
  if (info.pixelFormat != pixelFormatBGRA) return fail(GPUFrameError::badPixelFormat);
  if (info.bytesPerRow < 4ull * info.width) return fail(GPUFrameError::badRowBytes);
  // The rows must fit the allocation, or a reader of bytesPerRow x height
  // bytes would run past what the renderer says it allocated.
  const std::uint64_t rows = static_cast<std::uint64_t>(info.bytesPerRow) * info.height;
  if (info.allocationSize > maximumAllocation || rows > info.allocationSize) return fail(GPUFrameError::badAllocation);
  if (info.planeCount != 0) return fail(GPUFrameError::planar);
  if (info.handle != renderer_protocol::FrameHandle::memfd) return fail(GPUFrameError::reservedHandle);
  return {};
}

Result<std::shared_ptr<const GPUFrame>, GPUFrameError> GPUFrame::adopt(UniqueFd descriptor,
                                                                      const renderer_protocol::FrameInfo& info) {
  if (auto checked = check(info); !checked) return fail(checked.error());
  // F_GET_SEALS fails on anything but a memfd, so this also checks the kind.
  int seals = ::fcntl(descriptor.get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return fail(GPUFrameError::unsealed);
  const std::size_t length = static_cast<std::size_t>(info.bytesPerRow) * info.height;
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) < length)
    return fail(GPUFrameError::shortMemory);
  // Populated at once: one call maps every page, where the first reader
  // (the view's texture upload, on the main thread) would fault them in one by one.
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, descriptor.get(), 0);
  if (mapped == MAP_FAILED) return fail(GPUFrameError::mapFailed);
  return std::shared_ptr<const GPUFrame>(
      new GPUFrame(std::move(descriptor), info, static_cast<const std::uint8_t*>(mapped), length));
}

GPUFrame::~GPUFrame() {
  // The mapping was made from this exact pointer and length in adopt().
  ::munmap(const_cast<std::uint8_t*>(mapped_), mappedLength_);
}

}  // namespace halcyte
