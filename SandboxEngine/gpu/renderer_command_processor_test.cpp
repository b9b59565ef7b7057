// The command processor against an in-process renderer: which commands it
// accepts, the capset probe, the bookkeeping after OK replies, secondary
// scanout captures, rejections and the flush trace.

#include "SandboxEngine/gpu/renderer_command_processor.h"

#include <gtest/gtest.h>

#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "testing/fake_guest_memory.h"
#include "testing/fake_renderer_transport.h"

namespace halcyte {
namespace {

using namespace gpu_test;
namespace rp = renderer_protocol;
using Fake = testing::FakeRendererTransport;
using Processor = RendererCommandProcessor;

// Tests share one processor wired to an in-process fake renderer, fake guest memory, a log capture
// and a list of the scanouts that received frames. A test calls ready() first, then may set
// fake.script to shape later replies, and reads back either the processor's tables or the commands
// the fake recorded.
class ProcessorTest : public ::testing::Test {
 protected:
  // create() probes the capsets before it returns, so a script already set on the fake also
  // answers the probe. The frame callback keeps the scanout number and drops the frame.
  Result<std::unique_ptr<Processor>, GPUError> make(Processor::Options options = {}) {
    return Processor::create(
        fake.exchange(), fake.stopper(),
        [this](std::uint32_t scanout, std::shared_ptr<const GPUFrame>) { frames.push_back(scanout); }, options);
  }
  Processor& ready(Processor::Options options = {}) {
    auto made = make(options);
    EXPECT_TRUE(made.ok());
    // A test may call ready() again: the previous processor is destroyed by this assignment, after
    // the new one has finished its probe on the same fake.
    processor = std::move(*made);
    // Drops the probe's own capset queries, so that command counts in a test start from zero.
    fake.commands.clear();
    return *processor;
  }
  Result<std::vector<std::uint8_t>, GPUError> forward(const std::vector<std::uint8_t>& command) {
    return processor->forward(command, memory.reader(), memory.writer());
  }
  // Gives "ok" whenever forward() returns a reply, even one that carries an error type; the
  // message appears only when forward() itself fails.
  std::string outcome(const std::vector<std::uint8_t>& command) {
    auto r = forward(command);
    return r ? "ok" : r.error().message;
  }
  // Answers commands of `type` with a bare header of `replyType`.
  void answer(std::uint32_t type, std::uint32_t replyType, std::size_t length = 24) {
    // Captures by value because the script outlives this call's parameters. It replaces any
    // earlier script and stays until the next one; nullopt leaves other command types to the
    // fake's default answer.
    fake.script = [=](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
      if (vg::typeOf(c) != type) return std::nullopt;
      return Fake::Reply{Fake::header(c, replyType, length), nullptr};
    };
  }

