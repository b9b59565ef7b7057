// The demonstration command: its stream against an encoder written here from
// the command layouts, its checks against a scripted renderer (one failure
// per row), the real client against the stand-in renderer program (a silent
// renderer times out), and the real renderer on llvmpipe, headless and in a
// window.

#include "halcyte/gpu-commands/gpu_demo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>
#include <atomic>
#include <mutex>

#include "SandboxEngine/gpu/renderer_launch_test_support.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/gpu_command_test_support.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = Result<MacOS27RendererClient::Reply, GPUError>;
using testing::solidFrame;

// Little-endian words, written one after another.
struct Writer {
  // The buffer grows as words are added. Each method returns the writer itself, so a whole command
  // can be written as one chain.
  Bytes bytes;
  Writer& word(std::uint32_t w) {
    // The lowest byte goes first: 0x0204 is written as 04 02 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return *this;
  }
  Writer& header(std::uint32_t type, std::uint32_t flags, std::uint32_t context) {
    // The fence id is written as two words, 123 and 0, which gives the same eight bytes as one
    // 64-bit little-endian value.
    return word(type).word(flags).word(123).word(0).word(context).word(0);
  }
};

std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Numbers are spelled out here and not taken from `GPUDemo` or the shared command constants. A
// changed id, size or command type there then shows up as a difference, where shared constants
// would change both sides at once.
std::vector<Bytes> expectedStream() {
  std::vector<Bytes> stream;
  stream.push_back(Writer().header(0xFFFF0020, 0, 0).word(64).word(64).bytes);
  Writer context;
  context.header(0x0200, 0, 7).word(4).word(0);
  for (char c : std::string("test")) context.bytes.push_back(static_cast<std::uint8_t>(c));
  // 24 header bytes, 8 bytes for the two words and a 64-byte name field make 96. The resize fills
  // the rest of the name with zeros.
  context.bytes.resize(96, 0);
  stream.push_back(context.bytes);
  Writer create;
  // Twelve body words in all, eight here and four zeros on the next line, so the command is 24 +
  // 48 = 72 bytes.
  create.header(0x0204, 0, 0).word(9).word(2).word(1).word(0x00040002).word(64).word(64).word(1).word(1);
  create.word(0).word(0).word(0).word(0);
  stream.push_back(create.bytes);
  stream.push_back(Writer().header(0x0202, 0, 7).word(9).word(0).bytes);
  Writer submit;
  // The only command with flag 1, the fence. Its first body word, 76, is the length of the stream
  // that follows.
  submit.header(0x0207, 1, 7).word(76).word(0);
  // Twelve words here and seven in the clear's colour, depth and stencil make 19, which is the 76
  // bytes announced. The command is then 24 + 8 + 76 = 108 bytes.
  for (std::uint32_t w : {0x00050801u, 11u, 9u, 1u, 0u, 0u, 0x00030005u, 1u, 0u, 11u, 0x00080007u, 4u})
    submit.word(w);
  submit.word(bitsOf(1)).word(0).word(0).word(bitsOf(1)).word(0).word(0).word(0);
  stream.push_back(submit.bytes);
  stream.push_back(Writer().header(0x0103, 0, 0).word(0).word(0).word(64).word(64).word(0).word(9).bytes);
  stream.push_back(Writer().header(0x0104, 0, 0).word(0).word(0).word(64).word(64).word(9).word(0).bytes);
  return stream;
}

TEST(GPUDemo, SendsTheSevenCommandsByteForByte) {
  auto stream = GPUDemo::demonstrationCommands();
  auto expected = expectedStream();
  // The loop indexes both lists and the size table by the same number, so a different count has to
  // end the test here.
  ASSERT_EQ(stream.size(), expected.size());
  const std::size_t sizes[] = {32, 96, 72, 32, 108, 48, 48};
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // Comparing sizes first gives a short message when a command has gained or lost a word, before
    // the full byte comparison. Commands are numbered from 1, as in the scripted replies below.
    EXPECT_EQ(stream[i].size(), sizes[i]) << "command " << i + 1;
    EXPECT_EQ(stream[i], expected[i]) << "command " << i + 1;
  }
}

