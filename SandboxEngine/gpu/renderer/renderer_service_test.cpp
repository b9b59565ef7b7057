// The renderer's command handling against a stand-in 3D stack: every refusal
// answers with an error reply and leaves the next command served, the budgets
// hold, frames are sealed BGRA copies of the scanout rectangle with the top
// row first, and a reset empties everything. A seeded stream of mangled
// commands runs under the sanitizers as well.

#include "SandboxEngine/gpu/renderer/renderer_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "testing/fake_render_backend.h"

namespace halcyte {
namespace {

namespace vg = virtio_gpu;
namespace rp = renderer_protocol;
using namespace gpu_test;
using Command = std::vector<std::uint8_t>;

// Builds a command of `length` bytes from pairs of byte offset and 32-bit value; the first body
// word is at 24, right after the control header. Words left out read as zero, and some cases lean
// on that: `{{28, 600}}` alone is a display of width 0. It serves standard commands and expected
// replies as well as the private set.
Command privateCommand(std::uint32_t type, std::size_t length,
                       std::initializer_list<std::pair<std::size_t, std::uint32_t>> fields = {}) {
  return words(type, length, fields);
}

// Copies a reply's frame out through its descriptor, trusting `allocationSize` for the length. A
// frame that cannot be mapped comes back as an empty vector, so a comparison with expected pixels
// fails instead of the test crashing.
std::vector<std::uint8_t> frameBytes(const RendererServiceReply& reply) {
  const std::size_t size = reply.frameInfo.allocationSize;
  // The mapping is read-only because a memfd sealed against writes refuses a writable shared one.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, reply.frame.get(), 0);
  if (mapped == MAP_FAILED) return {};
  // The copy has to be taken before the unmapping, after which the pages are gone.
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(mapped), static_cast<std::uint8_t*>(mapped) + size);
  ::munmap(mapped, size);
  return bytes;
}

class RendererServiceTest : public ::testing::Test {
 protected:
  // Really handles the command and keeps only the reply's type, so it changes the service's state,
  // and any frame in the reply is closed with it. Lines that call it depend on their order.
  std::uint32_t type(const Command& c) { return vg::typeOf(service->handle(c).bytes); }
  // A 2D resource with `total` bytes of staging holding `pixels`, moved into the resource.
  void filled2D(std::uint32_t id, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& pixels) {
    // The four steps build on each other: staging needs an existing resource, an upload needs
    // staging, and the transfer reads what was uploaded. The staging is exactly as large as
    // `pixels`, so 4 by 4 pixels need 64 bytes or the transfer is refused. A failed ASSERT here
    // leaves only this helper, not the calling test.
    ASSERT_EQ(type(create2D(id, format, width, height)), vg::respOkNoData);
    ASSERT_EQ(type(attachStaging(id, pixels.size())), vg::respOkNoData);
    ASSERT_EQ(type(upload(id, 0, pixels)), vg::respOkNoData);
    ASSERT_EQ(type(transfer2D(id, 0, 0, width, height)), vg::respOkNoData);
  }
  // Starts over with an empty service under other budgets. The backend is the same object, so its
  // counters and switches carry over; call this before the test's first command.
  void use(RendererBudgets budgets) { service = std::make_unique<RendererService>(backend, budgets); }

