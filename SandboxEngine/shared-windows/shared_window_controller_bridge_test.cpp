/*
 * Tests the bridge's requests from the coroutine call to the bytes on the connection and back,
 * against a scripted controller. A test builds a bridge, starts a request and pumps the fake
 * executor until the outcome is filled in, while the exchange runs on the bridge's real thread.
 * Two clocks are involved: the wait for the VM and the connect limit follow the executor's time,
 * which tests advance by hand, while the exchange deadline follows the steady clock and really
 * elapses. Most cases run over both the fake socket device and hybrid vsock.
 */
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "Platform/core/encoding.h"
#include "SandboxEngine/shared-windows/shared_window_reply.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_session_machine.h"
#include "testing/scripted_shared_window_controller.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeMainExecutor;
using testing::FakeSessionMachine;
using Controller = testing::ScriptedSharedWindowController;
using Reply = Controller::Reply;

// Shared between a test and the completion callback of its request. `done` is needed beside
// `error`, because a request still in progress has no error either.
struct Outcome {
  bool done = false;
  std::optional<json> reply;
  std::exception_ptr error;

  // The channel failure's text, or "" when it ended otherwise.
  std::string failure() const {
    // An unfinished request also gives "", so a test that expects success has to know that the
    // request has ended.
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const SharedWindowError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.errorDomain(), "HalcyteSharedWindows");
      return e.description();
    } catch (...) {
      // Errors the bridge passes through unchanged end here, such as a JSON parse error or the
      // socket device's own failure.
      return "(other)";
    }
  }
};

// A socket device whose guest answers connects only when the test says so.
class DeferredDevice final : public SocketDevice {
 public:
  Result<void, SocketDeviceFailure> setListener(VsockPort, ConnectionHandler) override { return {}; }
  void removeListener(VsockPort) override {}
  void connect(VsockPort, ConnectHandler done) override {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(done));
  }
  // Completes the oldest connect; returns the guest end.
  UniqueFd accept() {
    // The handler is moved out under the lock and called after its release, so a handler that
    // calls connect() again would not block on the mutex. A connect must already be waiting:
    // front() on an empty vector is undefined.
    ConnectHandler done;
    {
      std::lock_guard lock(mutex);
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The bridge's handler now owns this end. If it drops it, the returned guest end reads end of
    // file, which is how a test sees that a late connection was closed.
    done(UniqueFd(fds[0]));
    return UniqueFd(fds[1]);
  }
  std::mutex mutex;
  std::vector<ConnectHandler> pending;
};

// How the bridge reaches the controller: through the fake socket device, or
// over hybrid vsock, whose connect runs on the bridge's own threads.
enum class Transport { fake, hybrid };

class SharedWindowControllerBridgeTest : public ::testing::Test {
 protected:
  // Asked from SetUp() and not from a constructor, because a virtual call during base construction
  // would not reach the derived fixture's override.
  virtual Transport transport() const { return Transport::fake; }
  void SetUp() override {
    machine = std::make_shared<FakeSessionMachine>();
    if (transport() == Transport::hybrid) {
      hybrid = std::make_unique<HybridVsockDevice>(directory.path());
      controller.listenHybrid(directory.path());
    } else {
      controller.attach(machine->sockets);
    }
  }
  SocketDevice& device() { return hybrid ? static_cast<SocketDevice&>(*hybrid) : machine->sockets; }
  // Starts afresh: a new bridge counts ids from 1 and remembers no epoch. The previous bridge, if
  // there is one, is destroyed after the new one has been built.
  void makeBridge(SharedWindowControllerBridge::Timing timing = {}) {
    bridge = std::make_unique<SharedWindowControllerBridge>(executor, device(), machine, timing);
  }