// One scripted reply per command: a reply type (0x1100 by default), a frame
// or an error. What was sent is recorded.
struct ScriptedReply {
  std::uint32_t type = 0x1100;
  std::shared_ptr<const GPUFrame> surface;
  // When this is set the command fails as if the client itself had reported the error, and the
  // type and the frame are ignored.
  std::optional<std::string> error;
};

// Everything one run needs, with its output captured. The environment it hands out points at these
// members, so the object must outlive the run.
struct DemoRun {
  testing::CapturedStream out, err;
  QtMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  std::vector<Bytes> sent;
  int stops = 0;
  std::mutex mutex;

  GPUTestEnvironment environment(std::function<Result<GPURendererConnection, GPUError>()> connect) {
    GPUTestEnvironment env;
    env.out = out.file();
    env.err = err.file();
    env.executor = &executor;
    env.defaults = &defaults;
    // The step does nothing because `turnUntil` already processes Qt's events, and the executor
    // here is the Qt one.
    env.runUntil = [](const std::function<bool()>& done) { testing::turnUntil(done, [] {}); };
    env.rendererUnavailable = [] { return std::nullopt; };
    env.connectRenderer = std::move(connect);
    return env;
  }

  GPUTestEnvironment scripted(std::map<std::size_t, ScriptedReply> replies) {
    // The replies are copied into the connection. Only commands that should differ from a plain
    // success need an entry, so an empty map gives seven successes without a frame.
    return environment([this, replies]() -> Result<GPURendererConnection, GPUError> {
      return GPURendererConnection{
          [this, replies](Bytes command, MacOS27RendererClient::Completion completion) {
            std::size_t index;
            {
              std::lock_guard lock(mutex);
              sent.push_back(command);
              // Taken after the command is recorded, so the first command has index 1 and matches
              // the keys of the map.
              index = sent.size();
            }
            // This copy goes into the thread together with the completion, so the detached thread
            // touches no member of this object.
            ScriptedReply reply;
            if (auto found = replies.find(index); found != replies.end()) reply = found->second;
            // From another thread, as the client's strand would.
            std::thread([reply, completion] {
              if (reply.error) return completion(fail(GPUError::renderer(*reply.error)));
              // A reply that is only a header: 24 zero bytes with the type in the first four,
              // lowest byte first.
              Bytes bytes(24, 0);
              for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(reply.type >> (8 * i));
              completion(MacOS27RendererClient::Reply{bytes, reply.surface});
            }).detach();
          },
          [this] { ++stops; }};
    });
  }

  // The command's outcome: "" on a pass, else its standard-error line.
  std::string run(GPUTestEnvironment env, GPUDemo::Options options) {
    // Only a `CommandFailure` is turned into text. Any other exception passes through, which is
    // why the test of the renderer gate calls the command directly.
    try {
      GPUDemo::run(options, env);
      return "";
    } catch (const CommandFailure&) {
      return err.text();
    }
  }
};

// A headless run opens no window, so the 30 seconds are not waited for.
GPUDemo::Options headless() { return {true, 30}; }

