// The real renderer program (virglrenderer on EGL surfaceless, llvmpipe
// here) through the renderer client, with raw commands: the capset probe, a
// 2D pattern shown and flushed, a VirGL clear, a reset, and the error replies
// to malformed and over-budget commands; and the program's own exit once
// the host closes its end.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "Platform/core/subprocess.h"
#include "Platform/vm/descriptor_util.h"
#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"
#include "SandboxEngine/gpu/renderer_channel.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_launch_test_support.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

namespace vg = virtio_gpu;
namespace rp = renderer_protocol;
using namespace gpu_test;
using Outcome = Result<MacOS27RendererClient::Reply, GPUError>;
using Command = std::vector<std::uint8_t>;

// The VirGL words of a clear of one colour buffer: a surface over `resource`,
// a framebuffer of that surface, a clear of colour buffer 0.
std::vector<std::uint32_t> clearStream(std::uint32_t resource, float r, float g, float b, float a) {
  auto bits = [](float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  const std::uint32_t createObject = 1, setFramebuffer = 5, clear = 7, surfaceObject = 8;
  return {createObject | surfaceObject << 8 | 5u << 16, 10, resource, 1, 0, 0,  // surface 10, level 0
          setFramebuffer | 3u << 16, 1, 0, 10,                                   // one colour buffer, no depth
          clear | 8u << 16, 1u << 2, bits(r), bits(g), bits(b), bits(a), 0, 0, 0};
}

std::vector<std::uint8_t> pixelsOf(const GPUFrame& frame) {
  auto bytes = frame.bytes();
  return {bytes.begin(), bytes.end()};
}

class GPURendererProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<MacOS27RendererClient> start(std::vector<std::string> arguments = {}) {
    RendererLaunch launch;
    launch.executable = built::kGpuRendererPath;
    launch.arguments = std::move(arguments);
    launch.environment = gpu_test::rendererEnvironment();
    auto client = MacOS27RendererClient::connect(launch, timers, pool);
    EXPECT_TRUE(client.ok()) << (client ? "" : client.error().message);
    return client ? *client : nullptr;
  }
  Outcome run(MacOS27RendererClient& client, Command bytes) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    client.execute(std::move(bytes), [&](Outcome r) { promise.set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail(GPUError::renderer("hung"));
    return future.get();
  }
  std::uint32_t type(MacOS27RendererClient& client, Command bytes) {
    Outcome outcome = run(client, std::move(bytes));
    EXPECT_TRUE(outcome.ok()) << (outcome ? "" : outcome.error().message);
    return outcome ? vg::typeOf(outcome->command) : 0;
  }
  // A 2D resource whose staging holds `pixels`, moved into the resource.
  void filled2D(MacOS27RendererClient& client, std::uint32_t id, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& pixels) {
    ASSERT_EQ(type(client, create2D(id, vg::formatB8G8R8X8, width, height)), vg::respOkNoData);
    ASSERT_EQ(type(client, attachStaging(id, pixels.size())), vg::respOkNoData);
    for (std::size_t at = 0; at < pixels.size(); at += rp::maximumTransferChunk) {
      const std::size_t n = std::min(rp::maximumTransferChunk, pixels.size() - at);
      ASSERT_EQ(type(client, upload(id, at, std::span(pixels).subspan(at, n))), vg::respOkNoData);
    }
    ASSERT_EQ(type(client, transfer2D(id, 0, 0, width, height)), vg::respOkNoData);
  }

  testing::FakeMainExecutor timers;
  WorkerPool pool{2};
  GPUSystemLogCapture systemLog;
};

TEST_F(GPURendererProcessTest, passesTheCapsetProbeAndReportsTheDisplayItWasGiven) {
  auto client = start();
  ASSERT_TRUE(client);
  // The processor blocks for its replies: off the main thread.
  auto probed = std::async(std::launch::async, [&]() -> Result<std::vector<std::uint8_t>, GPUError> {
    auto processor = RendererCommandProcessor::create(client, [](std::uint32_t, std::shared_ptr<const GPUFrame>) {});
    if (!processor) return fail(processor.error());
    if (auto counted = (*processor)->setScanoutCount(1); !counted) return fail(counted.error());
    auto size = (*processor)->request(words(rp::cmdSetDisplaySize, 32, {{24, 1280}, {28, 800}}));
    if (!size) return fail(size.error());
    if (vg::typeOf(*size) != vg::respOkNoData) return fail(GPUError::probe("display size refused"));
    return (*processor)->request(vg::makeCommand(vg::cmdGetDisplayInfo, 24));
  });
  auto info = probed.get();
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(vg::typeOf(*info), vg::respOkDisplayInfo);
  EXPECT_EQ(vg::get32(*info, 32), 1280u);
  EXPECT_EQ(vg::get32(*info, 36), 800u);
  EXPECT_EQ(vg::get32(*info, 40), 1u);
}

TEST_F(GPURendererProcessTest, showsAnUploaded2DPatternTopRowFirst) {
  auto client = start();
  ASSERT_TRUE(client);
  // Every row a different colour, every column a different blue: a flipped or
  // shifted frame differs from it. 200 x 120 x 4 bytes take two upload chunks.
  const std::uint32_t width = 200, height = 120;
  std::vector<std::uint8_t> pattern(width * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pattern[(y * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(255 - y);
      p[3] = 255;
    }
  filled2D(*client, 1, width, height, pattern);

  Outcome shown = run(*client, setScanout(0, 1, 0, 0, width, height));
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  ASSERT_TRUE(shown->surface);
  EXPECT_EQ(shown->surface->width(), width);
  EXPECT_EQ(shown->surface->height(), height);
  EXPECT_EQ(pixelsOf(*shown->surface), pattern);

  Outcome flushed = run(*client, flush(1, 0, 0, width, height));
  ASSERT_TRUE(flushed.ok()) << flushed.error().message;
  ASSERT_TRUE(flushed->surface);
  EXPECT_EQ(pixelsOf(*flushed->surface), pattern);
  // The frame is the renderer's sealed copy: it cannot be written into.
  void* writable = ::mmap(nullptr, pattern.size(), PROT_READ | PROT_WRITE, MAP_SHARED,
                          flushed->surface->descriptor(), 0);
  EXPECT_EQ(writable, MAP_FAILED);
}

TEST_F(GPURendererProcessTest, clearsARenderTargetWithAShortVirGLStream) {
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_EQ(type(*client, contextCreate(1)), vg::respOkNoData);
  const std::uint32_t renderTarget = 1u << 1, samplerView = 1u << 3;
  Command create = create3D(5, 2, vg::formatB8G8R8A8, 64, 32);
  vg::put32(renderTarget | samplerView, 36, create);
  vg::put32(1, 48, create);  // depth
  vg::put32(1, 52, create);  // array size
  ASSERT_EQ(type(*client, create), vg::respOkNoData);
  ASSERT_EQ(type(*client, contextAttach(1, 5)), vg::respOkNoData);
  Command clear = submitIn(1, clearStream(5, 0.0f, 0.5f, 1.0f, 1.0f));
  vg::put32(vg::flagFence, vg::flagsOffset, clear);
  vg::put64(9, vg::fenceOffset, clear);
  Outcome cleared = run(*client, clear);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(vg::typeOf(cleared->command), vg::respOkNoData);
  EXPECT_EQ(vg::get64(cleared->command, vg::fenceOffset), 9u);

  Outcome shown = run(*client, setScanout(0, 5, 0, 0, 64, 32));
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  ASSERT_TRUE(shown->surface);
  const std::vector<std::uint8_t> pixels = pixelsOf(*shown->surface);
  ASSERT_EQ(pixels.size(), 64u * 32 * 4);
  for (std::size_t at = 0; at < pixels.size(); at += 4) {
    // B, G, R of (red 0, green 0.5, blue 1).
    ASSERT_EQ(pixels[at], 255) << at;
    ASSERT_NEAR(pixels[at + 1], 128, 1) << at;
    ASSERT_EQ(pixels[at + 2], 0) << at;
  }
}

TEST_F(GPURendererProcessTest, resetEmptiesEverything) {
  auto client = start();
  ASSERT_TRUE(client);
  filled2D(*client, 1, 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 40));
  ASSERT_EQ(type(*client, contextCreate(2)), vg::respOkNoData);
  ASSERT_TRUE(run(*client, setScanout(0, 1, 0, 0, 16, 16)).value().surface);

  Outcome reset = run(*client, vg::makeCommand(rp::cmdReset, 24));
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  EXPECT_EQ(reset->command, vg::makeCommand(vg::respOkNoData, 24));
  Outcome usage = run(*client, vg::makeCommand(rp::cmdResourceUsage, 24));
  ASSERT_TRUE(usage.ok());
  ASSERT_EQ(usage->command.size(), 88u);
  EXPECT_EQ(vg::get32(usage->command, 24), 0u) << "resources";
  EXPECT_EQ(vg::get32(usage->command, 28), 0u) << "contexts";
  EXPECT_EQ(vg::get64(usage->command, 32), 0u) << "storage";
  EXPECT_EQ(vg::get64(usage->command, 40), 0u) << "staging";
  EXPECT_EQ(type(*client, flush(1, 0, 0, 16, 16)), vg::respErrInvalidResourceId);
  EXPECT_FALSE(run(*client, words(rp::cmdCaptureScanout, 28, {})).value().surface);
  // The same ids serve again.
  filled2D(*client, 1, 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 41));
  EXPECT_EQ(type(*client, contextCreate(2)), vg::respOkNoData);
}

// Every bad command gets its error reply from a renderer that then serves the next.
TEST_F(GPURendererProcessTest, answersMalformedAndOverBudgetCommandsAndKeepsServing) {
  auto client = start({"--gpu-budget-bytes", "1048576", "--staging-budget-bytes", "65536"});
  ASSERT_TRUE(client);
  filled2D(*client, 1, 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 1));
  ASSERT_EQ(type(*client, contextCreate(1)), vg::respOkNoData);
  Command texture = create3D(2, 2, vg::formatB8G8R8A8, 16, 16);
  vg::put32(1u << 3, 36, texture);  // a sampler view
  vg::put32(1, 48, texture);
  vg::put32(1, 52, texture);
  ASSERT_EQ(type(*client, texture), vg::respOkNoData);
  ASSERT_EQ(type(*client, attachStaging(2, 1024)), vg::respOkNoData);
  ASSERT_EQ(type(*client, contextAttach(1, 2)), vg::respOkNoData);

  // A texture transfer of 16 rows 128 bytes apart from a staging of 1024
  // bytes (8 such rows): neither direction may pass the staging.
  Command pastStaging = transfer3D(vg::cmdTransferToHost3D, 2, 0, 16);
  vg::put32(1, vg::contextOffset, pastStaging);
  vg::put32(16, 40, pastStaging);
  vg::put32(1, 44, pastStaging);
  vg::put32(128, 64, pastStaging);
  Command pastStagingBack = pastStaging;
  vg::put32(vg::cmdTransferFromHost3D, 0, pastStagingBack);

  struct Case {
    const char* what;
    Command command;
    std::uint32_t reply;
  } cases[] = {
      {"a flush of an unknown resource", flush(9, 0, 0, 4, 4), vg::respErrInvalidResourceId},
      {"a transfer past the resource", transfer2D(1, 8, 8, 16, 16), vg::respErrInvalidParameter},
      {"a texture transfer past its staging", pastStaging, vg::respErrInvalidParameter},
      {"a texture read past its staging", pastStagingBack, vg::respErrInvalidParameter},
      {"a VirGL stream of an unknown command", submitIn(1, {0xffff00ffu, 1, 2, 3}), vg::respErrInvalidParameter},
      {"an unknown type", vg::makeCommand(0x300, 56), vg::respErrUnspec},
      {"a texture past the storage budget", create2D(3, 1, 1024, 512), vg::respErrOutOfMemory},
      {"an empty staging", attachStaging(1, 0), vg::respErrInvalidParameter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type(*client, c.command), c.reply) << c.what;
    EXPECT_EQ(type(*client, vg::makeCommand(vg::cmdGetDisplayInfo, 24)), vg::respOkDisplayInfo) << "after " << c.what;
  }
  ASSERT_EQ(type(*client, create2D(4, 1, 64, 64)), vg::respOkNoData);
  EXPECT_EQ(type(*client, attachStaging(4, 65536)), vg::respErrOutOfMemory) << "2 KiB of the 64 KiB staging budget are spent";
  EXPECT_TRUE(client->isRunning());
}