  // Declared before the service, which holds a reference to it: members are destroyed in reverse
  // order, so the backend outlives the service.
  testing::FakeRenderBackend backend;
  std::unique_ptr<RendererService> service = std::make_unique<RendererService>(backend);
};

// Each command names what is wrong with it; the reply is a bare control header
// answering the request, and the renderer goes on serving.
TEST_F(RendererServiceTest, refusesMalformedCommandsWithErrorRepliesAndServesTheNext) {
  // 64 bytes, which becomes the staging size of resource 1 and the limit for the cases below: an
  // upload of 8 bytes at 60 ends at 68, a download of 64 at 1 ends at 65.
  std::vector<std::uint8_t> pattern(4 * 4 * 4, 7);
  filled2D(1, vg::formatB8G8R8X8, 4, 4, pattern);
  ASSERT_EQ(type(create3D(2, 0, 0, 100, 1)), vg::respOkNoData);  // a 100-byte buffer
  ASSERT_EQ(type(attachStaging(2, 100)), vg::respOkNoData);
  ASSERT_EQ(type(contextCreate(5)), vg::respOkNoData);
  ASSERT_EQ(type(create2D(3, vg::formatB8G8R8X8, 4, 4)), vg::respOkNoData);  // no staging

  // Adds a context to the shared helper's command. The lambda hides that helper's name, hence the
  // qualified call inside it.
  auto transfer3D = [](std::uint32_t context, std::uint32_t resource, std::uint64_t offset, std::uint32_t width) {
    auto c = gpu_test::transfer3D(vg::cmdTransferToHost3D, resource, offset, width);
    vg::put32(context, vg::contextOffset, c);
    return c;
  };
  // Takes the command by value and overwrites one word at byte offset `at`, so a case can make a
  // single field disagree with an otherwise valid command.
  auto withWord = [](Command c, std::size_t at, std::uint32_t value) {
    vg::put32(value, at, c);
    return c;
  };
  // Drops the last byte, leaving the type intact but the length one short of the layout.
  auto shortened = [](Command c) {
    c.pop_back();
    return c;
  };
  // This is 2^64 - 4. Adding the 8 bytes of an upload wraps to 4, and adding the 64 bytes of a 4
  // by 4 transfer wraps to 60; both sums would look as if they fit 64 bytes of staging, so a range
  // check must not rely on the plain sum.
  const std::uint64_t huge = ~std::uint64_t{0} - 3;
  // Every row must be refused without a trace, since later rows count on resource 9 and context 6
  // being absent and on 1, 2, 3 and 5 being as set up. Many sit just past a limit: the scanout at
  // x 1 with width 4 ends at 5 of 4 columns, and the output at 6913 with width 1280 ends at 8193,
  // one past the limit.
  struct Case {
    const char* what;
    Command command;
    std::uint32_t reply;
  } cases[] = {
      {"shorter than a header", Command(23, 0), vg::respErrUnspec},
      {"an unknown type", privateCommand(0x300, 56), vg::respErrUnspec},
      {"the guest's own backing attach", attach(1, {{0x1000, 64}}), vg::respErrUnspec},
      {"a private type the renderer lacks", privateCommand(rp::cmdFrameCarrier, 24), vg::respErrUnspec},
      {"a short 2D create", shortened(create2D(9, 1, 4, 4)), vg::respErrUnspec},
      {"resource id 0", create2D(0, 1, 4, 4), vg::respErrInvalidResourceId},
      {"a resource id in use", create2D(1, 1, 4, 4), vg::respErrInvalidResourceId},
      {"a format no display shows", create2D(9, 99, 4, 4), vg::respErrInvalidParameter},
      {"a zero width", create2D(9, 1, 0, 4), vg::respErrInvalidParameter},
      {"a texture too wide", create2D(9, 1, 16385, 4), vg::respErrInvalidParameter},
      {"an unknown 3D target", create3D(9, 9, 1, 4, 4), vg::respErrInvalidParameter},
      {"unref of an unknown resource", unref(9), vg::respErrInvalidResourceId},
      {"a scanout beyond the count", setScanout(1, 1, 0, 0, 4, 4), vg::respErrInvalidScanoutId},
      {"a scanout of an unknown resource", setScanout(0, 9, 0, 0, 4, 4), vg::respErrInvalidResourceId},
      {"a scanout rectangle past the resource", setScanout(0, 1, 1, 0, 4, 4), vg::respErrInvalidParameter},
      {"a scanout of a buffer", setScanout(0, 2, 0, 0, 4, 1), vg::respErrInvalidParameter},
      {"a flush of an unknown resource", flush(9, 0, 0, 4, 4), vg::respErrInvalidResourceId},
      {"a 2D transfer without staging", transfer2D(3, 0, 0, 4, 4), vg::respErrInvalidParameter},
      {"a 2D transfer past the resource", transfer2D(1, 2, 0, 3, 4), vg::respErrInvalidParameter},
      {"a 2D transfer past the staging", transfer2D(1, 0, 0, 4, 4, 4), vg::respErrInvalidParameter},
      {"a 2D transfer at an offset that wraps", transfer2D(1, 0, 0, 4, 4, huge), vg::respErrInvalidParameter},
      {"an upload whose count disagrees", withWord(upload(1, 0, std::vector<std::uint8_t>(8)), 36, 9), vg::respErrUnspec},
      {"an upload past the staging", upload(1, 60, std::vector<std::uint8_t>(8)), vg::respErrInvalidParameter},
      {"an upload at an offset that wraps", upload(1, huge, std::vector<std::uint8_t>(8)), vg::respErrInvalidParameter},
      {"an upload without staging", upload(3, 0, std::vector<std::uint8_t>(8)), vg::respErrInvalidParameter},
      {"a download past the staging", download(1, 1, 64), vg::respErrInvalidParameter},
      {"a download larger than a reply", download(1, 0, 65513), vg::respErrInvalidParameter},
      {"a second staging", attachStaging(1, 64), vg::respErrInvalidParameter},
      {"an empty staging", attachStaging(3, 0), vg::respErrInvalidParameter},
      {"a staging for an unknown resource", attachStaging(9, 64), vg::respErrInvalidResourceId},
      {"capset index 2", capsetInfo(2), vg::respErrInvalidParameter},
      {"capset id 3", privateCommand(vg::cmdGetCapset, 32, {{24, 3}}), vg::respErrInvalidParameter},
      {"a capset version above the maximum", privateCommand(vg::cmdGetCapset, 32, {{24, 1}, {28, 2}}),
       vg::respErrInvalidParameter},
      {"context id 0", contextCreate(0), vg::respErrInvalidContextId},
      {"a context id in use", contextCreate(5), vg::respErrInvalidContextId},
      {"context initialisation", privateCommand(vg::cmdCtxCreate, 96, {{vg::contextOffset, 6}, {28, 1}}),
       vg::respErrInvalidParameter},
      {"destroying an unknown context", privateCommand(vg::cmdCtxDestroy, 24, {{vg::contextOffset, 6}}),
       vg::respErrInvalidContextId},
      {"attaching to an unknown context", contextAttach(6, 1), vg::respErrInvalidContextId},
      {"attaching an unknown resource", contextAttach(5, 9), vg::respErrInvalidResourceId},
      {"a submit in an unknown context", submitIn(6, {0}), vg::respErrInvalidContextId},
      {"a submit claiming more than it carries", withWord(submitIn(5, {0, 0}), 24, 12), vg::respErrInvalidParameter},
      {"a submit of a partial word", withWord(submitIn(5, {0, 0}), 24, 6), vg::respErrInvalidParameter},
      {"a 3D transfer in an unknown context", transfer3D(6, 2, 0, 10), vg::respErrInvalidContextId},
      {"a buffer transfer past the staging", transfer3D(5, 2, 95, 10), vg::respErrInvalidParameter},
      {"a buffer transfer past the buffer", transfer3D(5, 2, 0, 101), vg::respErrInvalidParameter},
      {"a reset with a body", privateCommand(rp::cmdReset, 28), vg::respErrUnspec},
      {"a display of width 0", privateCommand(rp::cmdSetDisplaySize, 32, {{28, 600}}), vg::respErrInvalidParameter},
      {"a display of 8193 rows", privateCommand(rp::cmdSetDisplaySize, 32, {{24, 8}, {28, 8193}}),
       vg::respErrInvalidParameter},
      {"17 scanouts", privateCommand(rp::cmdSetScanoutCount, 28, {{24, 17}}), vg::respErrInvalidParameter},
      {"an output beyond the count", privateCommand(rp::cmdSetOutputGeometry, 48, {{24, 1}, {28, 64}, {32, 64}}),
       vg::respErrInvalidScanoutId},
      {"an output enabled with 2", privateCommand(rp::cmdSetOutputGeometry, 48, {{28, 64}, {32, 64}, {36, 2}}),
       vg::respErrInvalidParameter},
      {"an output past the desktop's limit",
       privateCommand(rp::cmdSetOutputGeometry, 48, {{28, 1280}, {32, 64}, {36, 1}, {40, 6913}}),
       vg::respErrInvalidParameter},
      {"a capture of scanout 16", privateCommand(rp::cmdCaptureScanout, 28, {{24, 16}}), vg::respErrInvalidScanoutId},
      {"a usage query with a body", privateCommand(rp::cmdResourceUsage, 32), vg::respErrUnspec},
  };
  // By reference, because the command is patched in place and its context is compared with the
  // reply's afterwards.
  for (auto& c : cases) {
    // Fenced, in context 5: the error reply still answers the request's header.
    if (c.command.size() >= vg::headerSize) {
      // The flag is added to those already there, while the fence value has eight different bytes,
      // so a reply that loses or swaps half of it is noticed.
      vg::put32(vg::get32(c.command, vg::flagsOffset) | vg::flagFence, vg::flagsOffset, c.command);
      vg::put64(0x1122334455667788, vg::fenceOffset, c.command);
      // Only a context the row left at 0 becomes 5; rows that name the unknown context 6 keep it.
      // Context creation is left out because there 0 is the very thing under test.
      if (vg::get32(c.command, vg::contextOffset) == 0 && vg::typeOf(c.command) != vg::cmdCtxCreate)
        vg::put32(5, vg::contextOffset, c.command);
    }
    // Read before the command is handled. The command carries a fence, so waiting for the backend
    // would raise this count.
    const int finishes = backend.finishes;
    RendererServiceReply reply = service->handle(c.command);
    EXPECT_EQ(vg::typeOf(reply.bytes), c.reply) << c.what;
    EXPECT_EQ(reply.bytes.size(), vg::headerSize) << c.what;
    EXPECT_FALSE(reply.frame.valid()) << c.what;
    if (c.command.size() >= vg::headerSize) {
      // Compared as a whole, not masked: the reply may carry the fence flag and no other.
      EXPECT_EQ(vg::get32(reply.bytes, vg::flagsOffset), vg::flagFence) << c.what;
      EXPECT_EQ(vg::get64(reply.bytes, vg::fenceOffset), 0x1122334455667788u) << c.what;
      EXPECT_EQ(vg::get32(reply.bytes, vg::contextOffset), vg::get32(c.command, vg::contextOffset)) << c.what;
    }
    EXPECT_EQ(backend.finishes, finishes) << c.what << ": a refused command waits for nothing";
    EXPECT_EQ(type(privateCommand(vg::cmdGetDisplayInfo, 24)), vg::respOkDisplayInfo) << "after " << c.what;
  }
  EXPECT_EQ(backend.outOfBounds, 0);
  // The three are resources 1, 2 and 3 from the setup.
  EXPECT_EQ(service->usage().resources, 3u) << "no refused create left a resource behind";

  // What the stack itself refuses is an error reply too.
  backend.rejectStreams = true;
  // Context 5 exists and the stream is well formed, so this refusal can only come from the
  // backend. The same holds for the create below, whose id 9 is still free.
  EXPECT_EQ(type(submitIn(5, {0xdeadbeef})), vg::respErrInvalidParameter);
  backend.refuseResources = true;
  EXPECT_EQ(type(create2D(9, 1, 4, 4)), vg::respErrInvalidParameter);
  EXPECT_EQ(service->usage().resources, 3u);
  // A fenced command whose work does not complete is not reported as done.
  backend.finishSucceeds = false;
  // A flush that would succeed without a fence: the fence makes the service wait for the backend,
  // and the failed wait turns the reply into an error.
  auto fenced = flush(1, 0, 0, 4, 4);
  vg::put32(vg::flagFence, vg::flagsOffset, fenced);
  EXPECT_EQ(type(fenced), vg::respErrUnspec);
}

TEST_F(RendererServiceTest, answersOutOfMemoryPastEachBudget) {
  // In order: 1 MiB of storage, 64 KiB of staging, 256 KiB for one resource, five resources, two
  // contexts. A 256 by 256 texture at 4 bytes a pixel takes exactly 256 KiB, so reaching a limit
  // is allowed and passing it is not.
  use(RendererBudgets{1 << 20, 1 << 16, 1 << 18, 5, 2});
  EXPECT_EQ(type(create2D(1, 1, 256, 256)), vg::respOkNoData);
  EXPECT_EQ(type(create2D(2, 1, 256, 256)), vg::respOkNoData);
  EXPECT_EQ(type(create2D(6, 1, 257, 256)), vg::respErrOutOfMemory) << "over the 256 KiB of one resource";
  // 16384 is the largest side allowed, so the shape itself is valid and the refusal comes from the
  // budget.
  EXPECT_EQ(type(create3D(6, 2, 1, 16384, 16384)), vg::respErrOutOfMemory);
  EXPECT_EQ(type(create2D(3, 1, 256, 256)), vg::respOkNoData);
  // The fourth texture brings storage to exactly 1 MiB, which also sets the peak reported at the
  // end.
  EXPECT_EQ(type(create2D(4, 1, 256, 256)), vg::respOkNoData);
  EXPECT_EQ(type(create2D(5, 1, 1, 1)), vg::respErrOutOfMemory) << "1 MiB of storage is spent";
  ASSERT_EQ(type(unref(4)), vg::respOkNoData);
  EXPECT_EQ(type(create3D(4, 2, 1, 64, 64)), vg::respOkNoData) << "an unref returns its storage";
  EXPECT_EQ(type(create2D(5, 1, 1, 1)), vg::respOkNoData);
  // Refused by the count alone: storage stands at 802820 of 1048576 bytes here.
  EXPECT_EQ(type(create2D(7, 1, 1, 1)), vg::respErrOutOfMemory) << "five resources at most";

  EXPECT_EQ(type(attachStaging(1, 1 << 15)), vg::respOkNoData);
  // 32768 + 32769 is 65537, one byte over; the retry with 32768 fills the budget exactly. The
  // refused attach must leave resource 2 without staging, or the retry would fail as a second one.
  EXPECT_EQ(type(attachStaging(2, (1 << 15) + 1)), vg::respErrOutOfMemory) << "64 KiB of staging";
  EXPECT_EQ(type(attachStaging(2, 1 << 15)), vg::respOkNoData);
  ASSERT_EQ(type(privateCommand(vg::cmdResourceDetachBacking, 32, {{24, 1}})), vg::respOkNoData);
  EXPECT_EQ(type(attachStaging(3, 1 << 15)), vg::respOkNoData) << "a detach returns its staging";

  EXPECT_EQ(type(contextCreate(1)), vg::respOkNoData);
  EXPECT_EQ(type(contextCreate(2)), vg::respOkNoData);
  EXPECT_EQ(type(contextCreate(3)), vg::respErrOutOfMemory) << "two contexts at most";

  RendererServiceReply usage = service->handle(privateCommand(rp::cmdResourceUsage, 24));
  ASSERT_EQ(usage.bytes.size(), 88u);
  EXPECT_EQ(vg::get32(usage.bytes, 24), 5u);
  EXPECT_EQ(vg::get32(usage.bytes, 28), 2u);
  // Three textures of 262144 bytes, the 64 by 64 one of 16384 and the single pixel of 4, 802820 in
  // all. The peak further down stays at 1 MiB although resource 4 was released, and the last three
  // values repeat the budgets.
  EXPECT_EQ(vg::get64(usage.bytes, 32), 3u * 256 * 256 * 4 + 64 * 64 * 4 + 4);
  EXPECT_EQ(vg::get64(usage.bytes, 40), 2u << 15);
  EXPECT_EQ(vg::get64(usage.bytes, 48), 1u << 20) << "the peak";
  EXPECT_EQ(vg::get64(usage.bytes, 56), 2u << 15);
  EXPECT_EQ(vg::get64(usage.bytes, 64), 1u << 20);
  EXPECT_EQ(vg::get64(usage.bytes, 72), 1u << 16);
  EXPECT_EQ(vg::get64(usage.bytes, 80), 1u << 18);
}

// Rows numbered into the pixels: a frame that came out upside down, shifted
// or unsealed fails here.
TEST_F(RendererServiceTest, framesAreSealedBGRACopiesOfTheScanoutRectangleTopRowFirst) {
  const std::uint32_t width = 4, height = 3;
  // 48 bytes counting from 0 to 47, so no two pixels are alike and any misplaced one shows. The
  // frame must equal them byte for byte, with rows of 16 bytes and no padding.
  std::vector<std::uint8_t> pattern(width * height * 4);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i);
  filled2D(1, vg::formatB8G8R8X8, width, height, pattern);

