// The vsock back end against a fake front end: the test plays QEMU on one
// end of a socketpair and the guest driver in a memfd "guest RAM" with split
// rings, and the back end is driven one message at a time.

#include "Platform/vm/vhost_user_vsock_backend.h"

#include <future>
#include <thread>

#include "Platform/vm/vhost_user_vsock_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace halcyte {
namespace {

using vhost_user::Request;
namespace vv = virtio_vsock;

constexpr std::uint64_t guestCid = 7;
constexpr std::uint64_t ramSize = 1 << 20;
constexpr std::uint64_t guestBase = 0x100000;
constexpr std::uint64_t userBase = 0x7f0000000000;
constexpr std::uint16_t queueSize = 8;

// Guest RAM layout: per queue a 4 KiB ring area, buffers from 64 KiB on.
constexpr std::uint64_t ringArea(std::size_t queue) { return 0x1000 * queue; }
constexpr std::uint64_t descOffset(std::size_t q) { return ringArea(q); }
constexpr std::uint64_t availOffset(std::size_t q) { return ringArea(q) + 16 * queueSize; }
constexpr std::uint64_t usedOffset(std::size_t q) { return ringArea(q) + 0x800; }
constexpr std::uint64_t bufferOffset = 0x10000;

std::vector<std::uint8_t> state(std::uint32_t index, std::uint32_t number) {
  return vhost_user::encodeVringState({index, number});
}

struct FakeFrontEnd {
  VhostUserVsockBackend backend{guestCid};
  int sockets[2] = {-1, -1};
  UniqueFd ram;
  std::uint8_t* guest = nullptr;
  UniqueFd kicks[3], calls[3];
  std::uint16_t availIndex[3] = {};
  std::uint64_t nextBuffer = bufferOffset;
  // False when the back end runs its own loop on another thread.
  bool direct = true;
  // What the driver accepts: by default no event index, so every used buffer is signalled.
  std::uint64_t features = VhostUserVsockBackend::supportedFeatures & ~vhost_user::eventIndexFeature;

