/*
 * Drives the scroll bridge against a fake socket device, a fake executor and a recording wheel
 * sink. Nothing completes until a test runs the pending tasks or advances the fake clock, which
 * makes in-flight, merged and retried work observable step by step. Settings live in a temporary
 * file owned by the fixture, so a test can change them between events. Results are read from the
 * sink's calls, from the messages and bytes the device received, and from its counts of attempts
 * and connections.
 */
#include "BrowserBridges/tabs-input/precision_scroll_bridge.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/input_agent_test_support.h"
#include "SandboxEngine/bridges/pointer_wire_queue.h"
#include "testing/fake_host_settings.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using std::chrono::milliseconds;
using Transport = PrecisionScrollBridge::Transport;

// Records what the direct path would have sent.
class RecordingSink final : public WheelSink {
 public:
  bool isReady() const override { return ready; }
  void wheel(const std::string& targetId, double x, double y, double dx, double dy, int modifiers) override {
    // One string per call, so a whole event compares at once: "T 50.0,25.0 -0.5,3.0 m3" is target,
    // position, deltas and modifier bits.
    calls.push_back(targetId + " " + fmt(x) + "," + fmt(y) + " " + fmt(dx) + "," + fmt(dy) + " m" +
                    std::to_string(modifiers));
  }
  void stop() override { stopped = true; }
  static std::string fmt(double v) { return PointerWireQueue::formatDouble(v); }

  bool ready = true;
  bool stopped = false;
  std::vector<std::string> calls;
};

class PrecisionScrollTest : public ::testing::Test {
 protected:
  // The setting must be written before construction, because the bridge reads its transport once.
  // Running the pending tasks then delivers the results of the first connection and probe, so the
  // returned bridge already knows which ports answer.
  std::unique_ptr<PrecisionScrollBridge> make(const char* transport, bool targetScoped = false) {
    if (transport) defaults_.set("vm.precisionScrollTransport", transport);
    auto bridge = std::make_unique<PrecisionScrollBridge>(device_, main_, targetScoped, defaults_, host_);
    main_.runPending();
    return bridge;
  }
  // Passing std::nullopt models a ready injector without an active tab.
  void withInjector(PrecisionScrollBridge& bridge, std::optional<std::string> target = "T") {
    bridge.injector = sink_;
    bridge.activeTargetId = [target] { return target; };
  }

  testing::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.json"};
  testing::FakeHostSettings host_;
  testing::FakeMainExecutor main_;
  testing::InputAgentDevice device_;
  // Shared with the bridge, so it can still be inspected after stop() has dropped the bridge's
  // reference.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(PrecisionScrollTest, TransportTable) {
  const std::pair<const char*, Transport> cases[] = {
      {nullptr, Transport::direct}, {"", Transport::direct},  {"Direct", Transport::direct},
      {"cdp", Transport::cdp},      {"CDP", Transport::direct}, {"uinput", Transport::uinput},
  };
  for (auto& [value, expected] : cases) {
    testing::TempDir dir;
    UserDefaults defaults(dir / "d.json");
    if (value) defaults.set("vm.precisionScrollTransport", value);
    EXPECT_EQ(PrecisionScrollBridge::transportFromDefaults(defaults), expected) << (value ? value : "(missing)");
  }
  // A number stored where a string is expected also selects direct.
  defaults_.set("vm.precisionScrollTransport", 5);
  EXPECT_EQ(PrecisionScrollBridge::transportFromDefaults(defaults_), Transport::direct);
}

