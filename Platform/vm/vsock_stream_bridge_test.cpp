// The user-space vsock device's streams against a fake front end playing QEMU
// and the guest driver, with the real hybrid vsock host side
// (HybridVsockDevice) on the same private directory.

#include "Platform/vm/vsock_stream_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <string>

#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/vsock_front_end_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace vv = virtio_vsock;
using Op = vv::Operation;
using Guest = testing::VsockTestFrontEnd;

std::span<const std::uint8_t> streamBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string streamText(const std::vector<std::uint8_t>& payload) { return {payload.begin(), payload.end()}; }

std::string readAll(int fd, std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The next packet that is not a credit update.
std::optional<Guest::Packet> nextPacket(Guest& guest) {
  for (;;) {
    auto p = guest.receive();
    if (!p || p->operation() != Op::creditUpdate) return p;
  }
}

// Each case runs with a driver that negotiates the event index and with one
// that does not.
class VsockStreamBridgeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { guest.start(); }

  // The guest accepts the next host connection request; returns its ports.
  std::pair<std::uint32_t, std::uint32_t> acceptRequest(std::uint32_t port, std::uint32_t bufferAllocation = 256 * 1024) {
    auto request = nextPacket(guest);
    EXPECT_TRUE(request);
    if (!request) return {};
    EXPECT_EQ(request->operation(), Op::request);
    EXPECT_EQ(request->header.sourceCid, vv::hostCid);
    EXPECT_EQ(request->header.destinationCid, Guest::guestCid);
    EXPECT_EQ(request->header.destinationPort, port);
    guest.send(Guest::header(Op::response, port, request->header.sourcePort, bufferAllocation));
    return {request->header.sourcePort, port};
  }

  testing::TempDir directory;
  Guest guest{directory.path(), {}, GetParam()};
  HybridVsockDevice host{directory.path()};
};

INSTANTIATE_TEST_SUITE_P(Notification, VsockStreamBridgeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "EventIndex" : "NoEventIndex");
                         });

std::future<Result<UniqueFd, SocketDeviceFailure>> connect(HybridVsockDevice& host, VsockPort port) {
  auto promise = std::make_shared<std::promise<Result<UniqueFd, SocketDeviceFailure>>>();
  host.connect(port, [promise](Result<UniqueFd, SocketDeviceFailure> c) { promise->set_value(std::move(c)); });
  return promise->get_future();
}

TEST_P(VsockStreamBridgeTest, HostConnectsToAGuestThatAcceptsOrRefuses) {
  auto accepted = connect(host, 5000);
  auto [hostPort, guestPort] = acceptRequest(5000);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto connection = accepted.get();
  ASSERT_TRUE(connection);

  ASSERT_EQ(::write(connection->get(), "hello", 5), 5);
  auto data = nextPacket(guest);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->operation(), Op::readWrite);
  EXPECT_EQ(streamText(data->payload), "hello");
  EXPECT_EQ(data->header.sourcePort, hostPort);
  EXPECT_EQ(data->header.bufferAllocation, VsockStreamBridge::Limits{}.bufferSize);
  guest.send(Guest::header(Op::readWrite, guestPort, hostPort), streamBytes("world"));
  EXPECT_EQ(readAll(connection->get(), 5), "world");

  // Refused: the guest answers RST and the host's connect fails.
  auto refused = connect(host, 5001);
  auto request = nextPacket(guest);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->operation(), Op::request);
  guest.send(Guest::header(Op::reset, 5001, request->header.sourcePort));
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
}

