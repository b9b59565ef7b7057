// The renderer client against the stand-in renderer as a real child process:
// the handshake, the request limits at their edges, every reply check, the
// frame checks, and each way the connection ends.

#include "SandboxEngine/gpu/macos27_renderer_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace vg = virtio_gpu;
namespace rp = renderer_protocol;
using json = nlohmann::json;
using Reply = MacOS27RendererClient::Reply;
using Outcome = Result<Reply, GPUError>;

constexpr const char* budget = "Renderer request budget exceeded or renderer stopped";
constexpr const char* malformed = "Malformed renderer reply";

std::vector<std::uint8_t> command(std::uint32_t type, std::size_t length = 24, std::uint32_t flags = 0,
                                  std::uint64_t fence = 0, std::uint32_t context = 0) {
  auto c = vg::makeCommand(type, length);
  vg::put32(flags, vg::flagsOffset, c);
  vg::put64(fence, vg::fenceOffset, c);
  vg::put32(context, vg::contextOffset, c);
  return c;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

// Collects completions from the client's strand.
struct Completions {
  std::mutex mutex;
  std::vector<Outcome> results;
  MacOS27RendererClient::Completion add() {
    return [this](Outcome r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return results.size();
  }
  bool waitFor(std::size_t n) {
    return testing::waitUntil([&] { return size() >= n; });
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (auto& r : results) texts.push_back(r ? "ok" : r.error().message);
    return texts;
  }
};

class RendererClientTest : public ::testing::Test {
 protected:
  RendererLaunch launch(const json& script) {
    RendererLaunch l;
    l.executable = built::kFakeRendererPath;
    l.arguments = {script.dump()};
    l.handshakeTimeLimit = std::chrono::milliseconds(3000);
    return l;
  }
  std::shared_ptr<MacOS27RendererClient> connect(const json& script = json::object()) {
    auto client = MacOS27RendererClient::connect(launch(script), timers, pool);
    EXPECT_TRUE(client.ok()) << (client ? "" : client.error().message);
    return client ? *client : nullptr;
  }
  // One request, waited for.
  Outcome run(MacOS27RendererClient& client, std::vector<std::uint8_t> bytes) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    client.execute(std::move(bytes), [&](Outcome r) { promise.set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail(GPUError::renderer("hung"));
    return future.get();
  }
  // Releases every held request in the stand-in renderer.
  static void release(MacOS27RendererClient& client) { ::kill(client.rendererProcess(), SIGUSR1); }

  testing::FakeMainExecutor timers;
  WorkerPool pool{2};
  GPUSystemLogCapture systemLog;
};

// The version check stands in for the bundle check: only a hello carrying the integer 2 passes.
TEST_F(RendererClientTest, acceptsOnlyARendererThatSaysHelloWithVersionTwo) {
  const std::string outdated = "Embedded GPU renderer is outdated; rebuild the app with the current renderer";
  struct Case {
    json hello;
    bool accepted;
  } cases[] = {{2, true}, {"2", false}, {3, false}, {"close", false}, {"reply", false}, {"none", false}};
  for (const auto& c : cases) {
    auto l = launch({{"hello", c.hello}});
    l.handshakeTimeLimit = std::chrono::milliseconds(300);
    auto client = MacOS27RendererClient::connect(l, timers, pool);
    EXPECT_EQ(client.ok(), c.accepted) << c.hello.dump();
    if (!client) {
      EXPECT_EQ(client.error().message, outdated) << c.hello.dump();
    }
  }
  RendererLaunch missing;
  missing.executable = "/nonexistent/halcyte-gpu-renderer";
  auto client = MacOS27RendererClient::connect(missing, timers, pool);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), GPUError::renderer("Embedded GPU renderer is missing"));
}

// Requests outside 24 bytes ... 64 KiB (1 MiB for a submit) never reach the renderer.
TEST_F(RendererClientTest, refusesRequestsOutsideTheSizeLimitsAndSendsThoseAtTheEdges) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    std::uint32_t type;
    std::size_t length;
    bool sent;
  } cases[] = {{vg::cmdResourceFlush, 23, false},       {vg::cmdResourceFlush, 24, true},
               {vg::cmdResourceFlush, 65536, true},     {vg::cmdResourceFlush, 65537, false},
               {vg::cmdSubmit3D, 1048576, true},        {vg::cmdSubmit3D, 1048577, false}};
  for (const auto& c : cases) {
    auto r = run(*client, command(c.type, c.length));
    EXPECT_EQ(r.ok(), c.sent) << c.length;
    if (!r) {
      EXPECT_EQ(r.error().message, budget);
    }
  }
  EXPECT_TRUE(client->isRunning());
}

