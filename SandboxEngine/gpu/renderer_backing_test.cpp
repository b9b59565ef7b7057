// Guest memory backing and transfers: attach translation and its limits,
// chunked uploads and downloads across spans, the VirGL stream scan, the
// cursor image, and guest memory access under pause and reset.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "testing/fake_guest_memory.h"
#include "testing/fake_renderer_transport.h"

namespace halcyte {
namespace {

using namespace gpu_test;
namespace rp = renderer_protocol;
using Fake = testing::FakeRendererTransport;
using Processor = RendererCommandProcessor;
using Span = Processor::GuestSpan;
using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

class BackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Processor::create(fake.exchange(), fake.stopper(), nullptr, {});
    ASSERT_TRUE(made.ok());
    processor = std::move(*made);
    fake.commands.clear();
    // Guest memory holds the low byte of each address.
    auto bytes = memory.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(memory.base() + i);
  }
  Result<std::vector<std::uint8_t>, GPUError> forward(const std::vector<std::uint8_t>& command) {
    return processor->forward(command, memory.reader(), memory.writer());
  }
  std::string outcome(const std::vector<std::uint8_t>& command) {
    auto r = forward(command);
    return r ? "ok" : r.error().message;
  }
  std::uint64_t at(std::uint64_t offset) const { return memory.base() + offset; }
  // The guest bytes at [address, address + length).
  std::vector<std::uint8_t> guest(std::uint64_t address, std::size_t length) {
    auto s = memory.at(address, length);
    return {s.begin(), s.end()};
  }
  // (offset, n) of every upload, in order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> uploads() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
    for (const auto& c : fake.commandsOf(rp::cmdUploadBacking)) found.push_back({vg::get64(c, 28), vg::get32(c, 36)});
    return found;
  }

  Fake fake;
  testing::FakeGuestMemory memory;
  std::unique_ptr<Processor> processor;
};

// Attach entries are checked one by one; nothing hostile reaches the table or the renderer.
TEST_F(BackingTest, checksAttachEntriesAtTheirLimits) {
  const std::string entries = "Invalid backing entries", range = "Invalid backing range";
  Entries oneByteEach(4094, {0x1000, 1});
  auto mismatched = attach(3, {{0x1000, 16}});
  mismatched.resize(mismatched.size() + 16);
  auto tooMany = attach(4, Entries(4094, {0x1000, 1}));
  vg::put32(4095, 28, tooMany);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> command;
    std::string expected;
  } cases[] = {
      {"4094 one-byte entries", attach(1, oneByteEach), "ok"},
      {"a second attach", attach(1, {{0x1000, 1}}), entries},
      {"no entries", attach(2, {}), entries},
      {"length not 32 + 16 x count", mismatched, entries},
      {"count 4095", tooMany, entries},
      {"shorter than its header", vg::makeCommand(vg::cmdResourceAttachBacking, 31), "Short backing command"},
      {"exactly 128 MiB", attach(5, {{0, 67108864}, {0x10000000, 67108864}}), "ok"},
      {"128 MiB and one byte", attach(6, {{0, 67108864}, {0x10000000, 67108864}, {0x20000000, 1}}), range},
      {"an empty entry", attach(7, {{0x1000, 16}, {0x2000, 0}}), range},
      {"ends exactly at 2^64", attach(8, {{UINT64_MAX, 1}}), "ok"},
      {"wraps past 2^64", attach(9, {{UINT64_MAX, 2}}), range},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.command), c.expected) << c.what;
  EXPECT_EQ(processor->backing().size(), 3u);  // 1, 5, 8
  EXPECT_EQ(fake.commandsOf(rp::cmdAttachBacking).size(), 3u);
  EXPECT_EQ(vg::get64(fake.commandsOf(rp::cmdAttachBacking)[1], 28), 134217728u);
}

// The guest's own header comes back with the renderer's reply type; what it refused is not stored.
TEST_F(BackingTest, answersAnAttachWithTheGuestsHeaderAndTheRenderersVerdict) {
  auto command = attach(1, {{at(0), 64}});
  vg::put32(7, vg::contextOffset, command);
  vg::put64(0xAB, vg::fenceOffset, command);
  auto reply = forward(command);
  ASSERT_TRUE(reply.ok());
  std::vector<std::uint8_t> expected(command.begin(), command.begin() + 24);
  vg::put32(vg::respOkNoData, 0, expected);
  EXPECT_EQ(*reply, expected);

  fake.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    return Fake::Reply{Fake::header(c, vg::respErrInvalidParameter), nullptr};
  };
  auto refused = forward(attach(2, {{at(0), 64}}));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(vg::typeOf(*refused), vg::respErrInvalidParameter);
  EXPECT_EQ(processor->backing().count(2), 0u);
}

