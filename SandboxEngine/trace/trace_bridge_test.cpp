#include "SandboxEngine/trace/trace_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_test_support.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// The diagnostics switch is read once per process: turn it on before any test
// runs, so that the promised log lines can be checked.
const bool kTraceDebugOn = [] {
  ::setenv("HALCYTE_DEBUG_TRACE", "", 1);
  return true;
}();

std::string line(const std::string& id, double timestamp, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","timestamp":)" + std::to_string(timestamp) +
         R"(,"method":"GET","url":"https://a.test/)" + id + "\"" + extra + "}\n";
}

// Sends everything, or stops quietly when the host has closed the connection.
bool sendAll(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True once the host has closed its end (the host never writes).
bool peerClosed(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char byte;
  ssize_t n = ::recv(fd.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class TraceBridgeTest : public ::testing::Test {
 protected:
  void makeBridge(bool inMemory = true) {
    static int counter = 0;
    bridge_ = std::make_unique<TraceBridge>(*device_, "bridge-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(++counter),
                                            inMemory, main_, workers_);
    bridge_->onNewEvent = [this](const TraceEvent& event) { received_.push_back(event); };
  }

  // Runs the main sequence until `condition` holds; false at the deadline.
  bool pumpUntil(const std::function<bool()>& condition) {
    return testing::waitUntil([&] {
      main_.runPending();
      return condition();
    });
  }

  UniqueFd connectGuest() {
    std::uint64_t before = connections_;
    auto guest = device_->connectFromGuest(kTracePort);
    EXPECT_TRUE(guest);
    ++connections_;
    EXPECT_TRUE(pumpUntil([&] { return bridge_->isConnected(); })) << "connection " << before + 1;
    main_.runPending();
    return guest ? std::move(*guest) : UniqueFd();
  }

  bool receivedCount(std::size_t count) {
    return pumpUntil([&] { return received_.size() >= count; }) && received_.size() == count;
  }

  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  std::shared_ptr<testing::FakeSocketDevice> device_ = std::make_shared<testing::FakeSocketDevice>();
  std::vector<TraceEvent> received_;
  std::uint64_t connections_ = 0;
  std::unique_ptr<TraceBridge> bridge_;
};

// Framing of awkward reads, bad lines dropped without losing the connection,
// listener order, the promised log lines, and the stored events read back.
TEST_F(TraceBridgeTest, RecordsAFixtureStreamInArrivalOrder) {
  auto lines = traceFixtureLines();
  ASSERT_EQ(lines.size(), 10u);

  makeBridge();
  LogCapture log;
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, lines[0] + lines[1]));  // two lines in one read
  ASSERT_TRUE(receivedCount(2));
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(sendAll(guest, lines[i]));  // invalid, CRLF, two empty lines
  ASSERT_TRUE(receivedCount(3));
  const std::string& split = lines[6];  // one line over three reads
  ASSERT_TRUE(sendAll(guest, split.substr(0, 40)));
  main_.runPending();
  ASSERT_TRUE(sendAll(guest, split.substr(40, 200)));
  main_.runPending();
  EXPECT_EQ(received_.size(), 3u) << "decoded before its line feed";
  ASSERT_TRUE(sendAll(guest, split.substr(240)));
  ASSERT_TRUE(receivedCount(4));
  for (int i = 7; i <= 9; ++i) ASSERT_TRUE(sendAll(guest, lines[i]));
  ASSERT_TRUE(receivedCount(6));

  EXPECT_EQ(idsOf(received_), kTraceFixtureArrivalOrder);
  EXPECT_FALSE(received_[0].hostname) << "the derived host name is the store's, not the event's";
  EXPECT_TRUE(bridge_->isConnected());
  EXPECT_TRUE(log.contains("[Trace] ignoring invalid message (21 bytes)\n"));
  EXPECT_TRUE(log.contains("[Trace] ignoring invalid message (" + std::to_string(lines[8].size() - 1) + " bytes)"));
  std::size_t invalid = 0;
  for (std::size_t at = 0; (at = log.text().find("ignoring invalid", at)) != std::string::npos; ++at) ++invalid;
  EXPECT_EQ(invalid, 2u) << "empty lines are no messages";
  EXPECT_TRUE(log.contains("[Trace] GET data:image/png;base64,AAAA \u2192 pending\n"));
  EXPECT_TRUE(log.contains("[Trace] POST https://user@shop.test/login?next=%2F \u2192 302\n"));

  EXPECT_EQ(idsOf(bridge_->traceEvents()),
            (std::vector<std::string>{"req-0", "nav-1", "req-1", "req-2", "form-1", "req-3"}));
  EXPECT_EQ(idsOf(bridge_->eventsSince(1780000000.45)), (std::vector<std::string>{"req-2", "form-1", "req-3"}));
  EXPECT_EQ(bridge_->distinctHostnames(), (std::vector<std::string>{"api.shop.test", "cdn.shop.test", "shop.test"}));
}

// A peer that never ends its line cannot make the host hold more than the cap;
// it is cut off, and the guest can connect again.
TEST_F(TraceBridgeTest, DisconnectsAPeerOverTheBufferCapAndListensOn) {
  makeBridge();
  LogCapture log;
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, line("before", 1)));
  ASSERT_TRUE(receivedCount(1));
  sendAll(guest, std::string(kTraceMaxBufferedBytes + 1, 'x'));
  EXPECT_TRUE(peerClosed(guest));
  EXPECT_TRUE(pumpUntil([&] { return !bridge_->isConnected(); }));
  EXPECT_TRUE(log.contains("[Trace] buffer overflow, disconnecting\n"));

  UniqueFd again = connectGuest();
  ASSERT_TRUE(sendAll(again, line("after", 2)));
  ASSERT_TRUE(receivedCount(2));
  EXPECT_EQ(idsOf(bridge_->traceEvents()), (std::vector<std::string>{"before", "after"}));
}