  Fake fake;
  testing::FakeGuestMemory memory;
  GPUSystemLogCapture log;
  std::vector<std::uint32_t> frames;
  // Declared last and so destroyed first: its destructor calls stop(), and its callbacks refer to
  // the fake and to frames, which must still exist then.
  std::unique_ptr<Processor> processor;
};

// Commands outside the sizes and types the device knows never reach the renderer.
TEST_F(ProcessorTest, refusesCommandsOfTheWrongSizeOrType) {
  ready();
  const std::string unsupported = "Unsupported control command";
  // One byte short of the 24-byte control header; the next case is one byte over 64 KiB.
  EXPECT_EQ(outcome(vg::makeCommand(vg::cmdResourceFlush, 23)), unsupported);
  EXPECT_EQ(outcome(vg::makeCommand(vg::cmdResourceFlush, 65537)), unsupported);
  // The division truncates 1048545 / 4 to 262136 words, the same count as the accepted submit
  // below, so the second argument alone separates refused from accepted.
  EXPECT_EQ(outcome(submit(std::vector<std::uint32_t>((1048577 - 32) / 4), 1)), unsupported);
  // These two have a valid length of 24 bytes, so it is the type that gets them refused.
  EXPECT_EQ(outcome(vg::makeCommand(0x300, 24)), unsupported);
  EXPECT_EQ(outcome(vg::makeCommand(0x10A, 24)), unsupported);
  EXPECT_TRUE(fake.commands.empty());
  // Submits have their own limit of 1 MiB: 32 + 4 x 262136 = 1048576 bytes is accepted, though a
  // flush of 65537 bytes is not.
  EXPECT_EQ(outcome(submit(std::vector<std::uint32_t>((1048576 - 32) / 4))), "ok");
  EXPECT_EQ(outcome(vg::makeCommand(vg::cmdGetDisplayInfo, 24)), "ok");
  EXPECT_EQ(fake.commands.size(), 2u);
}

// The probe asks for capsets 0 and 1 and accepts only well-formed infos.
TEST_F(ProcessorTest, probesBothCapsetsAndRefusesABadInfo) {
  // Each bad row spoils one thing in an otherwise good reply. The size limit is maximumCapsetSize:
  // a 24-byte header plus 65512 bytes makes 65536, one full 64 KiB reply.
  struct Case {
    const char* what;
    std::size_t at;  // the word changed in the reply to index 1 (0: none)
    std::uint32_t value;
    std::size_t length;
    bool accepted;
  } cases[] = {{"well formed", 0, 0, 40, true},         {"capset id 1 for index 1", 24, 1, 40, false},
               {"max size 65512", 32, 65512, 40, true}, {"max size 65513", 32, 65513, 40, false},
               {"max size 0", 32, 0, 40, false},        {"max version 0", 28, 0, 40, false},
               {"32-byte reply", 0, 0, 32, false}};
  for (const auto& c : cases) {
    Fake local;
    local.script = [&](std::span<const std::uint8_t> command) -> std::optional<Fake::Answer> {
      // The query for index 0 gets the fake's default answer, so a refusal can come only from the
      // reply to index 1.
      if (vg::typeOf(command) != vg::cmdGetCapsetInfo || vg::get32(command, 24) != 1) return std::nullopt;
      auto reply = Fake::header(command, vg::respOkCapsetInfo, 40);
      vg::put32(2, 24, reply);
      vg::put32(1, 28, reply);
      vg::put32(4096, 32, reply);
      if (c.at) vg::put32(c.value, c.at, reply);
      // Cutting comes last: at 32 bytes the id and version words remain, but the maximum size at
      // offset 32 is gone.
      reply.resize(c.length);
      return Fake::Reply{reply, nullptr};
    };
    auto made = Processor::create(local.exchange(), local.stopper(), nullptr, {});
    EXPECT_EQ(made.ok(), c.accepted) << c.what;
    if (!made) {
      EXPECT_EQ(made.error(), GPUError::probe("Invalid renderer capset")) << c.what;
      // At least one stop rather than exactly one, because both the failing create() and the
      // destructor stop the transport.
      EXPECT_GE(local.stops, 1) << c.what;
    }
    ASSERT_EQ(local.commandsOf(vg::cmdGetCapsetInfo).size(), 2u) << c.what;
  }
  Fake broken;
  // A transport failure during the probe must come back unchanged, not turned into "Invalid
  // renderer capset".
  broken.script = [](auto) -> std::optional<Fake::Answer> { return fail(GPUError::renderer("GPU renderer stopped")); };
  auto made = Processor::create(broken.exchange(), broken.stopper(), nullptr, {});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), GPUError::renderer("GPU renderer stopped"));
  EXPECT_GE(broken.stops, 1);
}