  std::shared_ptr<Outcome> start(const std::string& command, json fields = json::object()) {
    // The callback holds its own reference, so the outcome stays valid even if the test drops its
    // pointer or destroys the bridge before the request ends.
    auto outcome = std::make_shared<Outcome>();
    spawn(bridge->request(command, std::move(fields)), [outcome](std::optional<json> reply, std::exception_ptr error) {
      outcome->done = true;
      outcome->reply = std::move(reply);
      outcome->error = error;
    });
    return outcome;
  }
  // Work posted to the fake executor runs when the test asks for it, while replies come from a
  // real thread. The loop therefore alternates between running posted work and sleeping for 1 ms
  // of real time. False means that the limit passed without an outcome.
  bool pump(const std::shared_ptr<Outcome>& outcome, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!outcome->done && std::chrono::steady_clock::now() < end) {
      executor.runPending();
      if (!outcome->done) std::this_thread::sleep_for(1ms);
    }
    return outcome->done;
  }
  std::shared_ptr<Outcome> run(const std::string& command, json fields = json::object()) {
    auto outcome = start(command, std::move(fields));
    EXPECT_TRUE(pump(outcome));
    return outcome;
  }
  // The next reply's bytes, ignoring the request.
  void replyOnce(Reply reply) {
    // The flag is behind a pointer because the lambda's call operator is const and copies of the
    // script must share one flag. Later requests get nullopt, and the tests count on an ordinary
    // answer from the controller then.
    auto used = std::make_shared<bool>(false);
    controller.setScript([reply, used](const json&, const std::string&) -> std::optional<Reply> {
      if (*used) return std::nullopt;
      *used = true;
      return reply;
    });
  }

  FakeMainExecutor executor;
  std::shared_ptr<FakeSessionMachine> machine;
  testing::TempDir directory;
  Controller controller;
  std::unique_ptr<HybridVsockDevice> hybrid;
  // Declared last and so destroyed first: its destructor joins the exchange thread while the
  // executor and the fixture's devices still exist.
  std::unique_ptr<SharedWindowControllerBridge> bridge;
};

class SharedWindowControllerBridgeTransportTest : public SharedWindowControllerBridgeTest,
                                                  public ::testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, SharedWindowControllerBridgeTransportTest,
                         ::testing::Values(Transport::fake, Transport::hybrid),
                         [](const auto& info) { return info.param == Transport::fake ? "Fake" : "Hybrid"; });

class SharedWindowControllerBridgeHybridTest : public SharedWindowControllerBridgeTest {
 protected:
  Transport transport() const override { return Transport::hybrid; }
};

TEST_P(SharedWindowControllerBridgeTransportTest, RequestLineIsCanonicalByteForByte) {
  makeBridge();
  json topology = json::array({{{"scanout", 0}, {"output", "Virtual-1"}, {"x", 0}, {"y", 0}, {"width", 1280},
                                {"height", 890}, {"enabled", true}, {"windowId", 7}}});
  auto outcome = run("create", {{"url", "https://example.test/a/b?q=\"é\""}, {"scanout", 1}, {"topology", topology}});
  ASSERT_FALSE(outcome->error) << outcome->failure();
  ASSERT_EQ(controller.lines().size(), 1u);
  EXPECT_EQ(controller.lines()[0],
            R"({"cmd":"create","id":1,"scanout":1,"topology":[{"enabled":true,"height":890,"output":"Virtual-1",)"
            R"("scanout":0,"width":1280,"windowId":7,"x":0,"y":0}],"url":"https:\/\/example.test\/a\/b?q=\"é\""})");
  // A solidus in a key is escaped just like one in a value.
  EXPECT_EQ(SharedWindowControllerBridge::canonicalLine({{"k/ey", {{"b", "/"}, {"a", 1}}}}),
            R"({"k\/ey":{"a":1,"b":"\/"}})");
}

TEST_P(SharedWindowControllerBridgeTransportTest, RefusedRequestsSendNothingAndKeepTheirId) {
  makeBridge();
  // One case for each refusal: an unknown command, a caller's own "id", a caller's own "cmd", and
  // fields that are not an object.
  for (auto [command, fields] : std::vector<std::pair<std::string, json>>{
           {"move", json::object()}, {"list", {{"id", 3}}}, {"focus", {{"cmd", "list"}}}, {"list", json::array()}}) {
    auto outcome = run(command, fields);
    EXPECT_EQ(outcome->failure(), SharedWindowControllerBridge::invalidRequest) << command;
  }
  // The checks come before an id is taken and before the busy flag is set, so a refused request
  // leaves both as they were.
  EXPECT_EQ(bridge->nextID(), 1);
  EXPECT_FALSE(bridge->busy());
  EXPECT_EQ(controller.connectionCount(), 0u);
}

