#pragma once

// The renderer program's command handling: every command the host forwards
// (the guest's virtio-gpu control commands, after the host's translation) and
// the host's private set. Each command is checked against its layout, its
// identifiers and the budgets before anything reaches the 3D stack; whatever
// is wrong gets an error reply of the control header's shape, and the next
// command is served as usual. The guest's memory never reaches this process:
// a resource's backing is a host staging buffer of the size the host
// announced, which the host's uploads and downloads fill and read.
//
// Frames: a scanout set on display 0, a flush of the resource display 0
// shows, and a capture read the scanout's rectangle into a fresh memfd in
// BGRA, top row first, sealed against writes, growth and shrinking before it
// leaves (no writable mapping of it is ever made).
//
// Single-threaded: the program's one loop owns it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "SandboxEngine/gpu/renderer/render_backend.h"
#include "SandboxEngine/gpu/renderer_protocol.h"

namespace halcyte {

struct RendererBudgets {
  std::uint64_t gpuBytes = 1ull << 30;         // estimated storage of every resource
  std::uint64_t stagingBytes = 512ull << 20;   // host staging of every resource
  std::uint64_t resourceBytes = 256ull << 20;  // storage, and staging, of one resource
  std::size_t resources = 65536;
  std::size_t contexts = 256;
};

struct RendererServiceReply {
  std::vector<std::uint8_t> bytes;
  UniqueFd frame;  // valid: the frame `frameInfo` describes
  renderer_protocol::FrameInfo frameInfo;
};

class RendererService {
 public:
  static constexpr std::uint32_t maximumScanouts = 16;
  static constexpr std::uint32_t maximumTextureSide = 16384;

  explicit RendererService(RenderBackend& backend, RendererBudgets budgets = {});
  ~RendererService();
  RendererService(const RendererService&) = delete;
  RendererService& operator=(const RendererService&) = delete;

  RendererServiceReply handle(std::span<const std::uint8_t> command);

  struct Usage {
    std::uint32_t resources = 0, contexts = 0;
    std::uint64_t gpuBytes = 0, stagingBytes = 0, peakGpuBytes = 0, peakStagingBytes = 0;
  };
  Usage usage() const { return usage_; }
  std::pair<std::uint32_t, std::uint32_t> desktopSize() const { return {desktopWidth_, desktopHeight_}; }

 private:
  struct Resource {
    ResourceShape shape;
    bool buffer = false;
    std::uint64_t gpuBytes = 0;
    std::unique_ptr<std::uint8_t[]> staging;
    std::uint64_t stagingBytes = 0;
  };
  struct Mode {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool enabled = false;
  };
  struct Binding {
    std::uint32_t resource = 0, x = 0, y = 0, width = 0, height = 0;
  };
  using Bytes = std::span<const std::uint8_t>;

  RendererServiceReply dispatch(Bytes c);
  RendererServiceReply ok(Bytes c, std::uint32_t type = 0, std::size_t length = 24) const;
  RendererServiceReply error(Bytes c, std::uint32_t type) const;

  RendererServiceReply displayInfo(Bytes c);
  RendererServiceReply capsetInfo(Bytes c);
  RendererServiceReply capsetData(Bytes c);
  RendererServiceReply create2D(Bytes c);
  RendererServiceReply create3D(Bytes c);
  RendererServiceReply createResource(Bytes c, const ResourceShape& shape, bool buffer, std::uint64_t bytes);
  RendererServiceReply unref(Bytes c);
  RendererServiceReply setScanout(Bytes c);
  RendererServiceReply flush(Bytes c);
  RendererServiceReply transfer2D(Bytes c);
  RendererServiceReply detachBacking(Bytes c);
  RendererServiceReply contextCreate(Bytes c);
  RendererServiceReply contextDestroy(Bytes c);
  RendererServiceReply contextResource(Bytes c, bool attach);
  RendererServiceReply transfer3D(Bytes c, bool toHost);
  RendererServiceReply submit(Bytes c);
  RendererServiceReply reset(Bytes c);
  RendererServiceReply attachStaging(Bytes c);
  RendererServiceReply upload(Bytes c);
  RendererServiceReply download(Bytes c);
  RendererServiceReply setDisplaySize(Bytes c);
  RendererServiceReply setScanoutCount(Bytes c);
  RendererServiceReply setDesktopSize(Bytes c);
  RendererServiceReply setOutputGeometry(Bytes c);
  RendererServiceReply capture(Bytes c);
  RendererServiceReply resourceUsage(Bytes c);

  // `reply` with the frame of `scanout` attached when the scanout shows something.
  RendererServiceReply withFrame(RendererServiceReply reply, std::uint32_t scanout);
  void releaseStaging(Resource& resource);
  void forgetResource(std::uint32_t id);

  RenderBackend& backend_;
  RendererBudgets budgets_;
  std::map<std::uint32_t, Resource> resources_;
  std::set<std::uint32_t> contexts_;
  std::uint32_t scanoutCount_ = 1;
  std::array<Mode, maximumScanouts> modes_{};
  std::array<Binding, maximumScanouts> bindings_{};
  std::uint32_t desktopWidth_ = 0, desktopHeight_ = 0;
  std::vector<std::uint8_t> frameScratch_;  // the last frame's pixels, reused
  Usage usage_;
};

}  // namespace halcyte
