// The device session on its QEMU transport, with the test playing QEMU and
// the guest driver over vhost-user: round trips, pause versus guest reset,
// the display-change route, and QEMU going away.

#include "SandboxEngine/gpu/vhost_user_gpu_transport.h"

#include <gtest/gtest.h>

#include <future>

#include "Platform/core/log.h"
#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/macos27_gpu_session.h"
#include "testing/fake_renderer_transport.h"
#include "testing/vhost_user_test_front_end.h"

namespace halcyte {
namespace {

using namespace gpu_test;
using Fake = testing::FakeRendererTransport;
using FrontEnd = testing::VhostUserTestFrontEnd;
using Session = MacOS27GPUSession;

class GPUTransportTest : public ::testing::Test {
 protected:
  GPUTransportTest() {
    Session::Dependencies d;
    d.pool = &pool;
    d.processorOptions = {};
    d.connectRenderer = [this]() -> Result<Session::Renderer, GPUError> {
      return Session::Renderer{renderer.exchange(), [this] { ++rendererStops; }, [] { return true; },
                               renderer.stopper()};
    };
    d.makeDevice = [this](SerialQueue& queue, std::uint32_t) -> Result<Session::Dependencies::Device, GPUError> {
      auto transport = VhostUserGpuTransport::create(queue, front.takeBackendEnd(), link);
      return Session::Dependencies::Device{transport, {}};
    };
    auto made = Session::create(1024, 768, 1, std::move(d));
    EXPECT_TRUE(made.ok());
    session = *made;
    front.negotiate(VhostUserGpuBackend::supportedFeatures,
                    vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature);
    front.startRing(0);
    front.startRing(1);
  }
  ~GPUTransportTest() override {
    session->stop();
    settle();
    session.reset();
    pool.stop();
  }
  void settle() {
    for (int round = 0; round < 4; ++round) {
      std::promise<void> done;
      session->barrier([&] { done.set_value(); });
      done.get_future().wait();
    }
  }
  std::uint16_t send(const std::vector<std::uint8_t>& command, std::uint32_t writable = 512) {
    auto head = front.offer(0, command, writable);
    front.kick(0);
    return head;
  }
  // Holds flushes until released.
  void holdFlushes() {
    renderer.script = [this](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
      if (vg::typeOf(c) != vg::cmdResourceFlush) return std::nullopt;
      entered.set_value();
      release.get_future().wait();
      return std::nullopt;
    };
  }

  WorkerPool pool{2};
  Fake renderer;
  FrontEnd front{2};
  std::shared_ptr<GPUDeviceLink> link = std::make_shared<GPUDeviceLink>();
  std::atomic<int> rendererStops{0};
  std::shared_ptr<Session> session;
  std::promise<void> entered, release;
};

TEST_F(GPUTransportTest, AControlRequestRoundTripsThroughTheRings) {
  auto head = send(words(vg::cmdGetDisplayInfo, 24, {{vg::contextOffset, 3}}));
  auto used = front.waitUsed(0);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->head, head);
  EXPECT_EQ(used->length, 24u);
  auto reply = front.response(0, head, 24);
  EXPECT_EQ(vg::get32(reply, 0), vg::respOkDisplayInfo);
  EXPECT_EQ(vg::get32(reply, vg::contextOffset), 3u);

  // A request of the wrong size goes back unanswered.
  auto tiny = send(std::vector<std::uint8_t>(12, 0));
  used = front.waitUsed(0);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->head, tiny);
  EXPECT_EQ(used->length, 0u);
}

// Rings stopped while the machine pauses hold the reply until they run
// again; rings stopped otherwise are a guest reset, which forgets it.
TEST_F(GPUTransportTest, RingStopsAreAPauseOnlyWhileTheMachinePauses) {
  for (bool pausing : {true, false}) {
    SCOPED_TRACE(pausing ? "pause" : "reset");
    entered = {};
    release = {};
    send(create2D(1, vg::formatB8G8R8A8, 4, 4));
    ASSERT_TRUE(front.waitUsed(0));
    holdFlushes();
    send(flush(1, 0, 0, 4, 4));
    entered.get_future().wait();
    link->setPauseRequested(pausing);
    auto base = front.stopRing(0);
    front.stopRing(1);
    release.set_value();
    settle();
    EXPECT_FALSE(front.waitUsed(0, std::chrono::milliseconds(100)));
    renderer.script = nullptr;
    link->setPauseRequested(false);
    ASSERT_TRUE(base);
    front.startRing(0, static_cast<std::uint16_t>(*base));
    front.startRing(1);
    settle();
    auto used = front.waitUsed(0, std::chrono::milliseconds(pausing ? 10000 : 200));
    EXPECT_EQ(used.has_value(), pausing);
  }
  EXPECT_EQ(renderer.commandsOf(renderer_protocol::cmdReset).size(), 1u);
}

// A display change reaches the machine's route with the new size and the
// configuration space reads events_read 1; without a route the resize is
// refused with a log line.
TEST_F(GPUTransportTest, DisplayChangesTakeTheMachinesRoute) {
  LogCapture log;
  session->resizeDisplay(800, 600);
  settle();
  EXPECT_TRUE(log.contains("[GPU] Display resize failed: Display changes are not available on this VM"));

  std::promise<std::vector<GPUDeviceLink::Output>> sent;
  link->attachDisplay([&](const std::vector<GPUDeviceLink::Output>& outputs) {
    sent.set_value(outputs);
    return true;
  });
  session->resizeDisplay(640, 480);
  auto outputs = sent.get_future().get();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].width, 640u);
  EXPECT_EQ(outputs[0].height, 480u);
  settle();
  front.message(vhost_user::Request::getConfig, vhost_user::encodeConfig({0, 16, 0}, std::vector<std::uint8_t>(16, 0)));
  auto config = front.reply();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->payload.size(), 28u);
  EXPECT_EQ(config->payload[12], 1);  // events_read
  EXPECT_EQ(config->payload[20], 1);  // num_scanouts
  EXPECT_EQ(config->payload[24], 2);  // num_capsets
}

// A descriptor outside guest RAM breaks the ring: the session stops with the
// error, never touching memory past the table.
TEST_F(GPUTransportTest, AHostileDescriptorStopsTheSessionWithItsError) {
  LogCapture log;
  front.writeDescriptor(0, 0, FrontEnd::guestBase + FrontEnd::ramSize - 8, 64, 0, 0);
  front.publish(0, 0);
  front.kick(0);
  for (int i = 0; i < 400 && rendererStops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rendererStops, 1);
  EXPECT_TRUE(log.contains("[GPU] Device stopped: GPU device failed: A descriptor's buffer lies outside guest memory."));
  EXPECT_FALSE(front.waitUsed(0, std::chrono::milliseconds(50)));
}

TEST_F(GPUTransportTest, QemuGoingAwayStopsTheSession) {
  front.closeConnection();
  for (int i = 0; i < 400 && rendererStops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rendererStops, 1);
  EXPECT_FALSE(session->isRendererRunning() && rendererStops == 0);
}

}  // namespace
}  // namespace halcyte
