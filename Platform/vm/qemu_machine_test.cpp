#include "Platform/vm/qemu_machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/log.h"
#include "Platform/vm/qmp_client.h"
#include "Platform/vm/vhost_user_vsock_backend.h"
#include "Platform/vm/vsock_front_end_test_support.h"
#include "testing/scripted_qmp_peer.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedQmpPeer;
using nlohmann::json;

// Both ends are close-on-exec, so a process spawned while a test runs cannot hold a copy open and
// hide the end of file that closing an end should cause.
std::pair<UniqueFd, UniqueFd> streamPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Bounds the wait for a callback to 10 seconds and records a failure when nothing came in that
// time. get() moves the value out and leaves the future invalid, so each future can be awaited
// once.
template <class T>
T await(std::future<T>& future) {
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

// ---- QmpClient against a scripted peer ----

TEST(QmpClient, NegotiatesThenMatchesRepliesAndDeliversEvents) {
  auto [host, peerEnd] = streamPair();
  ScriptedQmpPeer peer(std::move(peerEnd));
  // The event and the reply come back as one string, the first line ending in CRLF. The client has
  // to split them, and must not take the event for the answer it is waiting for.
  peer.setRule("query-name", [](const json& request) {
    // An event may arrive between a command and its reply.
    return R"({"event":"RESUME","data":{}})" "\r\n" + ScriptedQmpPeer::success(request, {{"name", "vm"}});
  });
  peer.run();
  auto client = QmpClient::create(std::move(host), WorkerPool::shared());
  // Declared before start(), since the handlers capture the promises by reference and can run on
  // another thread. A promise takes one value only, so the script sends exactly one event.
  std::promise<bool> ready;
  std::promise<std::string> event;
  client->start([&](Result<void, QmpFailure> result) { ready.set_value(result.ok()); },
                [&](const std::string& name, const json&) { event.set_value(name); }, [](const QmpFailure&) {});
  auto readyFuture = ready.get_future();
  ASSERT_TRUE(await(readyFuture));

  std::promise<QmpClient::Reply> reply;
  client->execute("query-name", nullptr, [&](QmpClient::Reply r) { reply.set_value(std::move(r)); });
  auto replyFuture = reply.get_future();
  auto answer = await(replyFuture);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["name"], "vm");
  auto eventFuture = event.get_future();
  EXPECT_EQ(await(eventFuture), "RESUME");
  // The client sends qmp_capabilities itself during the handshake, so the peer records it ahead of
  // the one command the test issued.
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{"qmp_capabilities", "query-name"}));
  client->close();
}

// An error answer fails only its command, the channel staying open; a member
// of the wrong type counts as absent: an error without a text description,
// and an event's data that is not an object (which is then empty).
TEST(QmpClient, AnErrorAnswerFailsOnlyThatCommand) {
  // The text description is looked for inside the detail, while the fallback must match exactly:
  // with desc 42 the detail is built from the command's name, "balloon: (no description)".
  struct Case {
    const char* name;
    json desc;
    json eventData;  // a BALLOON_CHANGE sent before the answer, when not null
    const char* detail;
  } cases[] = {
      {"a text description", "No balloon device", nullptr, "No balloon device"},
      {"a description that is not text, and data that is no object", 42, json::array({1}),
       "balloon: (no description)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [host, peerEnd] = streamPair();
    ScriptedQmpPeer peer(std::move(peerEnd));
    peer.setRule("balloon", [&c](const json& request) {
      std::string event = c.eventData.is_null()
                              ? std::string()
                              : json{{"event", "BALLOON_CHANGE"}, {"data", c.eventData}}.dump() + "\n";
      // The id is copied from the request, because the client matches an answer to its command by
      // id. An error with a foreign id would count as a reply to no command and close the channel,
      // as the next test shows.
      return event + json{{"error", {{"class", "GenericError"}, {"desc", c.desc}}}, {"id", request["id"]}}.dump() + "\n";
    });
    peer.run();
    auto client = QmpClient::create(std::move(host), WorkerPool::shared());
    std::promise<void> ready;
    std::promise<json> eventData;
    client->start([&](auto) { ready.set_value(); }, [&](const std::string&, const json& data) { eventData.set_value(data); },
                  nullptr);
    ready.get_future().wait_for(10s);
    // Both commands are issued before either answer is awaited. The error must therefore settle
    // the first one alone and leave the second waiting for its own reply.
    std::promise<QmpClient::Reply> first, second;
    client->execute("balloon", {{"value", 1}}, [&](QmpClient::Reply r) { first.set_value(std::move(r)); });
    client->execute("query-status", nullptr, [&](QmpClient::Reply r) { second.set_value(std::move(r)); });
    auto firstFuture = first.get_future();
    auto failed = await(firstFuture);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error, QmpError::commandFailed);
    if (c.eventData.is_null()) {
      EXPECT_NE(failed.error().detail.find(c.detail), std::string::npos) << failed.error().detail;
    } else {
      EXPECT_EQ(failed.error().detail, c.detail);
      auto dataFuture = eventData.get_future();
      // The script sent the array [1] as the event's data; the handler still runs, and gets {} in
      // its place.
      EXPECT_EQ(await(dataFuture), json::object());
    }
    auto secondFuture = second.get_future();
    EXPECT_TRUE(await(secondFuture)) << "the channel stays open";
    client->close();
  }
}