  FakeFrontEnd() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
    ram = UniqueFd(::memfd_create("guest-ram", MFD_CLOEXEC));
    EXPECT_EQ(::ftruncate(ram.get(), ramSize), 0);
    guest = static_cast<std::uint8_t*>(::mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_SHARED, ram.get(), 0));
  }
  ~FakeFrontEnd() {
    ::munmap(guest, ramSize);
    ::close(sockets[0]);
    ::close(sockets[1]);
  }

  // Sends one message and lets the back end handle it.
  Result<void, VsockBackendError> send(Request request, std::vector<std::uint8_t> payload, std::vector<int> fds = {},
                                       std::uint32_t flags = vhost_user::version) {
    EXPECT_TRUE(vhost_user::sendMessage(sockets[0], static_cast<std::uint32_t>(request), flags, payload, fds));
    if (!direct) return {};
    auto message = vhost_user::receive(sockets[1]);
    EXPECT_TRUE(message.ok());
    return backend.handleMessage(sockets[1], std::move(message.value()));
  }

  vhost_user::Message reply() {
    auto message = vhost_user::receive(sockets[0]);
    EXPECT_TRUE(message.ok());
    EXPECT_TRUE(message->flags & vhost_user::replyFlag);
    return std::move(message.value());
  }

  std::uint64_t replyU64() { return vhost_user::decodeU64(reply().payload).value_or(~0ull); }

  // The full start-up sequence QEMU performs, with all three rings running.
  void start() {
    ASSERT_TRUE(send(Request::setOwner, {}));
    ASSERT_TRUE(send(Request::getFeatures, {}));
    EXPECT_EQ(replyU64(), VhostUserVsockBackend::supportedFeatures);
    ASSERT_TRUE(send(Request::setFeatures, vhost_user::encodeU64(features)));
    ASSERT_TRUE(send(Request::getProtocolFeatures, {}));
    EXPECT_EQ(replyU64(), VhostUserVsockBackend::supportedProtocolFeatures);
    ASSERT_TRUE(send(Request::setProtocolFeatures,
                     vhost_user::encodeU64(VhostUserVsockBackend::supportedProtocolFeatures)));
    GuestMemoryRegion region{guestBase, ramSize, userBase, 0};
    ASSERT_TRUE(send(Request::setMemTable, vhost_user::encodeMemoryTable({&region, 1}), {ram.get()}));
    for (std::uint32_t q = 0; q < 3; ++q) {
      ASSERT_TRUE(send(Request::setVringNum, state(q, queueSize)));
      ASSERT_TRUE(send(Request::setVringBase, state(q, 0)));
      vhost_user::VringAddress address{q, 0, userBase + descOffset(q), userBase + usedOffset(q),
                                       userBase + availOffset(q), 0};
      ASSERT_TRUE(send(Request::setVringAddr, vhost_user::encodeVringAddress(address)));
      kicks[q] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      calls[q] = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      ASSERT_TRUE(send(Request::setVringCall, vhost_user::encodeU64(q), {calls[q].get()}));
      ASSERT_TRUE(send(Request::setVringKick, vhost_user::encodeU64(q), {kicks[q].get()}));
      if (direct) {
        EXPECT_FALSE(backend.queueRunning(q)) << "protocol features: a ring waits for SET_VRING_ENABLE";
      }
      ASSERT_TRUE(send(Request::setVringEnable, state(q, 1)));
      if (direct) {
        EXPECT_TRUE(backend.queueRunning(q));
      }
    }
  }

  void writeDescriptor(std::size_t q, std::uint16_t index, std::uint64_t address, std::uint32_t length,
                       std::uint16_t flags, std::uint16_t next) {
    auto* d = guest + descOffset(q) + 16 * index;
    std::memcpy(d, &address, 8);
    std::memcpy(d + 8, &length, 4);
    std::memcpy(d + 12, &flags, 2);
    std::memcpy(d + 14, &next, 2);
  }

  void offerHead(std::size_t q, std::uint16_t head) {
    std::memcpy(guest + availOffset(q) + 4 + 2 * (availIndex[q] % queueSize), &head, 2);
    ++availIndex[q];
    std::memcpy(guest + availOffset(q) + 2, &availIndex[q], 2);
  }

  std::uint64_t allocate(std::size_t size) {
    auto at = nextBuffer;
    nextBuffer += (size + 15) & ~std::size_t{15};
    return at;
  }

  // Queues one packet on tx in a single readable descriptor.
  void transmit(const std::vector<std::uint8_t>& bytes, std::uint16_t slot = 0) {
    auto at = allocate(bytes.size());
    std::memcpy(guest + at, bytes.data(), bytes.size());
    writeDescriptor(VhostUserVsockBackend::transmitQueue, slot, guestBase + at,
                    static_cast<std::uint32_t>(bytes.size()), 0, 0);
    offerHead(VhostUserVsockBackend::transmitQueue, slot);
  }

  // Offers one writable rx buffer of `size` bytes; returns its offset in RAM.
  std::uint64_t offerReceive(std::uint32_t size, std::uint16_t slot = 0) {
    auto at = allocate(size);
    writeDescriptor(VhostUserVsockBackend::receiveQueue, slot, guestBase + at, size, 2, 0);
    offerHead(VhostUserVsockBackend::receiveQueue, slot);
    return at;
  }

  std::uint16_t usedIndex(std::size_t q) {
    std::uint16_t index;
    std::memcpy(&index, guest + usedOffset(q) + 2, 2);
    return index;
  }
  std::uint32_t usedLength(std::size_t q, std::uint16_t entry) {
    std::uint32_t length;
    std::memcpy(&length, guest + usedOffset(q) + 4 + 8 * (entry % queueSize) + 4, 4);
    return length;
  }
  bool signalled(std::size_t q) {
    std::uint64_t count = 0;
    return ::read(calls[q].get(), &count, sizeof count) == sizeof count && count > 0;
  }

  // The event index fields: the device's wish at the end of the used ring,
  // the guest's at the end of the available ring.
  std::uint16_t availEvent(std::size_t q) {
    std::uint16_t index;
    std::memcpy(&index, guest + usedOffset(q) + 4 + 8 * queueSize, 2);
    return index;
  }
  void setUsedEvent(std::size_t q, std::uint16_t index) {
    std::memcpy(guest + availOffset(q) + 4 + 2 * queueSize, &index, 2);
  }
  void setAvailFlags(std::size_t q, std::uint16_t flags) { std::memcpy(guest + availOffset(q), &flags, 2); }

  // Queues one packet per slot, lets the back end take them all and says
  // whether the guest was signalled.
  bool transmitAndSignalled(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint16_t> slots) {
    for (auto slot : slots) transmit(bytes, slot);
    EXPECT_TRUE(backend.processTransmit());
    return signalled(VhostUserVsockBackend::transmitQueue);
  }
};

vv::Header guestHeader(vv::Operation op, std::uint32_t length = 0) {
  vv::Header h;
  h.sourceCid = guestCid;
  h.destinationCid = vv::hostCid;
  h.sourcePort = 40000;
  h.destinationPort = 5000;
  h.length = length;
  h.type = vv::streamType;
  h.operation = static_cast<std::uint16_t>(op);
  h.bufferAllocation = 65536;
  return h;
}