// Host-side tables follow OK replies only, and only commands long enough to hold their fields.
TEST_F(ProcessorTest, keepsCursorBufferAndScanoutTablesAfterOkReplies) {
  auto& p = ready();
  using Shape = Processor::CursorShape;
  // Cursor candidates run up to 64 pixels a side with neither side zero: 64 x 64 is kept, while 65
  // x 64 and 0 x 10 are not. Resource 4 has a fitting size but is left out for its format, 3.
  ASSERT_TRUE(forward(create2D(1, 1, 64, 64)).ok());
  ASSERT_TRUE(forward(create2D(2, 1, 65, 64)).ok());
  ASSERT_TRUE(forward(create2D(3, 1, 0, 10)).ok());
  ASSERT_TRUE(forward(create2D(4, 3, 32, 32)).ok());
  ASSERT_TRUE(forward(create3D(5, 2, 2, 16, 16)).ok());  // a texture of cursor shape
  ASSERT_TRUE(forward(create3D(6, 0, 1, 4096, 1)).ok());  // a buffer
  ASSERT_TRUE(forward(create2D(1, 2, 8, 8)).ok());        // same id, other shape: entry kept
  EXPECT_EQ(p.cursorResources(), (std::map<std::uint32_t, Shape>{{1, {64, 64, 1}}, {5, {16, 16, 2}}}));
  EXPECT_EQ(p.bufferSizes(), (std::map<std::uint32_t, std::size_t>{{6, 4096}}));

  // A rejected create changes nothing; a short one is not read at all.
  answer(vg::cmdResourceCreate2D, 0x1205);
  ASSERT_TRUE(forward(create2D(7, 1, 8, 8)).ok());
  // Back to default OK replies, so that the 36-byte create below is kept out of the tables by its
  // length and not by a rejection.
  fake.script = nullptr;
  auto shortCreate = create2D(8, 1, 8, 8);
  shortCreate.resize(36);
  ASSERT_TRUE(forward(shortCreate).ok());
  EXPECT_EQ(p.cursorResources().count(7) + p.cursorResources().count(8), 0u);

  // One resource may back several scanouts; the unref of resource 1 further down must clear both
  // bindings.
  ASSERT_TRUE(forward(setScanout(0, 1, 0, 0, 640, 480)).ok());
  ASSERT_TRUE(forward(setScanout(1, 1, 640, 0, 640, 480)).ok());
  ASSERT_TRUE(forward(setScanout(2, 6, 0, 0, 10, 10)).ok());
  // Binding resource 0 removes the scanout's entry, so scanout 2 is absent from the table below.
  ASSERT_TRUE(forward(setScanout(2, 0, 0, 0, 0, 0)).ok());
  EXPECT_EQ(p.scanoutResources(),
            (std::map<std::uint32_t, Processor::ScanoutBinding>{{0, {1, 0, 0, 640, 480}}, {1, {1, 640, 0, 640, 480}}}));

  ASSERT_TRUE(forward(unref(6, 28)).ok());  // too short to name a resource: nothing forgotten
  EXPECT_EQ(p.bufferSizes().size(), 1u);
  ASSERT_TRUE(forward(unref(1)).ok());
  ASSERT_TRUE(forward(unref(6)).ok());
  EXPECT_TRUE(p.scanoutResources().empty());
  EXPECT_EQ(p.cursorResources(), (std::map<std::uint32_t, Shape>{{5, {16, 16, 2}}}));
  EXPECT_TRUE(p.bufferSizes().empty());

  ASSERT_TRUE(p.reset().ok());
  EXPECT_TRUE(p.cursorResources().empty());
  // An error reply that forward() would pass on to the guest is a failure here, since reset() has
  // no guest to give it to.
  answer(rp::cmdReset, 0x1200);
  EXPECT_EQ(p.reset().error(), GPUError::probe("Renderer reset failed"));
}

// A flush captures the secondary outputs that show the flushed resource where it is damaged.
TEST_F(ProcessorTest, capturesSecondaryScanoutsThatMeetTheDamage) {
  // Scanouts 0, 1 and 2 show resource 9 at (0,0), (640,0) and (640,480), each 640 x 480. Damage at
  // (700,500) lies below scanout 1, which ends at y 480, so it meets scanout 2 alone. Scanout 0 is
  // not captured even when fully covered. Resource 8 is shown at (2000,2000), just where its
  // damage ends. Capturing all ignores the damage but still skips scanout 3, which shows another
  // resource.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> flush;
    bool captureAll;
    std::vector<std::uint32_t> captured;
  } cases[] = {
      {"meets scanout 2 only", flush(9, 700, 500, 10, 10), false, {2}},
      {"meets both", flush(9, 0, 0, 2000, 2000), false, {1, 2}},
      {"touches scanout 1's edge only", flush(9, 640, 0, 0, 10), false, {}},
      {"half-open edges do not meet", flush(9, 0, 0, 640, 480), false, {}},
      {"another resource", flush(8, 0, 0, 2000, 2000), false, {}},
      {"zero size, all for benchmark", flush(9, 0, 0, 0, 0), true, {1, 2}},
  };
  for (const auto& c : cases) {
    Processor::Options options;
    options.captureAllForBenchmark = c.captureAll;
    ready(options);
    for (auto cmd : {setScanout(0, 9, 0, 0, 640, 480), setScanout(1, 9, 640, 0, 640, 480),
                     setScanout(2, 9, 640, 480, 640, 480), setScanout(3, 8, 2000, 2000, 1, 1)})
      ASSERT_TRUE(forward(cmd).ok());
    fake.commands.clear();
    ASSERT_TRUE(forward(c.flush).ok()) << c.what;
    std::vector<std::uint32_t> captured;
    for (const auto& cmd : fake.commandsOf(rp::cmdCaptureScanout)) captured.push_back(vg::get32(cmd, 24));
    EXPECT_EQ(captured, c.captured) << c.what;
  }
  // Uses the processor and bindings left by the last case. A rejected capture fails the whole
  // forward(), unlike a rejected guest command.
  answer(rp::cmdCaptureScanout, 0x1200);
  EXPECT_EQ(outcome(flush(9, 0, 0, 2000, 2000)), "Output capture failed");
}

