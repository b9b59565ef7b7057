#pragma once

// Plays QEMU's vhost-user front end and the guest driver's side of the
// split rings against a back end in the same process: guest RAM is a memfd
// with one ring layout per queue, kicks and calls are eventfds, control
// messages go over a socketpair whose other end the back end serves. Raw
// descriptor access lets tests build hostile chains.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/vm/vhost_user_message.h"

namespace halcyte::testing {

class VhostUserTestFrontEnd {
 public:
  static constexpr std::uint16_t queueSize = 64;
  static constexpr std::uint64_t ramSize = 8 << 20;
  static constexpr std::uint64_t guestBase = 0x100000;
  static constexpr std::uint64_t userBase = 0x7f0000000000;
  static constexpr std::uint16_t nextFlag = 1, writeFlag = 2;

  explicit VhostUserTestFrontEnd(std::size_t queueCount) : queues_(queueCount) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    socket_ = UniqueFd(pair[0]);
    backendEnd_ = UniqueFd(pair[1]);
    ram_ = UniqueFd(::memfd_create("guest-ram", MFD_CLOEXEC));
    [[maybe_unused]] int sized = ::ftruncate(ram_.get(), ramSize);
    guest_ = static_cast<std::uint8_t*>(::mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ram_.get(), 0));
    for (auto& q : queues_) {
      q.kick = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      q.call = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
  }
  ~VhostUserTestFrontEnd() { ::munmap(guest_, ramSize); }
  VhostUserTestFrontEnd(const VhostUserTestFrontEnd&) = delete;
  VhostUserTestFrontEnd& operator=(const VhostUserTestFrontEnd&) = delete;

  // The end the back end serves (once).
  UniqueFd takeBackendEnd() { return std::move(backendEnd_); }
  // QEMU going away.
  void closeConnection() { socket_.reset(); }