TEST_P(SharedWindowControllerBridgeTransportTest, OverlappingRequestFailsAndTheFirstCarriesOn) {
  makeBridge();
  Reply stalled{R"({"id":1,"ok":true,"epoch":"e"})", false, true};  // no line feed yet
  replyOnce(stalled);
  auto first = start("list");
  executor.runPending();
  ASSERT_TRUE(bridge->busy());
  auto second = run("focus", {{"windowId", 1}});
  EXPECT_EQ(second->failure(), SharedWindowControllerBridge::invalidRequest);
  EXPECT_FALSE(first->done);
  // The buffered text is complete JSON, yet without its line feed it counts as truncated. The
  // single connection shows that the overlapping request never got as far as connecting.
  controller.releaseStalls();  // closes before the line feed
  ASSERT_TRUE(pump(first));
  EXPECT_EQ(first->failure(), SharedWindowControllerBridge::replyTruncated);
  EXPECT_EQ(controller.connectionCount(), 1u);
  EXPECT_FALSE(bridge->busy());
}

TEST_P(SharedWindowControllerBridgeTransportTest, RequestSizeLimitAtAndOnePast) {
  makeBridge();
  // The size of the line around an empty pad, here 30 bytes. A total of 65536 thus needs 65506
  // filler characters. The limit is checked before the line feed is added, so the line feed does
  // not count.
  const auto frame = SharedWindowControllerBridge::canonicalLine({{"cmd", "list"}, {"id", 1}, {"pad", ""}}).size();
  auto padded = [frame](std::size_t total) { return json{{"pad", std::string(total - frame, 'x')}}; };
  auto atLimit = run("list", padded(65536));
  EXPECT_FALSE(atLimit->error) << atLimit->failure();
  ASSERT_EQ(controller.lines().size(), 1u);
  EXPECT_EQ(controller.lines()[0].size(), 65536u);
  // The id is part of the line being measured, so it has to be taken before the length can be
  // checked. That is why this refusal uses one up, unlike an invalid request.
  auto over = run("list", padded(65537));  // id 2 has the same width
  EXPECT_EQ(over->failure(), SharedWindowControllerBridge::requestTooLong);
  EXPECT_EQ(controller.lines().size(), 1u);
  EXPECT_EQ(bridge->nextID(), 3);  // the refused request consumed id 2
}