// A packet from the host to the guest.
vv::Header hostHeader(vv::Operation op) {
  vv::Header h;
  h.sourceCid = vv::hostCid;
  h.destinationCid = guestCid;
  h.type = vv::streamType;
  h.operation = static_cast<std::uint16_t>(op);
  return h;
}

std::vector<std::uint8_t> packet(const vv::Header& h, std::string_view payload = {}) {
  std::vector<std::uint8_t> bytes(vv::headerSize + payload.size());
  vv::writeHeader(h, bytes.data());
  if (!payload.empty()) std::memcpy(bytes.data() + vv::headerSize, payload.data(), payload.size());
  return bytes;
}

TEST(VhostUserVsockBackend, NegotiatesAndServesTheGuestCidAsConfig) {
  FakeFrontEnd f;
  f.start();
  ASSERT_TRUE(f.send(Request::getConfig, vhost_user::encodeConfig({0, 8, 0}, std::vector<std::uint8_t>(8))));
  auto config = f.reply();
  ASSERT_EQ(config.payload.size(), 20u);
  std::uint64_t cid;
  std::memcpy(&cid, config.payload.data() + 12, 8);
  EXPECT_EQ(cid, guestCid);

  // A read past the 8-byte space gets an empty answer, which the front end takes as failure.
  ASSERT_TRUE(f.send(Request::getConfig, vhost_user::encodeConfig({4, 8, 0}, std::vector<std::uint8_t>(8))));
  EXPECT_EQ(f.reply().payload.size(), 12u);

  // Requests we do not serve are refused: acknowledged with failure, the connection kept.
  ASSERT_TRUE(f.send(Request::setConfig, vhost_user::encodeConfig({0, 8, 0}, std::vector<std::uint8_t>(8)), {},
                     vhost_user::version | vhost_user::needReplyFlag));
  EXPECT_EQ(f.replyU64(), 1u);
  ASSERT_TRUE(f.send(static_cast<Request>(99), {}, {}, vhost_user::version | vhost_user::needReplyFlag));
  EXPECT_EQ(f.replyU64(), 1u);
  EXPECT_EQ(f.backend.statistics().requestsRefused, 2u);

  // A served request with need-reply is acknowledged with success.
  ASSERT_TRUE(f.send(Request::setOwner, {}, {}, vhost_user::version | vhost_user::needReplyFlag));
  EXPECT_EQ(f.replyU64(), 0u);
}

TEST(VhostUserVsockBackend, HandsGuestPacketsOnAndReturnsTheirBuffers) {
  FakeFrontEnd f;
  f.start();
  std::vector<std::pair<vv::Header, std::string>> seen;
  std::span<const std::uint8_t> held;
  f.backend.setPacketHandler([&](const vv::Header& h, std::span<const std::uint8_t> payload) {
    seen.emplace_back(h, std::string(payload.begin(), payload.end()));
    held = payload;
  });
  // The batch ends before its chains go back: payloads may be held until then.
  int batches = 0;
  f.backend.setBatchEndHandler([&] {
    ++batches;
    EXPECT_EQ(f.usedIndex(VhostUserVsockBackend::transmitQueue), 0);
    EXPECT_EQ(std::string(held.begin(), held.end()), "hello");
  });
  f.transmit(packet(guestHeader(vv::Operation::request)), 0);
  f.transmit(packet(guestHeader(vv::Operation::readWrite, 5), "hello"), 1);
  ASSERT_TRUE(f.backend.processTransmit());
  EXPECT_EQ(batches, 1);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first.operation, static_cast<std::uint16_t>(vv::Operation::request));
  EXPECT_EQ(seen[0].first.destinationPort, 5000u);
  EXPECT_EQ(seen[1].second, "hello");
  EXPECT_EQ(f.usedIndex(VhostUserVsockBackend::transmitQueue), 2);
  EXPECT_TRUE(f.signalled(VhostUserVsockBackend::transmitQueue));
  EXPECT_EQ(f.backend.statistics().packetsReceived, 2u);
}

