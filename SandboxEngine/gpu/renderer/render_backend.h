#pragma once

// What the renderer program needs of a 3D stack, below the command checks of
// RendererService: resources, host staging memory attached as a resource's
// backing, transfers between them, contexts, VirGL streams and fences. The
// service has checked every identifier and size before it calls in; the
// backend still refuses what the stack itself rejects (a false result).
//
// One implementation runs on virglrenderer (VirglRenderBackend); the tests
// use testing/fake_render_backend.h.

#include <cstdint>
#include <span>
#include <string_view>

namespace halcyte {

struct ResourceShape {
  std::uint32_t id = 0;
  std::uint32_t target = 0;  // 0 buffer, 2 2D texture, ...
  std::uint32_t format = 0;  // a VirGL format number
  std::uint32_t bind = 0;
  std::uint32_t width = 0, height = 0, depth = 0;
  std::uint32_t arraySize = 0, lastLevel = 0, samples = 0;
  std::uint32_t flags = 0;
};

struct TransferBox {
  std::uint32_t x = 0, y = 0, z = 0;
  std::uint32_t width = 0, height = 0, depth = 0;
};

// A transfer between a resource and its attached staging memory.
struct StagingTransfer {
  std::uint32_t resource = 0;
  std::uint32_t context = 0;  // 0: the renderer's own
  std::uint32_t level = 0;
  std::uint32_t stride = 0, layerStride = 0;
  TransferBox box;
  std::uint64_t offset = 0;  // into the staging memory
};

class RenderBackend {
 public:
  struct Capset {
    std::uint32_t maxVersion = 0;
    std::uint32_t maxSize = 0;  // bytes
  };

  virtual ~RenderBackend() = default;

  virtual Capset capset(std::uint32_t id) = 0;
  virtual bool fillCapset(std::uint32_t id, std::uint32_t version, std::span<std::uint8_t> into) = 0;

  virtual bool createResource(const ResourceShape& shape) = 0;
  virtual void destroyResource(std::uint32_t id) = 0;
  // `memory` stays valid and attached until detachStaging() or destroyResource().
  virtual bool attachStaging(std::uint32_t id, std::span<std::uint8_t> memory) = 0;
  virtual void detachStaging(std::uint32_t id) = 0;
  virtual bool writeFromStaging(const StagingTransfer& transfer) = 0;  // staging -> resource
  virtual bool readToStaging(const StagingTransfer& transfer) = 0;    // resource -> staging
  // Reads `box` of a resource's level 0 into `into`, rows `stride` bytes apart,
  // in the resource's own format and the guest's row order (top row first).
  virtual bool readPixels(std::uint32_t id, const TransferBox& box, std::uint32_t stride,
                          std::span<std::uint8_t> into) = 0;

  virtual bool createContext(std::uint32_t id, std::string_view name) = 0;
  virtual void destroyContext(std::uint32_t id) = 0;
  virtual void attachResource(std::uint32_t context, std::uint32_t resource) = 0;
  virtual void detachResource(std::uint32_t context, std::uint32_t resource) = 0;
  // A VirGL command stream, whole 32-bit words.
  virtual bool submit(std::uint32_t context, std::span<const std::uint32_t> words) = 0;
  // Waits until the work queued so far has completed (a fenced command).
  virtual bool finish(std::uint32_t context) = 0;

  // Destroys every context and resource.
  virtual void reset() = 0;
};

}  // namespace halcyte