TEST_P(VsockStreamBridgeTest, GuestConnectsToHostListenersAndAMissingOneIsReset) {
  constexpr int count = 16;
  std::mutex mutex;
  std::vector<UniqueFd> accepted;
  ASSERT_TRUE(host.setListener(6000, [&](UniqueFd c) {
    std::lock_guard lock(mutex);
    accepted.push_back(std::move(c));
  }));
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(guest.send(Guest::header(Op::request, 40000 + i, 6000)));
  for (int i = 0; i < count; ++i) {
    auto response = nextPacket(guest);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->operation(), Op::response);
    EXPECT_EQ(response->header.sourcePort, 6000u);
  }
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mutex);
    return accepted.size() == count;
  }));
  // Every connection carries its own bytes, both ways.
  for (std::uint32_t i = 0; i < count; ++i)
    guest.send(Guest::header(Op::readWrite, 40000 + i, 6000), streamBytes("guest " + std::to_string(i)));
  std::set<std::string> seen;
  for (auto& c : accepted) {
    char buffer[64];
    ssize_t n = ::read(c.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.insert(std::string(buffer, static_cast<std::size_t>(n)));
    ASSERT_EQ(::write(c.get(), buffer, static_cast<std::size_t>(n)), n);
  }
  EXPECT_EQ(seen.size(), std::size_t{count});
  for (int i = 0; i < count; ++i) {
    auto echo = nextPacket(guest);
    ASSERT_TRUE(echo);
    EXPECT_EQ(streamText(echo->payload), "guest " + std::to_string(echo->header.destinationPort - 40000));
  }

  ASSERT_TRUE(guest.send(Guest::header(Op::request, 41000, 6001)));
  auto reset = nextPacket(guest);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->operation(), Op::reset);
  EXPECT_EQ(reset->header.destinationPort, 41000u);
}

// Opens guest port 40000 to the host's listener on 6000; returns the host's
// end and leaves the guest's response in `response`.
void openToHost(Guest& guest, HybridVsockDevice& host, UniqueFd& hostEnd, std::optional<Guest::Packet>& response) {
  std::promise<UniqueFd> got;
  ASSERT_TRUE(host.setListener(6000, [&](UniqueFd c) { got.set_value(std::move(c)); }));
  guest.start();
  ASSERT_TRUE(guest.send(Guest::header(Op::request, 40000, 6000)));
  response = nextPacket(guest);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->operation(), Op::response);
  hostEnd = got.get_future().get();
}

// A slow host reader: the guest sends only within the credit it was given,
// the device holds no more than that, and sending past it is a reset.
TEST(VsockStreamBridge, GuestToHostCreditBoundsWhatTheDeviceHolds) {
  testing::TempDir directory;
  VsockStreamBridge::Limits limits;
  limits.bufferSize = 16 * 1024;
  Guest guest(directory.path(), limits);
  HybridVsockDevice host(directory.path());
  UniqueFd hostEnd;
  std::optional<Guest::Packet> response;
  ASSERT_NO_FATAL_FAILURE(openToHost(guest, host, hostEnd, response));
  ASSERT_EQ(response->header.bufferAllocation, limits.bufferSize);

  constexpr std::size_t total = 1 << 20;
  std::vector<std::uint8_t> data(total);
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto reader = std::async(std::launch::async, [&] {
    std::string all;
    char buffer[1000];  // small reads: a slow reader
    while (all.size() < total) {
      ssize_t n = ::read(hostEnd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  });
  std::size_t sent = 0;
  std::uint32_t forwarded = 0;
  while (sent < total) {
    std::uint32_t credit = limits.bufferSize - static_cast<std::uint32_t>(sent - forwarded);
    if (credit == 0) {
      auto update = guest.receive();
      ASSERT_TRUE(update) << "no credit came back at " << sent;
      ASSERT_EQ(update->operation(), Op::creditUpdate);
      forwarded = update->header.forwardCount;
      continue;
    }
    std::size_t n = std::min<std::size_t>({credit, 4096, total - sent});
    ASSERT_TRUE(guest.send(Guest::header(Op::readWrite, 40000, 6000), std::span(data).subspan(sent, n)));
    sent += n;
  }
  EXPECT_EQ(reader.get(), std::string(data.begin(), data.end()));

  // One packet larger than the whole buffer can never be within credit.
  std::vector<std::uint8_t> over(limits.bufferSize + 1);
  ASSERT_TRUE(guest.send(Guest::header(Op::readWrite, 40000, 6000), over));
  auto reset = nextPacket(guest);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->operation(), Op::reset);
  guest.stopDevice();
  EXPECT_EQ(guest.bridge().statistics().creditViolations, 1u);
  EXPECT_LE(guest.bridge().statistics().largestBuffer, limits.bufferSize);
  EXPECT_GT(guest.bridge().statistics().largestBuffer, 0u);
  EXPECT_EQ(guest.bridge().connectionCount(), 0u);
}

// Freed room is announced once half the buffer has been forwarded (or the
// guest runs low), not after every packet; a credit request is always answered.
TEST(VsockStreamBridge, GuestToHostCreditIsAnnouncedInBatches) {
  testing::TempDir directory;
  VsockStreamBridge::Limits limits;
  limits.bufferSize = 16 * 1024;
  Guest guest(directory.path(), limits);
  HybridVsockDevice host(directory.path());
  UniqueFd hostEnd;
  std::optional<Guest::Packet> response;
  ASSERT_NO_FATAL_FAILURE(openToHost(guest, host, hostEnd, response));

  // The host socket takes all of it at once, unread.
  std::vector<std::uint8_t> data(8 * 1024, 'x');
  ASSERT_TRUE(guest.send(Guest::header(Op::readWrite, 40000, 6000), std::span(data).first(3 * 1024)));
  ASSERT_TRUE(guest.send(Guest::header(Op::creditRequest, 40000, 6000)));
  ASSERT_TRUE(guest.send(Guest::header(Op::readWrite, 40000, 6000), data));
  std::vector<std::uint32_t> announced;
  while (announced.empty() || announced.back() < 11 * 1024) {
    auto p = guest.receive();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->operation(), Op::creditUpdate);
    announced.push_back(p->header.forwardCount);
  }
  EXPECT_EQ(announced, (std::vector<std::uint32_t>{3 * 1024, 11 * 1024}));
  EXPECT_EQ(readAll(hostEnd.get(), 11 * 1024), std::string(11 * 1024, 'x'));
}