// Malformed or unexpected data from the peer closes the channel: every
// waiting command fails and the owner hears why.
TEST(QmpClient, BadPeerDataClosesTheChannel) {
  struct Case {
    const char* name;
    std::string reply;  // sent in answer to the probe command
    QmpError expected;
  };
  // Nested 100,000 deep, well inside the line limit: copying or printing it
  // on a pool worker would end the process.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The probe follows qmp_capabilities as the second command, so the replies meant for it carry id
  // 2 and the stray one carries 999. The overlong line has no newline at all: it has to be
  // rejected for its length, not after a line end that would not come.
  const Case cases[] = {
      {"a reply nested 100,000 deep", "{\"return\":" + deep + ",\"id\":2}\n", QmpError::protocolError},
      {"an event nested 100,000 deep", "{\"event\":\"X\",\"data\":{\"a\":" + deep + "}}\n", QmpError::protocolError},
      {"malformed JSON", "{\"return\": \n", QmpError::protocolError},
      {"a JSON array", "[1,2]\n", QmpError::protocolError},
      {"a reply to no command", "{\"return\":{},\"id\":999}\n", QmpError::protocolError},
      {"a reply without result", "{\"id\":2}\n", QmpError::protocolError},
      {"an overlong line", std::string(QmpClient::maximumLineLength + 10, 'x'), QmpError::protocolError},
      {"the peer dies", "<close>", QmpError::peerClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [host, peerEnd] = streamPair();
    ScriptedQmpPeer peer(std::move(peerEnd));
    // "<close>" is a marker and not data to send: the peer hangs up and the empty string adds no
    // answer. This is the one case that ends as peerClosed instead of protocolError.
    peer.setRule("probe", [&peer, &c](const json&) {
      if (c.reply == "<close>") {
        peer.close();
        return std::string();
      }
      return c.reply;
    });
    peer.run();
    auto client = QmpClient::create(std::move(host), WorkerPool::shared());
    std::promise<void> ready;
    std::promise<QmpError> closed;
    client->start([&](auto) { ready.set_value(); }, nullptr,
                  [&](const QmpFailure& failure) { closed.set_value(failure.error); });
    ready.get_future().wait_for(10s);
    std::promise<QmpClient::Reply> reply;
    client->execute("probe", nullptr, [&](QmpClient::Reply r) { reply.set_value(std::move(r)); });
    auto replyFuture = reply.get_future();
    auto answer = await(replyFuture);
    // The probe fails even where the bad line was an event or carried another id, since closing
    // the channel fails whatever is still waiting. The command and the close handler must report
    // the same error.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error, c.expected);
    auto closedFuture = closed.get_future();
    EXPECT_EQ(await(closedFuture), c.expected);
  }
}

// No "QMP" member, or one that is not an object, is no greeting.
TEST(QmpClient, AGreetingThatIsNotQMPFailsTheHandshake) {
  for (const char* greeting : {"{\"hello\": true}\n", "{\"QMP\": \"7.2\"}\n"}) {
    SCOPED_TRACE(greeting);
    auto [host, peerEnd] = streamPair();
    ScriptedQmpPeer peer(std::move(peerEnd), greeting);
    peer.run();
    auto client = QmpClient::create(std::move(host), WorkerPool::shared());
    std::promise<Result<void, QmpFailure>> ready;
    // The channel has not become ready at this point, so the failure arrives through the ready
    // handler. That is why the other two handlers can be left null here.
    client->start([&](Result<void, QmpFailure> r) { ready.set_value(r); }, nullptr, nullptr);
    auto future = ready.get_future();
    auto result = await(future);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, QmpError::protocolError);
  }
}