// A reconnecting guest is read on its new connection; the end of the old one
// must not tear down the new one.
TEST_F(TraceBridgeTest, ANewConnectionReplacesTheCurrentOne) {
  makeBridge();
  UniqueFd first = device_->connectFromGuest(kTracePort).value();
  UniqueFd second = device_->connectFromGuest(kTracePort).value();
  first.reset();  // the old connection ends while the new one is taken over
  ASSERT_TRUE(pumpUntil([&] { return bridge_->isConnected(); }));
  ASSERT_TRUE(sendAll(second, line("on-second", 1)));
  ASSERT_TRUE(receivedCount(1));
  main_.runPending();
  EXPECT_TRUE(bridge_->isConnected());

  // A guest closing its current connection leaves the bridge listening.
  second.reset();
  EXPECT_TRUE(pumpUntil([&] { return !bridge_->isConnected(); }));
  UniqueFd third = connectGuest();
  ASSERT_TRUE(sendAll(third, line("on-third", 2)));
  EXPECT_TRUE(receivedCount(2));
}

TEST_F(TraceBridgeTest, DiscardsLinesWhileNotRecording) {
  makeBridge();
  UniqueFd guest = connectGuest();
  bridge_->setRecording(false);
  ASSERT_TRUE(sendAll(guest, line("ignored", 1)));
  // One small write arrives in one read: its line is handled in one main task.
  ASSERT_TRUE(testing::waitUntil([&] { return main_.runPending() > 0; }));
  bridge_->setRecording(true);
  ASSERT_TRUE(sendAll(guest, line("kept", 2)));
  ASSERT_TRUE(receivedCount(1));
  EXPECT_EQ(idsOf(bridge_->traceEvents()), (std::vector<std::string>{"kept"}));
}

// After stop the guest can no longer reach the bridge, but the trace stays.
TEST_F(TraceBridgeTest, StopClosesTheChannelAndKeepsTheTrace) {
  makeBridge();
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, line("kept", 1)));
  ASSERT_TRUE(receivedCount(1));
  bridge_->stop();
  EXPECT_FALSE(bridge_->isConnected());
  EXPECT_TRUE(peerClosed(guest));
  EXPECT_FALSE(device_->hasListener(kTracePort));
  EXPECT_FALSE(device_->connectFromGuest(kTracePort));
  EXPECT_EQ(idsOf(bridge_->traceEvents()), (std::vector<std::string>{"kept"}));
  bridge_->clearTrace();
  EXPECT_TRUE(bridge_->traceEvents().empty());
}

// Destroying the bridge while the guest is still sending and lines are on
// their way to the main sequence must neither crash nor reach the dead bridge.
TEST_F(TraceBridgeTest, DestructionWhileTheGuestSendsIsSafe) {
  makeBridge();
  UniqueFd guest = connectGuest();
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (written < 100000 && sendAll(guest, line("burst" + std::to_string(written), written))) ++written;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return written >= 200; }));
  bridge_.reset();
  writer.join();  // the host closed its end
  EXPECT_LT(written, 100000);
  main_.runPending();
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(device_->hasListener(kTracePort));
}

}  // namespace
}  // namespace halcyte
