// Feeds the command processor arbitrary guest commands over arbitrary guest
// memory. Input: 4 KiB of guest memory (zero-padded), then commands, each a
// 16-bit little-endian length (bit 15: the renderer refuses this one) and that
// many bytes. Commands may name any guest address, resource or VirGL stream.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "testing/fake_guest_memory.h"
#include "testing/fake_renderer_transport.h"

namespace {

using namespace halcyte;
namespace vg = virtio_gpu;
namespace rp = renderer_protocol;

constexpr std::uint64_t guestBase = 0x10000;
constexpr std::size_t guestSize = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::FakeGuestMemory memory(guestBase, guestSize);
  auto ram = memory.bytes();
  std::memset(ram.data(), 0, ram.size());
  const std::size_t initial = std::min(size, guestSize);
  std::memcpy(ram.data(), data, initial);
  data += initial;
  size -= initial;

  bool refuse = false;
  // A renderer that stores nothing: bare OK replies, or an error when told to refuse.
  auto answer = [&refuse](std::vector<std::uint8_t> command) -> RendererCommandProcessor::Answer {
    const std::uint32_t type = vg::typeOf(command);
    std::size_t length = vg::headerSize;
    std::uint32_t reply = vg::respOkNoData;
    if (type == vg::cmdGetCapsetInfo) {
      auto info = testing::FakeRendererTransport::header(command, vg::respOkCapsetInfo, 40);
      vg::put32(vg::get32(command, 24) + 1, 24, info);
      vg::put32(1, 28, info);
      vg::put32(4096, 32, info);
      return RendererCommandProcessor::Reply{info, nullptr};
    }
    if (type == rp::cmdDownloadBacking) length += vg::get32(command, 36);
    if (refuse) reply = vg::respErrOutOfMemory, length = vg::headerSize;
    return RendererCommandProcessor::Reply{testing::FakeRendererTransport::header(command, reply, length), nullptr};
  };
  auto exchange = [&answer](std::vector<std::uint8_t> command) -> RendererCommandProcessor::Awaiter {
    return [result = answer(std::move(command))] { return result; };
  };
  auto made = RendererCommandProcessor::create(exchange, [] {}, nullptr, {});
  if (!made) return 0;
  auto& processor = **made;
  auto read = memory.reader();
  auto write = memory.writer();
  while (size >= 2) {
    const std::uint16_t word = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    refuse = (word & 0x8000) != 0;
    const std::size_t length = std::min<std::size_t>(word & 0x7fff, size - 2);
    std::vector<std::uint8_t> command(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    (void)processor.forward(command, read, write);
    if (command.size() >= 28) (void)processor.cursorImage(vg::get32(command, 24), read);
  }
  return 0;
}