TEST_P(SharedWindowControllerBridgeTransportTest, ReplyFramingAndChecks) {
  struct Case {
    const char* name;
    std::string bytes;
    bool oneByte;
    std::string failure;  // "" for success, "(other)" for a parse error
  };
  // This prefix is 37 bytes long. With 65497 filler characters and the closing quote and brace the
  // line is exactly 65536 bytes, which puts the line feed at index 65536, the last position
  // accepted.
  const std::string big = std::string(R"({"id":1,"ok":true,"epoch":"e","pad":")");
  // A refusal whose "error" nests `levels` arrays (the reply object is one level more).
  auto nested = [](int levels) {
    // With 63 arrays the reply is 64 levels deep and passes; with 64 it is 65 deep and is refused.
    // At 32,000 levels the brackets take 64,000 bytes, still under the line limit, so the depth
    // decides and not the length.
    return R"({"id":1,"ok":false,"epoch":"e","error":)" + std::string(levels, '[') + std::string(levels, ']') + "}\n";
  };
  // The last two cases differ in the line feed. Without one, 65537 buffered bytes are enough for
  // "too long". With one at index 65537, read together with the last space, the line is found but
  // lies past the limit, so the reply is invalid.
  std::vector<Case> cases{
      {"nested to the limit", nested(63), false, ""},
      {"nested one deeper", nested(64), false, SharedWindowControllerBridge::invalidReply},
      {"nested 32,000 deep in 64 KiB", nested(32000), false, SharedWindowControllerBridge::invalidReply},
      {"brackets inside a string", R"({"id":1,"ok":true,"epoch":"e","s":")" + std::string(200, '[') + "\"}\n", false, ""},
      {"bytewise", R"({"id":1,"ok":true,"epoch":"e","windows":[]})" "\n", true, ""},
      {"refusal returned", R"({"id":1,"ok":false,"epoch":"e","error":"no"})" "\n", false, ""},
      {"float id", R"({"id":1.0,"ok":true,"epoch":"e"})" "\n", false, ""},
      {"exactly the limit", big + std::string(65536 - big.size() - 2, 'p') + "\"}\n", false, ""},
      {"trailing bytes", R"({"id":1,"ok":true,"epoch":"e"})" "\nx", false, SharedWindowControllerBridge::invalidReply},
      {"boolean id", R"({"id":true,"ok":true,"epoch":"e"})" "\n", false, SharedWindowControllerBridge::invalidReply},
      {"foreign id", R"({"id":2,"ok":true,"epoch":"e"})" "\n", false, SharedWindowControllerBridge::invalidReply},
      {"missing ok", R"({"id":1,"epoch":"e"})" "\n", false, SharedWindowControllerBridge::invalidReply},
      {"text ok", R"({"id":1,"ok":"yes","epoch":"e"})" "\n", false, SharedWindowControllerBridge::invalidReply},
      {"not an object", "[1]\n", false, SharedWindowControllerBridge::invalidReply},
      {"not JSON", "{\"id\":1,\n", false, "(other)"},
      {"missing epoch", R"({"id":1,"ok":true})" "\n", false, SharedWindowControllerBridge::missingEpoch},
      {"number epoch", R"({"id":1,"ok":true,"epoch":5})" "\n", false, SharedWindowControllerBridge::missingEpoch},
      {"truncated", R"({"id":1,"ok":true)", false, SharedWindowControllerBridge::replyTruncated},
      {"over the cap", std::string(65537, 'a'), false, SharedWindowControllerBridge::replyTooLong},
      {"line past the cap", std::string(65537, ' ') + "\n", false, SharedWindowControllerBridge::invalidReply},
  };
  for (const auto& c : cases) {
    // The scripted replies carry id 1 and epoch "e", so every case needs a bridge whose first
    // request is still to come.
    makeBridge();
    replyOnce({c.bytes, c.oneByte});
    auto outcome = run("list");
    EXPECT_EQ(outcome->failure(), c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(outcome->reply && outcome->reply->is_object()) << c.name;
    }
    EXPECT_FALSE(bridge->busy()) << c.name;
  }
}

// What goes to the log of a guest's reply is bounded, cut on a character.
TEST(SharedWindowControllerBridgeLog, CutsALoggedReplyToItsLimit) {
  const nlohmann::json small{{"id", 1}, {"ok", false}, {"error", "no"}};
  EXPECT_EQ(loggedSharedWindowReply(small), small.dump());
  const nlohmann::json big{{"error", std::string(5000, 'x') + "\u00e9"}};
  for (std::size_t pad = 0; pad < 3; ++pad) {
    // The text before the filler, {"error":", is 10 bytes. With pad 0 the first two-byte letter
    // starts one byte before the limit, so the cut would split it and moves back by one. With pad
    // 1 the cut falls just before that letter, and with pad 2 just after an x.
    nlohmann::json reply{{"error", std::string(kLoggedSharedWindowReplyBytes - 11 + pad, 'x') + "\u00e9\u00e9"}};
    const std::string logged = loggedSharedWindowReply(reply);
    EXPECT_LE(logged.size(), kLoggedSharedWindowReplyBytes + 3);
    EXPECT_TRUE(logged.ends_with("\u2026"));
    EXPECT_TRUE(isValidUTF8(logged)) << pad;
  }
  // Around the limit there are single-byte characters here, so nothing is given up: the full limit
  // is kept and the ellipsis adds its 3 UTF-8 bytes.
  EXPECT_EQ(loggedSharedWindowReply(big).size(), kLoggedSharedWindowReplyBytes + 3);
}