// Every seed of the fuzzer's corpus, read while two commands wait: the
// channel ends, no handler throws, and an event's data is always an object.
TEST(QmpClient, ReadsEveryCorpusSeedToTheEndOfTheChannel) {
  auto folder = testing::sourceDirectory() / "testing/corpus/qmp_client";
  int seeds = 0;
  LogCapture log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto [host, peer] = streamPair();
    auto client = QmpClient::create(std::move(host), WorkerPool::shared());
    // Shared with the handlers, so the promise lives as long as the last of them, even if one
    // outlasts this loop pass.
    auto ended = std::make_shared<std::promise<void>>();
    bool dataNotObject = false;
    // A seed can end the channel during the handshake, reported by the first handler, or after it,
    // reported by the third. Only one of them may fire for a channel: a second set_value would
    // throw.
    client->start([ended](Result<void, QmpFailure> ready) { if (!ready) ended->set_value(); },
                  [&dataNotObject](const std::string&, const json& data) { dataNotObject |= !data.is_object(); },
                  [ended](const QmpFailure&) { ended->set_value(); });
    // Queued before the first byte is sent, so that a seed containing replies can meet commands
    // that are waiting for them.
    for (const char* command : {"query-status", "query-migrate"}) client->execute(command, nullptr, [](QmpClient::Reply) {});
    // MSG_NOSIGNAL makes a connection already closed by the client show up as a failed assertion;
    // without it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ::shutdown(peer.get(), SHUT_WR);
    // Shutting down the write side gives the client an end of file after the seed's last byte. A
    // seed with nothing wrong in it thus ends its channel too, and the wait below applies to good
    // and bad seeds alike.
    auto done = ended->get_future();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(dataNotObject);
    ++seeds;
  }
  // Guards against a folder that is empty or nearly so, with which the loop would pass without
  // having tested much.
  EXPECT_GT(seeds, 5);
  EXPECT_FALSE(log.contains("[Workers]")) << log.text();
}

// ---- QemuMachine driven through a scripted QMP peer ----

// Stands in for qemu-system: the launcher keeps the QMP end for the scripted
// peer and runs `cat` instead, whose standard input the test holds, so that
// the test decides when and how "QEMU" exits.
class ScriptedQemu {
 public:
  // The read end becomes the standard input of `cat` and the test keeps the write end. O_CLOEXEC
  // matters for the write end: if the child inherited a copy, closing the test's own would not
  // produce the end of file that makes `cat` exit.
  ScriptedQemu() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    processInput_[0].reset(fds[0]);
    processInput_[1].reset(fds[1]);
  }

  // The launcher captures this object, so it must outlive the machine that gets the options. The
  // tests declare the ScriptedQemu first, which makes it the later of the two to be destroyed.
  QemuMachineOptions options() {
    QemuMachineOptions options;
    options.socketRoot = root.path();
    // Fixed, so that the outcome does not depend on whether the host has a usable /dev/kvm.
    options.accelerator = QemuMachineOptions::Accelerator::tcg;
    // `cat` does not react to "quit", so an ordinary stop waits out this whole grace before the
    // kill; a short one keeps the tests quick.
    options.stopGrace = 200ms;
    options.controlTimeLimit = 2s;
    options.launcher = [this](const SubprocessOptions& spawn) -> Result<Subprocess, SubprocessFailure> {
      argv = spawn.argv;
      // Each pair maps a descriptor of this process to its number in the child, and QMP is the one
      // that becomes 3. It is duplicated because the peer needs an end of its own that stays open
      // whatever the launcher's caller does with the original.
      for (auto [from, to] : spawn.inheritedDescriptors) {
        if (to == 3) peer = std::make_unique<ScriptedQmpPeer>(UniqueFd(::fcntl(from, F_DUPFD_CLOEXEC, 0)), greeting);
      }
      // Runs between creating the peer and starting it, so the rules are in place before the
      // machine's first command can arrive.
      if (prepare) prepare(*peer);
      peer->run();
      SubprocessOptions stand_in;
      stand_in.argv = {"cat"};
      stand_in.inheritedDescriptors = {{processInput_[0].get(), 0}};
      return Subprocess::spawn(stand_in);
    };
    return options;
  }

  // "QEMU" exits with status 0.
  void exitCleanly() { processInput_[1].reset(); }

  testing::TempDir root;
  // Read when the launcher runs, so a test that wants another greeting has to set it before
  // start().
  std::string greeting = ScriptedQmpPeer::defaultGreeting();
  std::function<void(ScriptedQmpPeer&)> prepare;
  // Null until the launcher has run; a test may use it only after start() or restoreState(). Rules
  // needed earlier go through `prepare`.
  std::unique_ptr<ScriptedQmpPeer> peer;
  // The command line the machine asked for, not the one of the `cat` that runs in its place.
  std::vector<std::string> argv;

 private:
  UniqueFd processInput_[2];
};