// Pins the number format: whole values keep their ".0", and very small or large ones use an
// exponent.
TEST_F(PrecisionScrollTest, UinputLineNumberTable) {
  const std::tuple<double, double, const char*> cases[] = {
      {1.5, -3.0, R"({"dx":1.5,"dy":-3.0})"},
      {0.5, -3.0, R"({"dx":0.5,"dy":-3.0})"},
      {0.0, 3.0, R"({"dx":0.0,"dy":3.0})"},
      {1e-05, -0.018, R"({"dx":1e-05,"dy":-0.018})"},
      {-15.0, 7.5, R"({"dx":-15.0,"dy":7.5})"},
      {0.1, 1e+300, R"({"dx":0.1,"dy":1e+300})"},
  };
  for (auto& [dx, dy, line] : cases) EXPECT_EQ(PrecisionScrollBridge::uinputLine(dx, dy), std::string(line) + "\n");
}

// Direct: positions divided by the display scale (when 2 or more), deltas
// inverted, gain applied, DevTools modifier bits.
TEST_F(PrecisionScrollTest, DirectPathScaleGainAndModifiers) {
  struct Case {
    std::int64_t scale;
    std::optional<double> gain;
    bool shift, ctrl, alt;
    const char* expected;
  };
  // In the last row gain 2 turns (0.5, -3.0) into (1.0, -6.0), negated to -1.0,6.0; scale 3 turns
  // 100,50 into 33.3…,16.6…; and Alt 1 + Ctrl 2 + Shift 8 give m11.
  const Case cases[] = {
      {1, std::nullopt, false, false, false, "T 100.0,50.0 -0.5,3.0 m0"},
      {0, std::nullopt, true, false, false, "T 100.0,50.0 -0.5,3.0 m8"},
      {2, std::nullopt, false, true, true, "T 50.0,25.0 -0.5,3.0 m3"},
      {3, 2.0, true, true, true, "T 33.333333333333336,16.666666666666668 -1.0,6.0 m11"},
  };
  auto bridge = make(nullptr);
  withInjector(*bridge);
  for (const auto& c : cases) {
    defaults_.set("vm.displayScale", c.scale);
    // Removed explicitly, since a gain set by an earlier row would otherwise carry over.
    if (c.gain) defaults_.set("vm.scrollGain", *c.gain);
    else defaults_.remove("vm.scrollGain");
    sink_->calls.clear();
    bridge->sendScroll(0.5, -3.0, 100, 50, c.shift, c.ctrl, c.alt);
    ASSERT_EQ(sink_->calls.size(), 1u);
    EXPECT_EQ(sink_->calls[0], c.expected);
  }
  defaults_.set("vm.scrollGain", "fast");  // not a number: unchanged
  sink_->calls.clear();
  bridge->sendScroll(0.5, -3.0, 100, 50, false, false, false);
  // The display scale is still 3 from the last row, hence the divided position beside deltas
  // without gain.
  EXPECT_EQ(sink_->calls[0], "T 33.333333333333336,16.666666666666668 -0.5,3.0 m0");
  EXPECT_EQ(device_.attempts(5007), 1);  // only the probe
}

// Readiness fallbacks: direct needs a ready injector and an active tab;
// then the input agent when it answered a probe; else uinput.
TEST_F(PrecisionScrollTest, ReadinessFallbacks) {
  // Even with direct selected, the constructor opens the uinput connection and probes the agent,
  // so both fallbacks are ready before any event.
  auto bridge = make(nullptr);
  EXPECT_TRUE(bridge->cdpReady());
  EXPECT_TRUE(bridge->isConnected());
  withInjector(*bridge, std::nullopt);  // no active tab
  EXPECT_FALSE(bridge->directReady());
  bridge->sendScroll(0.5, -3.0, 10, 20, true, false, false);
  main_.runPending();
  auto m = device_.messages();
  ASSERT_EQ(m.size(), 1u);
  // The modifiers not held are missing from the expected object altogether, and both deltas have
  // changed sign.
  EXPECT_EQ(m[0], (nlohmann::json{{"type", "wheel"}, {"x", 10.0}, {"y", 20.0}, {"deltaX", -0.5}, {"deltaY", 3.0},
                                  {"shift", "1"}}));

  // Affects new connections only; the first bridge keeps the readiness it already has, while the
  // second one's probe fails.
  device_.refuse(5007);
  auto refused = make(nullptr);
  EXPECT_FALSE(refused->cdpReady());
  refused->sendScroll(0.5, -3.0, 10, 20, false, false, false);
  // On uinput the deltas keep their sign, unlike in the message checked above.
  EXPECT_NE(device_.uinputBytes().find(R"({"dx":0.5,"dy":-3.0})" "\n"), std::string::npos);
  // Probing goes on every second until the agent answers.
  main_.advance(std::chrono::seconds(3));
  // Three attempts within one advance show that each refused probe arms the next timer while the
  // fake clock is moving.
  EXPECT_EQ(device_.attempts(5007), 1 + 1 + 1 + 3);  // probe, message, refused probe, 3 more
  device_.refuse(5007, false);
  main_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(refused->cdpReady());
}

