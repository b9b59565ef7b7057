/*
 * Runs SessionConfigPush against fake socket devices, with the test holding the guest's end of
 * each connection and playing the agent. A test starts serve() as a coroutine, connects through
 * agentConnects(), reads the frame, answers or hangs up, and then calls finish() to drive the
 * executor until the outcome is stored. The frame is written and the reply read on a worker queue,
 * so the test thread can block in a read without stalling the push. Timers and the completion go
 * through the executor.
 */
#include "SandboxEngine/vm/session_config_push.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/log.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Returns fewer than `want` bytes on end of stream, an error or the time limit, so callers must
// check what they got. It never reads past `want`; later bytes stay in the socket.
std::string readSome(int fd, std::size_t want, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short poll brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  return got;
}

// True only for an orderly end of stream within 2 s; waiting data, a read error or silence gives
// false.
bool closedByHost(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 0;
}

struct Push : ::testing::Test {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  std::optional<PushOutcome> outcome;
  // Short limits in place of the defaults of 30 s and 5 s, so that the tests can wait for them to
  // expire.
  PushTimings timings{1s, 200ms};

  void start(std::string document, testing::FakeSocketDevice& on) {
    spawn(SessionConfigPush::serve(executor, &on, std::move(document), timings),
          [this](std::optional<PushOutcome> value, std::exception_ptr) { outcome = value; });
  }
  void start(std::string document) { start(std::move(document), device); }
  UniqueFd agentConnects(testing::FakeSocketDevice& on) {
    std::optional<UniqueFd> channel;
    // The listener may not be up yet, so each pass of the executor tries to connect again; after 2
    // s the caller gets an empty descriptor.
    executor.runUntil([&] { return (channel = on.connectFromGuest(SessionConfigPush::kPort)).has_value(); }, 2s);
    return channel ? std::move(*channel) : UniqueFd();
  }
  // The 5 s wait is longer than the 1 s push limit, so a push that times out still reports its
  // outcome here.
  bool finish() { return executor.runUntil([&] { return outcome.has_value(); }, 5s); }
};

