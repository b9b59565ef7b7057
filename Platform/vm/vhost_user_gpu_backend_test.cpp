// The vhost-user GPU back end against a front end played by the test (memfd
// RAM, split rings, eventfds): negotiation, configuration reads, round
// trips, ring stops, hostile descriptors, malformed messages and QEMU going
// away.

#include "Platform/vm/vhost_user_gpu_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "testing/vhost_user_test_front_end.h"

namespace halcyte {
namespace {

using vhost_user::Request;
using FrontEnd = testing::VhostUserTestFrontEnd;
using Kind = VhostUserDeviceError::Kind;

class GPUBackendTest : public ::testing::Test {
 protected:
  GPUBackendTest() {
    VhostUserGpuBackend::Events events;
    events.kicked = [this](std::size_t q) { record("kick " + std::to_string(q)); };
    events.queueStarted = [this](std::size_t q) { record("start " + std::to_string(q)); };
    events.queueStopped = [this](std::size_t q) { record("stop " + std::to_string(q)); };
    events.memoryChanged = [this](const GuestMemory&) { record("memory"); };
    events.ended = [this](std::optional<VhostUserDeviceError> why) {
      std::lock_guard lock(mutex);
      end = why ? std::optional<Kind>(why->kind) : std::nullopt;
      ended.set_value();
    };
    backend = VhostUserGpuBackend::create(queue, front.takeBackendEnd(), events);
    backend->start();
  }
  ~GPUBackendTest() override {
    backend->close();
    onQueue([] {});
    backend.reset();
    pool.stop();
  }
  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  void onQueue(std::function<void()> body) {
    std::promise<void> ran;
    queue.post([&] {
      body();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // Both rings running, as QEMU leaves them at DRIVER_OK.
  void startDevice() {
    front.negotiate(VhostUserGpuBackend::supportedFeatures,
                    vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature);
    front.startRing(0);
    front.startRing(1);
    front.sync();
  }
  // Waits until the back end ended by itself; its error kind.
  std::optional<Kind> waitForEnd() {
    EXPECT_EQ(endedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    return end;
  }
  // Answers every request on `q` with `reply`, as the device's owner would.
  std::size_t answerAll(std::size_t q, std::vector<std::uint8_t> reply) {
    std::size_t answered = 0;
    onQueue([&] {
      while (auto chain = backend->pop(q)) {
        std::size_t put = 0;
        for (auto& b : chain->buffers) {
          if (!b.writable) continue;
          std::size_t n = std::min<std::size_t>(b.length, reply.size() - put);
          std::memcpy(b.data, reply.data() + put, n);
          put += n;
        }
        backend->pushUsed(q, chain->head, static_cast<std::uint32_t>(put));
        ++answered;
      }
    });
    return answered;
  }

  WorkerPool pool{1};
  SerialQueue queue{pool, "io.halcyte.gpu.device"};
  FrontEnd front{VhostUserGpuBackend::queueCount};
  std::shared_ptr<VhostUserGpuBackend> backend;
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::optional<Kind> end;
};

// The back end offers VIRGL and VERSION_1, serves the configuration space
// it was given, takes QEMU's display socket and round-trips a request.
TEST_F(GPUBackendTest, NegotiatesServesItsConfigurationAndRoundTripsARequest) {
  startDevice();
  EXPECT_EQ(front.offeredFeatures, VhostUserGpuBackend::supportedFeatures);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"memory", "start 0", "start 1"}));

  std::array<std::uint8_t, 16> space{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  onQueue([&] { backend->setConfiguration(space); });
  front.message(Request::getConfig, vhost_user::encodeConfig({0, 16, 0}, std::vector<std::uint8_t>(16, 0)));
  auto config = front.reply();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->payload.size(), 28u);
  EXPECT_TRUE(std::equal(space.begin(), space.end(), config->payload.begin() + 12));
  front.message(Request::getConfig, vhost_user::encodeConfig({8, 16, 0}, std::vector<std::uint8_t>(16, 0)));
  auto past = front.reply();
  ASSERT_TRUE(past);
  EXPECT_EQ(past->payload.size(), 12u);  // a read past the space fails

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]), theirs(pair[1]);
  int handed = theirs.get();
  front.sendRaw(VhostUserGpuBackend::setSocketRequest, {}, {&handed, 1});
  front.message(Request::setConfig, vhost_user::encodeConfig({4, 4, 0}, std::vector<std::uint8_t>{1, 0, 0, 0}),
                {}, vhost_user::version | vhost_user::needReplyFlag);
  auto acked = front.reply();
  ASSERT_TRUE(acked);
  EXPECT_EQ(vhost_user::decodeU64(acked->payload), 0u);

  std::vector<std::uint8_t> request(24, 0);
  request[0] = 0x00, request[1] = 0x01;  // GET_DISPLAY_INFO
  auto head = front.offer(0, request, 408);
  front.kick(0);
  for (int i = 0; i < 200 && takeEvents().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answerAll(0, std::vector<std::uint8_t>(408, 0xab)), 1u);
  auto used = front.waitUsed(0);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->head, head);
  EXPECT_EQ(used->length, 408u);
  EXPECT_EQ(front.response(0, head, 408)[407], 0xab);
  EXPECT_EQ(backend->requestsRefused(), 0u);
}