TEST_F(PrecisionScrollTest, UinputTransportNeverTouchesTheInputAgent) {
  auto bridge = make("uinput");
  bridge->sendScroll(1.5, -3.0, 0, 0, false, false, false);
  // The default point leaves no trace here, because the uinput line carries no position.
  bridge->sendScroll(2.0, 1.0);
  EXPECT_EQ(device_.uinputBytes(), "{\"dx\":1.5,\"dy\":-3.0}\n{\"dx\":2.0,\"dy\":1.0}\n");
  main_.advance(std::chrono::seconds(5));
  EXPECT_EQ(device_.attempts(5007), 0);
}

// The stored "uinput" must lose against the target scope. Of the three events sent, the first has
// no injector and the second an injector that is not ready; both are dropped rather than queued,
// so one call is recorded.
TEST_F(PrecisionScrollTest, TargetScopedUsesDirectOnly) {
  auto bridge = make("uinput", true);
  EXPECT_EQ(bridge->transport(), Transport::direct);
  EXPECT_FALSE(bridge->canSend());
  bridge->sendScroll(1, 1, 1, 1, false, false, false);
  withInjector(*bridge);
  sink_->ready = false;
  EXPECT_FALSE(bridge->canSend());
  bridge->sendScroll(1, 1, 1, 1, false, false, false);
  sink_->ready = true;
  EXPECT_TRUE(bridge->canSend());
  bridge->sendScroll(1, 1, 1, 1, false, false, false);
  main_.advance(std::chrono::seconds(5));
  EXPECT_EQ(sink_->calls.size(), 1u);
  EXPECT_EQ(device_.attempts(5007) + device_.attempts(5820), 0);
}

// One cdp message in flight: events meanwhile merge (summed deltas, the
// newest position and modifiers).
TEST_F(PrecisionScrollTest, CDPCoalescing) {
  // The first event leaves at once and the other three wait behind it. Their sums are 1+1+1 = 3
  // and 2+3+4 = 9, sent negated; Shift and Ctrl vanish because only the last event's Alt counts.
  auto bridge = make("cdp");
  bridge->sendScroll(1, 1, 5, 5, false, false, false);
  bridge->sendScroll(1, 2, 6, 6, true, false, false);
  bridge->sendScroll(1, 3, 7, 7, false, true, false);
  bridge->sendScroll(1, 4, 8, 8, false, false, true);
  main_.runPending();
  auto m = device_.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["deltaY"], -1.0);
  EXPECT_EQ(m[1], (nlohmann::json{{"type", "wheel"}, {"x", 8.0}, {"y", 8.0}, {"deltaX", -3.0}, {"deltaY", -9.0},
                                  {"alt", "1"}}));
}

