#pragma once

// For tests and benchmarks: plays QEMU and the guest's virtio-vsock driver
// against the user-space vsock device. "Guest RAM" is a memfd with split
// rings rx, tx and event; the device's loop (serveVsockDevice) runs on a
// thread of its own, the guest on the caller's.
//
// Like a real driver it negotiates the event index unless told not to: it
// then kicks only where the device asked for it and asks for a signal only
// when it is about to wait. Without it, it honours the device's "no notify"
// flag.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/vm/vsock_device_service.h"
#include "Platform/vm/vsock_stream_bridge.h"

namespace halcyte::testing {

// The device executable of this build, beside the halcyte executable.
inline std::filesystem::path builtVsockDeviceProgram() {
  if (const char* dir = std::getenv("HALCYTE_BINARY_DIR"); dir && *dir)
    return std::filesystem::path(dir) / "halcyte" / "halcyte-vsock-device";
  // build/<preset>/Platform/vm/<test> -> build/<preset>/halcyte/
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "halcyte" /
         "halcyte-vsock-device";
}

class VsockTestFrontEnd {
 public:
  static constexpr std::uint64_t guestCid = 7;
  static constexpr std::uint16_t queueSize = 64;
  // A header and the largest payload: one packet per 64 KiB read.
  static constexpr std::uint32_t receiveBufferSize = virtio_vsock::headerSize + virtio_vsock::maximumPayloadSize;

  struct Packet {
    virtio_vsock::Header header;
    std::vector<std::uint8_t> payload;
    virtio_vsock::Operation operation() const { return static_cast<virtio_vsock::Operation>(header.operation); }
  };