  void message(vhost_user::Request request, const std::vector<std::uint8_t>& payload, std::span<const int> fds = {},
               std::uint32_t flags = vhost_user::version) {
    sendRaw(static_cast<std::uint32_t>(request), payload, fds, flags);
  }
  void sendRaw(std::uint32_t request, const std::vector<std::uint8_t>& payload, std::span<const int> fds = {},
               std::uint32_t flags = vhost_user::version) {
    vhost_user::sendMessage(socket_.get(), request, flags, payload, fds);
  }
  // The back end's next reply, or none within a time limit.
  std::optional<vhost_user::Message> reply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    auto m = vhost_user::receive(socket_.get());
    if (!m) return std::nullopt;
    return std::move(m.value());
  }

  // Returns once the back end handled every message sent before (it answers in order).
  bool sync() {
    message(vhost_user::Request::getFeatures, {});
    return reply().has_value();
  }

  // Features, owner and the memory table, as QEMU starts a device.
  void negotiate(std::uint64_t features, std::uint64_t protocolFeatures) {
    using vhost_user::Request;
    message(Request::getFeatures, {});
    if (auto offered = reply()) offeredFeatures = vhost_user::decodeU64(offered->payload).value_or(0);
    message(Request::getProtocolFeatures, {});
    reply();
    message(Request::setProtocolFeatures, vhost_user::encodeU64(protocolFeatures));
    message(Request::setOwner, {});
    message(Request::setFeatures, vhost_user::encodeU64(features));
    setMemoryTable();
  }
  void setMemoryTable() {
    GuestMemoryRegion region{guestBase, ramSize, userBase, 0};
    int ram = ram_.get();
    message(vhost_user::Request::setMemTable, vhost_user::encodeMemoryTable({&region, 1}), {&ram, 1});
  }
  // Sets a ring up and enables it; `base` is where the back end starts.
  void startRing(std::uint32_t q, std::uint16_t base = 0) {
    using vhost_user::Request;
    auto& queue = queues_[q];
    queue.usedSeen = load16(used(q) + 2);
    message(Request::setVringNum, vhost_user::encodeVringState({q, queueSize}));
    message(Request::setVringBase, vhost_user::encodeVringState({q, base}));
    vhost_user::VringAddress address{q, 0, userBase + descriptors(q), userBase + used(q), userBase + available(q), 0};
    message(Request::setVringAddr, vhost_user::encodeVringAddress(address));
    int call = queue.call.get(), kick = queue.kick.get();
    message(Request::setVringCall, vhost_user::encodeU64(q), {&call, 1});
    message(Request::setVringKick, vhost_user::encodeU64(q), {&kick, 1});
    message(Request::setVringEnable, vhost_user::encodeVringState({q, 1}));
  }
  // GET_VRING_BASE, as QEMU stops a ring: the index the back end reached.
  std::optional<std::uint32_t> stopRing(std::uint32_t q) {
    message(vhost_user::Request::getVringBase, vhost_user::encodeVringState({q, 0}));
    auto m = reply();
    if (!m) return std::nullopt;
    auto state = vhost_user::decodeVringState(m->payload);
    if (!state) return std::nullopt;
    return state->number;
  }

  // Offers one chain: a readable buffer with `readable`, then a writable one
  // of `writable` bytes (when not 0). Returns the head.
  std::uint16_t offer(std::uint32_t q, std::span<const std::uint8_t> readable, std::uint32_t writable) {
    auto& queue = queues_[q];
    const std::uint16_t head = static_cast<std::uint16_t>((queue.nextDescriptor++ * 2) % queueSize);
    const std::uint64_t in = bufferAddress(q, head), out = in + 0x8000;
    std::memcpy(at(in, readable.size()).data(), readable.data(), readable.size());
    writeDescriptor(q, head, in, static_cast<std::uint32_t>(readable.size()), writable ? nextFlag : 0,
                    static_cast<std::uint16_t>(head + 1));
    if (writable) writeDescriptor(q, static_cast<std::uint16_t>(head + 1), out, writable, writeFlag, 0);
    publish(q, head);
    return head;
  }
  void writeDescriptor(std::uint32_t q, std::uint16_t index, std::uint64_t address, std::uint32_t length,
                       std::uint16_t flags, std::uint16_t next) {
    auto* d = guest_ + descriptors(q) + 16 * index;
    std::memcpy(d, &address, 8);
    std::memcpy(d + 8, &length, 4);
    std::memcpy(d + 12, &flags, 2);
    std::memcpy(d + 14, &next, 2);
  }
  void publish(std::uint32_t q, std::uint16_t head) {
    auto& queue = queues_[q];
    std::memcpy(guest_ + available(q) + 4 + 2 * (queue.availableIndex % queueSize), &head, 2);
    store16(available(q) + 2, ++queue.availableIndex);
  }
  void kick(std::uint32_t q) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(queues_[q].kick.get(), &one, sizeof one);
  }

  struct Used {
    std::uint32_t head = 0, length = 0;
  };
  // The next used element of `q`, or none within the limit.
  std::optional<Used> waitUsed(std::uint32_t q, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto& queue = queues_[q];
    for (;;) {
      if (load16(used(q) + 2) != queue.usedSeen) {
        Used u;
        std::memcpy(&u.head, guest_ + used(q) + 4 + 8 * (queue.usedSeen % queueSize), 4);
        std::memcpy(&u.length, guest_ + used(q) + 8 + 8 * (queue.usedSeen % queueSize), 4);
        ++queue.usedSeen;
        return u;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{queue.call.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(queue.call.get(), &count, sizeof count);
      }
    }
  }
  // The response the back end wrote for a chain offered with `head`.
  std::span<std::uint8_t> response(std::uint32_t q, std::uint16_t head, std::size_t length) {
    return at(bufferAddress(q, head) + 0x8000, length);
  }

  std::span<std::uint8_t> at(std::uint64_t guestAddress, std::size_t length) {
    return {guest_ + (guestAddress - guestBase), length};
  }
  static std::uint64_t bufferAddress(std::uint32_t q, std::uint16_t head) {
    return guestBase + 0x100000 + 0x100000 * q + 0x10000ull * (head / 2 % 16);
  }

  std::uint64_t offeredFeatures = 0;

 private:
  struct Queue {
    UniqueFd kick, call;
    std::uint16_t availableIndex = 0;
    std::uint16_t usedSeen = 0;
    std::uint32_t nextDescriptor = 0;
  };
  static std::uint64_t descriptors(std::uint32_t q) { return 0x4000 * q; }
  static std::uint64_t available(std::uint32_t q) { return 0x4000 * q + 0x1000; }
  static std::uint64_t used(std::uint32_t q) { return 0x4000 * q + 0x2000; }

  std::uint16_t load16(std::uint64_t offset) {
    return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(guest_ + offset))
        .load(std::memory_order_acquire);
  }
  void store16(std::uint64_t offset, std::uint16_t value) {
    std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(guest_ + offset))
        .store(value, std::memory_order_release);
  }

  UniqueFd socket_, backendEnd_, ram_;
  std::uint8_t* guest_ = nullptr;
  std::vector<Queue> queues_;
};

}  // namespace halcyte::testing