// Guests split a packet over descriptors as they like (Linux puts the header
// in one and the payload in the next); every layout hands on the same packet.
TEST(VhostUserVsockBackend, HandsOnPacketsWhateverTheirBufferLayout) {
  const auto bytes = packet(guestHeader(vv::Operation::readWrite, 11), "hello world");
  const std::vector<std::vector<std::size_t>> layouts{
      {bytes.size()},                          // header and payload in one buffer
      {vv::headerSize, 11},                    // header, then payload
      {20, bytes.size() - 20},                 // a split inside the header
      {vv::headerSize, 3, 8},                  // the payload over two buffers
      {vv::headerSize + 4, bytes.size() - vv::headerSize - 4},  // a split inside the payload
  };
  for (const auto& layout : layouts) {
    std::string sizes;
    for (auto size : layout) sizes += std::to_string(size) + " ";
    SCOPED_TRACE(sizes);
    FakeFrontEnd f;
    f.start();
    std::vector<std::string> seen;
    // Payloads not yet used, with what they held when handed on.
    std::vector<std::pair<std::span<const std::uint8_t>, std::string>> held;
    f.backend.setPacketHandler([&](const vv::Header& h, std::span<const std::uint8_t> payload) {
      EXPECT_EQ(h.length, 11u);
      seen.emplace_back(payload.begin(), payload.end());
      held.emplace_back(payload, seen.back());
    });
    // Every payload held in a batch is intact at its end, however it was laid out.
    f.backend.setBatchEndHandler([&] {
      for (const auto& [payload, was] : held) EXPECT_EQ(std::string(payload.begin(), payload.end()), was);
      held.clear();
    });
    constexpr auto tx = VhostUserVsockBackend::transmitQueue;
    const auto second = packet(guestHeader(vv::Operation::readWrite, 11), "HELLO WORLD");
    for (std::uint16_t copy = 0; copy < 2; ++copy) {
      const auto& source = copy == 0 ? bytes : second;
      auto base = static_cast<std::uint16_t>(copy * layout.size());
      std::size_t offset = 0;
      for (std::uint16_t i = 0; i < layout.size(); ++i) {
        auto at = f.allocate(layout[i]);
        std::memcpy(f.guest + at, source.data() + offset, layout[i]);
        offset += layout[i];
        bool last = i + 1u == layout.size();
        f.writeDescriptor(tx, base + i, guestBase + at, static_cast<std::uint32_t>(layout[i]), last ? 0 : 1,
                          static_cast<std::uint16_t>(base + i + 1));
      }
      f.offerHead(tx, base);
    }
    ASSERT_TRUE(f.backend.processTransmit());
    ASSERT_TRUE(f.backend.processTransmit());
    EXPECT_EQ(seen, (std::vector<std::string>{"hello world", "HELLO WORLD"}));
    EXPECT_EQ(f.usedIndex(tx), 2);
  }
}

TEST(VhostUserVsockBackend, PlacesHostPacketsInGuestBuffersUpToTheirSize) {
  FakeFrontEnd f;
  f.start();
  auto h = hostHeader(vv::Operation::readWrite);
  std::vector<std::uint8_t> payload(100, 'x');

  auto none = f.backend.sendToGuest(h, payload);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value()) << "no buffer offered yet";

  auto at = f.offerReceive(vv::headerSize + 60);
  auto placed = f.backend.sendToGuest(h, payload);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed.value(), 60u);
  EXPECT_EQ(f.usedLength(VhostUserVsockBackend::receiveQueue, 0), vv::headerSize + 60);
  auto written = vv::parseHeader({f.guest + at, vv::headerSize});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->length, 60u);
  EXPECT_EQ(written->destinationCid, guestCid);
  EXPECT_EQ(f.guest[at + vv::headerSize + 59], 'x');
  EXPECT_EQ(f.guest[at + vv::headerSize + 60], 0) << "nothing written past the buffer";
  EXPECT_TRUE(f.signalled(VhostUserVsockBackend::receiveQueue));
}