// At most 256 requests are in flight; one more is refused until one finishes.
TEST_F(RendererClientTest, refusesThe257thRequestInFlightUntilOneFinishes) {
  auto client = connect({{"default", {{"hold", true}}}});
  ASSERT_TRUE(client);
  Completions done;
  for (int i = 0; i < 256; ++i) client->execute(command(vg::cmdResourceFlush), done.add());
  client->execute(command(vg::cmdResourceFlush), done.add());
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.errors(), std::vector<std::string>{budget});
  // Each held request is answered once the renderer has read it; release until all have been.
  ASSERT_TRUE(testing::waitUntil([&] {
    release(*client);
    return done.size() == 257;
  }));
  client->execute(command(vg::cmdResourceFlush), done.add());
  ASSERT_TRUE(testing::waitUntil([&] {
    release(*client);
    return done.size() == 258;
  }));
  EXPECT_EQ(done.errors().back(), "ok");
}

// Sixteen 1 MiB submits fill the 16 MiB budget exactly; even a 24-byte request then waits.
TEST_F(RendererClientTest, fillsTheByteBudgetWithSixteenSubmitsAndFreesItAsTheyFinish) {
  auto client = connect({{"default", {{"hold", true}}}});
  ASSERT_TRUE(client);
  Completions done;
  for (int i = 0; i < 16; ++i) client->execute(command(vg::cmdSubmit3D, 1048576), done.add());
  client->execute(command(vg::cmdResourceFlush), done.add());
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.errors(), std::vector<std::string>{budget});
  // Each held submit is answered once the renderer has read it; release until all have been.
  ASSERT_TRUE(testing::waitUntil([&] {
    release(*client);
    return done.size() == 17;
  }));
  client->execute(command(vg::cmdResourceFlush), done.add());
  ASSERT_TRUE(testing::waitUntil([&] {
    release(*client);
    return done.size() == 18;
  }));
  EXPECT_EQ(done.errors().back(), "ok");
}

// Every reply is checked against its request before the caller sees it.
TEST_F(RendererClientTest, checksEveryReplyAgainstItsRequest) {
  const json frame = {{"width", 64}, {"height", 32}};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    json action;
    std::string expected;  // "ok", or the error text
  } cases[] = {
      {"display info answered with OK_NODATA", command(vg::cmdGetDisplayInfo), {{"type", 0x1100}}, malformed},
      {"24-byte error reply", command(vg::cmdGetDisplayInfo), {{"type", 0x1203}}, "ok"},
      {"40-byte error reply", command(vg::cmdGetDisplayInfo), {{"type", 0x1203}, {"length", 40}}, malformed},
      {"capset info", command(vg::cmdGetCapsetInfo, 32), json::object(), "ok"},
      {"reply under the cap", command(vg::cmdResourceFlush), {{"length", 65536}}, "ok"},
      {"23-byte reply", command(vg::cmdResourceFlush), {{"length", 23}}, malformed},
      {"fenced, another fence id", command(vg::cmdResourceFlush, 24, 1, 77), {{"fence", 78}}, malformed},
      {"fenced, flags reduced to the fence bit", command(vg::cmdResourceFlush, 24, 3, 77), json::object(), "ok"},
      {"unfenced, fence bytes ignored", command(vg::cmdResourceFlush), {{"fence", 99}}, "ok"},
      {"unfenced, flags not zero", command(vg::cmdResourceFlush), {{"flags", 1}}, malformed},
      {"another context", command(vg::cmdResourceFlush, 24, 0, 0, 5), {{"context", 6}}, malformed},
      {"ring index set", command(vg::cmdResourceFlush), {{"ring", 1}}, malformed},
      {"error from the renderer", command(vg::cmdResourceFlush), {{"error", "out of contexts"}}, "out of contexts"},
      {"frame on a flush", command(vg::cmdResourceFlush), {{"frame", frame}}, "ok"},
      {"frame on a capture", command(rp::cmdCaptureScanout, 28), {{"frame", frame}}, "ok"},
      {"frame on get-capset", command(vg::cmdGetCapset, 32), {{"frame", frame}}, malformed},
      {"frame 8192 x 4097", command(vg::cmdSetScanout, 48), {{"frame", {{"width", 8192}, {"height", 4097}}}}, malformed},
      {"frame 8192 x 4096", command(vg::cmdSetScanout, 48), {{"frame", {{"width", 8192}, {"height", 4096}}}}, "ok"},
      {"frame in RGBA", command(vg::cmdResourceFlush), {{"frame", {{"format", 0x52474241}}}}, malformed},
      {"frame with planes", command(vg::cmdResourceFlush), {{"frame", {{"planes", 2}}}}, malformed},
      {"frame rows too short", command(vg::cmdResourceFlush), {{"frame", {{"bytesPerRow", 255}}}}, malformed},
      {"frame over 256 MiB", command(vg::cmdResourceFlush), {{"frame", {{"allocationSize", 268435457}}}}, malformed},
      {"frame unsealed", command(vg::cmdResourceFlush), {{"frame", {{"seal", false}}}}, malformed},
      {"frame memory short", command(vg::cmdResourceFlush), {{"frame", {{"memory", 8191}}}}, malformed},
      {"frame as a dmabuf", command(vg::cmdResourceFlush), {{"frame", {{"handle", 1}}}}, malformed},
  };
  json actions = json::array();
  for (const auto& c : cases) actions.push_back(c.action);
  auto client = connect({{"actions", actions}});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    auto r = run(*client, c.request);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.what;
    if (r && c.action.contains("frame")) {
      ASSERT_TRUE(r->surface) << c.what;
      EXPECT_EQ(r->surface->bytes().size(), std::size_t(r->surface->bytesPerRow()) * r->surface->height());
    }
  }
  EXPECT_TRUE(client->isRunning());
}