TEST_P(SharedWindowControllerBridgeTransportTest, EpochIsFixedByTheFirstReplyAndARestartSticks) {
  makeBridge();
  EXPECT_FALSE(run("list")->error);
  EXPECT_EQ(bridge->epoch(), "epoch-1");
  controller.withModel([](auto& m) { m.epoch = "epoch-2"; });
  // Run twice to show that a mismatch does not replace the remembered epoch. If it did, the second
  // request would succeed and the owner could miss the restart.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run("list")->failure(), SharedWindowControllerBridge::controllerRestarted);
    EXPECT_EQ(bridge->epoch(), "epoch-1");
  }
  bridge->forgetEpoch();
  EXPECT_FALSE(run("list")->error);
  EXPECT_EQ(bridge->epoch(), "epoch-2");
  // Ids 1..4, each once: the restart failures still consumed theirs.
  std::vector<std::int64_t> ids;
  for (const auto& r : controller.requests()) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_P(SharedWindowControllerBridgeTransportTest, IdsAreConsumedByFailedExchanges) {
  makeBridge();
  replyOnce({"", false, false, true});  // closes without a reply
  EXPECT_EQ(run("list")->failure(), SharedWindowControllerBridge::replyTruncated);
  EXPECT_FALSE(run("list")->error);
  auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The id advances before the connection is made, so a failed exchange never gives its number
  // back to a later request.
  EXPECT_EQ(requests[1]["id"], 2);
}

TEST_P(SharedWindowControllerBridgeTransportTest, StallMidReplyHitsTheDeadline) {
  SharedWindowControllerBridge::Timing timing;
  // Real time, unlike the connect limit. The deadline covers the whole exchange, and the 20 ms
  // slices merely wake the poll to check what is left, so bytes that have already arrived do not
  // extend it.
  timing.exchangeDeadline = 150ms;
  timing.pollSlice = 20ms;
  makeBridge(timing);
  replyOnce({R"({"id":1,"ok":)", false, true});
  auto outcome = run("list");
  EXPECT_EQ(outcome->failure(), SharedWindowControllerBridge::exchangeTimedOut);
  controller.releaseStalls();
}

// A bridge destroyed under a request, mid-reply or while the VM is paused:
// the request ends with the channel's failure and touches nothing of it.
TEST_P(SharedWindowControllerBridgeTransportTest, ABridgeDestroyedUnderARequestFailsIt) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "mid-reply");
    makeBridge();
    machine->current = paused ? VirtualMachineState::paused : VirtualMachineState::running;
    if (!paused) replyOnce({R"({"id":1,"ok":)", false, true});
    auto outcome = start("list");
    if (paused) {
      // Two steps of the 20 ms state wait, which leave the request asleep with no connection made.
      executor.advance(40ms);
    } else {
      // Waits up to about half a second of real time for the controller to see the connection, so
      // that the bridge is destroyed during an exchange and not before it.
      for (int i = 0; i < 500 && controller.connectionCount() == 0; ++i) {
        executor.runPending();
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_FALSE(outcome->done);
    // The destructor signals the eventfd, which ends the blocked poll, and then joins the thread.
    // A request asleep in the state wait is not woken by this: it needs the advance below, after
    // which it finds the alive flag false.
    bridge.reset();
    executor.advance(40ms);
    ASSERT_TRUE(pump(outcome));
    EXPECT_EQ(outcome->failure(), SharedWindowControllerBridge::connectionClosed);
    controller.releaseStalls();
  }
}