// A fenced attach is refused to the guest, yet the renderer's accepted backing stays recorded.
TEST_F(BackingTest, aFencedAttachFailsButKeepsWhatTheRendererAccepted) {
  EXPECT_EQ(outcome(attach(1, {{at(0), 64}}, vg::flagFence)), "Fenced backing attach unsupported in probe");
  EXPECT_EQ(processor->backing().at(1), (std::vector<Span>{{at(0), 64}}));
  EXPECT_EQ(outcome(attach(1, {{at(0), 64}})), "Invalid backing entries");
  ASSERT_TRUE(forward(detach(1)).ok());
  EXPECT_TRUE(processor->backing().empty());
}

// Uploads go out in chunks of at most 65496 bytes, gathered from each span in order.
TEST_F(BackingTest, uploadsInChunksAcrossSpans) {
  // Three spans out of order in guest memory: 10 bytes, 70000 bytes, 29990 bytes.
  const Entries spans = {{at(500000), 10}, {at(100), 70000}, {at(300000), 29990}};
  ASSERT_TRUE(forward(attach(1, spans)).ok());
  ASSERT_TRUE(forward(transfer2D(1)).ok());
  EXPECT_EQ(uploads(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 65496}, {65496, 34504}}));
  std::vector<std::uint8_t> expected;
  for (auto [address, length] : spans) {
    auto piece = guest(address, length);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(fake.backing.at(1), expected);
  EXPECT_EQ(processor->uploadedBytes(), 100000u);
  EXPECT_EQ(processor->uploadRequests(), 2u);
  EXPECT_EQ(vg::typeOf(fake.commands.back()), vg::cmdTransferToHost2D);

  fake.commands.clear();
  EXPECT_EQ(outcome(transfer2D(9)), "Missing transfer backing");
  EXPECT_TRUE(fake.commands.empty());
}

// Request buffers come back with their replies still holding old bytes; the
// chunks built in them again carry only their own header and guest bytes.
TEST_F(BackingTest, chunksBuiltInHandedBackBuffersCarryOnlyTheirOwnBytes) {
  auto exchange = [this](std::vector<std::uint8_t> command) -> Processor::Awaiter {
    auto answer = fake.exchange()(command)();
    if (answer) {
      std::fill(command.begin(), command.end(), 0xAA);
      answer->request = std::move(command);
    }
    return [answer = std::move(answer)] { return answer; };
  };
  auto made = Processor::create(exchange, fake.stopper(), nullptr, {});
  ASSERT_TRUE(made.ok());
  Processor& reusing = **made;
  // 200000 bytes: three whole chunks and a short one. The second transfer builds them in handed-back buffers.
  const Entries spans = {{at(100), 150000}, {at(300000), 50000}};
  ASSERT_TRUE(reusing.forward(attach(1, spans), memory.reader(), memory.writer()).ok());
  std::vector<std::uint8_t> expected = guest(at(100), 150000);
  const auto tail = guest(at(300000), 50000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  for (int round = 0; round < 2; ++round) {
    fake.commands.clear();
    fake.backing.at(1).assign(expected.size(), 0);
    ASSERT_TRUE(reusing.forward(transfer2D(1), memory.reader(), memory.writer()).ok());
    const auto chunks = fake.commandsOf(rp::cmdUploadBacking);
    ASSERT_EQ(chunks.size(), 4u) << round;
    for (const auto& c : chunks) {
      EXPECT_EQ(std::vector<std::uint8_t>(c.begin() + 4, c.begin() + 24), std::vector<std::uint8_t>(20, 0)) << round;
      EXPECT_EQ(c.size(), rp::backingTransferHeaderSize + vg::get32(c, 36)) << round;
    }
    EXPECT_EQ(fake.backing.at(1), expected) << round;
  }
}

// Buffer transfers move only the named range; a range past the backing moves nothing.
TEST_F(BackingTest, transfersABufferRangeAndRefusesOnePastTheBacking) {
  ASSERT_TRUE(forward(create3D(1, 0, 0, 25, 1)).ok());
  ASSERT_TRUE(forward(attach(1, {{at(0), 25}})).ok());
  fake.commands.clear();
  EXPECT_EQ(outcome(transfer3D(vg::cmdTransferToHost3D, 1, 10, 20)), "Transfer exceeds backing");
  EXPECT_TRUE(fake.commands.empty());
  ASSERT_TRUE(forward(transfer3D(vg::cmdTransferToHost3D, 1, 10, 15)).ok());
  EXPECT_EQ(uploads(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{10, 15}}));
  EXPECT_EQ(std::vector<std::uint8_t>(fake.backing.at(1).begin() + 10, fake.backing.at(1).end()), guest(at(10), 15));

  // From the host: forwarded first, then the range comes down into guest memory.
  std::fill(fake.backing.at(1).begin(), fake.backing.at(1).end(), 0xEE);
  ASSERT_TRUE(forward(transfer3D(vg::cmdTransferFromHost3D, 1, 5, 4)).ok());
  EXPECT_EQ(guest(at(5), 4), std::vector<std::uint8_t>(4, 0xEE));
  EXPECT_NE(guest(at(9), 1)[0], 0xEE);
}

