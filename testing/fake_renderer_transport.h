#pragma once

// An in-process renderer for command-processor tests: it records every
// command, keeps its own copy of each attached backing (upload writes it,
// download reads it), and answers like a well-behaved renderer unless the
// test's `script` returns another reply (or an error) for a command.

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte::testing {

class FakeRendererTransport {
 public:
  using Reply = RendererCommandProcessor::Reply;
  using Answer = Result<Reply, GPUError>;

  // Returns an answer to override the default for this command, or none.
  std::function<std::optional<Answer>(std::span<const std::uint8_t> command)> script;

  std::vector<std::vector<std::uint8_t>> commands;      // every command, in order
  std::map<std::uint32_t, std::vector<std::uint8_t>> backing;  // the renderer's copies
  int stops = 0;

  RendererCommandProcessor::Exchange exchange() {
    return [this](std::vector<std::uint8_t> command) -> RendererCommandProcessor::Awaiter {
      return [answer = handle(std::move(command))] { return answer; };
    };
  }
  std::function<void()> stopper() {
    return [this] { ++stops; };
  }

  // Commands of `type`, in order.
  std::vector<std::vector<std::uint8_t>> commandsOf(std::uint32_t type) const {
    std::vector<std::vector<std::uint8_t>> found;
    for (const auto& c : commands) {
      if (virtio_gpu::typeOf(c) == type) found.push_back(c);
    }
    return found;
  }

  // A control header reply of `type` answering `command` (fence, context echoed).
  static std::vector<std::uint8_t> header(std::span<const std::uint8_t> command, std::uint32_t type,
                                          std::size_t length = virtio_gpu::headerSize) {
    namespace vg = virtio_gpu;
    std::vector<std::uint8_t> reply(length, 0);
    vg::put32(type, 0, reply);
    const std::uint32_t fenced = vg::get32(command, vg::flagsOffset) & vg::flagFence;
    vg::put32(fenced, vg::flagsOffset, reply);
    if (fenced) vg::put64(vg::get64(command, vg::fenceOffset), vg::fenceOffset, reply);
    vg::put32(vg::get32(command, vg::contextOffset), vg::contextOffset, reply);
    return reply;
  }

 private:
  Answer handle(std::vector<std::uint8_t> command) {
    namespace vg = virtio_gpu;
    namespace rp = renderer_protocol;
    commands.push_back(command);
    if (script) {
      if (auto answer = script(command)) return std::move(*answer);
    }
    const std::uint32_t type = vg::typeOf(command);
    const std::uint32_t resource = vg::get32(command, 24);
    switch (type) {
      case vg::cmdGetCapsetInfo: {
        auto reply = header(command, vg::respOkCapsetInfo, 40);
        vg::put32(vg::get32(command, 24) + 1, 24, reply);
        vg::put32(1, 28, reply);
        vg::put32(4096, 32, reply);
        return Reply{reply, nullptr};
      }
      case vg::cmdGetDisplayInfo: return Reply{header(command, vg::respOkDisplayInfo), nullptr};
      case vg::cmdGetCapset: return Reply{header(command, vg::respOkCapset), nullptr};
      case rp::cmdAttachBacking:
        backing[resource].assign(static_cast<std::size_t>(vg::get64(command, 28)), 0);
        return Reply{header(command, vg::respOkNoData), nullptr};
      case rp::cmdUploadBacking: {
        auto& copy = backing[resource];
        const std::size_t offset = static_cast<std::size_t>(vg::get64(command, 28));
        const std::size_t n = vg::get32(command, 36);
        if (copy.size() < offset + n) copy.resize(offset + n);
        std::copy_n(command.begin() + rp::backingTransferHeaderSize, n, copy.begin() + static_cast<long>(offset));
        return Reply{header(command, vg::respOkNoData), nullptr};
      }
      case rp::cmdDownloadBacking: {
        const std::size_t offset = static_cast<std::size_t>(vg::get64(command, 28));
        const std::size_t n = vg::get32(command, 36);
        auto reply = header(command, vg::respOkNoData, vg::headerSize + n);
        auto& copy = backing[resource];
        if (copy.size() < offset + n) copy.resize(offset + n);
        std::copy_n(copy.begin() + static_cast<long>(offset), n, reply.begin() + vg::headerSize);
        return Reply{reply, nullptr};
      }
      default: return Reply{header(command, vg::respOkNoData), nullptr};
    }
  }
};

}  // namespace halcyte::testing