// No reply within 8 s fails that request and every other, and the client is done.
TEST_F(RendererClientTest, aTimeOutFailsEveryRequestAndStopsTheClient) {
  auto client = connect({{"actions", {{{"silent", true}}}}, {"default", {{"hold", true}}}});
  ASSERT_TRUE(client);
  Completions done;
  client->execute(command(vg::cmdResourceFlush), done.add());
  client->execute(command(vg::cmdResourceFlush), done.add());
  // A refused request answers once both before it have been sent.
  EXPECT_EQ(run(*client, command(vg::cmdResourceFlush, 23)).error().message, budget);
  timers.advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(done.size(), 0u);
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(done.errors(), (std::vector<std::string>{"GPU renderer timed out", "GPU renderer timed out"}));
  EXPECT_FALSE(client->isRunning());
  // A later stop finds the client stopped: the first reason stands and nothing is logged.
  client->stop();
  EXPECT_EQ(run(*client, command(vg::cmdResourceFlush)).error().message, budget);
  EXPECT_EQ(systemLog.count("[GPU renderer]"), 0u);
}

// One timer watches the oldest pending request: answered requests leave no
// timers behind, and a request sent later still gets its whole 8 s.
TEST_F(RendererClientTest, keepsOneDeadlineTimerAndGivesALaterRequestItsWholeTime) {
  auto client = connect({{"actions", {json::object(), json::object(), json::object()}}, {"default", {{"silent", true}}}});
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(*client, command(vg::cmdResourceFlush)).ok());
  EXPECT_EQ(timers.activeTimerCount(), 1u);

  timers.advance(std::chrono::seconds(5));
  Completions late;
  client->execute(command(vg::cmdResourceFlush), late.add());
  EXPECT_EQ(run(*client, command(vg::cmdResourceFlush, 23)).error().message, budget);  // the late one is sent
  EXPECT_EQ(timers.activeTimerCount(), 1u);
  // The first deadline passes with nothing of its own pending: the timer moves on to the late request's.
  timers.advance(std::chrono::seconds(3));
  ASSERT_TRUE(testing::waitUntil([&] { return timers.activeTimerCount() == 1; }));
  timers.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(late.size(), 0u);
  EXPECT_TRUE(client->isRunning());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(late.waitFor(1));
  EXPECT_EQ(late.errors(), std::vector<std::string>{"GPU renderer timed out"});
  EXPECT_EQ(timers.activeTimerCount(), 0u);
}