// The agent gets a 4-byte big-endian length and the document; a second
// connection is closed; the reply is read once, at most 16 bytes.
TEST_F(Push, ServesOneLengthPrefixedDocumentAndLogsTheReply) {
  LogCapture log;
  start("{\"chromeURL\":\"x\"}");
  UniqueFd agent = agentConnects(device);
  ASSERT_TRUE(agent);
  // The document has 17 bytes, hence the prefix 0x11 and 4 + 17 = 21 in all. The explicit size
  // keeps the string from ending at its first zero byte.
  EXPECT_EQ(readSome(agent.get(), 21), std::string("\0\0\0\x11{\"chromeURL\":\"x\"}", 21));
  // The listener stays until serve() resumes, so this connection is accepted; accept() then drops
  // it because the first one was already taken.
  auto second = device.connectFromGuest(SessionConfigPush::kPort);
  ASSERT_TRUE(second);
  EXPECT_TRUE(closedByHost(second->get()));
  // The host reads at most 16 bytes, so a blocking send of 1 MiB could hang; MSG_DONTWAIT sends
  // just what fits. The log then shows "OK!" and 13 more letters.
  std::string reply(1 << 20, 'r');  // far more than the host reads
  reply.replace(0, 3, "OK!");
  (void)!::send(agent.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ASSERT_TRUE(finish());
  EXPECT_EQ(*outcome, PushOutcome::delivered);
  EXPECT_TRUE(log.contains("[VMPool] config-agent responded: OK!rrrrrrrrrrrrr\n"));
  EXPECT_FALSE(device.hasListener(SessionConfigPush::kPort));
}

// What the agent answers reaches the log escaped: no line break, escape code
// or undecodable byte of the guest's goes out as it came.
TEST_F(Push, LogsTheReplyEscaped) {
  struct Row {
    std::string reply;
    std::string logged;
  };
  // Every reply fits in the 16 bytes read. The fourth is not valid UTF-8, so all its bytes past
  // ASCII are escaped; the last is valid, so its é stays and only the control character U+009B is
  // escaped. Its literal is split because the digit 2 would otherwise join the hex escape.
  const Row rows[] = {
      {"OK\r\n[x] forged", "OK\\r\\n[x] forged"},
      {"\x1b[2Jok\x07\x7f", "\\x1b[2Jok\\x07\\x7f"},
      {"a\\nb\tc", "a\\\\nb\\tc"},
      {"\xff\xfe" "ok\xc3", "\\xff\\xfeok\\xc3"},
      {"é \xc2\x9b" "2J", "é \\u009b2J"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logged);
    LogCapture log;
    testing::FakeSocketDevice on;
    // Without the reset, finish() would return at once with the previous row's outcome.
    outcome.reset();
    start("{}", on);
    UniqueFd agent = agentConnects(on);
    ASSERT_TRUE(agent);
    EXPECT_EQ(readSome(agent.get(), 6).size(), 6u);
    (void)!::send(agent.get(), row.reply.data(), row.reply.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(finish());
    EXPECT_TRUE(log.contains("[VMPool] config-agent responded: " + row.logged + "\n")) << log.text();
  }
}

TEST_F(Push, FailsWhenNoAgentComesOrItLeavesMidDocument) {
  // Nobody connects, so the 1 s timer ends the exchange.
  start("{}");
  ASSERT_TRUE(finish());
  EXPECT_EQ(*outcome, PushOutcome::timedOut);
  EXPECT_FALSE(device.hasListener(SessionConfigPush::kPort));

  // A document far larger than the socket's buffers, and an agent that closes at once.
  outcome.reset();
  // At 8 MiB the write cannot complete into the buffers; reading 2 bytes shows that it has begun
  // before the agent hangs up.
  start(std::string(8 << 20, 'x'));
  UniqueFd agent = agentConnects(device);
  ASSERT_TRUE(agent);
  readSome(agent.get(), 2);
  agent.reset();
  ASSERT_TRUE(finish());
  EXPECT_EQ(*outcome, PushOutcome::connectionFailed);

  // A null device ends the push before any listener is set.
  outcome.reset();
  spawn(SessionConfigPush::serve(executor, nullptr, "{}", timings),
        [this](std::optional<PushOutcome> value, std::exception_ptr) { outcome = value; });
  ASSERT_TRUE(finish());
  EXPECT_EQ(*outcome, PushOutcome::noSocketDevice);
}

// Two VMs' pushes in flight at once each reach their own agent.
TEST_F(Push, OverlappingPushesToTwoVMsBothComplete) {
  testing::FakeSocketDevice other;
  std::optional<PushOutcome> otherOutcome;
  start("first");
  spawn(SessionConfigPush::serve(executor, &other, "second", timings),
        [&](std::optional<PushOutcome> value, std::exception_ptr) { otherOutcome = value; });
  // The agents connect in the reverse of the starting order, and each must still get its own
  // device's document.
  UniqueFd b = agentConnects(other);
  UniqueFd a = agentConnects(device);
  EXPECT_EQ(readSome(b.get(), 10).substr(4), "second");
  EXPECT_EQ(readSome(a.get(), 9).substr(4), "first");
  // Closing without a reply still counts as delivered: once the frame is written, readReply()
  // reports success whatever its read returns.
  a.reset();
  b.reset();
  ASSERT_TRUE(executor.runUntil([&] { return outcome && otherOutcome; }, 5s));
  EXPECT_EQ(*outcome, PushOutcome::delivered);
  EXPECT_EQ(*otherOutcome, PushOutcome::delivered);
}

// An agent that is already waiting: it connects as soon as the host listens and
// has taken the document and answered before setListener returns.
class WaitingAgentDevice final : public SocketDevice {
 public:
  // Runs the handler inside the call, before serve() can install its completion. Waiting for the
  // host to close ensures the outcome is already recorded on return, since finish() stores it
  // before it queues the close.
  Result<void, SocketDeviceFailure> setListener(VsockPort, ConnectionHandler handler) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    UniqueFd agent(fds[1]);
    handler(UniqueFd(fds[0]));
    document = readSome(agent.get(), 6);
    (void)!::send(agent.get(), "OK", 2, MSG_NOSIGNAL);
    closedAfterReply = closedByHost(agent.get());
    return {};
  }
  void removeListener(VsockPort) override {}
  void connect(VsockPort, ConnectHandler done) override {
    done(fail(SocketDeviceFailure{SocketDeviceError::connectionRefused, "no guest listener"}));
  }
  std::string document;
  bool closedAfterReply = false;
};

// The whole exchange can end before the push has installed its completion.
TEST_F(Push, AnAgentThatAnswersBeforeTheHostWaitsIsStillHeard) {
  // setCompletion() must hand over the stored outcome. The time limit could not rescue a lost one,
  // because finish() acts only once, and the coroutine would never resume.
  WaitingAgentDevice eager;
  spawn(SessionConfigPush::serve(executor, &eager, "{}", timings),
        [this](std::optional<PushOutcome> value, std::exception_ptr) { outcome = value; });
  ASSERT_TRUE(finish());
  EXPECT_EQ(*outcome, PushOutcome::delivered);
  EXPECT_EQ(eager.document, std::string("\0\0\0\x02{}", 6));
  EXPECT_TRUE(eager.closedAfterReply);
}

// The smallest machine openRejectWindow() can use: it asks only for the socket device, which is
// held by reference and must outlive the machine.
class DeviceOnlyMachine final : public VirtualMachine {
 public:
  explicit DeviceOnlyMachine(SocketDevice& device) : device_(device) {}
  VirtualMachineState state() const override { return VirtualMachineState::running; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override { done({}); }
  void resume(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return &device_; }

 private:
  SocketDevice& device_;
};

TEST_F(Push, TheRejectWindowClosesConnectionsThenGoesAway) {
  auto vm = std::make_shared<DeviceOnlyMachine>(device);
  // The listeners are set before this returns, so the guest can connect without the executor
  // running.
  SessionConfigPush::openRejectWindow(executor, vm, {5100, 5400}, timings);
  for (VsockPort port : {5100u, 5400u}) {
    auto connection = device.connectFromGuest(port);
    ASSERT_TRUE(connection) << port;
    EXPECT_TRUE(closedByHost(connection->get()));
  }
  EXPECT_FALSE(device.hasListener(5300));
  // Removal is a timer on the executor, so it has to run past the 200 ms window.
  executor.runFor(300ms);
  EXPECT_FALSE(device.hasListener(5100));
  EXPECT_FALSE(device.hasListener(5400));
}

}  // namespace
}  // namespace halcyte