class QemuMachineScripted : public ::testing::Test {
 protected:
  // One byte is enough: creation needs a kernel file to build its command line from, but nothing
  // boots it.
  void SetUp() override { std::ofstream(kernel.path() / "vmlinuz") << "k"; }

  // The balloon device is configured because one of the tests sets a balloon target. The machine
  // keeps a reference to the fixture's executor, which outlives it because the machine is a local
  // of the test.
  std::unique_ptr<QemuMachine> create(ScriptedQemu& qemu) {
    VirtualMachineConfiguration configuration;
    configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel.path() / "vmlinuz", {}, ""};
    configuration.memoryBalloon = true;
    auto machine = QemuMachine::create(configuration, executor, qemu.options());
    EXPECT_TRUE(machine);
    return std::move(machine).value();
  }

  // Turns an asynchronous verb into a blocking call: it passes in a completion that stores the
  // result, then runs the executor until that has happened. After 10 seconds without a completion
  // it returns a controlFailed failure of its own, which its detail tells apart from one of the
  // machine's.
  Result<void, VirtualMachineFailure> run(std::function<void(VirtualMachine::Completion)> verb) {
    std::optional<Result<void, VirtualMachineFailure>> outcome;
    verb([&](Result<void, VirtualMachineFailure> result) { outcome.emplace(std::move(result)); });
    if (!executor.runUntil([&] { return outcome.has_value(); }, 10s))
      return fail(VirtualMachineFailure{VirtualMachineError::controlFailed, "test: no completion"});
    return *outcome;
  }

  // Signal 0 only asks whether the process exists. A child that has exited but was not waited for
  // still exists as a zombie, so this holds only once the machine has reaped it.
  bool processGone(pid_t pid) { return testing::waitUntil([&] { return ::kill(pid, 0) != 0; }); }

  testing::TempDir kernel;
  AsioMainExecutor executor;
};

TEST_F(QemuMachineScripted, DrivesTheMachineThroughQMPAndReapsItOnStop) {
  ScriptedQemu qemu;
  auto machine = create(qemu);
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::running);
  // With no binary set in the options the name comes from the host's architecture, so this
  // expectation is for x86-64 hosts.
  EXPECT_EQ(qemu.argv.front(), "qemu-system-x86_64");
  EXPECT_NE(std::find(qemu.argv.begin(), qemu.argv.end(), "-S"), qemu.argv.end());

  ASSERT_TRUE(run([&](auto done) { machine->pause(done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::paused);
  ASSERT_TRUE(run([&](auto done) { machine->resume(done); }));
  ASSERT_TRUE(machine->setMemoryBalloonTarget(256ull << 20));
  ASSERT_TRUE(machine->requestStop());
  // requestStop() only asks the guest, and this one does not react, so the machine stays up.
  // Waiting for the command to reach the peer also keeps the recorded order below definite.
  ASSERT_TRUE(qemu.peer->waitForCommand("system_powerdown"));

  // Taken before the stop, as both describe things that exist only while the process does.
  pid_t pid = machine->processID();
  auto directory = machine->privateDirectory();
  EXPECT_TRUE(std::filesystem::exists(directory));
  ASSERT_TRUE(run([&](auto done) { machine->stop(done); }));  // "cat" ignores quit: killed after the grace
  EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(std::filesystem::exists(directory));

  // Starting accounts for the first three commands, pause for "stop", resume for the second
  // "cont". Counting from 0, the balloon request is therefore number 5, and its value is the
  // target in bytes: 256 << 20 = 268435456.
  EXPECT_EQ(qemu.peer->commands(), (std::vector<std::string>{"qmp_capabilities", "cont", "query-status", "stop", "cont",
                                                             "balloon", "system_powerdown", "quit"}));
  EXPECT_EQ(qemu.peer->requests()[5]["arguments"]["value"], 256ull << 20);
}

TEST_F(QemuMachineScripted, GuestPowerOffIsAGuestStop) {
  ScriptedQemu qemu;
  auto machine = create(qemu);
  bool guestStopped = false;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
  // The order plays a real power-off: the event, then the channel closing, then the process
  // exiting with status 0. The event has to come first, since a channel that closes without it is
  // a stop with error, as ABrokenControlChannelIsAStopWithError shows.
  qemu.peer->sendEvent("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}});
  qemu.peer->close();
  qemu.exitCleanly();
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped; }, 10s));
  EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
}

