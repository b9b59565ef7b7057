/*
 * Plays the guest agent against a WireGuardBridge on a fake socket device and compares the bytes
 * the bridge writes and the states its observer records. connectAgent() opens a connection and
 * takes the first status request off it; script() then sends lines and collects what comes back.
 * Both pump main_, which the bridge's callbacks need in order to run. The last test leaves the
 * fixture aside and builds three concrete bridges on one device.
 */
#include "SandboxEngine/bridges/vpn_agent_bridge.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "SandboxEngine/bridges/ikev2_bridge.h"
#include "SandboxEngine/bridges/openvpn_bridge.h"
#include "SandboxEngine/bridges/wireguard_bridge.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using testing::sendAll;
using State = VPNConnectionState;

// The commands are compared byte for byte, newline included; their sizes, 18, 18 and 19 bytes,
// also tell script() how much output to wait for.
const std::string kStatus = "{\"type\":\"status\"}\n";
const std::string kEnable = "{\"type\":\"enable\"}\n";
const std::string kDisable = "{\"type\":\"disable\"}\n";

class VPNAgentBridgeTest : public ::testing::Test {
 protected:
  // The table tests call this again for each case, so that each starts with a new bridge in the
  // unknown state and an empty change list.
  void SetUp() override {
    bridge_.reset();  // its stop() would remove the next bridge's listener
    changes_.clear();
    bridge_ = std::make_unique<WireGuardBridge>(device_, main_, workers_);
    bridge_->onStateChanged = [this](const State& state) { changes_.push_back(state); };
  }

  // A new agent connection; the host's status request is read off it.
  UniqueFd connectAgent() {
    auto guest = device_.connectFromGuest(WireGuardBridge::kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_->isAgentConnected(); }));
    // Reading exactly this request leaves the socket empty, so later reads see only what the test
    // itself provokes.
    EXPECT_EQ(testing::receive(*guest, kStatus.size()), kStatus);
    return std::move(*guest);
  }

  // The agent sends `lines`; returns once `changes` state changes were seen
  // and `written` came back, after letting anything further arrive.
  std::string script(const UniqueFd& agent, const std::string& lines, std::size_t changes = 0,
                     std::size_t writtenBytes = 0) {
    EXPECT_TRUE(sendAll(agent, lines));
    // The observer is called on this same sequence, so it cannot run between the send and this
    // count and no change is missed.
    std::size_t before = changes_.size();
    EXPECT_TRUE(pumpUntil(main_, [&] { return changes_.size() >= before + changes; }));
    std::string written = testing::receive(agent, writtenBytes, 50);
    // The condition never holds, so this pumps for the full time and gives unexpected work a
    // chance to show itself.
    testing::pumpUntil(main_, [] { return false; }, std::chrono::milliseconds(50));
    // Takes whatever else has arrived; surplus bytes end up in the result and make the caller's
    // comparison fail.
    written += testing::receive(agent, SIZE_MAX, 20);
    return written;
  }

  // Waits for one change, so the word must lead to a state other than the current one.
  std::string bring(const UniqueFd& agent, const std::string& word) {
    return script(agent, "{\"type\":\"status\",\"state\":\"" + word + "\"}\n", 1);
  }

  // bridge_ is declared after the executor, the pool and the device it uses, so it is destroyed,
  // and with that stopped, before them.
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  std::unique_ptr<VPNAgentBridge> bridge_;
  std::vector<State> changes_;
};