  RendererServiceReply shown = service->handle(setScanout(0, 1, 0, 0, width, height));
  ASSERT_TRUE(shown.frame.valid());
  EXPECT_EQ(shown.frameInfo.width, width);
  EXPECT_EQ(shown.frameInfo.height, height);
  EXPECT_EQ(shown.frameInfo.bytesPerRow, width * 4);
  // The four bytes are the ASCII letters B, G, R, A.
  EXPECT_EQ(shown.frameInfo.pixelFormat, 0x42475241u);
  EXPECT_EQ(shown.frameInfo.allocationSize, pattern.size());
  EXPECT_EQ(frameBytes(shown), pattern);
  const int seals = ::fcntl(shown.frame.get(), F_GET_SEALS);
  // Masked, so that further seals on the descriptor would not fail the test.
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK);

  // A flush of the shown resource brings the new content; another resource's flush brings nothing.
  ASSERT_EQ(type(privateCommand(vg::cmdTransferToHost2D, 56, {{48, 1}})), vg::respOkNoData);
  // The transfer above leaves its rectangle at zero, so the flush brings a frame because the
  // resource is shown, not because its pixels changed.
  EXPECT_TRUE(service->handle(flush(1, 0, 0, width, height)).frame.valid());
  filled2D(2, vg::formatB8G8R8X8, 1, 1, {1, 2, 3, 4});
  EXPECT_FALSE(service->handle(flush(2, 0, 0, 1, 1)).frame.valid());

  // A scanout of part of the resource: rows 1 and 2, columns 1 and 2.
  RendererServiceReply part = service->handle(setScanout(0, 1, 1, 1, 2, 2));
  ASSERT_TRUE(part.frame.valid());
  // Pixels 1 and 2 of each row, from byte (row * 4 + 1) * 4: bytes 20 to 27 for row 1 and 36 to 43
  // for row 2. The frame packs them into rows of 8 bytes, without the resource's own stride.
  std::vector<std::uint8_t> expected;
  for (std::uint32_t row = 1; row < 3; ++row)
    expected.insert(expected.end(), pattern.begin() + (row * width + 1) * 4, pattern.begin() + (row * width + 3) * 4);
  EXPECT_EQ(frameBytes(part), expected);

  // A resource in R, G, B, A order arrives as B, G, R, A; one without alpha gets an opaque fourth byte.
  filled2D(3, 67, 1, 1, {10, 20, 30, 40});
  // The first and third bytes trade places, 10 and 30, while green and alpha stay.
  EXPECT_EQ(frameBytes(service->handle(setScanout(0, 3, 0, 0, 1, 1))), (std::vector<std::uint8_t>{30, 20, 10, 40}));
  filled2D(4, 68, 1, 1, {0, 10, 20, 30});
  // The unused byte comes first in this format: the colours move down one place and 255 fills the
  // fourth.
  EXPECT_EQ(frameBytes(service->handle(setScanout(0, 4, 0, 0, 1, 1))), (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST_F(RendererServiceTest, keepsTheDisplayStateTheHostSetsAndCapturesEachScanout) {
  auto displayInfo = [&] { return service->handle(privateCommand(vg::cmdGetDisplayInfo, 24)).bytes; };
  // Picks five words of display `i` from a display reply: x, y, width, height and enabled. Entries
  // are 24 bytes long after the 24-byte header, so display 1 starts at 48.
  auto mode = [](const std::vector<std::uint8_t>& info, std::uint32_t i) {
    const std::size_t at = 24 + 24 * i;
    return std::vector<std::uint32_t>{vg::get32(info, at), vg::get32(info, at + 4), vg::get32(info, at + 8),
                                      vg::get32(info, at + 12), vg::get32(info, at + 16)};
  };
  // All 16 entries are sent even while the scanout count is 1; unused ones are zero.
  ASSERT_EQ(displayInfo().size(), 24u + 16 * 24);
  ASSERT_EQ(type(privateCommand(rp::cmdSetDisplaySize, 32, {{24, 1280}, {28, 800}})), vg::respOkNoData);
  EXPECT_EQ(mode(displayInfo(), 0), (std::vector<std::uint32_t>{0, 0, 1280, 800, 1}));
  EXPECT_EQ(mode(displayInfo(), 1), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));

  // The count has to be raised first, since geometry for an output beyond it is refused. The
  // desktop of 2560 columns then holds two outputs of 1280 side by side, the second at x 1280.
  ASSERT_EQ(type(privateCommand(rp::cmdSetScanoutCount, 28, {{24, 2}})), vg::respOkNoData);
  ASSERT_EQ(type(privateCommand(rp::cmdSetDesktopSize, 32, {{24, 2560}, {28, 800}})), vg::respOkNoData);
  EXPECT_EQ(service->desktopSize(), std::make_pair(2560u, 800u));
  ASSERT_EQ(type(privateCommand(rp::cmdSetOutputGeometry, 48, {{24, 1}, {28, 1280}, {32, 800}, {36, 1}, {40, 1280}})),
            vg::respOkNoData);
  EXPECT_EQ(mode(displayInfo(), 1), (std::vector<std::uint32_t>{1280, 0, 1280, 800, 1}));

  filled2D(1, vg::formatB8G8R8A8, 2, 2, std::vector<std::uint8_t>(16, 9));
  const Command capture1 = privateCommand(rp::cmdCaptureScanout, 28, {{24, 1}});
  // Scanout 1 exists but has no resource yet, which is a success without a frame, not an error.
  RendererServiceReply unbound = service->handle(capture1);
  EXPECT_EQ(vg::typeOf(unbound.bytes), vg::respOkNoData);
  EXPECT_FALSE(unbound.frame.valid()) << "nothing shown, nothing captured";
  EXPECT_FALSE(service->handle(setScanout(1, 1, 0, 0, 2, 2)).frame.valid()) << "scanout 1 is captured, not pushed";
  RendererServiceReply captured = service->handle(capture1);
  ASSERT_TRUE(captured.frame.valid());
  EXPECT_EQ(frameBytes(captured), std::vector<std::uint8_t>(16, 9));

  // Releasing the resource takes it off every scanout.
  ASSERT_EQ(type(unref(1)), vg::respOkNoData);
  EXPECT_FALSE(service->handle(capture1).frame.valid());
  // Fewer scanouts forget the outputs beyond them.
  ASSERT_EQ(type(privateCommand(rp::cmdSetScanoutCount, 28, {{24, 1}})), vg::respOkNoData);
  // Capturing scanout 1 was answered with success before; now the id itself is out of range.
  EXPECT_EQ(type(capture1), vg::respErrInvalidScanoutId);
}

TEST_F(RendererServiceTest, resetEmptiesResourcesContextsStagingAndScanouts) {
  filled2D(1, vg::formatB8G8R8X8, 2, 2, std::vector<std::uint8_t>(16, 1));
  ASSERT_EQ(type(contextCreate(3)), vg::respOkNoData);
  ASSERT_TRUE(service->handle(setScanout(0, 1, 0, 0, 2, 2)).frame.valid());
  // Set before the reset so that the display reply can show afterwards that this state survived
  // it.
  ASSERT_EQ(type(privateCommand(rp::cmdSetDisplaySize, 32, {{24, 640}, {28, 480}})), vg::respOkNoData);

  RendererServiceReply reset = service->handle(privateCommand(rp::cmdReset, 24));
  // Compares the whole reply: apart from the type, each byte of the header is zero.
  EXPECT_EQ(reset.bytes, privateCommand(vg::respOkNoData, 24));
  EXPECT_EQ(backend.resets, 1);
  EXPECT_EQ(service->usage().resources, 0u);
  EXPECT_EQ(service->usage().contexts, 0u);
  EXPECT_EQ(service->usage().gpuBytes, 0u);
  EXPECT_EQ(service->usage().stagingBytes, 0u);
  EXPECT_EQ(type(flush(1, 0, 0, 2, 2)), vg::respErrInvalidResourceId);
  EXPECT_EQ(type(submitIn(3, {0})), vg::respErrInvalidContextId);
  EXPECT_FALSE(service->handle(privateCommand(rp::cmdCaptureScanout, 28)).frame.valid());
  // The display the host set stays; the same ids are free again.
  EXPECT_EQ(vg::get32(service->handle(privateCommand(vg::cmdGetDisplayInfo, 24)).bytes, 32), 640u);
  // Succeeds only if the reset really forgot resource 1, because a create with an id in use is
  // refused.
  EXPECT_EQ(type(create2D(1, 1, 2, 2)), vg::respOkNoData);
  EXPECT_EQ(type(contextCreate(3)), vg::respOkNoData);
}

TEST_F(RendererServiceTest, servesCapsetsStreamsAndFencesThroughTheStack) {
  RendererServiceReply info = service->handle(capsetInfo(1));
  ASSERT_EQ(info.bytes.size(), 40u);
  EXPECT_EQ(vg::typeOf(info.bytes), vg::respOkCapsetInfo);
  // Info is asked for by index and data by id: index 1 describes id 2, with highest version 2 and
  // a size of 1376 bytes. The request below uses that id and version, and its reply is the header
  // plus those 1376 bytes.
  EXPECT_EQ(vg::get32(info.bytes, 24), 2u);
  EXPECT_EQ(vg::get32(info.bytes, 28), 2u);
  EXPECT_EQ(vg::get32(info.bytes, 32), 1376u);
  RendererServiceReply caps = service->handle(privateCommand(vg::cmdGetCapset, 32, {{24, 2}, {28, 2}}));
  EXPECT_EQ(vg::typeOf(caps.bytes), vg::respOkCapset);
  EXPECT_EQ(caps.bytes.size(), 24u + 1376);

  ASSERT_EQ(type(contextCreate(4, "guest")), vg::respOkNoData);
  EXPECT_EQ(backend.contextNames[4], "guest");
  Command submit = submitIn(4, {1, 2, 3});
  vg::put32(vg::flagFence, vg::flagsOffset, submit);
  vg::put64(77, vg::fenceOffset, submit);
  RendererServiceReply done = service->handle(submit);
  EXPECT_EQ(vg::typeOf(done.bytes), vg::respOkNoData);
  EXPECT_EQ(vg::get64(done.bytes, vg::fenceOffset), 77u);
  EXPECT_EQ(backend.submitted, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(backend.finishes, 1) << "a fenced submit waits for its work";
  EXPECT_EQ(type(submitIn(4, {5})), vg::respOkNoData);
  EXPECT_EQ(backend.finishes, 1) << "an unfenced one does not";

  // Staging round trip: upload, move into the texture and back, download.
  filled2D(2, vg::formatB8G8R8A8, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  // Clears the staging, so the bytes downloaded later can only have come back from the texture.
  ASSERT_EQ(type(upload(2, 0, std::vector<std::uint8_t>(8, 0))), vg::respOkNoData);
  auto back = gpu_test::transfer3D(vg::cmdTransferFromHost3D, 2, 0, 2);
  vg::put32(1, 40, back);  // one row
  vg::put32(1, 44, back);
  ASSERT_EQ(type(back), vg::respOkNoData);
  // Six bytes from offset 2, so the expected result starts at the third byte, 3. The data follows
  // the 24-byte header.
  RendererServiceReply downloaded = service->handle(download(2, 2, 6));
  EXPECT_EQ(std::vector<std::uint8_t>(downloaded.bytes.begin() + 24, downloaded.bytes.end()),
            (std::vector<std::uint8_t>{3, 4, 5, 6, 7, 8}));
}

// Mangled forms of every command type, seeded: under the sanitizers any read
// or write outside a buffer fails the run; every answer is a reply.
TEST_F(RendererServiceTest, survivesMangledCommandsOfEveryType) {
  use(RendererBudgets{1 << 24, 1 << 22, 1 << 22, 64, 8});
  // The seeds share a few ids, so unmangled ones fit together, such as staging, upload and
  // download on resource 1. They are drawn at random: many arrive before what they need exists,
  // and a reset now and then empties everything.
  std::vector<Command> seeds = {
      create2D(1, 2, 8, 8), create3D(2, 0, 0, 64, 1), create3D(3, 2, 1, 8, 8), attachStaging(1, 256),
      attachStaging(2, 64), upload(1, 0, std::vector<std::uint8_t>(16, 1)), download(1, 8, 16),
      transfer2D(1, 0, 0, 8, 8), gpu_test::transfer3D(vg::cmdTransferToHost3D, 2, 4, 8),
      gpu_test::transfer3D(vg::cmdTransferFromHost3D, 3, 0, 8), setScanout(0, 1, 0, 0, 8, 8), flush(1, 0, 0, 8, 8),
      unref(3), contextCreate(1), contextAttach(1, 2), submitIn(1, {1, 2, 3, 4}), capsetInfo(0),
      privateCommand(vg::cmdGetCapset, 32, {{24, 1}, {28, 1}}), privateCommand(vg::cmdGetDisplayInfo, 24),
      privateCommand(rp::cmdSetDisplaySize, 32, {{24, 64}, {28, 64}}),
      privateCommand(rp::cmdSetScanoutCount, 28, {{24, 2}}),
      privateCommand(rp::cmdSetOutputGeometry, 48, {{24, 1}, {28, 64}, {32, 64}, {36, 1}}),
      privateCommand(rp::cmdCaptureScanout, 28, {{24, 1}}), privateCommand(rp::cmdResourceUsage, 24),
      privateCommand(vg::cmdResourceDetachBacking, 32, {{24, 1}}), privateCommand(rp::cmdReset, 24)};
  // A fixed seed, so a failing run can be repeated.
  std::mt19937 random(49);
  const std::uint32_t interesting[] = {0, 1, 2, 7, 8, 64, 255, 4096, 65535, 65536, 0x7fffffff, 0xffffffff};
  for (int round = 0; round < 20000; ++round) {
    Command c = seeds[random() % seeds.size()];
    switch (random() % 4) {
      // The new length runs from 0 to seven bytes past the old one; added bytes are zero.
      case 0: c.resize(random() % (c.size() + 8)); break;  // cut short or padded
      case 1:
        // Overwrites one body word and leaves the header alone, so the type still reaches its
        // handler. The size check keeps the modulus from being zero: a 32-byte command has two
        // body words, at 24 and 28, a 24-byte one has none.
        if (c.size() >= 28) vg::put32(interesting[random() % std::size(interesting)], 24 + 4 * (random() % ((c.size() - 24) / 4)), c);
        break;
      case 2:
        // Replaces about one byte in four, header included, so the type survives in roughly a
        // third of these commands.
        for (auto& byte : c) byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : byte;
        break;
      default: break;  // as it stands, so that state builds up
    }
    RendererServiceReply reply = service->handle(c);
    ASSERT_GE(reply.bytes.size(), vg::headerSize);
    ASSERT_LE(reply.bytes.size(), rp::maximumReplySize);
    const std::uint32_t answer = vg::typeOf(reply.bytes);
    // Success and error types form two separate ranges; anything between or outside them is not a
    // reply the protocol knows.
    ASSERT_TRUE((answer >= vg::respOkNoData && answer <= vg::respOkCapset) ||
                (answer >= vg::respErrUnspec && answer <= vg::respErrInvalidParameter))
        << std::hex << answer;
    // An error carries no body, whatever the command was.
    if (answer >= vg::respErrUnspec) {
      ASSERT_EQ(reply.bytes.size(), vg::headerSize);
    }
  }
  EXPECT_EQ(backend.outOfBounds, 0);
}

}  // namespace
}  // namespace halcyte
