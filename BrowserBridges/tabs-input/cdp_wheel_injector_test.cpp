#include "BrowserBridges/tabs-input/cdp_wheel_injector.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/devtools_wire.h"
#include "BrowserBridges/tabs-input/tab_bridge_test_support.h"
#include "SandboxEngine/bridges/pointer_wire_queue.h"
#include "testing/fake_devtools_endpoint.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using std::chrono::milliseconds;
using Json = nlohmann::json;

class CDPWheelInjectorTest : public ::testing::Test {
 protected:
  void make(double coalesceMs = 0, testing::FakeDevToolsEndpoint::Options options = {}) {
    endpoint_.setOptions(std::move(options));
    if (coalesceMs != 0) defaults_.set("vm.scrollCoalesceMs", coalesceMs);
    injector_ = std::make_unique<CDPWheelInjector>(bridge_, main_, workers_, defaults_);
  }

  // `count` guest connections served by the fake endpoint, pooled.
  void offer(int count) {
    for (int i = 0; i < count; ++i) {
      auto guest = device_.connectFromGuest(CDPBridge::vsockPort);
      ASSERT_TRUE(guest);
      endpoint_.serve(guest->release());
    }
    main_.runPending();
  }

  void startReady() {
    offer(2);
    injector_->start();
    ASSERT_TRUE(pumpUntil(main_, [&] { return injector_->isReady(); }));
  }

  // Runs the main sequence (and the strands behind it) until `count`
  // commands arrived; the commands, or what came.
  std::vector<Json> commands(std::size_t count) {
    EXPECT_TRUE(pumpUntil(main_, [&] { return endpoint_.commandCount() >= count; })) << endpoint_.commandCount();
    return endpoint_.commands();
  }

  // Lets queued strand work run out: nothing more arrives within a moment.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      main_.runPending();
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  static std::string summary(const Json& command) {
    std::string method = command["method"];
    if (method == "Target.attachToTarget") return "attach " + command["params"]["targetId"].get<std::string>();
    const Json& p = command["params"];
    std::string out = "wheel " + command.value("sessionId", "-") + " " + PointerWireQueue::formatDouble(p["x"]) +
                      "," + PointerWireQueue::formatDouble(p["y"]) + " " +
                      PointerWireQueue::formatDouble(p["deltaX"]) + "," + PointerWireQueue::formatDouble(p["deltaY"]);
    if (p.contains("modifiers")) out += " m" + std::to_string(p["modifiers"].get<int>());
    return out;
  }
  std::vector<std::string> summaries(std::size_t count) {
    std::vector<std::string> out;
    for (const auto& command : commands(count)) out.push_back(summary(command));
    return out;
  }

  LogCapture log_;
  testing::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.json"};
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  CDPBridge bridge_{device_, main_};
  testing::FakeDevToolsEndpoint endpoint_;
  std::unique_ptr<CDPWheelInjector> injector_;
};

TEST_F(CDPWheelInjectorTest, AttachesOnceQueuesUntilTheReplyThenSendsInOrder) {
  make();
  startReady();
  EXPECT_EQ(endpoint_.versionRequests(), 1);
  EXPECT_EQ(endpoint_.upgrades(), 1);
  injector_->wheel("T1", 10, 20, 0, -3, 0);
  injector_->wheel("T1", 11, 21, 0.5, -2, 8);
  auto all = commands(3);
  EXPECT_EQ(all[0]["params"], (Json{{"targetId", "T1"}, {"flatten", true}}));
  EXPECT_FALSE(all[0].contains("sessionId"));
  EXPECT_EQ(summaries(3), (std::vector<std::string>{"attach T1", "wheel S-T1 10.0,20.0 0.0,-3.0",
                                                    "wheel S-T1 11.0,21.0 0.5,-2.0 m8"}));
  injector_->wheel("T1", 1, 2, 3, 4, 0);
  auto more = commands(4);
  EXPECT_EQ(summary(more[3]), "wheel S-T1 1.0,2.0 3.0,4.0");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(more[i]["id"], i + 1);  // consecutive ids
}

TEST_F(CDPWheelInjectorTest, AttachQueueHolds240Events) {
  make(0, {.answerCommands = false});
  startReady();
  for (int i = 0; i < 245; ++i) injector_->wheel("T", i, 0, 0, 1, 0);
  commands(1);
  settle();
  ASSERT_EQ(endpoint_.commandCount(), 1u);
  endpoint_.sendJSON({{"id", 1}, {"result", {{"sessionId", "S"}}}});
  auto all = commands(241);
  settle();
  EXPECT_EQ(endpoint_.commandCount(), 241u);
  EXPECT_EQ(all.back()["params"]["x"], 239.0);
}

