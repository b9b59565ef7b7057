#pragma once

// RenderBackend on virglrenderer, with its EGL surfaceless platform on Mesa
// (llvmpipe where the host has no GPU). virglrenderer keeps global state, so
// a process holds at most one of these.

#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "SandboxEngine/gpu/renderer/render_backend.h"

namespace halcyte {

class VirglRenderBackend final : public RenderBackend {
 public:
  // Nothing, with the reason in `error`, when the 3D stack cannot start.
  static std::unique_ptr<VirglRenderBackend> create(std::string& error);
  ~VirglRenderBackend() override;
  VirglRenderBackend(const VirglRenderBackend&) = delete;
  VirglRenderBackend& operator=(const VirglRenderBackend&) = delete;

  Capset capset(std::uint32_t id) override;
  bool fillCapset(std::uint32_t id, std::uint32_t version, std::span<std::uint8_t> into) override;
  bool createResource(const ResourceShape& shape) override;
  void destroyResource(std::uint32_t id) override;
  bool attachStaging(std::uint32_t id, std::span<std::uint8_t> memory) override;
  void detachStaging(std::uint32_t id) override;
  bool writeFromStaging(const StagingTransfer& transfer) override;
  bool readToStaging(const StagingTransfer& transfer) override;
  bool readPixels(std::uint32_t id, const TransferBox& box, std::uint32_t stride,
                  std::span<std::uint8_t> into) override;
  bool createContext(std::uint32_t id, std::string_view name) override;
  void destroyContext(std::uint32_t id) override;
  void attachResource(std::uint32_t context, std::uint32_t resource) override;
  void detachResource(std::uint32_t context, std::uint32_t resource) override;
  bool submit(std::uint32_t context, std::span<const std::uint32_t> words) override;
  bool finish(std::uint32_t context) override;
  void reset() override;

 private:
  VirglRenderBackend() = default;
  static void writeFence(void* cookie, std::uint32_t fence);

  std::map<std::uint32_t, std::unique_ptr<iovec>> iovecs_;  // attached staging, by resource
  std::uint32_t nextFence_ = 0;
  std::uint32_t lastFence_ = 0;  // the newest fence the stack reported done
};

}  // namespace halcyte