TEST_P(SharedWindowControllerBridgeTransportTest, PausedVMIsWaitedForAndAStoppedOneIsRefused) {
  makeBridge();
  machine->current = VirtualMachineState::paused;
  auto waiting = start("list");
  executor.advance(500ms);
  EXPECT_FALSE(waiting->done);
  EXPECT_EQ(controller.connectionCount(), 0u);
  machine->current = VirtualMachineState::running;
  // One state step is enough for the sleeping request to look again and find the VM running.
  executor.advance(20ms);
  ASSERT_TRUE(pump(waiting));
  EXPECT_FALSE(waiting->error) << waiting->failure();

  machine->current = VirtualMachineState::resuming;
  auto stuck = start("list");
  // The 10 s limit is 500 steps of 20 ms; one more is allowed for. Ending the loop early is fine,
  // as the failure text is checked below.
  for (int i = 0; i < 501 && !stuck->done; ++i) executor.advance(20ms);
  ASSERT_TRUE(pump(stuck));
  EXPECT_EQ(stuck->failure(), SharedWindowControllerBridge::resumeTimedOut);

  machine->current = VirtualMachineState::stopped;
  EXPECT_EQ(run("list")->failure(), SharedWindowControllerBridge::notRunning);
  // The run state is checked before an id is taken, so the request that waited and then succeeded
  // is the one that used id 1.
  EXPECT_EQ(bridge->nextID(), 2);  // neither failure took an id

  machine->current = VirtualMachineState::error;
  // The machine is left in its error state to show that the bridge learns the state through the
  // weak reference alone.
  bridge = std::make_unique<SharedWindowControllerBridge>(executor, device(), std::weak_ptr<VirtualMachine>());
  EXPECT_FALSE(run("list")->error);  // without a VM reference nothing is checked
}

TEST_F(SharedWindowControllerBridgeTest, ConnectTimesOutOnceAndALateConnectionIsClosed) {
  DeferredDevice device;
  bridge = std::make_unique<SharedWindowControllerBridge>(executor, device, machine);
  auto never = start("list");
  executor.runPending();
  // Together with the next step this brackets the default limit of 10 s: nothing at 9999 ms, the
  // failure at 10000 ms.
  executor.advance(9999ms);
  EXPECT_FALSE(never->done);
  executor.advance(1ms);
  ASSERT_TRUE(pump(never));
  EXPECT_EQ(never->failure(), SharedWindowControllerBridge::connectTimedOut);
  // The time limit has already taken the hand-over, so the handler returns without using the
  // connection and its descriptor closes as it goes out of scope.
  UniqueFd late = device.accept();
  char byte;
  EXPECT_EQ(::recv(late.get(), &byte, 1, 0), 0);  // closed at once, nothing written

  auto slow = start("list");
  executor.runPending();
  // Half the limit, so this time the connection wins the hand-over.
  executor.advance(5s);
  UniqueFd guest = device.accept();
  // The guest answers on a thread of its own because this one has to pump the executor for the
  // request to finish. It reads up to the line feed, as the bridge sends its whole line before it
  // reads.
  std::thread answer([&] {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      if (::recv(guest.get(), &byte, 1, 0) != 1) return;
      line += byte;
    }
    // The request that timed out used id 1, so this reply must carry 2 to be accepted.
    std::string reply = R"({"id":2,"ok":true,"epoch":"e"})" "\n";
    ::send(guest.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(pump(slow));
  answer.join();
  EXPECT_FALSE(slow->error) << slow->failure();
  executor.advance(10s);  // the cancelled time limit does nothing
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

// The platform's connect failure reaches the caller unchanged and the
// request still ends: nothing listens for the controller.
TEST_F(SharedWindowControllerBridgeHybridTest, RefusedConnectPassesThrough) {
  makeBridge();
  controller.stopServing();
  auto outcome = run("list");
  ASSERT_TRUE(outcome->error);
  try {
    // Rethrown by hand because failure() would reduce it to "(other)" and lose the error code.
    std::rethrow_exception(outcome->error);
  } catch (const SocketDeviceFailure& failure) {
    EXPECT_EQ(failure.error, SocketDeviceError::connectionRefused);
  } catch (...) {
    ADD_FAILURE() << "not the socket device's failure";
  }
  // The failed connect has used id 1. The time limit is cancelled before the error is rethrown, so
  // no timer stays behind on this path either.
  EXPECT_EQ(bridge->nextID(), 2);
  EXPECT_FALSE(bridge->busy());
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

}  // namespace
}  // namespace halcyte