TEST_F(CDPWheelInjectorTest, ErrorRepliesAndDetachesForgetSessions) {
  make(0, {.answerCommands = false});
  startReady();
  // An attach error drops the waiting events; the next event attaches again.
  injector_->wheel("A", 1, 1, 0, 1, 0);
  commands(1);
  endpoint_.sendJSON({{"id", 1}, {"error", {{"code", -1}}}});
  settle();
  injector_->wheel("A", 2, 2, 0, 1, 0);
  auto c = commands(2);
  EXPECT_EQ(summary(c[1]), "attach A");
  endpoint_.sendJSON({{"id", 2}, {"result", {{"sessionId", "SA"}}}});
  commands(3);
  injector_->wheel("B", 3, 3, 0, 1, 0);
  c = commands(4);
  EXPECT_EQ(summary(c[2]), "wheel SA 2.0,2.0 0.0,1.0");
  EXPECT_EQ(summary(c[3]), "attach B");
  endpoint_.sendJSON({{"id", 4}, {"result", {{"sessionId", "SB"}}}});
  commands(5);
  // A detach of SA re-attaches A only.
  endpoint_.sendJSON({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "SA"}}}});
  settle();
  injector_->wheel("A", 4, 4, 0, 1, 0);
  injector_->wheel("B", 5, 5, 0, 1, 0);
  c = commands(7);
  EXPECT_EQ(summary(c[5]), "attach A");
  EXPECT_EQ(summary(c[6]), "wheel SB 5.0,5.0 0.0,1.0");
  // An error reply to any other command forgets every session.
  endpoint_.sendJSON({{"id", 7}, {"error", {{"code", -32000}}}});
  settle();
  injector_->wheel("B", 6, 6, 0, 1, 0);
  c = commands(8);
  EXPECT_EQ(summary(c[7]), "attach B");
}

// Events at 0, 2, 4 and 6 ms with an 8 ms window: the first at once, the
// rest merged and sent at 8 ms with the newest position. Targets are
// coalesced independently.
TEST_F(CDPWheelInjectorTest, CoalescingTimeline) {
  make(8);
  EXPECT_EQ(injector_->coalesceWindowMs(), 8);
  startReady();
  injector_->wheel("T", 0, 0, 0, 1, 0);
  summaries(3 - 1);  // attach and the first event
  auto step = [&](double x, double dy, const char* target = "T") {
    main_.advance(milliseconds(2));
    injector_->wheel(target, x, x, 0, dy, 2);
    settle();
  };
  step(2, 1);
  step(4, 2, "U");
  step(6, 3);
  step(8, 4);
  // T's merged event went out at 8 ms; U's was the first for U.
  auto c = summaries(5);
  EXPECT_EQ(c[2], "attach U");
  EXPECT_EQ(c[3], "wheel S-U 4.0,4.0 0.0,2.0 m2");
  EXPECT_EQ(c[4], "wheel S-T 6.0,6.0 0.0,4.0 m2");
  main_.advance(milliseconds(8));
  c = summaries(6);
  EXPECT_EQ(c[5], "wheel S-T 8.0,8.0 0.0,4.0 m2");
}

TEST_F(CDPWheelInjectorTest, PingIsAnsweredThroughTheIoStrandAndFramesAfterTheHeadCount) {
  make(0, {.bytesAfterHead = testing::FakeDevToolsEndpoint::serverFrame("abc", 9)});
  startReady();
  ASSERT_TRUE(testing::waitUntil([&] { return endpoint_.pongs().size() == 1; }));
  EXPECT_EQ(endpoint_.pongs()[0], "abc");
  endpoint_.sendPing("xyz");
  ASSERT_TRUE(testing::waitUntil([&] { return endpoint_.pongs().size() == 2; }));
  EXPECT_EQ(endpoint_.pongs()[1], "xyz");
}