// A download reply one byte short writes nothing of its chunk into guest memory.
TEST_F(BackingTest, aShortDownloadReplyWritesNothing) {
  ASSERT_TRUE(forward(attach(1, {{at(0), 100}})).ok());
  const auto before = guest(at(0), 100);
  fake.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != rp::cmdDownloadBacking) return std::nullopt;
    std::vector<std::uint8_t> reply = Fake::header(c, vg::respOkNoData, 24 + vg::get32(c, 36) - 1);
    std::fill(reply.begin() + 24, reply.end(), 0xEE);
    return Fake::Reply{reply, nullptr};
  };
  EXPECT_EQ(outcome(transfer3D(vg::cmdTransferFromHost3D, 1, 0, 0)), "Backing transfer failed");
  EXPECT_EQ(guest(at(0), 100), before);
  // An upload whose reply is not a bare OK header fails the same way.
  fake.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != rp::cmdUploadBacking) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respOkNoData, 28), nullptr};
  };
  EXPECT_EQ(outcome(transfer2D(1)), "Backing transfer failed");
}

// Truncated or unaligned VirGL streams upload and forward nothing.
TEST_F(BackingTest, malformedVirglStreamsUploadAndForwardNothing) {
  ASSERT_TRUE(forward(attach(1, {{at(0), 64}})).ok());
  fake.commands.clear();
  auto transfer = virglTransfer(1, 64, 0, 1);
  EXPECT_EQ(outcome(submit(transfer, 2)), "Unaligned VirGL command");
  auto truncated = transfer;
  truncated[0] = 43 | (14u << 16);
  EXPECT_EQ(outcome(submit(truncated)), "Truncated VirGL command");
  EXPECT_TRUE(fake.commands.empty());
  // A size word that disagrees with the length is forwarded untouched, without transfers.
  auto disagreeing = submit(transfer);
  vg::put32(0, 24, disagreeing);
  ASSERT_TRUE(forward(disagreeing).ok());
  EXPECT_EQ(fake.commands.size(), 1u);
}

// A whole-resource upload covers a range upload of the same resource; downloads follow an OK reply.
TEST_F(BackingTest, scansASubmitForTransfersAroundTheForward) {
  ASSERT_TRUE(forward(create3D(2, 0, 0, 64, 1)).ok());  // a buffer
  ASSERT_TRUE(forward(attach(1, {{at(0), 64}})).ok());
  ASSERT_TRUE(forward(attach(2, {{at(1000), 64}})).ok());
  ASSERT_TRUE(forward(attach(3, {{at(2000), 32}})).ok());
  fake.commands.clear();
  std::vector<std::uint32_t> stream;
  for (const auto& piece : {virglTransfer(1, 64, 0, 1),         // texture 1: whole upload
                            virglTransfer(2, 8, 16, 1),          // buffer 2: bytes 16..24 up
                            virglCopyTransfer(2, 0),             // buffer 2 as a whole: covers the range
                            virglTransfer(2, 4, 0, 2),           // buffer 2: bytes 0..4 down
                            virglCopyTransfer(3, 2),             // resource 3: whole download
                            std::vector<std::uint32_t>{7u | (2u << 16), 0, 0}})  // another opcode: skipped
    stream.insert(stream.end(), piece.begin(), piece.end());
  ASSERT_TRUE(forward(submit(stream)).ok());
  std::vector<std::uint32_t> order;
  for (const auto& c : fake.commands) order.push_back(vg::typeOf(c));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{rp::cmdUploadBacking, rp::cmdUploadBacking, vg::cmdSubmit3D,
                                               rp::cmdDownloadBacking, rp::cmdDownloadBacking}));
  EXPECT_EQ(uploads(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 64}, {0, 64}}));
  auto downloads = fake.commandsOf(rp::cmdDownloadBacking);
  EXPECT_EQ(vg::get32(downloads[0], 24), 3u);
  EXPECT_EQ(vg::get32(downloads[1], 24), 2u);
  EXPECT_EQ(vg::get32(downloads[1], 36), 4u);

  // A refused submit downloads nothing.
  fake.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != vg::cmdSubmit3D) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respErrUnspec), nullptr};
  };
  fake.commands.clear();
  ASSERT_TRUE(forward(submit(virglCopyTransfer(3, 2))).ok());
  EXPECT_TRUE(fake.commandsOf(rp::cmdDownloadBacking).empty());
}