// The host writes faster than the guest takes: the device sends no more than
// the guest's advertised buffer until the guest forwards it.
TEST_P(VsockStreamBridgeTest, HostToGuestDataWaitsForTheGuestsCredit) {
  constexpr std::uint32_t window = 8192;
  constexpr std::size_t total = 96 * 1024;
  auto accepted = connect(host, 5000);
  auto [hostPort, guestPort] = acceptRequest(5000, window);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto connection = accepted.get();
  ASSERT_TRUE(connection);
  std::string sent(total, '\0');
  for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<char>('a' + i % 23);
  auto writer = std::async(std::launch::async, [&] { return ::write(connection->get(), sent.data(), sent.size()); });

  std::string received;
  std::uint32_t forwarded = 0;
  while (received.size() < total) {
    auto p = nextPacket(guest);
    ASSERT_TRUE(p) << received.size();
    ASSERT_EQ(p->operation(), Op::readWrite);
    received += streamText(p->payload);
    ASSERT_LE(received.size() - forwarded, window) << "past the guest's credit";
    if (received.size() - forwarded == window) {
      forwarded = static_cast<std::uint32_t>(received.size());
      guest.send(Guest::header(Op::creditUpdate, guestPort, hostPort, window, forwarded));
    }
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(writer.get(), static_cast<ssize_t>(total));
}

TEST_P(VsockStreamBridgeTest, ShutdownEndsEachDirectionAfterItsData) {
  auto accepted = connect(host, 5000);
  auto [hostPort, guestPort] = acceptRequest(5000);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto connection = accepted.get();
  ASSERT_TRUE(connection);

  // The guest sends its last bytes and ends its side: the host reads them, then EOF.
  guest.send(Guest::header(Op::readWrite, guestPort, hostPort), streamBytes("last"));
  vv::Header shutdown = Guest::header(Op::shutdown, guestPort, hostPort);
  shutdown.flags = vv::shutdownSend;
  guest.send(shutdown);
  EXPECT_EQ(readAll(connection->get(), 100), "last");

  // The host writes and closes: the guest gets the bytes, SHUTDOWN, then RST
  // once both sides are done.
  ASSERT_EQ(::write(connection->get(), "bye", 3), 3);
  connection->reset();
  auto data = nextPacket(guest);
  ASSERT_TRUE(data);
  EXPECT_EQ(streamText(data->payload), "bye");
  auto ended = nextPacket(guest);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->operation(), Op::shutdown);
  EXPECT_EQ(ended->header.flags, vv::shutdownSend);
  auto reset = nextPacket(guest);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->operation(), Op::reset);
  guest.stopDevice();
  EXPECT_EQ(guest.bridge().connectionCount(), 0u);
}