// Host data read straight into the guest's receive buffers lands as
// sendToGuest places it, whatever the buffer layout and never past the room
// or the amount asked for; a fill that reads nothing gives the buffer back.
TEST(VhostUserVsockBackend, FillsGuestBuffersInPlaceWhateverTheirLayout) {
  struct Case {
    std::vector<std::uint32_t> layout;
    std::size_t maximum, expected;
  };
  const std::uint32_t header = vv::headerSize;
  const Case cases[] = {
      {{header + 60}, 100, 60},             // header and payload in one buffer
      {{header, 60}, 100, 60},              // header, then payload
      {{20, header - 20 + 60}, 100, 60},    // a split inside the header
      {{header, 25, 35}, 100, 60},          // the payload over two buffers
      {{header + 60}, 10, 10},              // less asked for than there is room
  };
  const std::string data(100, 'y');
  constexpr auto rx = VhostUserVsockBackend::receiveQueue;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.layout.size()) + " buffers, at most " + std::to_string(c.maximum));
    FakeFrontEnd f;
    f.start();
    std::vector<std::uint64_t> at;
    for (std::uint16_t i = 0; i < c.layout.size(); ++i) {
      at.push_back(f.allocate(c.layout[i] + 16));
      bool last = i + 1u == c.layout.size();
      f.writeDescriptor(rx, i, guestBase + at.back(), c.layout[i], last ? 2 : 3, static_cast<std::uint16_t>(i + 1));
    }
    f.offerHead(rx, 0);
    auto h = hostHeader(vv::Operation::readWrite);

    auto nothing = f.backend.fillToGuest(h, c.maximum, [](std::span<const iovec>) { return ssize_t{0}; });
    ASSERT_TRUE(nothing);
    ASSERT_TRUE(nothing.value());
    EXPECT_EQ(*nothing.value(), 0);
    EXPECT_EQ(f.usedIndex(rx), 0) << "the buffer is kept for the next packet";

    auto filled = f.backend.fillToGuest(h, c.maximum, [&](std::span<const iovec> pieces) {
      ssize_t n = 0;
      for (const auto& piece : pieces) {
        std::memcpy(piece.iov_base, data.data() + n, piece.iov_len);
        n += static_cast<ssize_t>(piece.iov_len);
      }
      return n;
    });
    ASSERT_TRUE(filled);
    ASSERT_TRUE(filled.value());
    EXPECT_EQ(std::size_t(*filled.value()), c.expected);
    EXPECT_EQ(f.usedIndex(rx), 1);
    EXPECT_EQ(f.usedLength(rx, 0), header + c.expected);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < c.layout.size(); ++i) {
      bytes.insert(bytes.end(), f.guest + at[i], f.guest + at[i] + c.layout[i]);
      EXPECT_EQ(f.guest[at[i] + c.layout[i]], 0) << "nothing written past buffer " << i;
    }
    auto written = vv::parseHeader({bytes.data(), vv::headerSize});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->length, c.expected);
    EXPECT_EQ(written->destinationCid, guestCid);
    EXPECT_EQ(std::string(bytes.begin() + header, bytes.begin() + header + c.expected), data.substr(0, c.expected));
  }
}

