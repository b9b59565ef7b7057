// A stand-in for the GPU renderer program, speaking the renderer protocol on
// descriptor 3. Each test scripts it with one JSON argument:
//
//   {"hello": 2 | "2" | "none" | "close" | "reply",   what to say first (default 2)
//    "actions": [action, ...],                       one per command, in order
//    "default": action,                              for the commands after them
//    "mode": "2d"}                                   draw 2D resources (below)
//
// In 2D mode the renderer keeps each 2D resource as a host buffer, copies
// uploads into its copy of the backing and transfers into the resource, and
// answers a scanout, a flush or a capture with a memfd frame of the
// resource: enough for a guest's framebuffer console. Display info reports
// the size of the last display-size or output-geometry command.
//
// An action (every field optional; the default is a correct reply):
//   "type", "length", "flags", "fence", "context", "ring"  override the reply's header or size
//   "capset": {"id", "maxVersion", "maxSize"}            a capset-info reply's fields
//   "error": "text"        answer with an error message
//   "frame": {"width", "height", "bytesPerRow", "format", "allocationSize",
//             "planes", "handle", "seal", "memory"}      attach a frame (memfd)
//   "silent": true         never answer this command
//   "hold": true           answer correctly once the renderer gets SIGUSR1
//   "exit": code           exit at once
//   "closeSocket": true    close the connection but keep running
//   "announce": n          send a reply header announcing n bytes, then go silent
//   "strayDescriptor": true  attach a descriptor to a plain reply
//   "requestId": n         answer under another request id
//   "delayMs": n           wait before answering
//
// A correct reply echoes the request's fence flag, fence id and context;
// capset infos name capset index + 1; a download carries its n bytes (each
// the low byte of its offset); resource usage is the full 88-byte record.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "SandboxEngine/gpu/renderer_channel.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace {

using namespace halcyte;
namespace rp = renderer_protocol;
namespace vg = virtio_gpu;
using json = nlohmann::json;

constexpr int channel = rp::channelDescriptor;

// SIGUSR1 releases the held requests: the handler only writes to this pipe.
int releasePipe[2] = {-1, -1};
void onRelease(int) { (void)!::write(releasePipe[1], "r", 1); }

[[noreturn]] void idleForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool send(rp::MessageKind kind, std::uint64_t id, std::span<const std::uint8_t> a,
          std::span<const std::uint8_t> b = {}, int descriptor = -1) {
  std::span<const std::uint8_t> parts[] = {a, b};
  return sendRendererMessage(channel, kind, id, parts, descriptor);
}

std::uint32_t successFor(std::uint32_t type) {
  switch (type) {
    case vg::cmdGetDisplayInfo: return vg::respOkDisplayInfo;
    case vg::cmdGetCapsetInfo: return vg::respOkCapsetInfo;
    case vg::cmdGetCapset: return vg::respOkCapset;
    default: return vg::respOkNoData;
  }
}

std::vector<std::uint8_t> correctReply(std::span<const std::uint8_t> command, const json& action) {
  const std::uint32_t type = vg::typeOf(command);
  std::size_t length = vg::headerSize;
  if (type == vg::cmdGetCapsetInfo) length = 40;
  if (type == rp::cmdDownloadBacking) length = vg::headerSize + vg::get32(command, 36);
  if (type == rp::cmdResourceUsage) length = 88;
  std::vector<std::uint8_t> reply(length, 0);
  vg::put32(successFor(type), 0, reply);
  const std::uint32_t fenced = vg::get32(command, vg::flagsOffset) & vg::flagFence;
  vg::put32(fenced, vg::flagsOffset, reply);
  if (fenced) vg::put64(vg::get64(command, vg::fenceOffset), vg::fenceOffset, reply);
  vg::put32(vg::get32(command, vg::contextOffset), vg::contextOffset, reply);
  if (type == vg::cmdGetCapsetInfo) {
    const json capset = action.value("capset", json::object());
    vg::put32(capset.value("id", vg::get32(command, 24) + 1), 24, reply);
    vg::put32(capset.value("maxVersion", 1u), 28, reply);
    vg::put32(capset.value("maxSize", 4096u), 32, reply);
  }
  if (type == rp::cmdDownloadBacking) {
    const std::uint64_t offset = vg::get64(command, 28);
    for (std::size_t i = vg::headerSize; i < reply.size(); ++i)
      reply[i] = static_cast<std::uint8_t>(offset + i - vg::headerSize);
  }
  if (type == rp::cmdResourceUsage) {
    for (std::size_t at = 24; at < 88; at += 4) vg::put32(static_cast<std::uint32_t>(at), at, reply);
  }
  return reply;
}