// A SHUTDOWN whose "guest" is not a boolean is no guest stop; the machine
// goes on answering.
TEST_F(QemuMachineScripted, AShutdownWithAGuestOfTheWrongTypeIsNoGuestStop) {
  ScriptedQemu qemu;
  auto machine = create(qemu);
  bool guestStopped = false;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
  qemu.peer->sendEvent("SHUTDOWN", {{"guest", "yes"}, {"reason", "guest-shutdown"}});
  // The pause doubles as a barrier. Its reply follows the event on the same stream, so once it
  // completes the event has been read, and guestStopped being false means it was ignored, not
  // merely late.
  ASSERT_TRUE(run([&](auto done) { machine->pause(done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::paused);
  EXPECT_FALSE(guestStopped);
  ASSERT_TRUE(run([&](auto done) { machine->forceStop(done); }));
}

// A control channel that speaks garbage or dies mid-session: the machine is
// ended, reaped, and reports a stop with error.
// A machine caught between states refuses a stop; the forced stop ends its
// process all the same, reaps it and removes its folder.
TEST_F(QemuMachineScripted, AForcedStopEndsAMachineThatRefusesToStop) {
  ScriptedQemu qemu;
  qemu.prepare = [](ScriptedQmpPeer& peer) {
    peer.setRule("stop", [](const nlohmann::json&) { return std::string(); });  // the pause never completes
  };
  auto machine = create(qemu);
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
  pid_t pid = machine->processID();
  auto directory = machine->privateDirectory();
  // Optional, to tell a completion that has not been called from one that reported failure. The
  // pause is not issued through run(), which would block on the answer the script withholds.
  std::optional<bool> paused;
  machine->pause([&](auto result) { paused = result.ok(); });
  ASSERT_TRUE(qemu.peer->waitForCommand("stop"));
  EXPECT_EQ(machine->state(), VirtualMachineState::pausing);
  auto refused = run([&](auto done) { machine->stop(done); });
  // `pausing` is a state between two others, and stop() refuses it without touching the process.
  // These checks follow at once because the unanswered "stop" command is itself subject to the 2
  // second control time limit.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, VirtualMachineError::invalidState);
  EXPECT_EQ(::kill(pid, 0), 0) << "the refused stop left the process running";

  ASSERT_TRUE(run([&](auto done) { machine->forceStop(done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(std::filesystem::exists(directory));
  // The interrupted pause still gets its completion, with a failure, so a caller waiting for it is
  // not left hanging.
  ASSERT_TRUE(executor.runUntil([&] { return paused.has_value(); }, 10s));
  EXPECT_FALSE(*paused);
  // On a machine already stopped there is nothing to end, and forceStop() says so with
  // invalidState instead of reporting success.
  auto again = run([&](auto done) { machine->forceStop(done); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, VirtualMachineError::invalidState);
}

// Both kinds of breakage must look the same to the owner: controlFailed through the error handler,
// and the state `error` instead of `stopped`. The test never closes the standard input of `cat`,
// so the process can only be gone because the machine ended it.
TEST_F(QemuMachineScripted, ABrokenControlChannelIsAStopWithError) {
  for (std::string breakage : {"malformed", "dies"}) {
    SCOPED_TRACE(breakage);
    ScriptedQemu qemu;
    auto machine = create(qemu);
    std::optional<VirtualMachineFailure> stopped;
    machine->setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { stopped = failure; });
    ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
    pid_t pid = machine->processID();
    auto directory = machine->privateDirectory();
    if (breakage == "malformed") {
      // `nope` is not a JSON value, so the line fails to parse as a whole; the "event" key in it
      // does not make it an event.
      qemu.peer->send("{\"event\": nope}\n");
    } else {
      qemu.peer->close();
    }
    ASSERT_TRUE(executor.runUntil([&] { return stopped.has_value(); }, 10s));
    EXPECT_EQ(stopped->error, VirtualMachineError::controlFailed);
    EXPECT_EQ(machine->state(), VirtualMachineState::error);
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(std::filesystem::exists(directory));
  }
}

// Three machines fail at successive points of the start: at the greeting, at "cont", and at the
// status check after it. Each failure has to reach the completion of start().
TEST_F(QemuMachineScripted, AMachineThatNeverComesUpFailsItsStart) {
  ScriptedQemu garbage;
  garbage.greeting = "garbage\n";
  auto machine = create(garbage);
  auto started = run([&](auto done) { machine->start(done); });
  ASSERT_FALSE(started);
  EXPECT_EQ(machine->state(), VirtualMachineState::error);

  ScriptedQemu refusing;
  refusing.prepare = [](ScriptedQmpPeer& peer) {
    // The handshake succeeds here and only "cont" is refused. QEMU's own description must survive
    // into the failure's detail, as it is the part that tells the user what went wrong.
    peer.setRule("cont", [](const json& request) {
      return json{{"error", {{"class", "GenericError"}, {"desc", "cannot continue"}}}, {"id", request["id"]}}.dump() + "\n";
    });
  };
  auto second = create(refusing);
  started = run([&](auto done) { second->start(done); });
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().detail.find("cannot continue"), std::string::npos);

  // A status that is not a text is no "running".
  ScriptedQemu numbered;
  // "cont" succeeds for this machine, which is not enough: start() also needs query-status to
  // report "running". The number 5 must count as some other status, without the type mismatch
  // throwing.
  numbered.prepare = [](ScriptedQmpPeer& peer) {
    peer.setRule("query-status", [](const json& request) { return ScriptedQmpPeer::success(request, {{"status", 5}}); });
  };
  auto third = create(numbered);
  started = run([&](auto done) { third->start(done); });
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().detail.find("did not start running"), std::string::npos);
}

TEST(QemuMachine, AnInvalidConfigurationNeverStartsAProcess) {
  AsioMainExecutor executor;
  bool launched = false;
  QemuMachineOptions options;
  // Records that it was called and fails, so a process start would show in `launched` without
  // leaving a process behind.
  options.launcher = [&](const SubprocessOptions&) -> Result<Subprocess, SubprocessFailure> {
    launched = true;
    return fail(SubprocessFailure{SubprocessError::spawnFailed, "unexpected"});
  };
  VirtualMachineConfiguration configuration;
  // One byte of memory fails validation, giving invalidConfiguration. With 512 << 20 = 536870912
  // bytes the configuration passes, and the absent boot loader is reported as unsupported instead:
  // the two errors separate a bad value from something this machine cannot run.
  configuration.memorySize = 1;
  auto machine = QemuMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::invalidConfiguration);
  configuration.memorySize = 512ull << 20;  // valid, but no kernel to boot
  machine = QemuMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::unsupported);
  EXPECT_FALSE(launched);
}

// QEMU 7.2 refuses vhost-user GPUs under TCG; the machine says so before it starts anything.
TEST(QemuMachine, AParavirtualGPUUnderEmulationIsRefusedAtCreation) {
  AsioMainExecutor executor;
  testing::TempDir dir;
  std::ofstream(dir / "vmlinuz") << "kernel";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The configuration is given only the descriptor's number, so `theirs` has to stay open for as
  // long as the configuration is in use.
  UniqueFd ours(pair[0]), theirs(pair[1]);
  VirtualMachineConfiguration configuration;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{dir / "vmlinuz", std::nullopt, ""};
  configuration.gpuDevices.push_back({theirs.get(), 1, nullptr});
  QemuMachineOptions options;
  // Chosen explicitly, so that the refusal is tested on hosts with KVM as well.
  options.accelerator = QemuMachineOptions::Accelerator::tcg;
  auto machine = QemuMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::unsupported);
  EXPECT_NE(machine.error().detail.find("KVM"), std::string::npos);
}

// ---- the user-space vsock device, forced where the kernel's may be missing ----

class QemuMachineVsockDevice : public QemuMachineScripted {
 protected:
  std::unique_ptr<QemuMachine> createWithDevice(ScriptedQemu& qemu) {
    VirtualMachineConfiguration configuration;
    configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel.path() / "vmlinuz", {}, ""};
    configuration.socketDevice = true;
    auto options = qemu.options();
    options.vsockBackend = QemuMachineOptions::VsockBackend::device;
    options.vsockDeviceProgram = testing::builtVsockDeviceProgram();
    auto machine = QemuMachine::create(configuration, executor, options);
    EXPECT_TRUE(machine) << (machine ? "" : machine.error().detail);
    return machine ? std::move(machine).value() : nullptr;
  }
};

TEST_F(QemuMachineVsockDevice, ServesTheDeviceBesideQEMUAndReapsItOnStop) {
  ScriptedQemu qemu;
  auto machine = createWithDevice(qemu);
  ASSERT_TRUE(machine);
  // The host side exists before start, on the private directory.
  ASSERT_NE(machine->socketDevice(), nullptr);
  auto directory = machine->privateDirectory();
  ASSERT_TRUE(std::filesystem::is_directory(directory));
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));

  // Compares whole arguments, so the options inside one argument and their order have to match as
  // well.
  auto has = [&](std::string_view argument) {
    return std::find(qemu.argv.begin(), qemu.argv.end(), argument) != qemu.argv.end();
  };
  // The name vsock0 ties the two arguments together: the PCI device refers to the character
  // device, which connects to the socket the device program listens on. Both must agree on the
  // path in the private directory.
  EXPECT_TRUE(has("vhost-user-vsock-pci,chardev=vsock0"));
  EXPECT_TRUE(has("socket,id=vsock0,path=" + (directory / "vsock-device.sock").string()));
  EXPECT_FALSE(std::any_of(qemu.argv.begin(), qemu.argv.end(),
                           [](const std::string& a) { return a.starts_with("vhost-vsock-pci"); }));
  pid_t device = machine->vsockDeviceProcessID();
  ASSERT_GT(device, 0);
  EXPECT_TRUE(std::filesystem::exists(directory / "vsock"));

  // Playing QEMU for a moment: the device answers on its socket.
  UniqueFd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = (directory / "vsock-device.sock").string();
  // The size includes the terminating NUL. The path has to fit into sun_path, 108 bytes on Linux,
  // so the directory the sockets live in must have a short name.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(control.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A GET_FEATURES request has no payload, and its answer is a single 64-bit mask. It needs no
  // earlier set-up of memory or queues, which makes it a simple proof that the process behind the
  // socket speaks vhost-user.
  ASSERT_TRUE(vhost_user::sendMessage(control.get(), static_cast<std::uint32_t>(vhost_user::Request::getFeatures),
                                      vhost_user::version, {}));
  auto features = vhost_user::receive(control.get());
  ASSERT_TRUE(features);
  EXPECT_EQ(vhost_user::decodeU64(features->payload), VhostUserVsockBackend::supportedFeatures);

  ASSERT_TRUE(run([&](auto done) { machine->stop(done); }));
  EXPECT_TRUE(processGone(device));
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(QemuMachineVsockDevice, TheDeviceDyingStopsTheMachineWithAnError) {
  ScriptedQemu qemu;
  auto machine = createWithDevice(qemu);
  ASSERT_TRUE(machine);
  std::optional<VirtualMachineFailure> stopped;
  machine->setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { stopped = failure; });
  ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
  pid_t qemuPid = machine->processID();
  auto directory = machine->privateDirectory();
  ASSERT_EQ(::kill(machine->vsockDeviceProcessID(), SIGKILL), 0);
  ASSERT_TRUE(executor.runUntil([&] { return stopped.has_value(); }, 10s));
  // processEnded, and not the controlFailed of a lost QMP channel; the detail names the device so
  // that the two processes can be told apart.
  EXPECT_EQ(stopped->error, VirtualMachineError::processEnded);
  EXPECT_NE(stopped->detail.find("virtual socket device"), std::string::npos) << stopped->detail;
  EXPECT_EQ(machine->state(), VirtualMachineState::error);
  EXPECT_TRUE(processGone(qemuPid));
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(QemuMachineVsockDevice, AMissingDeviceProgramIsRefusedAtCreation) {
  VirtualMachineConfiguration configuration;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel.path() / "vmlinuz", {}, ""};
  configuration.socketDevice = true;
  // No launcher is set, as creation has to fail before a process would be started.
  QemuMachineOptions options;
  options.vsockBackend = QemuMachineOptions::VsockBackend::device;
  options.vsockDeviceProgram = "/nonexistent/halcyte-vsock-device";
  auto machine = QemuMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::unsupported);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// A saved state is QEMU's migration stream on a handed-over descriptor: the