  explicit VsockTestFrontEnd(std::filesystem::path directory, VsockStreamBridge::Limits limits = {},
                             bool eventIndex = true)
      : directory_(std::move(directory)), eventIndex_(eventIndex) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_);
    ram_ = UniqueFd(::memfd_create("guest-ram", MFD_CLOEXEC));
    [[maybe_unused]] int sized = ::ftruncate(ram_.get(), ramSize);
    guest_ = static_cast<std::uint8_t*>(::mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ram_.get(), 0));
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    bridge_.emplace(backend_, directory_, listen(directory_ / "vsock"), limits);
    backend_.setPacketHandler([this](const virtio_vsock::Header& h, std::span<const std::uint8_t> p) {
      bridge_->handlePacket(h, p);
    });
    loop_ = std::thread([this] { result_ = serveVsockDevice(backend_, *bridge_, sockets_[1], stop_.get()); });
  }

  ~VsockTestFrontEnd() {
    stopDevice();
    ::munmap(guest_, ramSize);
    ::close(sockets_[0]);
    ::close(sockets_[1]);
  }

  // Ends the device's loop; afterwards the bridge and backend may be read.
  std::optional<Result<void, VsockBackendError>> stopDevice() {
    if (loop_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
      loop_.join();
    }
    return result_;
  }
  // Waits for the loop to end by itself (a broken ring, a lost connection).
  std::optional<Result<void, VsockBackendError>> waitForDeviceEnd() {
    if (loop_.joinable()) loop_.join();
    return result_;
  }

  VsockStreamBridge& bridge() { return *bridge_; }
  VhostUserVsockBackend& backend() { return backend_; }
  std::uint8_t* guestMemory() { return guest_; }
  int frontEndSocket() { return sockets_[0]; }

  // QEMU's start-up sequence: features, memory table, the three rings; then
  // the guest driver offers every rx buffer.
  void start() {
    using vhost_user::Request;
    message(Request::setOwner, {});
    message(Request::getFeatures, {});
    reply();
    std::uint64_t features = VhostUserVsockBackend::supportedFeatures;
    if (!eventIndex_) features &= ~vhost_user::eventIndexFeature;
    message(Request::setFeatures, vhost_user::encodeU64(features));
    message(Request::getProtocolFeatures, {});
    reply();
    message(Request::setProtocolFeatures, vhost_user::encodeU64(VhostUserVsockBackend::supportedProtocolFeatures));
    GuestMemoryRegion region{guestBase, ramSize, userBase, 0};
    int ram = ram_.get();
    message(Request::setMemTable, vhost_user::encodeMemoryTable({&region, 1}), {&ram, 1});
    for (std::uint32_t q = 0; q < 3; ++q) {
      message(Request::setVringNum, vhost_user::encodeVringState({q, queueSize}));
      message(Request::setVringBase, vhost_user::encodeVringState({q, 0}));
      vhost_user::VringAddress address{q, 0, userBase + descriptors(q), userBase + used(q), userBase + available(q), 0};
      message(Request::setVringAddr, vhost_user::encodeVringAddress(address));
      kicks_[q] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      calls_[q] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      int call = calls_[q].get(), kick = kicks_[q].get();
      message(Request::setVringCall, vhost_user::encodeU64(q), {&call, 1});
      message(Request::setVringKick, vhost_user::encodeU64(q), {&kick, 1});
    }
    for (std::uint16_t i = 0; i < queueSize; ++i) {
      writeDescriptor(rx, i, guestBase + receiveBuffer(i), receiveBufferSize, 2);
      offer(rx, i);
      freeTransmitSlots_.push_back(i);
    }
    // The rings start last, with the buffers already there.
    for (std::uint32_t q = 0; q < 3; ++q) message(Request::setVringEnable, vhost_user::encodeVringState({q, 1}));
    kick(rx);
  }

  // What a guest reset does to the device: QEMU stops the rings.
  void stopRings() {
    for (std::uint32_t q = 0; q < 3; ++q) {
      message(vhost_user::Request::getVringBase, vhost_user::encodeVringState({q, 0}));
      reply();
    }
  }

  void message(vhost_user::Request request, std::vector<std::uint8_t> payload, std::span<const int> fds = {}) {
    vhost_user::sendMessage(sockets_[0], static_cast<std::uint32_t>(request), vhost_user::version, payload, fds);
  }
  std::optional<vhost_user::Message> reply() {
    auto m = vhost_user::receive(sockets_[0]);
    if (!m) return std::nullopt;
    return std::move(m.value());
  }

  // Queues one packet on tx (header.length is set from the payload) and kicks.
  // False when no tx buffer came back within the time limit.
  bool send(virtio_vsock::Header header, std::span<const std::uint8_t> payload = {},
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    header.length = static_cast<std::uint32_t>(payload.size());
    return sendRaw(header, payload, limit);
  }
  // The same, with the header's length field left as given.
  bool sendRaw(const virtio_vsock::Header& header, std::span<const std::uint8_t> payload,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reclaimTransmit();
      if (!freeTransmitSlots_.empty()) break;
      armCall(tx);
      reclaimTransmit();
      if (!freeTransmitSlots_.empty()) break;
      if (!waitCall(tx, deadline)) return false;
    }
    std::uint16_t slot = freeTransmitSlots_.back();
    freeTransmitSlots_.pop_back();
    std::uint8_t* at = guest_ + transmitBuffer(slot);
    virtio_vsock::writeHeader(header, at);
    if (!payload.empty()) std::memcpy(at + virtio_vsock::headerSize, payload.data(), payload.size());
    writeDescriptor(tx, slot, guestBase + transmitBuffer(slot),
                    static_cast<std::uint32_t>(virtio_vsock::headerSize + payload.size()), 0);
    offer(tx, slot);
    kick(tx);
    return true;
  }

  // The next packet the device placed on rx, or nullopt after `limit`.
  std::optional<Packet> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.empty()) {
      collectReceived();
      if (!received_.empty()) break;
      armCall(rx);
      collectReceived();
      if (!received_.empty()) break;
      if (!waitCall(rx, deadline)) return std::nullopt;
    }
    Packet p = std::move(received_.front());
    received_.pop_front();
    return p;
  }

  // Hands a received packet's payload buffer back for later packets, so
  // that a long transfer does not allocate one per packet.
  void recycle(Packet&& p) {
    if (spare_.size() < queueSize) spare_.push_back(std::move(p.payload));
  }

  // Kicks the guest sent and signals it took, over all queues.
  std::uint64_t kicksSent() const { return kicksSent_; }
  std::uint64_t callsTaken() const { return callsTaken_; }

  // A guest packet to the host.
  static virtio_vsock::Header header(virtio_vsock::Operation operation, std::uint32_t guestPort,
                                     std::uint32_t hostPort, std::uint32_t bufferAllocation = 256 * 1024,
                                     std::uint32_t forwardCount = 0) {
    virtio_vsock::Header h;
    h.sourceCid = guestCid;
    h.destinationCid = virtio_vsock::hostCid;
    h.sourcePort = guestPort;
    h.destinationPort = hostPort;
    h.type = virtio_vsock::streamType;
    h.operation = static_cast<std::uint16_t>(operation);
    h.bufferAllocation = bufferAllocation;
    h.forwardCount = forwardCount;
    return h;
  }

  // A connected host-side Unix socket to `path` (blocking), or an invalid fd.
  static UniqueFd connectUnix(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
  }

 private:
  static constexpr std::size_t rx = VhostUserVsockBackend::receiveQueue;
  static constexpr std::size_t tx = VhostUserVsockBackend::transmitQueue;
  static constexpr std::uint64_t ramSize = 16 << 20;
  static constexpr std::uint64_t guestBase = 0x100000;
  static constexpr std::uint64_t userBase = 0x7f0000000000;
  static constexpr std::uint64_t slotSize = 0x10100;  // fits receiveBufferSize

  static std::uint64_t descriptors(std::size_t q) { return 0x4000 * q; }
  static std::uint64_t available(std::size_t q) { return 0x4000 * q + 0x1000; }
  static std::uint64_t used(std::size_t q) { return 0x4000 * q + 0x2000; }
  static std::uint64_t receiveBuffer(std::uint16_t i) { return 0x10000 + slotSize * i; }
  static std::uint64_t transmitBuffer(std::uint16_t i) { return 0x480000 + slotSize * i; }

  static UniqueFd listen(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 64) != 0)
      return {};
    return fd;
  }

  std::uint16_t load16(std::uint64_t offset) {
    return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(guest_ + offset))
        .load(std::memory_order_acquire);
  }
  void store16(std::uint64_t offset, std::uint16_t value) {
    std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(guest_ + offset))
        .store(value, std::memory_order_release);
  }

  void writeDescriptor(std::size_t q, std::uint16_t index, std::uint64_t address, std::uint32_t length,
                       std::uint16_t flags) {
    auto* d = guest_ + descriptors(q) + 16 * index;
    std::uint16_t next = 0;
    std::memcpy(d, &address, 8);
    std::memcpy(d + 8, &length, 4);
    std::memcpy(d + 12, &flags, 2);
    std::memcpy(d + 14, &next, 2);
  }

  void offer(std::size_t q, std::uint16_t head) {
    std::memcpy(guest_ + available(q) + 4 + 2 * (availableIndex_[q] % queueSize), &head, 2);
    store16(available(q) + 2, ++availableIndex_[q]);
  }

  // With the event index, only when the chains added since the last kick
  // pass the available index the device waits for; without it, unless the
  // device's "no notify" flag is set.
  void kick(std::size_t q) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (eventIndex_) {
      std::uint16_t wanted = load16(used(q) + 4 + 8 * queueSize);
      std::uint16_t now = availableIndex_[q], old = kickedIndex_[q];
      kickedIndex_[q] = now;
      if (static_cast<std::uint16_t>(now - wanted - 1) >= static_cast<std::uint16_t>(now - old)) return;
    } else if (load16(used(q)) & 1) {
      return;
    }
    ++kicksSent_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(kicks_[q].get(), &one, sizeof one);
  }

  // Before waiting on `q`: asks for a signal at the next used chain. The
  // caller looks at the used ring once more afterwards. Without the event
  // index the device ignores the field and signals every time.
  void armCall(std::size_t q) {
    store16(available(q) + 4 + 2 * queueSize, usedSeen_[q]);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  bool waitCall(std::size_t q, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{calls_[q].get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(calls_[q].get(), &count, sizeof count);
    ++callsTaken_;
    return true;
  }

  void reclaimTransmit() {
    std::uint16_t end = load16(used(tx) + 2);
    while (usedSeen_[tx] != end) {
      std::uint32_t id;
      std::memcpy(&id, guest_ + used(tx) + 4 + 8 * (usedSeen_[tx] % queueSize), 4);
      freeTransmitSlots_.push_back(static_cast<std::uint16_t>(id));
      ++usedSeen_[tx];
    }
  }

  void collectReceived() {
    std::uint16_t end = load16(used(rx) + 2);
    bool returned = false;
    while (usedSeen_[rx] != end) {
      std::uint32_t id, length;
      std::memcpy(&id, guest_ + used(rx) + 4 + 8 * (usedSeen_[rx] % queueSize), 4);
      std::memcpy(&length, guest_ + used(rx) + 8 + 8 * (usedSeen_[rx] % queueSize), 4);
      ++usedSeen_[rx];
      const std::uint8_t* at = guest_ + receiveBuffer(static_cast<std::uint16_t>(id));
      Packet p;
      if (!spare_.empty()) {
        p.payload = std::move(spare_.back());
        spare_.pop_back();
      }
      p.header = *virtio_vsock::parseHeader(std::span(at, virtio_vsock::headerSize));
      p.payload.assign(at + virtio_vsock::headerSize, at + virtio_vsock::headerSize + p.header.length);
      received_.push_back(std::move(p));
      offer(rx, static_cast<std::uint16_t>(id));
      returned = true;
    }
    if (returned) kick(rx);
  }

  std::filesystem::path directory_;
  int sockets_[2] = {-1, -1};
  UniqueFd ram_, stop_;
  std::uint8_t* guest_ = nullptr;
  UniqueFd kicks_[3], calls_[3];
  bool eventIndex_ = true;
  std::uint16_t availableIndex_[3] = {};
  std::uint16_t kickedIndex_[3] = {};  // the available index at the last kick decision
  std::uint16_t usedSeen_[3] = {};
  std::uint64_t kicksSent_ = 0, callsTaken_ = 0;
  std::vector<std::uint16_t> freeTransmitSlots_;
  std::deque<Packet> received_;
  std::vector<std::vector<std::uint8_t>> spare_;  // recycled payload buffers
  VhostUserVsockBackend backend_{guestCid};
  std::optional<VsockStreamBridge> bridge_;
  std::optional<Result<void, VsockBackendError>> result_;
  std::thread loop_;
};

}  // namespace halcyte::testing
