// Front-end messages and guest memory from the fuzzer: the vsock back end
// never reads or writes outside guest RAM, never crashes, and only hands on
// packets that passed its checks.
//
// The first byte picks the mode: even, the rest is a stream of vhost-user
// messages; odd, the rest is guest RAM under a correctly set-up device, whose
// packets drive the stream bridge (a host listener waits on port 1234).

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/un.h>

#include <filesystem>

#include "Platform/vm/vhost_user_vsock_backend.h"
#include "Platform/vm/vsock_stream_bridge.h"

namespace {

using namespace halcyte;
using vhost_user::Request;

constexpr std::uint64_t guestCid = 3;
constexpr std::uint64_t ramSize = 64 * 1024;
constexpr std::uint64_t guestBase = 0x10000;
constexpr std::uint64_t userBase = 0x7f0000000000;
constexpr std::uint16_t queueSize = 16;

struct Link {
  int sockets[2] = {-1, -1};
  Link() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets); }
  ~Link() {
    ::close(sockets[0]);
    ::close(sockets[1]);
  }
  void drain() {
    char buffer[4096];
    while (::read(sockets[0], buffer, sizeof buffer) > 0) {
    }
  }
};

vhost_user::Message message(Request request, std::vector<std::uint8_t> payload, int fd = -1) {
  vhost_user::Message m;
  m.request = static_cast<std::uint32_t>(request);
  m.flags = vhost_user::version;
  m.payload = std::move(payload);
  if (fd >= 0) m.fds.emplace_back(::dup(fd));
  return m;
}

UniqueFd listenAt(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 64) != 0)
    std::abort();
  return fd;
}

// The host side of the bridge, made once: <dir>/vsock and a listener on 1234
// whose pending connections are dropped after every input.
struct HostSide {
  std::filesystem::path directory;
  UniqueFd connect, listener;
  HostSide() {
    char pattern[] = "/tmp/hx-vsock-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    directory = pattern;
    connect = listenAt(directory / "vsock");
    listener = listenAt(directory / "vsock_1234");
  }
  ~HostSide() {
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }
  void drop() {
    for (int fd; (fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  }
};

void checkPacket(VhostUserVsockBackend& backend, const virtio_vsock::Header& h, std::span<const std::uint8_t> p) {
  if (h.sourceCid != backend.guestCid() || h.destinationCid != virtio_vsock::hostCid || p.size() != h.length ||
      !virtio_vsock::knownOperation(h.operation))
    std::abort();
}

void fuzzMessages(const std::uint8_t* data, std::size_t size) {
  Link link;
  VhostUserVsockBackend backend(guestCid);
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto parsed = vhost_user::parse(rest);
    if (!parsed) return;
    rest = rest.subspan(vhost_user::headerSize + parsed->payload.size());
    if (!backend.handleMessage(link.sockets[1], std::move(parsed.value()))) return;
    link.drain();
  }
}

void fuzzGuestMemory(const std::uint8_t* data, std::size_t size) {
  Link link;
  UniqueFd ram(::memfd_create("guest-ram", MFD_CLOEXEC));
  if (!ram || ::ftruncate(ram.get(), ramSize) != 0) return;
  void* guest = ::mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ram.get(), 0);
  if (guest == MAP_FAILED) return;
  std::memcpy(guest, data, std::min<std::size_t>(size, ramSize));

  static HostSide host;
  VhostUserVsockBackend backend(guestCid);
  VsockStreamBridge bridge(backend, host.directory, UniqueFd(::fcntl(host.connect.get(), F_DUPFD_CLOEXEC, 0)));
  backend.setPacketHandler([&](const virtio_vsock::Header& h, std::span<const std::uint8_t> p) {
    checkPacket(backend, h, p);
    bridge.handlePacket(h, p);
  });
  int fd = link.sockets[1];
  GuestMemoryRegion region{guestBase, ramSize, userBase, 0};
  // Either way of notifying: with the event index the device reads and writes the rings' event fields too.
  std::uint64_t features = vhost_user::version1Feature;
  if (size > 0 && (data[size - 1] & 1)) features |= vhost_user::eventIndexFeature;
  bool ok = backend.handleMessage(fd, message(Request::setFeatures, vhost_user::encodeU64(features))) &&
            backend.handleMessage(fd, message(Request::setMemTable, vhost_user::encodeMemoryTable({&region, 1}), ram.get()));
  UniqueFd event(::memfd_create("kick", MFD_CLOEXEC));
  UniqueFd call(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  for (std::uint32_t q = 0; ok && q < 3; ++q) {
    std::uint64_t area = userBase + 0x1000 * q;
    ok = backend.handleMessage(fd, message(Request::setVringNum, vhost_user::encodeVringState({q, queueSize}))) &&
         backend.handleMessage(fd, message(Request::setVringAddr, vhost_user::encodeVringAddress(
                                                                      {q, 0, area, area + 0x800, area + 0x400, 0}))) &&
         backend.handleMessage(fd, message(Request::setVringCall, vhost_user::encodeU64(q), call.get())) &&
         backend.handleMessage(fd, message(Request::setVringKick, vhost_user::encodeU64(q), event.get()));
  }
  if (ok) {
    (void)backend.processTransmit();
    // What the loop does before it waits: the ring's notification fields are written.
    if (backend.armTransmitKick()) (void)backend.processTransmit();
    (void)bridge.flush();
    std::uint8_t payload[300] = {};
    virtio_vsock::Header h;
    for (int i = 0; i < 4; ++i) {
      if (auto sent = backend.sendToGuest(h, payload); !sent || !sent.value()) break;
    }
    // A payload written straight into the guest's buffers stays inside them.
    for (int i = 0; i < 4; ++i) {
      auto filled = backend.fillToGuest(h, sizeof payload, [](std::span<const iovec> pieces) {
        ssize_t total = 0;
        for (const auto& piece : pieces) {
          std::memset(piece.iov_base, 0x5a, piece.iov_len);
          total += static_cast<ssize_t>(piece.iov_len);
        }
        return total;
      });
      if (!filled || !filled.value()) break;
    }
  }
  bridge.closeAll();
  host.drop();
  ::munmap(guest, ramSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0)
    fuzzMessages(data + 1, size - 1);
  else
    fuzzGuestMemory(data + 1, size - 1);
  return 0;
}