// QEMU stops the rings on a pause or a reset and reports where it stood;
// the back end reports the stop and starts again where it left off.
TEST_F(GPUBackendTest, RingStopsAreReportedAndRingsRestartWhereTheyLeftOff) {
  startDevice();
  takeEvents();
  std::vector<std::uint8_t> request(24, 0);
  front.offer(0, request, 24);
  front.offer(0, request, 24);
  EXPECT_EQ(answerAll(0, std::vector<std::uint8_t>(24, 0)), 2u);
  EXPECT_EQ(front.stopRing(0), 2u);
  EXPECT_EQ(front.stopRing(1), 0u);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"stop 0", "stop 1"}));
  front.offer(0, request, 24);
  EXPECT_EQ(answerAll(0, {}), 0u);  // a stopped ring hands out nothing
  front.startRing(0, 2);
  front.sync();
  EXPECT_EQ(answerAll(0, std::vector<std::uint8_t>(24, 0)), 1u);
}

// Descriptors outside guest RAM, chains that loop, and malformed or
// unexpected messages end the back end with an error; it never touches
// memory outside the table.
TEST_F(GPUBackendTest, HostileRingsAndMalformedMessagesEndTheBackEnd) {
  struct Case {
    const char* name;
    std::function<void(FrontEnd&)> act;
    bool pops;  // the owner takes a request afterwards
    Kind kind;
  } cases[] = {
      {"buffer outside RAM",
       [](FrontEnd& f) {
         f.writeDescriptor(0, 0, FrontEnd::guestBase + FrontEnd::ramSize - 8, 16, 0, 0);
         f.publish(0, 0);
       },
       true, Kind::brokenRing},
      {"chain loops",
       [](FrontEnd& f) {
         f.writeDescriptor(0, 0, FrontEnd::guestBase + 0x200000, 16, FrontEnd::nextFlag, 1);
         f.writeDescriptor(0, 1, FrontEnd::guestBase + 0x200000, 16, FrontEnd::nextFlag, 0);
         f.publish(0, 0);
       },
       true, Kind::brokenRing},
      {"head past the ring",
       [](FrontEnd& f) { f.publish(0, 64); }, true, Kind::brokenRing},
      {"short vring state",
       [](FrontEnd& f) { f.message(Request::setVringNum, std::vector<std::uint8_t>(4, 0)); }, false, Kind::badMessage},
      {"queue index past the device",
       [](FrontEnd& f) { f.message(Request::setVringNum, vhost_user::encodeVringState({2, 64})); }, false,
       Kind::badMessage},
      {"descriptors on a request without any",
       [](FrontEnd& f) {
         int fd = ::eventfd(0, EFD_CLOEXEC);
         f.message(Request::setVringNum, vhost_user::encodeVringState({0, 64}), {&fd, 1});
         ::close(fd);
       },
       false, Kind::badMessage},
      {"display socket without a descriptor",
       [](FrontEnd& f) { f.sendRaw(VhostUserGpuBackend::setSocketRequest, {}); }, false, Kind::badMessage},
      {"memory table past its descriptor",
       [](FrontEnd& f) {
         GuestMemoryRegion region{FrontEnd::guestBase, FrontEnd::ramSize * 2, FrontEnd::userBase, 0};
         int fd = ::memfd_create("small", MFD_CLOEXEC);
         (void)!::ftruncate(fd, 4096);
         f.message(Request::setMemTable, vhost_user::encodeMemoryTable({&region, 1}), {&fd, 1});
         ::close(fd);
       },
       false, Kind::memory},
      {"unknown version", [](FrontEnd& f) { f.message(Request::getFeatures, {}, {}, 0x2); }, false, Kind::connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontEnd front{VhostUserGpuBackend::queueCount};
    std::promise<std::optional<Kind>> ended;
    VhostUserGpuBackend::Events events;
    events.ended = [&](std::optional<VhostUserDeviceError> why) {
      ended.set_value(why ? std::optional<Kind>(why->kind) : std::nullopt);
    };
    auto device = VhostUserGpuBackend::create(queue, front.takeBackendEnd(), events);
    device->start();
    front.negotiate(VhostUserGpuBackend::supportedFeatures, vhost_user::configProtocolFeature);
    front.startRing(0);
    front.startRing(1);
    ASSERT_TRUE(front.sync());
    c.act(front);
    if (c.pops) {
      onQueue([&] { EXPECT_FALSE(device->pop(0)); });
    }
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.kind);
    onQueue([&] { EXPECT_TRUE(device->ended()); });
    device->close();
    onQueue([] {});
  }
}

// Requests the back end does not serve are refused (acked as failed), not fatal.
TEST_F(GPUBackendTest, UnknownRequestsAreRefusedAndTheConnectionGoesOn) {
  startDevice();
  front.sendRaw(40, {}, {}, vhost_user::version | vhost_user::needReplyFlag);
  auto refused = front.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(vhost_user::decodeU64(refused->payload), 1u);
  front.message(Request::getFeatures, {});
  EXPECT_TRUE(front.reply());
  onQueue([&] { EXPECT_EQ(backend->requestsRefused(), 1u); });
}

// QEMU going away ends the back end without an error.
TEST_F(GPUBackendTest, TheFrontEndClosingEndsTheBackEndQuietly) {
  startDevice();
  front.closeConnection();
  EXPECT_EQ(waitForEnd(), std::nullopt);
}

}  // namespace
}  // namespace halcyte