// Two failed message connections and a success keep the agent ready; three
// in a row fall back to uinput (the pending event with them) and probe again.
TEST_F(PrecisionScrollTest, CDPFailuresFallBackAfterThree) {
  auto bridge = make("cdp");
  auto fail = [&](int n) {
    device_.refuse(5007);
    for (int i = 0; i < n; ++i) {
      bridge->sendScroll(0, 1, 0, 0, false, false, false);
      // Run after each event so that each becomes a message, and a failure, of its own; without it
      // the events would merge.
      main_.runPending();
    }
    device_.refuse(5007, false);
  };
  fail(2);
  // This success resets the count from 2 to 0, so three further failures are needed below.
  bridge->sendScroll(0, 1, 0, 0, false, false, false);
  main_.runPending();
  EXPECT_TRUE(bridge->cdpReady());
  device_.refuse(5007);
  bridge->sendScroll(0, 1, 0, 0, false, false, false);  // in flight, then fails
  main_.runPending();
  bridge->sendScroll(0, 1, 0, 0, false, false, false);
  main_.runPending();
  bridge->sendScroll(0, 2, 0, 0, false, false, false);  // the third failure
  bridge->sendScroll(0, 5, 0, 0, false, false, false);  // pending behind it
  main_.runPending();
  EXPECT_FALSE(bridge->cdpReady());
  // Only the waiting event with dy 5 is looked for: the message with dy 2 failed in flight and is
  // not repeated.
  EXPECT_NE(device_.uinputBytes().find(R"({"dx":0.0,"dy":5.0})"), std::string::npos);
  device_.refuse(5007, false);
  // The probe started by the third failure was refused as well, so recovery comes with the next
  // one, a second later.
  main_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(bridge->cdpReady());
}

// At most 30 uinput attempts in a row, 3 s apart; then never again.
TEST_F(PrecisionScrollTest, UinputAttemptLimitAndReconnectAfterAFailedWrite) {
  auto bridge = make("uinput");
  EXPECT_TRUE(bridge->isConnected());
  device_.breakUinput();
  bridge->sendScroll(1, 1);  // the write fails: reconnects at once
  main_.runPending();
  EXPECT_TRUE(bridge->isConnected());
  // One connection from the constructor and one from the reconnect after the failed write.
  EXPECT_EQ(device_.connections(5820), 2u);

  device_.refuse(5820);
  auto refused = make("uinput");
  // Forty steps go well past the limit. The constructor's attempt counts as the first, so 29
  // timers connect and the thirtieth finds the limit reached.
  for (int i = 0; i < 40; ++i) main_.advance(PrecisionScrollBridge::kConnectRetryDelay);
  EXPECT_EQ(refused->retryCount(), PrecisionScrollBridge::kMaxConnectAttempts);
  int attempts = device_.attempts(5820);
  // A scroll without a connection calls connect() too, and must not get round the limit.
  refused->sendScroll(1, 1);
  main_.advance(std::chrono::seconds(10));
  EXPECT_EQ(device_.attempts(5820), attempts);
}

TEST_F(PrecisionScrollTest, DefaultPointAndStop) {
  // Scale 1 keeps the positions undivided, so the default points appear unchanged in the calls.
  defaults_.set("vm.displayScale", 1);
  auto bridge = make(nullptr);
  withInjector(*bridge);
  bridge->sendScroll(0, 1);
  bridge->defaultPoint = [] { return std::pair{10.0, 20.0}; };
  bridge->sendScroll(0, 1);
  // Negating a dx of 0 gives negative zero, which the formatter prints as -0.0.
  EXPECT_EQ(sink_->calls, (std::vector<std::string>{"T 400.0,300.0 -0.0,-1.0 m0", "T 10.0,20.0 -0.0,-1.0 m0"}));
  bridge->stop();
  EXPECT_TRUE(sink_->stopped);
  EXPECT_FALSE(bridge->injector);
  EXPECT_FALSE(bridge->isConnected());
  EXPECT_FALSE(bridge->cdpReady());
  bridge->sendScroll(0, 1);
  main_.advance(std::chrono::seconds(10));
  // Still the constructor's connection alone: neither the late event nor ten seconds of timers
  // opened another.
  EXPECT_EQ(device_.connections(5820), 1u);
}

}  // namespace
}  // namespace halcyte