TEST_P(VsockStreamBridgeTest, AGuestResetClosesEveryConnection) {
  auto accepted = connect(host, 5000);
  acceptRequest(5000);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto connection = accepted.get();
  ASSERT_TRUE(connection);
  guest.stopRings();
  char byte;
  EXPECT_EQ(::read(connection->get(), &byte, 1), 0);
}

// Broken host-side handshakes: each is closed, none reaches the guest.
TEST(VsockStreamBridge, RefusesMalformedConnectLines) {
  testing::TempDir directory;
  Guest guest(directory.path());
  guest.start();
  for (std::string line : std::vector<std::string>{"CONNECT x\n", "CONNECT 4294967296\n", "CONNECT 4294967295\n", "CONNECT 05\n",
                           std::string(40, 'C'), "OK 5\n"}) {
    SCOPED_TRACE(line);
    auto fd = Guest::connectUnix(directory.path() / "vsock");
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char byte;
    EXPECT_LE(::read(fd.get(), &byte, 1), 0);  // closed (reset when bytes were left unread)
  }
  // A good line afterwards still reaches the guest.
  auto fd = Guest::connectUnix(directory.path() / "vsock");
  ASSERT_EQ(::write(fd.get(), "CONNECT 7\n", 10), 10);
  auto request = guest.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->operation(), Op::request);
  EXPECT_EQ(request->header.destinationPort, 7u);
  guest.stopDevice();
  EXPECT_EQ(guest.bridge().statistics().connectionsRefused, 6u);
}