// Handshake failures: each ends with both connections closed and a restart
// 2 s later; after 20 restarts the injector gives up.
TEST_F(CDPWheelInjectorTest, HandshakeFailuresRestartAndGiveUp) {
  const std::pair<testing::FakeDevToolsEndpoint::Options, const char*> cases[] = {
      {{.versionBody = R"({"Browser":"x"})"}, "[CDPWheel] /json/version failed\n"},
      {{.versionBody = "<html>not json</html>"}, "[CDPWheel] /json/version failed\n"},
      {{.refuseUpgrade = true}, "[CDPWheel] upgrade refused\n"},
  };
  for (const auto& [options, line] : cases) {
    testing::FakeSocketDevice device;
    CDPBridge bridge(device, main_);
    testing::FakeDevToolsEndpoint endpoint(options);
    CDPWheelInjector injector(bridge, main_, workers_, defaults_);
    auto offer = [&] {
      for (int i = 0; i < 2; ++i) endpoint.serve(device.connectFromGuest(CDPBridge::vsockPort)->release());
      main_.runPending();
    };
    offer();
    injector.start();
    ASSERT_TRUE(pumpUntil(main_, [&] { return injector.restartAttempts() == 1; })) << line;
    EXPECT_TRUE(log_.contains(line));
    EXPECT_FALSE(injector.isReady());
    for (int attempt = 2; attempt <= CDPWheelInjector::kMaxRestarts; ++attempt) {
      offer();
      main_.advance(CDPWheelInjector::kRestartDelay);
      ASSERT_TRUE(pumpUntil(main_, [&] { return injector.restartAttempts() == attempt; })) << attempt;
    }
    offer();
    main_.advance(CDPWheelInjector::kRestartDelay);
    settle();
    main_.advance(CDPWheelInjector::kRestartDelay * 4);
    settle();
    EXPECT_EQ(injector.restartAttempts(), CDPWheelInjector::kMaxRestarts);
    EXPECT_EQ(bridge.poolSize(), 0u);  // the 21st handshake took the last two
    offer();
    main_.advance(CDPWheelInjector::kRestartDelay * 4);
    EXPECT_EQ(bridge.poolSize(), 2u);  // given up: nothing is taken
  }
}

// A head that never ends and a /json/version that never answers both fail
// at the 5 s limit on the clock.
TEST_F(CDPWheelInjectorTest, SilentPeersTimeOut) {
  make();
  auto guest1 = device_.connectFromGuest(CDPBridge::vsockPort);
  auto guest2 = device_.connectFromGuest(CDPBridge::vsockPort);
  main_.runPending();
  injector_->start();
  // The probe gets its request and answers with an endless head.
  EXPECT_NE(testing::receive(*guest1, DevToolsWire::versionRequest().size()).find("GET /json/version"),
            std::string::npos);
  ASSERT_TRUE(testing::sendAll(*guest1, "HTTP/1.1 200 OK\r\nX: "));
  settle();
  main_.advance(CDPWheelInjector::kResponseTimeout);
  ASSERT_TRUE(pumpUntil(main_, [&] { return injector_->restartAttempts() == 1; }));
  EXPECT_TRUE(testing::peerClosed(*guest1, 2000));
  EXPECT_TRUE(testing::peerClosed(*guest2, 2000));
}

TEST_F(CDPWheelInjectorTest, UpgradeHeadThatNeverEndsTimesOut) {
  make();
  auto probe = device_.connectFromGuest(CDPBridge::vsockPort);
  auto ws = device_.connectFromGuest(CDPBridge::vsockPort);
  main_.runPending();
  endpoint_.serve(probe->release());
  injector_->start();
  EXPECT_NE(testing::receive(*ws, SIZE_MAX, 300).find("Upgrade: websocket"), std::string::npos);
  ASSERT_TRUE(testing::sendAll(*ws, "HTTP/1.1 101 Switching Protocols\r\nX: "));
  settle();
  main_.advance(CDPWheelInjector::kResponseTimeout);
  ASSERT_TRUE(pumpUntil(main_, [&] { return injector_->restartAttempts() == 1; }));
  EXPECT_TRUE(log_.contains("[CDPWheel] upgrade refused\n"));
  EXPECT_TRUE(testing::peerClosed(*ws, 2000));
}

// Frames past the cap, a 64-bit length with the top bit set, a close frame
// and the end of the stream are each a lost socket: not ready, restart.
TEST_F(CDPWheelInjectorTest, LostSocketsRestart) {
  std::string huge = "\x81\x7F" + std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8);
  std::string topBit = "\x81\x7F" + std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8);
  const std::function<void(testing::FakeDevToolsEndpoint&)> ways[] = {
      [&](auto& e) { e.sendRaw(huge); },
      [&](auto& e) { e.sendRaw(topBit); },
      [](auto& e) { e.sendClose(); },
      [](auto& e) { e.closeSocket(); },
  };
  for (const auto& lose : ways) {
    testing::FakeSocketDevice device;
    CDPBridge bridge(device, main_);
    testing::FakeDevToolsEndpoint endpoint;
    CDPWheelInjector injector(bridge, main_, workers_, defaults_);
    for (int i = 0; i < 2; ++i) endpoint.serve(device.connectFromGuest(CDPBridge::vsockPort)->release());
    main_.runPending();
    injector.start();
    ASSERT_TRUE(pumpUntil(main_, [&] { return injector.isReady(); }));
    lose(endpoint);
    ASSERT_TRUE(pumpUntil(main_, [&] { return !injector.isReady(); }));
    EXPECT_EQ(injector.restartAttempts(), 1);
    EXPECT_FALSE(endpoint.closeFrameReceived());  // no close frame is sent back
  }
}