TEST(GPUDemo, ChecksEveryReplyAndTheLatestFrame) {
  // Colours are given as blue, green, red, alpha, so the two frames differ in their first and
  // third bytes.
  auto red = solidFrame(64, 64, {0, 0, 255, 255});
  auto blue = solidFrame(64, 64, {255, 0, 0, 255});
  // One script and its result. A bad reply or a client error ends the run at that command, so a
  // bad third reply leaves three commands sent. Frames are judged only after the last reply, so
  // the rows with a wrong or absent frame still send all seven.
  struct Case {
    const char* name;
    std::map<std::size_t, ScriptedReply> replies;  // by command number, from 1
    std::string failure;                            // "" for a pass
    std::size_t sent;
  } cases[] = {
      {"the flush carries the red frame", {{7, {0x1100, red}}}, "", 7},
      {"an earlier frame is kept when later replies carry none", {{6, {0x1100, red}}}, "", 7},
      {"the latest frame counts", {{6, {0x1100, blue}}, {7, {0x1100, red}}}, "", 7},
      {"a later frame replaces a correct one", {{6, {0x1100, red}}, {7, {0x1100, blue}}},
       "GPU frame correctness check failed", 7},
      {"an error reply", {{3, {0x1200}}}, "Renderer rejected a demonstration command", 3},
      {"another success type", {{2, {0x1101}}}, "Renderer rejected a demonstration command", 2},
      {"the client's own error", {{5, {0x1100, nullptr, "GPU renderer timed out"}}}, "GPU renderer timed out", 5},
      {"no frame at all", {}, "Shared GPU frame unavailable", 7},
      {"a frame of another size", {{7, {0x1100, solidFrame(64, 32, {0, 0, 255, 255})}}},
       "Shared GPU frame unavailable", 7},
      {"red, but not opaque", {{7, {0x1100, solidFrame(64, 64, {0, 0, 255, 254})}}},
       "GPU frame correctness check failed", 7},
      {"one blue step off", {{7, {0x1100, solidFrame(64, 64, {1, 0, 255, 255})}}},
       "GPU frame correctness check failed", 7},
  };
  const std::string pass =
      "PASS: Halcyte rendered VirGL commands in its sandboxed renderer process and imported the red memfd frame\n";
  for (const auto& c : cases) {
    // A new run for each row, so the recorded commands, the stop count and the captured output
    // start empty.
    DemoRun demo;
    auto failure = demo.run(demo.scripted(c.replies), headless());
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "") << c.name;
      EXPECT_EQ(demo.out.text(), pass) << c.name;
    } else {
      // The whole error line is compared, so nothing else may be printed to standard error. The
      // next check shows that a failed run prints no pass line either.
      EXPECT_EQ(failure, "GPU demonstration failed: " + c.failure + "\n") << c.name;
      EXPECT_EQ(demo.out.text(), "") << c.name;
    }
    EXPECT_EQ(demo.sent.size(), c.sent) << c.name << ": no command after a failed one";
    EXPECT_EQ(demo.stops, 1) << c.name << ": the renderer is stopped on every way out";
  }
}

TEST(GPUDemo, TheGateAndAFailedConnection) {
  DemoRun demo;
  // The scripted connection would accept commands, so finding none recorded shows that the gate
  // ended the run before anything was sent.
  auto env = demo.scripted({});
  env.rendererUnavailable = [] { return std::string("Embedded GPU renderer is missing"); };
  try {
    GPUDemo::run(headless(), env);
    ADD_FAILURE() << "the gate let the run through";
  } catch (const HostConditionError& error) {
    // The gate puts its own words before the reason it was given. This is a different exception
    // from the one for a failed demonstration.
    EXPECT_STREQ(error.what(), "Requires the GPU renderer: Embedded GPU renderer is missing");
  }
  EXPECT_TRUE(demo.sent.empty());

  DemoRun missing;
  // Here the gate lets the run through and the connection itself fails, because the program's path
  // does not exist. The error then comes out as a demonstration failure.
  RendererLaunch nowhere;
  nowhere.executable = "/nonexistent/halcyte-gpu-renderer";
  auto failure = missing.run(missing.environment([&]() -> Result<GPURendererConnection, GPUError> {
    auto client = MacOS27RendererClient::connect(nowhere, missing.executor);
    if (!client) return fail(client.error());
    // Reached only if the connection had succeeded. The empty connection is there to give the
    // function a value to return.
    return GPURendererConnection{};
  }),
                             headless());
  EXPECT_EQ(failure, "GPU demonstration failed: Embedded GPU renderer is missing\n");
}