// A memfd frame as the action describes it; -1 when it cannot be made.
int makeFrame(const json& f, rp::FrameInfo& info) {
  info.width = f.value("width", 64u);
  info.height = f.value("height", 32u);
  info.bytesPerRow = f.value("bytesPerRow", info.width * 4);
  info.pixelFormat = f.value("format", 0x42475241u);
  info.allocationSize = f.value("allocationSize", static_cast<std::uint64_t>(info.bytesPerRow) * info.height);
  info.planeCount = f.value("planes", 0u);
  info.handle = static_cast<rp::FrameHandle>(f.value("handle", 0u));
  const std::uint64_t memory = f.value("memory", static_cast<std::uint64_t>(info.bytesPerRow) * info.height);
  int fd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(memory)) != 0) return -1;
  if (f.value("seal", true)) ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  return fd;
}

void answer(const RendererMessage& message, const json& action) {
  std::span<const std::uint8_t> command(message.payload);
  std::uint64_t id = action.value("requestId", message.header.requestId);
  if (action.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(action["delayMs"].get<int>()));
  if (action.contains("exit")) std::_Exit(action["exit"].get<int>());
  if (action.value("closeSocket", false)) {
    ::shutdown(channel, SHUT_RDWR);
    idleForever();
  }
  if (action.value("silent", false)) return;
  if (action.contains("announce")) {
    std::uint8_t header[rp::messageHeaderSize];
    rp::encodeHeader({action["announce"].get<std::uint32_t>(), rp::MessageKind::reply, id},
                     std::span<std::uint8_t, rp::messageHeaderSize>(header));
    (void)!::write(channel, header, sizeof header);
    idleForever();
  }
  if (action.contains("error")) {
    std::string text = action["error"].get<std::string>();
    send(rp::MessageKind::error, id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return;
  }
  auto reply = correctReply(command, action);
  if (action.contains("length")) reply.resize(action["length"].get<std::size_t>(), 0);
  if (action.contains("type")) vg::put32(action["type"].get<std::uint32_t>(), 0, reply);
  if (action.contains("flags")) vg::put32(action["flags"].get<std::uint32_t>(), vg::flagsOffset, reply);
  if (action.contains("fence")) vg::put64(action["fence"].get<std::uint64_t>(), vg::fenceOffset, reply);
  if (action.contains("context")) vg::put32(action["context"].get<std::uint32_t>(), vg::contextOffset, reply);
  if (action.contains("ring")) vg::put32(action["ring"].get<std::uint32_t>(), vg::ringOffset, reply);
  if (action.contains("frame")) {
    rp::FrameInfo info;
    int fd = makeFrame(action["frame"], info);
    std::uint8_t encoded[rp::frameInfoSize];
    rp::encodeFrameInfo(info, encoded);
    send(rp::MessageKind::frameReply, id, encoded, reply, fd);
    ::close(fd);
    return;
  }
  if (action.value("strayDescriptor", false)) {
    int fd = ::memfd_create("stray", MFD_CLOEXEC);
    send(rp::MessageKind::reply, id, reply, {}, fd);
    ::close(fd);
    return;
  }
  send(rp::MessageKind::reply, id, reply);
}

// The 2D mode's state: resources, their backing copies, scanouts and the
// display size. Every guest-chosen number is checked before it sizes
// anything.
struct TwoD {
  struct Resource {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;   // width x height x 4, BGRA
    std::vector<std::uint8_t> backing;  // the guest memory copy the host uploads
  };
  static constexpr std::uint64_t maximumBytes = 64ull << 20;  // per resource and per backing
  std::map<std::uint32_t, Resource> resources;
  std::map<std::uint32_t, std::uint32_t> scanouts;  // scanout -> resource
  struct Mode {
    std::uint32_t x = 0, y = 0, width = 1024, height = 768;
    bool enabled = true;
  };
  std::map<std::uint32_t, Mode> modes{{0, Mode{}}};

  // Sends the reply to `message`, with a frame of `resource` when it exists.
  void reply(const RendererMessage& message, std::vector<std::uint8_t> bytes, std::uint32_t resource) {
    auto found = resources.find(resource);
    if (resource == 0 || found == resources.end()) {
      send(rp::MessageKind::reply, message.header.requestId, bytes);
      return;
    }
    const Resource& r = found->second;
    rp::FrameInfo info{r.width, r.height, r.width * 4, 0x42475241, r.pixels.size(), 0, rp::FrameHandle::memfd};
    int fd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(r.pixels.size())) != 0 ||
        ::pwrite(fd, r.pixels.data(), r.pixels.size(), 0) != static_cast<ssize_t>(r.pixels.size())) {
      if (fd >= 0) ::close(fd);
      send(rp::MessageKind::reply, message.header.requestId, bytes);
      return;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    std::uint8_t encoded[rp::frameInfoSize];
    rp::encodeFrameInfo(info, encoded);
    send(rp::MessageKind::frameReply, message.header.requestId, encoded, bytes, fd);
    ::close(fd);
  }

  // True when the command was answered here.
  bool handle(const RendererMessage& message) {
    std::span<const std::uint8_t> c(message.payload);
    const std::uint32_t type = vg::typeOf(c);
    auto ok = correctReply(c, json::object());
    auto refuse = [&] {
      vg::put32(vg::respErrInvalidParameter, 0, ok);
      ok.resize(vg::headerSize);
      send(rp::MessageKind::reply, message.header.requestId, ok);
      return true;
    };
    switch (type) {
      case vg::cmdResourceCreate2D: {
        const std::uint32_t id = vg::get32(c, 24), width = vg::get32(c, 32), height = vg::get32(c, 36);
        const std::uint64_t bytes = std::uint64_t{width} * height * 4;
        if (id == 0 || width == 0 || height == 0 || width > 8192 || height > 8192 || bytes > maximumBytes)
          return refuse();
        resources[id] = Resource{width, height, std::vector<std::uint8_t>(bytes, 0), {}};
        break;
      }
      case vg::cmdResourceUnref:
        resources.erase(vg::get32(c, 24));
        break;
      case rp::cmdAttachBacking: {
        auto found = resources.find(vg::get32(c, 24));
        const std::uint64_t total = vg::get64(c, 28);
        if (found == resources.end()) return false;  // a 3D or buffer resource: the default answer
        if (total > maximumBytes) return refuse();
        found->second.backing.assign(total, 0);
        break;
      }
      case rp::cmdUploadBacking: {
        auto found = resources.find(vg::get32(c, 24));
        if (found == resources.end()) return false;
        const std::uint64_t offset = vg::get64(c, 28);
        const std::uint64_t n = vg::get32(c, 36);
        auto& backing = found->second.backing;
        if (c.size() < rp::backingTransferHeaderSize + n || offset > backing.size() || n > backing.size() - offset)
          return refuse();
        std::copy_n(c.begin() + rp::backingTransferHeaderSize, n, backing.begin() + static_cast<long>(offset));
        break;
      }
      case vg::cmdTransferToHost2D: {
        auto found = resources.find(vg::get32(c, 48));
        if (found == resources.end()) return refuse();
        Resource& r = found->second;
        const std::uint64_t x = vg::get32(c, 24), y = vg::get32(c, 28), w = vg::get32(c, 32), h = vg::get32(c, 36);
        const std::uint64_t offset = vg::get64(c, 40);
        if (x + w > r.width || y + h > r.height) return refuse();
        const std::uint64_t stride = std::uint64_t{r.width} * 4;
        for (std::uint64_t row = 0; row < h; ++row) {
          const std::uint64_t from = offset + row * stride;
          const std::uint64_t to = (y + row) * stride + x * 4;
          if (from > r.backing.size() || w * 4 > r.backing.size() - from) break;  // what the backing holds
          std::copy_n(r.backing.begin() + static_cast<long>(from), w * 4, r.pixels.begin() + static_cast<long>(to));
        }
        break;
      }
      case vg::cmdSetScanout: {
        const std::uint32_t scanout = vg::get32(c, 40), resource = vg::get32(c, 44);
        if (resource == 0) {
          scanouts.erase(scanout);
        } else {
          if (!resources.count(resource)) return refuse();
          scanouts[scanout] = resource;
        }
        reply(message, ok, resource);
        return true;
      }
      case vg::cmdResourceFlush:
        reply(message, ok, vg::get32(c, 40));
        return true;
      case rp::cmdCaptureScanout: {
        auto bound = scanouts.find(vg::get32(c, 24));
        reply(message, ok, bound == scanouts.end() ? 0 : bound->second);
        return true;
      }
      case vg::cmdGetDisplayInfo: {
        std::vector<std::uint8_t> info(vg::headerSize + 16 * 24, 0);
        std::copy_n(ok.begin(), vg::headerSize, info.begin());
        for (auto& [index, mode] : modes) {
          if (index >= 16) continue;
          const std::size_t at = vg::headerSize + 24 * index;
          vg::put32(mode.x, at, info);
          vg::put32(mode.y, at + 4, info);
          vg::put32(mode.width, at + 8, info);
          vg::put32(mode.height, at + 12, info);
          vg::put32(mode.enabled ? 1 : 0, at + 16, info);
        }
        send(rp::MessageKind::reply, message.header.requestId, info);
        return true;
      }
      case rp::cmdSetDisplaySize:
        modes[0] = Mode{0, 0, vg::get32(c, 24), vg::get32(c, 28), true};
        break;
      case rp::cmdSetOutputGeometry:
        modes[vg::get32(c, 24)] =
            Mode{vg::get32(c, 40), vg::get32(c, 44), vg::get32(c, 28), vg::get32(c, 32), vg::get32(c, 36) == 1};
        break;
      case rp::cmdReset:
        resources.clear();
        scanouts.clear();
        break;
      default:
        return false;
    }
    send(rp::MessageKind::reply, message.header.requestId, ok);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  json script = argc > 1 ? json::parse(argv[1], nullptr, false) : json::object();
  if (script.is_discarded()) return 2;
  ::fcntl(channel, F_SETFL, ::fcntl(channel, F_GETFL) | O_NONBLOCK);

  // Before the hello: a host may signal as soon as it has connected.
  if (::pipe2(releasePipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction release {};
  release.sa_handler = onRelease;
  ::sigaction(SIGUSR1, &release, nullptr);

  const json hello = script.value("hello", json(2));
  if (hello == "close") return 0;
  if (hello == "none") idleForever();
  if (hello == "reply") {
    std::uint8_t header[24] = {};
    send(rp::MessageKind::reply, 0, header);
  } else if (hello.is_string()) {
    std::string text = hello.get<std::string>();
    send(rp::MessageKind::hello, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } else {
    std::uint8_t version[4];
    vg::put32(hello.get<std::uint32_t>(), 0, version);
    send(rp::MessageKind::hello, 0, version);
  }

  const json actions = script.value("actions", json::array());
  const json fallback = script.value("default", json::object());
  std::size_t received = 0;
  const bool twoDimensional = script.value("mode", std::string()) == "2d";
  TwoD twoD;
  RendererMessageReader reader;
  std::vector<RendererMessage> held;
  for (;;) {
    RendererMessage message;
    auto outcome = reader.read(channel, message);
    if (outcome == RendererReadOutcome::wouldBlock) {
      pollfd p[2] = {{channel, POLLIN, 0}, {releasePipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) > 0 && p[1].revents) {
        char drained[64];
        while (::read(releasePipe[0], drained, sizeof drained) > 0) {
        }
        for (const auto& m : held) answer(m, json::object());
        held.clear();
      }
      continue;
    }
    if (outcome != RendererReadOutcome::message) return 0;  // the host closed the connection
    const json& action = received < actions.size() ? actions[received] : fallback;
    ++received;
    if (twoDimensional && action.empty() && twoD.handle(message)) continue;
    if (action.value("hold", false)) {
      held.push_back(std::move(message));
      continue;
    }
    answer(message, action);
  }
}