// G5: events that arrive while the socket is being lost are dropped, and the
// new socket starts clean, so scrolling works after reconnecting.
TEST_F(CDPWheelInjectorTest, ScrollingWorksAfterReconnecting) {
  make(0, {.answerCommands = false});
  startReady();
  injector_->wheel("T", 1, 1, 0, 1, 0);
  commands(1);  // attach under way, never answered
  endpoint_.closeSocket();
  for (int i = 0; i < 50; ++i) injector_->wheel("T", 2, 2, 0, 1, 0);  // some while the loss travels
  ASSERT_TRUE(pumpUntil(main_, [&] { return !injector_->isReady(); }));
  endpoint_.setOptions({});
  offer(2);
  main_.advance(CDPWheelInjector::kRestartDelay);
  ASSERT_TRUE(pumpUntil(main_, [&] { return injector_->isReady(); }));
  EXPECT_EQ(endpoint_.upgrades(), 2);
  std::size_t before = endpoint_.commandCount();
  injector_->wheel("T", 3, 3, 0, 1, 0);
  auto c = commands(before + 2);
  EXPECT_EQ(summary(c[before]), "attach T");
  EXPECT_EQ(summary(c[before + 1]), "wheel S-T 3.0,3.0 0.0,1.0");
}

// A browser that stops reading: the bounded buffer fills or the write
// deadline passes; either way the socket is lost and stop() still closes.
TEST_F(CDPWheelInjectorTest, BrowserThatStopsReadingIsALostSocket) {
  make();
  auto probe = device_.connectFromGuest(CDPBridge::vsockPort);
  auto ws = device_.connectFromGuest(CDPBridge::vsockPort);
  main_.runPending();
  endpoint_.serve(probe->release());
  injector_->start();
  testing::receive(*ws, SIZE_MAX, 300);
  ASSERT_TRUE(testing::sendAll(*ws, "HTTP/1.1 101 Switching Protocols\r\n\r\n"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return injector_->isReady(); }));
  injector_->wheel("T", 0, 0, 0, 1, 0);
  EXPECT_FALSE(testing::receive(*ws, SIZE_MAX, 300).empty());  // the attach
  ASSERT_TRUE(testing::sendAll(
      *ws, testing::FakeDevToolsEndpoint::serverFrame(R"({"id":1,"result":{"sessionId":"S"}})", 1)));
  // The guest end never reads again.
  for (int i = 0; i < 40000 && injector_->isReady(); ++i) {
    injector_->wheel("T", i, i, 0, 1, 0);
    if (i % 500 == 0) {
      settle();
      main_.advance(CDPWheelInjector::kWriteDeadline);
    }
  }
  ASSERT_TRUE(pumpUntil(main_, [&] { return !injector_->isReady(); }));
  injector_->stop();
  EXPECT_TRUE(testing::peerClosed(*ws, 5000));
}

TEST_F(CDPWheelInjectorTest, NotReadyAndStoppedDropEverything) {
  make();
  injector_->wheel("T", 1, 1, 1, 1, 0);  // not ready: nothing at all
  injector_->start();                   // pool empty: polls every 0.5 s
  main_.advance(milliseconds(1600));
  offer(2);
  injector_->stop();                    // during the wait
  main_.advance(milliseconds(2000));
  settle();
  EXPECT_EQ(endpoint_.versionRequests(), 0);
  EXPECT_EQ(bridge_.poolSize(), 2u);
  injector_->start();
  main_.advance(milliseconds(600));
  EXPECT_EQ(bridge_.poolSize(), 2u);
}

// A stop() that overtakes a handshake under way keeps the injector not
// ready and closes both connections.
TEST_F(CDPWheelInjectorTest, StopDuringHandshake) {
  make();
  auto probe = device_.connectFromGuest(CDPBridge::vsockPort);
  auto ws = device_.connectFromGuest(CDPBridge::vsockPort);
  main_.runPending();
  injector_->start();
  testing::receive(*probe, DevToolsWire::versionRequest().size());
  injector_->stop();
  settle();
  testing::sendAll(*probe, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  settle();
  EXPECT_FALSE(injector_->isReady());
  EXPECT_TRUE(testing::peerClosed(*probe, 2000));
  EXPECT_TRUE(testing::peerClosed(*ws, 2000));
  main_.advance(CDPWheelInjector::kRestartDelay * 2);
  EXPECT_EQ(injector_->restartAttempts(), 0);
}

}  // namespace
}  // namespace halcyte