// The renderer program started as the client starts it, but spoken to
// directly: the client's stop ends the program with SIGTERM, and this host
// closes its end instead, so the program's own exit runs (under the
// sanitizers, with LeakSanitizer's check, whose report changes the status).
class RendererProgramPeer {
 public:
  RendererProgramPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    host_ = UniqueFd(pair[0]);
    UniqueFd childEnd = descriptor::duplicateAbove(pair[1]);
    ::close(pair[1]);
    SubprocessOptions options;
    options.argv = {built::kGpuRendererPath};
    options.environment = gpu_test::rendererEnvironment();
    options.inheritedDescriptors.push_back({childEnd.get(), rp::channelDescriptor});
    auto spawned = Subprocess::spawn(options);
    if (spawned) child_.emplace(std::move(*spawned));
  }
  bool started() const { return child_.has_value(); }
  // The next message from the renderer (blocking).
  RendererMessage receive() {
    RendererMessage message;
    for (;;) {
      const RendererReadOutcome outcome = reader_.read(host_.get(), message);
      if (outcome == RendererReadOutcome::message) return message;
      if (outcome != RendererReadOutcome::wouldBlock) {
        ADD_FAILURE() << "the renderer's channel ended";
        return {};
      }
    }
  }
  // The kind of the reply to `command`, and its virtio-gpu type.
  std::pair<rp::MessageKind, std::uint32_t> exchange(const Command& command) {
    std::span<const std::uint8_t> parts[] = {command};
    EXPECT_TRUE(sendRendererMessage(host_.get(), rp::MessageKind::command, ++lastId_, parts));
    RendererMessage reply = receive();
    EXPECT_EQ(reply.header.requestId, lastId_);
    // A frame reply's bytes follow its frame's description.
    const std::size_t at = reply.header.kind == rp::MessageKind::frameReply ? rp::frameInfoSize : 0;
    const std::span<const std::uint8_t> bytes(reply.payload);
    return {reply.header.kind, bytes.size() >= at + 24 ? vg::typeOf(bytes.subspan(at)) : 0};
  }
  // Closes the host's end and waits for the program to end by itself.
  ExitStatus closeAndWait() {
    host_.reset();
    return child_->wait();
  }

 private:
  UniqueFd host_;
  std::optional<Subprocess> child_;
  RendererMessageReader reader_;
  std::uint64_t lastId_ = 0;
};