// The real client over the stand-in renderer program, on a manual clock: a
// renderer that never answers ends in the client's time-out.
TEST(GPUDemo, ASilentRendererEndsInTheClientsTimeOut) {
  testing::CapturedStream out, err;
  // `DemoRun` holds a Qt executor, so this test builds its own environment around one whose clock
  // it can move by hand.
  testing::FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  GPUTestEnvironment env;
  env.out = out.file();
  env.err = err.file();
  env.executor = &executor;
  env.defaults = &defaults;
  env.rendererUnavailable = [] { return std::nullopt; };
  // A second owner of the client, so that its state can still be looked at after the run has let
  // go of the connection.
  std::shared_ptr<MacOS27RendererClient> kept;
  std::atomic<bool> connected{false};  // kept is set on the worker thread
  env.connectRenderer = [&]() -> Result<GPURendererConnection, GPUError> {
    RendererLaunch launch;
    launch.executable = built::kFakeRendererPath;
    launch.arguments = {R"({"default": {"silent": true}})"};
    auto client = MacOS27RendererClient::connect(launch, executor);
    if (!client) return fail(client.error());
    kept = *client;
    // Set after the client is stored, and read by the loop below to decide whether the clock may
    // move.
    connected = true;
    // Each function holds its own share of the client, so the client lives as long as either of
    // them does.
    return GPURendererConnection{[c = kept](Bytes bytes, MacOS27RendererClient::Completion done) {
                                   c->execute(std::move(bytes), std::move(done));
                                 },
                                 [c = kept] { c->stop(); }};
  };
  // Virtual time moves only once the request is on its way.
  env.runUntil = [&](const std::function<bool()>& done) {
    testing::turnUntil(done, [&] {
      // Pending work runs before the clock moves, so that the finished connection can resume the
      // coroutine and the request can be sent.
      executor.runPending();
      // Each turn adds half a second of virtual time, so the client's limit is reached after few
      // turns and little real waiting. If the time-out never came, `turnUntil` would throw after
      // 60 seconds of real time.
      if (connected) executor.advance(std::chrono::milliseconds(500));
    });
  };
  try {
    GPUDemo::run(headless(), env);
    ADD_FAILURE() << "a silent renderer passed";
  } catch (const CommandFailure&) {
  }
  // The same text that the scripted table gives as the client's own error, here produced by the
  // real client.
  EXPECT_EQ(err.text(), "GPU demonstration failed: GPU renderer timed out\n");
  // Ends the test if no client was ever made, since the next line reads through the pointer. The
  // client must have been stopped even though the run failed.
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->isRunning());
}

// The real renderer program (virglrenderer on llvmpipe): headless, then in a
// window through the frame view where the platform offers OpenGL.
TEST(GPUDemo, TheRealRendererPassesHeadlessAndInAWindow) {
  // Makes a connect function for a given executor, which it keeps by reference. The executor must
  // therefore outlive the run, as a member of `DemoRun` does.
  auto connectReal = [](MainExecutor& executor) {
    return [&executor]() -> Result<GPURendererConnection, GPUError> {
      RendererLaunch launch;
      launch.executable = built::kGpuRendererPath;
      launch.environment = gpu_test::rendererEnvironment();
      auto client = MacOS27RendererClient::connect(launch, executor);
      if (!client) return fail(client.error());
      std::shared_ptr<MacOS27RendererClient> shared = *client;
      return GPURendererConnection{[shared](Bytes bytes, MacOS27RendererClient::Completion done) {
                                     shared->execute(std::move(bytes), std::move(done));
                                   },
                                   [shared] { shared->stop(); }};
    };
  };
  {
    // The braces end the headless run and its executor before the window part begins.
    DemoRun demo;
    EXPECT_EQ(demo.run(demo.environment(connectReal(demo.executor)), headless()), "");
    EXPECT_EQ(demo.out.text(),
              "PASS: Halcyte rendered VirGL commands in its sandboxed renderer process and imported the red memfd "
              "frame\n");
  }

  // This executor serves only to try whether a frame view can be made. The view made in the
  // condition is dropped at once.
  testing::FakeMainExecutor probe;
  // The skip leaves the test here, after the headless part has already been checked, so a machine
  // without OpenGL still tests the renderer.
  if (!HostGPUFrameView::create(probe)) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  DemoRun demo;
  // Not headless, and the window is shown for one second of real time.
  EXPECT_EQ(demo.run(demo.environment(connectReal(demo.executor)), {false, 1}), "");
  auto text = demo.out.text();
  // The newline in front shows that the text begins a new line, after the pass line of the frame
  // check.
  EXPECT_NE(text.find("\nDisplaying the host GPU frame for 1 seconds. Browser acceleration and movie decoding are "
                      "separate integration gates.\n"),
            std::string::npos)
      << text;
  // The number of frames depends on the display's speed, so only the words on either side of it
  // are checked.
  EXPECT_NE(text.find("\nPASS: Halcyte OpenGL display completed "), std::string::npos) << text;
  EXPECT_NE(text.find(" frame(s)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace halcyte