// Each way the connection ends stops the client with its reason, once, and closes what it held.
TEST_F(RendererClientTest, endsWithTheReasonOfTheConnectionsEnd) {
  struct Case {
    json action;
    std::string reason;
  } cases[] = {
      {{{"exit", 3}}, "GPU renderer connection invalidated"},
      {{{"closeSocket", true}}, "GPU renderer connection interrupted"},
      {{{"announce", 65537}}, "GPU renderer sent a malformed message"},
      {{{"strayDescriptor", true}}, "GPU renderer sent a malformed message"},
  };
  // The pool's reactor opens its descriptors with the first client; count from after it.
  connect().reset();
  for (const auto& c : cases) {
    GPUSystemLogCapture log;
    const std::size_t before = openDescriptors();
    {
      auto client = connect({{"actions", {c.action}}});
      ASSERT_TRUE(client);
      auto r = run(*client, command(vg::cmdResourceFlush));
      ASSERT_FALSE(r.ok()) << c.reason;
      EXPECT_EQ(r.error().message, c.reason);
      EXPECT_FALSE(client->isRunning());
      EXPECT_EQ(run(*client, command(vg::cmdResourceFlush)).error().message, budget);
      client->stop("GPU renderer stopped");
      ASSERT_TRUE(testing::waitUntil([&] { return log.count("[GPU renderer]") >= 1; }));
      client.reset();
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[GPU renderer] " + c.reason});
    }
    EXPECT_TRUE(testing::waitUntil([&] { return openDescriptors() == before; })) << c.reason;
  }
}

// stop() fails what is pending with "GPU renderer stopped", logs once and ends the renderer.
TEST_F(RendererClientTest, stopFailsPendingRequestsAndEndsTheRenderer) {
  auto client = connect({{"default", {{"hold", true}}}});
  ASSERT_TRUE(client);
  const pid_t renderer = client->rendererProcess();
  Completions done;
  client->execute(command(vg::cmdResourceFlush), done.add());
  client->stop();
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.errors(), std::vector<std::string>{"GPU renderer stopped"});
  EXPECT_EQ(timers.activeTimerCount(), 0u);  // the request's deadline went with the stop
  client->stop();
  EXPECT_EQ(run(*client, command(vg::cmdResourceFlush)).error().message, budget);
  EXPECT_EQ(systemLog.lines(), std::vector<std::string>{"[GPU renderer] GPU renderer stopped"});
  // The last reference may be a strand task's; the renderer is reaped once it lets go.
  client.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return ::waitpid(renderer, nullptr, WNOHANG) != 0; }));
}

// Once stop() has returned the client lets go of its executor: the strand's
// clean-up and the destructor, run after the executor has gone, touch nothing
// of it (under AddressSanitizer, a touch is a use-after-free).
TEST_F(RendererClientTest, aStoppedClientOutlivesItsExecutor) {
  auto executor = std::make_unique<testing::FakeMainExecutor>();
  std::shared_ptr<MacOS27RendererClient> client;
  {
    auto connected = MacOS27RendererClient::connect(launch({{"default", {{"hold", true}}}}), *executor, pool);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    client = *connected;
  }
  Completions done;
  client->execute(command(vg::cmdResourceFlush), done.add());
  ASSERT_TRUE(testing::waitUntil([&] { return executor->activeTimerCount() == 1; })) << "the request's deadline";
  client->stop();
  EXPECT_EQ(executor->activeTimerCount(), 0u) << "the deadline goes before stop() returns";
  executor.reset();
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(done.errors(), std::vector<std::string>{"GPU renderer stopped"});
  EXPECT_EQ(run(*client, command(vg::cmdResourceFlush)).error().message, budget);
  client.reset();
}

// The processor's transport waits 9 s at most, then stops a client that never completes.
TEST_F(RendererClientTest, theTransportGivesUpOnAClientThatNeverCompletes) {
  auto client = connect({{"default", {{"silent", true}}}});
  ASSERT_TRUE(client);
  auto exchange = rendererClientExchange(client, std::chrono::milliseconds(200));
  std::thread worker([&] {
    auto r = exchange(command(vg::cmdResourceFlush))();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GPUError::renderer("Renderer completion timed out"));
  });
  worker.join();
  EXPECT_TRUE(testing::waitUntil([&] { return !client->isRunning(); }));
}

}  // namespace
}  // namespace halcyte