// Every kind of object the renderer makes (2D and 3D resources, their
// staging, a context and its VirGL objects, a shown frame) is freed on the
// way out: a leak of the renderer's fails the sanitize build here.
TEST(GPURendererProgram, exitsCleanlyOnceTheHostClosesItsEndAfterEveryKindOfObject) {
  RendererProgramPeer renderer;
  ASSERT_TRUE(renderer.started());
  ASSERT_EQ(renderer.receive().header.kind, rp::MessageKind::hello);

  const std::uint32_t renderTarget = 1u << 1, samplerView = 1u << 3;
  Command target = create3D(5, 2, vg::formatB8G8R8A8, 64, 32);
  vg::put32(renderTarget | samplerView, 36, target);
  vg::put32(1, 48, target);
  vg::put32(1, 52, target);
  const std::vector<std::uint8_t> pixels(16 * 16 * 4, 7);
  const Command sequence[] = {
      create2D(1, vg::formatB8G8R8X8, 16, 16),
      attachStaging(1, pixels.size()),
      upload(1, 0, pixels),
      transfer2D(1, 0, 0, 16, 16),
      contextCreate(1),
      target,
      attachStaging(5, 64 * 32 * 4),
      contextAttach(1, 5),
      submitIn(1, clearStream(5, 0.0f, 0.5f, 1.0f, 1.0f)),
      contextCreate(2),
      contextAttach(2, 1),
  };
  for (const Command& command : sequence) {
    auto [kind, type] = renderer.exchange(command);
    ASSERT_EQ(kind, rp::MessageKind::reply);
    ASSERT_EQ(type, vg::respOkNoData) << "command " << std::hex << vg::typeOf(command);
  }
  auto [kind, type] = renderer.exchange(setScanout(0, 1, 0, 0, 16, 16));
  EXPECT_EQ(kind, rp::MessageKind::frameReply);
  EXPECT_EQ(type, vg::respOkNoData);

  const ExitStatus status = renderer.closeAndWait();
  EXPECT_TRUE(status.success()) << "the renderer " << status.description()
                                << " (under the sanitizers, a leak report above)";
}

}  // namespace
}  // namespace halcyte