// The cursor image is read from the backing and turned from BGRA into RGBA.
TEST_F(BackingTest, readsTheCursorImageAsRGBA) {
  ASSERT_TRUE(forward(create2D(1, 1, 2, 2)).ok());
  ASSERT_TRUE(forward(attach(1, {{at(0), 8}, {at(100), 8}})).ok());
  memory.at(at(0), 4)[0] = 1, memory.at(at(0), 4)[1] = 2, memory.at(at(0), 4)[2] = 3, memory.at(at(0), 4)[3] = 4;
  auto image = processor->cursorImage(1, memory.reader());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4), (std::vector<std::uint8_t>{3, 2, 1, 4}));
  EXPECT_EQ(image->rgba[8 + 0], guest(at(102), 1)[0]);

  ASSERT_TRUE(forward(create2D(2, 1, 4, 4)).ok());
  ASSERT_TRUE(forward(attach(2, {{at(0), 60}})).ok());
  EXPECT_EQ(processor->cursorImage(2, memory.reader()).error(), GPUError::probe("Short cursor backing"));
  EXPECT_EQ(processor->cursorImage(3, memory.reader()).error(), GPUError::probe("Invalid cursor resource"));
  ASSERT_TRUE(forward(attach(3, {{at(0), 64}})).ok());
  EXPECT_EQ(processor->cursorImage(3, memory.reader()).error(), GPUError::probe("Invalid cursor resource"));
}

// Guest addresses outside the memory table fail the transfer; nothing is read outside it.
TEST_F(BackingTest, refusesGuestRangesOutsideTheMemoryTable) {
  ASSERT_TRUE(forward(attach(1, {{at((1 << 20) - 8), 16}})).ok());
  EXPECT_EQ(forward(transfer2D(1)).error(), GPUError::device("Invalid guest memory range"));
  EXPECT_TRUE(fake.commandsOf(rp::cmdUploadBacking).empty());
}

// A pause stalls the access in progress; a resume lets it finish, a reset or stop fails it.
TEST_F(BackingTest, aPauseStallsAnAccessAndAResetFailsIt) {
  auto& access = memory.access;
  struct Case {
    const char* what;
    std::function<void()> then;
    std::string expected;
  } cases[] = {
      {"resume", [&] { access.resume(); }, "ok"},
      {"reset", [&] { access.advanceGeneration(); }, "Stale guest memory generation"},
  };
  for (const auto& c : cases) {
    const std::uint64_t epoch = access.generation();
    access.pause();
    auto read = std::async(std::launch::async, [&] {
      std::uint8_t byte = 0;
      auto r = access.reader(epoch)(at(0), std::span(&byte, 1));
      return r ? std::string("ok") : r.error().message;
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << c.what;
    c.then();
    EXPECT_EQ(read.get(), c.expected) << c.what;
    access.resume();
  }
  // Not paused, but taken before the reset, or after a stop: refused as well.
  std::uint8_t byte = 0;
  EXPECT_EQ(access.reader(access.generation() - 1)(at(0), std::span(&byte, 1)).error(),
            GPUError::device("Stale guest memory generation"));
  EXPECT_TRUE(memory.reader()(at(0), std::span(&byte, 1)).ok());
  access.stop();
  EXPECT_EQ(memory.reader()(at(0), std::span(&byte, 1)).error(), GPUError::device("Stale guest memory generation"));
}

}  // namespace
}  // namespace halcyte