// exact QMP exchanges of a save and of a restore.
TEST_F(QemuMachineScripted, SavesAndRestoresStatesThroughMigrationOnADescriptor) {
  testing::TempDir files;
  // Builds a rule that gives one status per query and repeats the last: {"setup", "active",
  // "completed"} answers three queries in that order and any further one with "completed". The
  // list sits behind a shared_ptr because the rule may be copied and its copies must use up the
  // same list.
  auto migrationAnswers = [](std::vector<std::string> statuses) {
    auto remaining = std::make_shared<std::vector<std::string>>(std::move(statuses));
    return [remaining](const nlohmann::json& request) {
      std::string status = remaining->front();
      if (remaining->size() > 1) remaining->erase(remaining->begin());
      nlohmann::json result = {{"status", status}};
      if (status == "failed") result["error-desc"] = "disk full";
      return ScriptedQmpPeer::success(request, result);
    };
  };
  // Returns the requests from the first one named `first` to the end, so the checks can index the
  // migration exchange without counting the handshake and the state changes before it.
  auto after = [](const std::vector<nlohmann::json>& requests, const std::string& first) {
    std::vector<nlohmann::json> tail;
    bool seen = false;
    for (auto& request : requests) {
      seen = seen || request.value("execute", "") == first;
      if (seen) tail.push_back(request);
    }
    return tail;
  };

  {
    ScriptedQemu qemu;
    qemu.prepare = [&](ScriptedQmpPeer& peer) {
      peer.setRule("query-migrate", migrationAnswers({"setup", "active", "completed"}));
    };
    auto machine = create(qemu);
    ASSERT_TRUE(run([&](auto done) { machine->start(done); }));
    UniqueFd state(::open((files.path() / "state").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The machine is running at this point. The refusal has to come before any command is sent:
    // otherwise its "getfd" would be the first one found below and the descriptor count would be
    // off.
    EXPECT_FALSE(run([&](auto done) { machine->saveState(state.get(), done); })) << "only a paused machine saves";
    ASSERT_TRUE(run([&](auto done) { machine->pause(done); }));
    ASSERT_TRUE(run([&](auto done) { machine->saveState(state.get(), done); }));
    EXPECT_EQ(machine->state(), VirtualMachineState::paused);
    auto exchange = after(qemu.peer->requests(), "getfd");
    // One getfd, one migrate and three query-migrate, one for each scripted status. Polling must
    // stop at "completed", or there would be a sixth request.
    ASSERT_EQ(exchange.size(), 5u);
    // The name given to the descriptor here is what the "fd:" URI in the next request refers to,
    // so getfd has to come first and both names must match.
    EXPECT_EQ(exchange[0]["arguments"], (nlohmann::json{{"fdname", "halcyte-state"}}));
    EXPECT_EQ(exchange[1]["execute"], "migrate");
    EXPECT_EQ(exchange[1]["arguments"], (nlohmann::json{{"uri", "fd:halcyte-state"}}));
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(exchange[i]["execute"], "query-migrate");
    EXPECT_EQ(qemu.peer->descriptorsReceived(), 1u) << "the state file, handed over";

    // A migration that fails leaves the machine paused and says why.
    qemu.peer->setRule("query-migrate", migrationAnswers({"failed"}));
    // The same descriptor serves a second save. The scripted error-desc "disk full" has to end up
    // in the failure's detail, and the resume that follows shows that the machine is still usable.
    auto failed = run([&](auto done) { machine->saveState(state.get(), done); });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().detail.find("disk full"), std::string::npos);
    EXPECT_EQ(machine->state(), VirtualMachineState::paused);
    ASSERT_TRUE(run([&](auto done) { machine->resume(done); }));
    ASSERT_TRUE(run([&](auto done) { machine->stop(done); }));
  }

  ScriptedQemu qemu;
  qemu.prepare = [&](ScriptedQmpPeer& peer) { peer.setRule("query-migrate", migrationAnswers({"active", "completed"})); };
  auto machine = create(qemu);
  UniqueFd state(::open((files.path() / "state").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(run([&](auto done) { machine->restoreState(state.get(), done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::paused) << "a restored machine waits to be resumed";
  auto incoming = std::find(qemu.argv.begin(), qemu.argv.end(), "-incoming");
  ASSERT_NE(incoming, qemu.argv.end());
  // With "defer" QEMU starts without a source and waits for migrate-incoming. That leaves time to
  // hand the descriptor over through QMP first, which an address on the command line would not.
  EXPECT_EQ(*std::next(incoming), "defer");
  auto exchange = after(qemu.peer->requests(), "getfd");
  // getfd, migrate-incoming and two polls, for "active" and "completed". Only a minimum is
  // asserted, so requests after the migration do not break the test.
  ASSERT_GE(exchange.size(), 4u);
  EXPECT_EQ(exchange[0]["arguments"], (nlohmann::json{{"fdname", "halcyte-state"}}));
  EXPECT_EQ(exchange[1]["execute"], "migrate-incoming");
  EXPECT_EQ(exchange[1]["arguments"], (nlohmann::json{{"uri", "fd:halcyte-state"}}));
  EXPECT_EQ(exchange[2]["execute"], "query-migrate");
  EXPECT_EQ(exchange[3]["execute"], "query-migrate");
  for (auto& request : exchange) EXPECT_NE(request.value("execute", ""), "cont") << "not resumed yet";
  // The restored machine is paused with its process already up, so start() has to be refused;
  // resume() is the way on, and it leads to `running` just as after an ordinary pause.
  EXPECT_FALSE(run([&](auto done) { machine->start(done); })) << "a restored machine does not boot as well";
  ASSERT_TRUE(run([&](auto done) { machine->resume(done); }));
  EXPECT_EQ(machine->state(), VirtualMachineState::running);
  ASSERT_TRUE(run([&](auto done) { machine->stop(done); }));
}

}  // namespace
}  // namespace halcyte