// With the event index the device asks for a tx kick only when its loop is
// about to wait, for rx only once it has found the ring empty, and signals
// only past the used index the guest asked for.
TEST(VhostUserVsockBackend, WithTheEventIndexNotifiesOnlyWhereAsked) {
  constexpr auto tx = VhostUserVsockBackend::transmitQueue;
  constexpr auto rx = VhostUserVsockBackend::receiveQueue;
  FakeFrontEnd f;
  f.features = VhostUserVsockBackend::supportedFeatures;
  f.start();
  f.backend.setPacketHandler([](const vv::Header&, std::span<const std::uint8_t>) {});
  const auto bytes = packet(guestHeader(vv::Operation::request));

  // Busy: neither a batch that stops short of the guest's chains nor one
  // that drains them asks for a kick.
  std::uint16_t idle = f.availEvent(tx);
  f.transmit(bytes, 0);
  f.transmit(bytes, 1);
  ASSERT_TRUE(f.backend.processTransmit(1));
  EXPECT_EQ(f.availEvent(tx), idle);
  EXPECT_TRUE(f.signalled(tx)) << "the first use after start is always signalled";
  EXPECT_TRUE(f.backend.armTransmitKick()) << "a chain is still there: no waiting";
  // The guest, busy, asked to hear only once the chain at used index 3 is back.
  f.setUsedEvent(tx, 3);
  ASSERT_TRUE(f.backend.processTransmit());
  EXPECT_FALSE(f.signalled(tx));
  EXPECT_FALSE(f.transmitAndSignalled(bytes, {2}));
  EXPECT_EQ(f.availEvent(tx), 1) << "as last armed";
  // About to wait: a kick is wanted for the next chain.
  EXPECT_FALSE(f.backend.armTransmitKick());
  EXPECT_EQ(f.availEvent(tx), 3);
  EXPECT_TRUE(f.transmitAndSignalled(bytes, {3, 4})) << "used index 3 passed in this batch";
  EXPECT_EQ(f.usedIndex(tx), 5);

  // rx: no buffer asks for a kick at the next one; placing signals as asked.
  auto h = hostHeader(vv::Operation::creditUpdate);
  auto setAvailEvent = [&](std::uint16_t index) {
    std::memcpy(f.guest + usedOffset(rx) + 4 + 8 * queueSize, &index, 2);
  };
  setAvailEvent(0x5555);
  auto none = f.backend.sendToGuest(h, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  EXPECT_EQ(f.availEvent(rx), 0);
  f.offerReceive(vv::headerSize, 0);
  f.offerReceive(vv::headerSize, 1);
  f.offerReceive(vv::headerSize, 2);
  setAvailEvent(0x5555);
  f.setUsedEvent(rx, 2);
  for (int i = 0; i < 3; ++i) {
    auto placed = f.backend.sendToGuest(h, {});
    ASSERT_TRUE(placed);
    ASSERT_TRUE(placed.value());
    // Signalled: the first use after start, then the chain at index 2.
    EXPECT_EQ(f.signalled(rx), i != 1) << i;
  }
  EXPECT_EQ(f.availEvent(rx), 0x5555) << "buffers were there: no kick asked for";
}

// Without it the event fields are neither read nor written, the guest's
// "no interrupt" flag holds signals back, and the device's "no notify" flag
// holds tx kicks back while it is busy.
TEST(VhostUserVsockBackend, WithoutTheEventIndexHonoursTheNoInterruptFlag) {
  constexpr auto tx = VhostUserVsockBackend::transmitQueue;
  FakeFrontEnd f;
  f.start();
  f.backend.setPacketHandler([](const vv::Header&, std::span<const std::uint8_t>) {});
  std::uint16_t marker = 0xabcd;
  std::memcpy(f.guest + usedOffset(tx) + 4 + 8 * queueSize, &marker, 2);
  f.setUsedEvent(tx, 100);
  const auto bytes = packet(guestHeader(vv::Operation::request));
  EXPECT_TRUE(f.transmitAndSignalled(bytes, {0})) << "the used event is ignored";
  f.setAvailFlags(tx, 1);
  EXPECT_FALSE(f.transmitAndSignalled(bytes, {1}));
  f.setAvailFlags(tx, 0);
  EXPECT_TRUE(f.transmitAndSignalled(bytes, {2}));
  EXPECT_EQ(f.availEvent(tx), marker);

  auto usedFlags = [&](std::size_t q) {
    std::uint16_t flags;
    std::memcpy(&flags, f.guest + usedOffset(q), 2);
    return flags;
  };
  EXPECT_EQ(usedFlags(tx), 1) << "busy: no kicks";
  f.transmit(bytes, 3);
  EXPECT_TRUE(f.backend.armTransmitKick()) << "a chain is there: no waiting";
  EXPECT_EQ(usedFlags(tx), 0);
  ASSERT_TRUE(f.backend.processTransmit());
  EXPECT_EQ(usedFlags(tx), 1);
  EXPECT_FALSE(f.backend.armTransmitKick());
  EXPECT_EQ(usedFlags(tx), 0) << "about to wait: kicks wanted";
  EXPECT_EQ(f.availEvent(tx), marker);

  // rx: no kicks while the guest's buffers last, one wanted once none is left.
  constexpr auto rx = VhostUserVsockBackend::receiveQueue;
  f.offerReceive(vv::headerSize, 0);
  auto placed = f.backend.sendToGuest(hostHeader(vv::Operation::creditUpdate), {});
  ASSERT_TRUE(placed && placed.value());
  EXPECT_EQ(usedFlags(rx), 1);
  auto none = f.backend.sendToGuest(hostHeader(vv::Operation::creditUpdate), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  EXPECT_EQ(usedFlags(rx), 0);
}

TEST(VhostUserVsockBackend, DropsOrResetsHostilePackets) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    bool answeredWithReset;
  };
  const Case cases[] = {
      {"spoofed source CID",
       [] {
         auto h = guestHeader(vv::Operation::request);
         h.sourceCid = guestCid + 1;
         return packet(h);
       },
       false},
      {"destination other than the host",
       [] {
         auto h = guestHeader(vv::Operation::request);
         h.destinationCid = 9;
         return packet(h);
       },
       false},
      {"shorter than a header", [] { return std::vector<std::uint8_t>(vv::headerSize - 1, 0); }, false},
      {"unknown operation",
       [] {
         auto h = guestHeader(vv::Operation::request);
         h.operation = 8;
         return packet(h);
       },
       true},
      {"not a stream",
       [] {
         auto h = guestHeader(vv::Operation::request);
         h.type = 2;
         return packet(h);
       },
       true},
      {"length past the buffer", [] { return packet(guestHeader(vv::Operation::readWrite, 10), "short"); }, true},
      {"a reset is never answered",
       [] {
         auto h = guestHeader(vv::Operation::reset);
         h.type = 2;
         return packet(h);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontEnd f;
    f.start();
    bool handed = false;
    f.backend.setPacketHandler([&](const vv::Header&, std::span<const std::uint8_t>) { handed = true; });
    auto at = f.offerReceive(vv::headerSize);
    f.transmit(c.bytes());
    ASSERT_TRUE(f.backend.processTransmit());
    EXPECT_FALSE(handed);
    EXPECT_EQ(f.backend.statistics().packetsDropped, 1u);
    EXPECT_EQ(f.usedIndex(VhostUserVsockBackend::transmitQueue), 1) << "the buffer is still returned";
    EXPECT_EQ(f.backend.statistics().resetsSent, c.answeredWithReset ? 1u : 0u);
    if (c.answeredWithReset) {
      auto reset = vv::parseHeader({f.guest + at, vv::headerSize});
      EXPECT_EQ(reset->operation, static_cast<std::uint16_t>(vv::Operation::reset));
      EXPECT_EQ(reset->destinationPort, 40000u);
      EXPECT_EQ(reset->sourcePort, 5000u);
    }
  }
}

TEST(VhostUserVsockBackend, StopsOnABrokenRing) {
  constexpr auto tx = VhostUserVsockBackend::transmitQueue;
  struct Case {
    const char* name;
    std::function<void(FakeFrontEnd&)> corrupt;
  };
  const Case cases[] = {
      {"head past the ring", [](FakeFrontEnd& f) { f.offerHead(tx, queueSize); }},
      {"chain loops",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, guestBase + bufferOffset, 16, 1, 1);
         f.writeDescriptor(tx, 1, guestBase + bufferOffset, 16, 1, 0);
         f.offerHead(tx, 0);
       }},
      {"next past the ring",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, guestBase + bufferOffset, 16, 1, queueSize);
         f.offerHead(tx, 0);
       }},
      {"buffer past guest RAM",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, guestBase + ramSize - 8, 64, 0, 0);
         f.offerHead(tx, 0);
       }},
      {"buffer below guest RAM",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, 0, 64, 0, 0);
         f.offerHead(tx, 0);
       }},
      {"address wraps",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, ~0ull - 8, 64, 0, 0);
         f.offerHead(tx, 0);
       }},
      {"indirect descriptor",
       [](FakeFrontEnd& f) {
         f.writeDescriptor(tx, 0, guestBase + bufferOffset, 16, 4, 0);
         f.offerHead(tx, 0);
       }},
      {"more offered than the ring holds",
       [](FakeFrontEnd& f) {
         std::uint16_t index = queueSize + 1;
         std::memcpy(f.guest + availOffset(tx) + 2, &index, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontEnd f;
    f.start();
    c.corrupt(f);
    auto result = f.backend.processTransmit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, VsockBackendError::Kind::brokenRing);
    EXPECT_FALSE(f.backend.queueRunning(tx));
  }
}