// Frames on replies go to the display: a capture's to its scanout, any other to scanout 0.
TEST_F(ProcessorTest, handsFramesToTheDisplayByScanout) {
  ready();
  // Set after ready(), so the probe sees ordinary replies; from here on every reply carries a
  // frame.
  fake.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    // Holds 2 x 2 pixels of 4 bytes: 8 bytes a row, 16 in all. Without MFD_ALLOW_SEALING the seal
    // added below would be refused.
    auto memfd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    (void)!::ftruncate(memfd, 4 * 4);
    ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK);
    auto frame = GPUFrame::adopt(UniqueFd(memfd), {2, 2, 8, GPUFrame::pixelFormatBGRA, 16, 0});
    return Fake::Reply{Fake::header(c, vg::respOkNoData), *frame};
  };
  ASSERT_TRUE(forward(setScanout(1, 9, 0, 0, 10, 10)).ok());
  ASSERT_TRUE(forward(flush(9, 0, 0, 10, 10)).ok());
  // The set-scanout reply's frame goes to scanout 0 although the command names scanout 1; the
  // flush reply's frame follows, then the capture's goes to scanout 1.
  EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 0, 1}));
}

// Error replies are not failures: they go back to the guest, counted and logged up to the fortieth.
TEST_F(ProcessorTest, countsAndLogsRejectionsAndAsksForUsageOnEarlyOutOfMemory) {
  auto& p = ready();
  answer(vg::cmdResourceCreate2D, vg::respErrOutOfMemory);
  // Two rounds past the logging limit of 40, to show that counting goes on after logging stops.
  for (int i = 0; i < 42; ++i) {
    auto r = forward(create2D(1, 1, 8, 8));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(vg::typeOf(*r), vg::respErrOutOfMemory);
  }
  EXPECT_EQ(p.rejectedCommandCount(), 42u);
  EXPECT_EQ(log.count("[GPU renderer] command=0x101 response=0x1201 bytes=40 rejected="), 40u);
  EXPECT_TRUE(log.contains("rejected=40"));
  EXPECT_FALSE(log.contains("rejected=41"));
  // Out-of-memory replies trigger a usage query a limited number of times: four for these 42
  // rejections.
  EXPECT_EQ(fake.commandsOf(rp::cmdResourceUsage).size(), 4u);
  EXPECT_EQ(log.count("[GPU renderer] live resources="), 0u);  // the fake's usage reply is a bare header

  p.logResourceUsage();
  EXPECT_TRUE(log.contains("[GPU upload] bytes=0 requests=0"));
}

// With the flush trace on, flushes 1 to 8 and every 120th are logged.
TEST_F(ProcessorTest, tracesTheFirstFlushesAndEvery120th) {
  Processor::Options options;
  options.captureTrace = true;
  auto& p = ready(options);
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(forward(flush(1, 0, 0, 4, 4)).ok());
  EXPECT_EQ(p.flushCount(), 240u);
  // Flushes 1 to 8 give eight lines, and 120 and 240 give two more.
  EXPECT_EQ(log.count("[GPU capture] flushes="), 10u);
  EXPECT_TRUE(log.contains("[GPU capture] flushes=120 secondary=0 averageMs="));
  EXPECT_TRUE(log.contains("damage=0,0,4,4 allBenchmark=0"));
}

TEST_F(ProcessorTest, setsTheScanoutCountWithinOneToSixteen) {
  auto& p = ready();
  EXPECT_EQ(p.setScanoutCount(0).error(), GPUError::probe("Invalid scanout count"));
  EXPECT_EQ(p.setScanoutCount(17).error(), GPUError::probe("Invalid scanout count"));
  EXPECT_TRUE(p.setScanoutCount(16).ok());
  // The first recorded command carries 16, which shows that the counts 0 and 17 were refused
  // before anything was sent.
  EXPECT_EQ(vg::get32(fake.commandsOf(rp::cmdSetScanoutCount).at(0), 24), 16u);
  answer(rp::cmdSetScanoutCount, 0x1200);
  EXPECT_EQ(p.setScanoutCount(2).error(), GPUError::probe("Scanout initialization failed"));
}

}  // namespace
}  // namespace halcyte