// toggle() in each idle state: what it writes and where the state goes.
TEST_F(VPNAgentBridgeTest, ToggleInEachState) {
  struct Case {
    const char* agentWord;  // nullptr: the initial unknown state
    std::string written;
    State after;
    bool busy;
  };
  // The connected row stays connected while busy, because disable() publishes nothing before the
  // answer; enable() moves to connecting at once. The connecting row comes from a status word with
  // no command in flight, and there toggle() does nothing.
  const std::vector<Case> cases = {
      {nullptr, kStatus, State::unknown(), false},
      {"not_installed", kStatus, State::notInstalled(), false},
      {"connected", kDisable, State::connected(), true},
      {"connecting", "", State::connecting(), false},
      {"disconnected", kEnable, State::connecting(), true},
      {"error", kEnable, State::connecting(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentWord ? c.agentWord : "unknown");
    SetUp();
    UniqueFd agent = connectAgent();
    if (c.agentWord) bring(agent, c.agentWord);
    bridge_->toggle();
    // Sends no lines; it only collects what toggle() wrote.
    EXPECT_EQ(script(agent, "", 0, c.written.size()), c.written);
    EXPECT_EQ(bridge_->state(), c.after);
    EXPECT_EQ(bridge_->busy(), c.busy);
  }
}

// The agent's answers to a command in flight, and status words.
TEST_F(VPNAgentBridgeTest, AgentAnswersGiveStates) {
  struct Case {
    std::string line;
    State state;
    bool busy;
  };
  // Each line arrives while an enable is in flight, but its own type decides the outcome, so a
  // "disable" answer ends the command too. A missing ok or the string "yes" is a failure, and the
  // number 7 as error is ignored in favour of the fallback text.
  const std::vector<Case> cases = {
      {R"({"type":"enable","ok":true})", State::connected(), false},
      {R"({"type":"enable"})", State::error("enable failed"), false},
      {R"({"type":"enable","ok":false,"error":"no key"})", State::error("no key"), false},
      {R"({"type":"enable","ok":"yes","error":7})", State::error("enable failed"), false},
      {R"({"type":"disable","ok":true})", State::disconnected(), false},
      {R"({"type":"disable","ok":false})", State::error("disable failed"), false},
      {R"({"type":"error"})", State::error("unknown error"), false},
      {R"({"type":"error","error":"crashed"})", State::error("crashed"), false},
      {R"({"type":"status","state":"error"})", State::error("unknown error"), true},
      {R"({"type":"status","state":"connected"})", State::connected(), true},
      {R"({"type":"status","state":"sleeping"})", State::unknown(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    UniqueFd agent = connectAgent();
    bridge_->enable();  // connecting, busy
    ASSERT_EQ(script(agent, "", 0, kEnable.size()), kEnable);
    // enable() has already published connecting, so a line that led to the same state would bring
    // no change to wait for.
    std::size_t changed = c.state == State::connecting() ? 0 : 1;
    script(agent, c.line + "\n", changed);
    EXPECT_EQ(bridge_->state(), c.state);
    EXPECT_EQ(bridge_->busy(), c.busy) << "only enable, disable and error end a command";
  }
}

TEST_F(VPNAgentBridgeTest, ToggleWhileBusyQueuesOneFollowUp) {
  UniqueFd agent = connectAgent();
  bring(agent, "disconnected");
  bridge_->toggle();  // enable in flight
  ASSERT_EQ(script(agent, "", 0, kEnable.size()), kEnable);
  bridge_->toggle();  // queues off
  EXPECT_EQ(script(agent, "", 0), "");
  // The answer first makes the state connected, which is the one change waited for; the queued off
  // then differs from it and is sent.
  EXPECT_EQ(script(agent, "{\"type\":\"enable\",\"ok\":true}\n", 1, kDisable.size()), kDisable)
      << "the queued off runs once the enable is answered";
  // Still connected, as the disable has been written but not answered.
  EXPECT_EQ(bridge_->state(), State::connected());
  EXPECT_TRUE(bridge_->busy());

  bridge_->toggle();  // queues on (opposite of the disable in flight)
  bridge_->toggle();  // flips it back to off
  // inFlightTarget_ is false here, so the first toggle stored true and the second false. The
  // answer makes the state disconnected, which already matches.
  EXPECT_EQ(script(agent, "{\"type\":\"disable\",\"ok\":true}\n", 1), "") << "off when already off sends nothing";
  EXPECT_EQ(bridge_->state(), State::disconnected());

  // A queued off after a failed enable has nothing to switch off.
  bridge_->toggle();
  ASSERT_EQ(script(agent, "", 0, kEnable.size()), kEnable);
  bridge_->toggle();
  // The error state counts as not connected, so the queued off is used up without a command and
  // busy_ stays false.
  EXPECT_EQ(script(agent, "{\"type\":\"enable\",\"ok\":false}\n", 1), "");
  EXPECT_EQ(bridge_->state(), State::error("enable failed"));
  EXPECT_FALSE(bridge_->busy());
}

// Split and joined lines are each handled once, in order; lines that are not
// objects with a string "type" are dropped silently; equal states notify once.
TEST_F(VPNAgentBridgeTest, FramingAndBadLines) {
  UniqueFd agent = connectAgent();
  // Started after the connection, so the "guest connected" line is not part of the text expected
  // to be empty.
  LogCapture log;
  // Without a newline this is not yet a line, so no change is expected.
  script(agent, "{\"type\":\"status\",\"st");
  // Completes the first line and adds a second one with the same state, which setState() does not
  // pass on.
  script(agent, "ate\":\"connecting\"}\n{\"type\":\"status\",\"state\":\"connecting\"}\n", 1);
  EXPECT_EQ(changes_, (std::vector<State>{State::connecting()}));
  // Only the last line may change the state. The byte \xff is not valid UTF-8, so that line does
  // not parse; had it been read as a status word, an unknown state would appear in changes_.
  // "hello" parses but matches no branch of handleResponse().
  script(agent,
         "\n"
         "not json\n"
         "[1,2]\n"
         "{\"state\":\"connected\"}\n"
         "{\"type\":5,\"state\":\"connected\"}\n"
         "{\"type\":\"status\",\"state\":\"\xff\"}\n"
         "{\"type\":\"hello\"}\n"
         "{\"type\":\"status\",\"state\":\"connected\"}\n",
         1);
  EXPECT_EQ(changes_, (std::vector<State>{State::connecting(), State::connected()}));
  script(agent, "{\"type\":\"error\",\"error\":\"x\"}\n{\"type\":\"error\",\"error\":\"x\"}\n", 1);
  EXPECT_EQ(changes_.size(), 3u) << "the same error twice notifies once";
  EXPECT_EQ(log.text(), "") << "dropped lines print nothing";
}

TEST_F(VPNAgentBridgeTest, TheInputCapDisconnectsOnlyALineWithoutEnd) {
  UniqueFd agent = connectAgent();
  LogCapture log;
  std::string lines;
  // Each line is 1025 bytes, so the loop ends with 1027 of them, 1,052,675 bytes: over the cap of
  // 1,048,576 in total, while each single line is far below it.
  std::string one = "{\"type\":\"noop\",\"pad\":\"" + std::string(1000, 'p') + "\"}\n";
  while (lines.size() < VPNAgentBridge::kMaxPendingBytes + 4096) lines += one;
  ASSERT_TRUE(sendAll(agent, lines + "{\"type\":\"status\",\"state\":\"connected\"}\n"));
  // Lines are handled in order, so seeing the last one's state shows that the padding before it
  // was consumed.
  ASSERT_TRUE(pumpUntil(main_, [&] { return bridge_->state() == State::connected(); }));
  EXPECT_TRUE(bridge_->isAgentConnected());

  // One byte over the cap with no newline. The result is not checked, because the bridge may
  // disconnect before all of it is sent.
  sendAll(agent, std::string(VPNAgentBridge::kMaxPendingBytes + 1, 'x'));
  ASSERT_TRUE(pumpUntil(main_, [&] { return !bridge_->isAgentConnected(); }));
  EXPECT_TRUE(log.contains("[WireGuardBridge] buffer overflow, disconnecting\n"));
  EXPECT_TRUE(log.contains("[WireGuardBridge] dispatch source cancelled\n"));
  EXPECT_TRUE(testing::peerClosed(agent));
}

// A reconnecting agent is asked for its state again; the command in flight
// and the queue survive; the first connection's late end prints nothing.
TEST_F(VPNAgentBridgeTest, AReconnectKeepsTheCommandState) {
  UniqueFd first = connectAgent();
  bring(first, "disconnected");
  bridge_->enable();
  // The enable in flight has target true, so this stores false.
  bridge_->toggle();  // queued off
  LogCapture log;
  UniqueFd second = connectAgent();
  EXPECT_TRUE(testing::peerClosed(first));
  // Runs work still posted, so that a report of the first connection's end would be in the log
  // before it is checked.
  main_.runPending();
  EXPECT_TRUE(log.contains("[WireGuardBridge] guest connected (fd="));
  EXPECT_FALSE(log.contains("dispatch source cancelled")) << "the replaced connection's end is not reported";
  EXPECT_TRUE(bridge_->busy());
  // The enable went out on the first connection, yet its answer on the second ends it, and the
  // queued off is written to the second.
  EXPECT_EQ(script(second, "{\"type\":\"enable\",\"ok\":true}\n", 1, kDisable.size()), kDisable);
}

TEST_F(VPNAgentBridgeTest, CommandsWithoutAnAgent) {
  LogCapture log;
  bridge_->enable();
  EXPECT_TRUE(log.contains("[WireGuardBridge] sendCommand: no connection or serialization failed\n"));
  // enable() sets busy_ and the connecting state before it sends, and an unsent command takes back
  // neither.
  EXPECT_TRUE(bridge_->busy());
  EXPECT_EQ(bridge_->state(), State::connecting());
  // The queue goes to off and then back to on; state_ is not touched.
  bridge_->toggle();
  bridge_->toggle();
  EXPECT_EQ(bridge_->state(), State::connecting()) << "toggles only flip the queued intent";

  bridge_->stop();
  EXPECT_FALSE(bridge_->isAgentConnected());
  EXPECT_FALSE(device_.hasListener(WireGuardBridge::kPort));
}

TEST(VPNAgentBridges, PortsAndTags) {
  testing::FakeMainExecutor main;
  testing::FakeSocketDevice device;
  WireGuardBridge wireGuard(device, main);
  IKEv2Bridge ikev2(device, main);
  OpenVPNBridge openVPN(device, main);
  // The bridges share one device, which works because their ports differ; 5703 is checked to be
  // free.
  EXPECT_TRUE(device.hasListener(5701));
  EXPECT_TRUE(device.hasListener(5702));
  EXPECT_TRUE(device.hasListener(5704));
  EXPECT_FALSE(device.hasListener(5703));
  LogCapture log;
  // No agent is connected, so each request fails to send and logs a line, which shows the bridge's
  // tag.
  openVPN.requestStatus();
  ikev2.requestStatus();
  EXPECT_TRUE(log.contains("[OpenVPNBridge] sendCommand"));
  EXPECT_TRUE(log.contains("[IKEv2Bridge] sendCommand"));
}

}  // namespace
}  // namespace halcyte