TEST(VhostUserVsockBackend, GetVringBaseStopsTheRingAndReportsItsPosition) {
  FakeFrontEnd f;
  f.start();
  f.transmit(packet(guestHeader(vv::Operation::request)), 0);
  f.transmit(packet(guestHeader(vv::Operation::request)), 1);
  ASSERT_TRUE(f.backend.processTransmit());
  ASSERT_TRUE(f.send(Request::getVringBase, state(1, 0)));
  auto reply = vhost_user::decodeVringState(f.reply().payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->index, 1u);
  EXPECT_EQ(reply->number, 2u);
  EXPECT_FALSE(f.backend.queueRunning(1));

  f.transmit(packet(guestHeader(vv::Operation::request)), 2);
  ASSERT_TRUE(f.backend.processTransmit());
  EXPECT_EQ(f.usedIndex(1), 2) << "a stopped ring is not read";
}

TEST(VhostUserVsockBackend, EndsTheConnectionOnMalformedMessages) {
  struct Case {
    const char* name;
    Request request;
    std::function<std::vector<std::uint8_t>()> payload;
    int fdCount;
  };
  GuestMemoryRegion one{guestBase, ramSize, userBase, 0};
  GuestMemoryRegion overlapping[2] = {{guestBase, ramSize / 2, userBase, 0},
                                      {guestBase + 0x1000, ramSize / 2, userBase + ramSize, 0}};
  GuestMemoryRegion pastFile{guestBase, ramSize, userBase, 0x1000};
  const Case cases[] = {
      {"features of the wrong size", Request::setFeatures, [] { return std::vector<std::uint8_t>(4); }, 0},
      {"features not offered", Request::setFeatures, [] { return vhost_user::encodeU64(1ull << 28 | 1ull << 32); }, 0},
      {"memory table without its descriptor", Request::setMemTable,
       [&] { return vhost_user::encodeMemoryTable({&one, 1}); }, 0},
      {"memory table with an extra descriptor", Request::setMemTable,
       [&] { return vhost_user::encodeMemoryTable({&one, 1}); }, 2},
      {"overlapping regions", Request::setMemTable, [&] { return vhost_user::encodeMemoryTable(overlapping); }, 2},
      {"region past the end of its file", Request::setMemTable,
       [&] { return vhost_user::encodeMemoryTable({&pastFile, 1}); }, 1},
      {"memory table of nine regions", Request::setMemTable,
       [] {
         auto bytes = vhost_user::encodeMemoryTable({});
         bytes[0] = 9;
         bytes.resize(8 + 9 * 32);
         return bytes;
       },
       0},
      {"descriptor on a request without one", Request::setOwner, [] { return std::vector<std::uint8_t>(); }, 1},
      {"queue index past the device", Request::setVringNum, [] { return state(3, 8); }, 0},
      {"queue size not a power of two", Request::setVringNum, [] { return state(0, 6); }, 0},
      {"kick without its descriptor", Request::setVringKick, [] { return vhost_user::encodeU64(0); }, 0},
      {"kick with unknown flags", Request::setVringKick, [] { return vhost_user::encodeU64(0x200); }, 1},
      {"config longer than its payload", Request::getConfig,
       [] {
         auto bytes = vhost_user::encodeConfig({0, 8, 0}, std::vector<std::uint8_t>(8));
         bytes.resize(16);
         return bytes;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontEnd f;
    std::vector<int> fds(static_cast<std::size_t>(c.fdCount), f.ram.get());
    auto result = f.send(c.request, c.payload(), fds);
    EXPECT_FALSE(result);
  }
}

TEST(VhostUserVsockLoop, ServesMessagesAndKicksUntilTheFrontEndCloses) {
  FakeFrontEnd f;
  f.direct = false;
  std::promise<std::string> payload;
  f.backend.setPacketHandler([&](const vv::Header&, std::span<const std::uint8_t> p) {
    payload.set_value(std::string(p.begin(), p.end()));
  });
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  auto loop = std::async(std::launch::async, [&] { return runVhostUserVsock(f.backend, f.sockets[1], stop.get()); });
  f.start();
  f.transmit(packet(guestHeader(vv::Operation::readWrite, 4), "ping"));
  std::uint64_t one = 1;
  ASSERT_EQ(::write(f.kicks[VhostUserVsockBackend::transmitQueue].get(), &one, sizeof one), 8);
  auto received = payload.get_future();
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(received.get(), "ping");

  ::shutdown(f.sockets[0], SHUT_RDWR);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

// A guest that offers a new tx chain as fast as the device takes one: the
// loop still comes back to its other descriptors (here the stop request)
// after a batch, rather than draining tx for as long as the guest keeps up.
TEST(VhostUserVsockLoop, ABusyTransmitQueueCannotHoldTheLoop) {
  constexpr int endless = 100000;
  FakeFrontEnd f;
  f.direct = false;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  auto ping = packet(guestHeader(vv::Operation::readWrite, 4), "ping");
  std::atomic<int> handled{0};
  // Runs on the loop's thread, where the front end is not otherwise touched.
  f.backend.setPacketHandler([&](const vv::Header&, std::span<const std::uint8_t>) {
    if (++handled == 1) {
      std::uint64_t one = 1;
      ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8);
    }
    if (handled < endless) f.offerHead(VhostUserVsockBackend::transmitQueue, 0);
  });
  auto loop = std::async(std::launch::async, [&] { return runVhostUserVsock(f.backend, f.sockets[1], stop.get()); });
  f.start();
  f.transmit(ping);
  std::uint64_t one = 1;
  ASSERT_EQ(::write(f.kicks[VhostUserVsockBackend::transmitQueue].get(), &one, sizeof one), 8);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_LE(handled, static_cast<int>(2 * VhostUserVsockBackend::transmitBatch));
}

TEST(VhostUserMessage, RejectsBrokenFraming) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd a(sockets[0]), b(sockets[1]);

  ASSERT_TRUE(vhost_user::sendMessage(a.get(), 1, 0x2, {}));  // version 2
  auto badVersion = vhost_user::receive(b.get());
  ASSERT_FALSE(badVersion);
  EXPECT_EQ(badVersion.error(), vhost_user::MessageError::badVersion);

  std::uint32_t oversized[3] = {1, vhost_user::version, vhost_user::maximumPayloadSize + 1};
  ASSERT_EQ(::write(a.get(), oversized, sizeof oversized), static_cast<ssize_t>(sizeof oversized));
  auto tooBig = vhost_user::receive(b.get());
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error(), vhost_user::MessageError::oversized);

  std::uint32_t truncated[3] = {1, vhost_user::version, 8};
  ASSERT_EQ(::write(a.get(), truncated, sizeof truncated), static_cast<ssize_t>(sizeof truncated));
  a.reset();
  auto shortPayload = vhost_user::receive(b.get());
  ASSERT_FALSE(shortPayload);
  EXPECT_EQ(shortPayload.error(), vhost_user::MessageError::truncated);
  auto closed = vhost_user::receive(b.get());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), vhost_user::MessageError::closed);
}

}  // namespace
}  // namespace halcyte