// A hostile guest: each packet is answered with RST (or dropped) and
// counted; nothing reaches the host side.
TEST(VsockStreamBridge, AnswersHostilePacketsWithReset) {
  struct Case {
    const char* name;
    std::function<void(Guest&)> send;
    bool answeredWithReset;
    std::uint64_t counted = 1;
  };
  std::vector<Case> cases = {
      {"data for no connection", [](Guest& g) { g.send(Guest::header(Op::readWrite, 1, 6000), streamBytes("x")); }, true},
      {"response to no request", [](Guest& g) { g.send(Guest::header(Op::response, 1, 6000)); }, true},
      {"shutdown of no connection", [](Guest& g) { g.send(Guest::header(Op::shutdown, 1, 6000)); }, true},
      {"reset of no connection", [](Guest& g) { g.send(Guest::header(Op::reset, 1, 6000)); }, false, 0},
      {"unknown operation",
       [](Guest& g) {
         auto h = Guest::header(Op::readWrite, 1, 6000);
         h.operation = 9;
         g.send(h);
       },
       true},
      {"length past its buffer",
       [](Guest& g) {
         auto h = Guest::header(Op::readWrite, 1, 6000);
         h.length = 100;
         g.sendRaw(h, streamBytes("short"));
       },
       true},
      {"another source CID",
       [](Guest& g) {
         auto h = Guest::header(Op::request, 1, 6000);
         h.sourceCid = 8;
         g.send(h);
       },
       false},
      {"to another VM",
       [](Guest& g) {
         auto h = Guest::header(Op::request, 1, 6000);
         h.destinationCid = 9;
         g.send(h);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir directory;
    Guest guest(directory.path());
    HybridVsockDevice host(directory.path());
    std::atomic<int> connections = 0;
    ASSERT_TRUE(host.setListener(6000, [&](UniqueFd) { ++connections; }));
    guest.start();
    c.send(guest);
    // A valid request afterwards: its answer shows the bad packet was handled first.
    guest.send(Guest::header(Op::request, 2, 6000));
    auto first = guest.receive();
    ASSERT_TRUE(first);
    if (c.answeredWithReset) {
      EXPECT_EQ(first->operation(), Op::reset);
      EXPECT_EQ(first->header.destinationPort, 1u);
      first = guest.receive();
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->operation(), Op::response);
    EXPECT_EQ(first->header.destinationPort, 2u);
    ASSERT_TRUE(testing::waitUntil([&] { return connections == 1; }));
    guest.stopDevice();
    auto& backend = guest.backend().statistics();
    auto& bridge = guest.bridge().statistics();
    EXPECT_EQ(backend.packetsDropped + bridge.protocolErrors, c.counted);
    EXPECT_EQ(guest.bridge().connectionCount(), 1u);
  }
}

// A guest flooding connection requests gets RSTs past the cap; the
// connections it already has keep working.
TEST(VsockStreamBridge, CapsConcurrentConnections) {
  testing::TempDir directory;
  VsockStreamBridge::Limits limits;
  limits.maximumConnections = 4;
  Guest guest(directory.path(), limits);
  HybridVsockDevice host(directory.path());
  std::atomic<int> accepted = 0;
  ASSERT_TRUE(host.setListener(6000, [&](UniqueFd) { ++accepted; }));
  guest.start();
  for (std::uint32_t port = 1; port <= 200; ++port) ASSERT_TRUE(guest.send(Guest::header(Op::request, port, 6000)));
  int responses = 0, resets = 0;
  for (int i = 0; i < 200; ++i) {
    auto p = guest.receive();
    ASSERT_TRUE(p);
    (p->operation() == Op::response ? responses : resets)++;
  }
  EXPECT_EQ(responses, 4);
  EXPECT_EQ(resets, 196);
  guest.stopDevice();
  EXPECT_EQ(guest.bridge().connectionCount(), 4u);
  EXPECT_EQ(guest.bridge().statistics().connectionsRefused, 196u);
}

// Two VMs side by side, both with a listener on port 5000: each guest
// reaches only its own, and a packet aimed at the other VM goes nowhere.
TEST(VsockStreamBridge, TwoVMsNeverReachEachOthersChannels) {
  testing::TempDir first, second;
  Guest guestA(first.path()), guestB(second.path());
  HybridVsockDevice hostA(first.path()), hostB(second.path());
  std::atomic<int> reachedA = 0, reachedB = 0;
  ASSERT_TRUE(hostA.setListener(5000, [&](UniqueFd) { ++reachedA; }));
  ASSERT_TRUE(hostB.setListener(5000, [&](UniqueFd) { ++reachedB; }));
  guestA.start();
  guestB.start();
  auto toB = Guest::header(Op::request, 1, 5000);
  toB.destinationCid = Guest::guestCid + 1;
  guestA.send(toB);
  guestA.send(Guest::header(Op::request, 2, 5000));
  auto response = guestA.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->operation(), Op::response);
  EXPECT_EQ(response->header.destinationPort, 2u);
  ASSERT_TRUE(testing::waitUntil([&] { return reachedA == 1; }));
  EXPECT_EQ(reachedB, 0);
  guestA.stopDevice();
  guestB.stopDevice();
  EXPECT_EQ(guestA.backend().statistics().packetsDropped, 1u);
  EXPECT_EQ(guestB.backend().statistics().packetsReceived, 0u);
}

TEST(VsockStreamBridge, ABrokenReceiveRingStopsTheDeviceWithAnError) {
  testing::TempDir directory;
  Guest guest(directory.path());
  guest.start();
  // The guest offers a head index past its ring.
  std::uint8_t* available = guest.guestMemory() + 0x1000;
  std::uint16_t index;
  std::memcpy(&index, available + 2, 2);
  std::uint16_t bad = 0xffff;
  std::memcpy(available + 4 + 2 * (index % Guest::queueSize), &bad, 2);
  ++index;
  std::memcpy(available + 2, &index, 2);
  // Something to deliver makes the device walk the ring.
  guest.send(Guest::header(Op::request, 1, 6000));
  auto ended = guest.waitForDeviceEnd();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind, VsockBackendError::Kind::brokenRing);
}

}  // namespace
}  // namespace halcyte
