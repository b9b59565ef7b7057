// The device session against a scripted transport (the guest driver) and an
// in-process renderer: creation, intake limits and re-drain, error replies,
// pause, reset and stop, cursors, frames and observers, topologies, resizes.

#include "SandboxEngine/gpu/macos27_gpu_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <future>

#include "Platform/core/log.h"
#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "testing/fake_renderer_transport.h"
#include "testing/fake_virtio_gpu_transport.h"

namespace halcyte {
namespace {

using namespace gpu_test;
namespace rp = renderer_protocol;
using Fake = testing::FakeRendererTransport;
using Transport = testing::FakeVirtioGpuTransport;
using Session = MacOS27GPUSession;
using Geometry = Session::OutputGeometry;
constexpr std::uint32_t control = VirtioGpuTransport::controlQueue;
constexpr std::uint32_t cursorQueue = VirtioGpuTransport::cursorQueue;

std::shared_ptr<const GPUFrame> makeFrame() {
  int memfd = ::memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  (void)!::ftruncate(memfd, 16);
  ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK);
  return *GPUFrame::adopt(UniqueFd(memfd), {2, 2, 8, GPUFrame::pixelFormatBGRA, 16, 0});
}

std::vector<std::uint8_t> cursorCommand(std::uint32_t type, std::uint32_t scanout, std::uint32_t resource,
                                        std::uint32_t hotX = 0, std::uint32_t hotY = 0) {
  return words(type, 56, {{24, scanout}, {40, resource}, {44, hotX}, {48, hotY}});
}

// Holds renderer round trips of a chosen type until released.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<int> entered{0};
  void release() { opened.set_value(); }
};

class GPUSessionTest : public ::testing::Test {
 protected:
  ~GPUSessionTest() override {
    if (session) {
      session->stop();
      settle();
    }
    session.reset();
    pool.stop();
  }

  Result<std::shared_ptr<Session>, GPUError> make(std::int64_t width, std::int64_t height, std::int64_t scanouts) {
    Session::Dependencies d;
    d.pool = &pool;
    d.processorOptions = {};
    d.connectRenderer = [this]() -> Result<Session::Renderer, GPUError> {
      return Session::Renderer{renderer.exchange(), [this] { ++rendererStops; }, [] { return true; },
                               renderer.stopper()};
    };
    d.makeDevice = [this](SerialQueue& queue, std::uint32_t) -> Result<Session::Dependencies::Device, GPUError> {
      auto made = std::make_shared<Transport>(queue);
      transport = made.get();
      lastTransport = made;
      return Session::Dependencies::Device{made, {}};
    };
    return Session::create(width, height, scanouts, std::move(d));
  }
  Session& ready(std::int64_t scanouts = 1) {
    auto made = make(1280, 800, scanouts);
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    session = *made;
    settle();
    renderer.commands.clear();
    return *session;
  }
  // Stops the session while the test's own observers still exist.
  void finish() {
    session->stop();
    settle();
  }
  // Lets every queued step (device, processing, device, ...) run.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      std::promise<void> done;
      session->barrier([&] { done.set_value(); });
      done.get_future().wait();
    }
  }
  std::shared_ptr<Transport::Record> request(const std::vector<std::uint8_t>& bytes, std::uint32_t queue = control,
                                             std::uint64_t writable = 4096) {
    auto record = transport->offer(queue, bytes, writable);
    transport->notify(queue);
    return record;
  }
  // Blocks round trips of `type` until the gate opens.
  void hold(std::uint32_t type, Gate& gate) {
    renderer.script = [type, &gate](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
      if (vg::typeOf(c) != type) return std::nullopt;
      ++gate.entered;
      gate.open.wait();
      return std::nullopt;
    };
  }
  std::vector<std::uint32_t> rendererTypes() {
    std::vector<std::uint32_t> types;
    for (auto& c : renderer.commands) types.push_back(vg::typeOf(c));
    return types;
  }

  WorkerPool pool{2};
  Fake renderer;
  Transport* transport = nullptr;
  std::shared_ptr<Transport> lastTransport;  // keeps it readable after a failed creation
  std::atomic<int> rendererStops{0};
  std::shared_ptr<Session> session;
};

// Dimensions and scanout counts are checked before anything is built; a
// good device sets the renderer up and offers the standard config space.
TEST_F(GPUSessionTest, CreationChecksItsBoundsAndSetsTheRendererUp) {
  struct Case {
    std::int64_t width, height, scanouts;
    bool ok;
  } cases[] = {{8192, 4096, 16, true}, {8193, 100, 1, false}, {0, 100, 1, false},
               {8192, 4097, 1, false}, {100, 100, 0, false},  {100, 100, 17, false}};
  for (const auto& c : cases) {
    auto made = make(c.width, c.height, c.scanouts);
    EXPECT_EQ(made.ok(), c.ok) << c.width << "x" << c.height << "/" << c.scanouts;
    if (!made) {
      EXPECT_EQ(made.error(), GPUError::device("Invalid GPU dimensions"));
    }
    if (made) (*made)->stop();
  }

  renderer.commands.clear();
  auto made = make(640, 480, 4);
  ASSERT_TRUE(made.ok());
  session = *made;
  auto scanoutCount = renderer.commandsOf(rp::cmdSetScanoutCount);
  auto size = renderer.commandsOf(rp::cmdSetDisplaySize);
  ASSERT_EQ(scanoutCount.size(), 1u);
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(vg::get32(scanoutCount[0], 24), 4u);
  EXPECT_EQ(size[0].size(), 32u);
  EXPECT_EQ(vg::get32(size[0], 24), 640u);
  EXPECT_EQ(vg::get32(size[0], 28), 480u);
  EXPECT_EQ(session->initialConfiguration(),
            (VirtioGpuTransport::Configuration{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(session->outputCapacity(), 4);
}

TEST_F(GPUSessionTest, ARefusedDisplaySetUpFailsTheCreationAndStopsTheSession) {
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != rp::cmdSetDisplaySize) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respErrUnspec), nullptr};
  };
  auto made = make(640, 480, 1);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), GPUError::probe("Display initialization failed"));
  for (int i = 0; i < 200 && rendererStops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rendererStops, 1);
  EXPECT_TRUE(transport->closed);
}

// Requests of the wrong size, type or scanout, or whose bytes cannot be
// read, go back unanswered; the renderer never sees them.
TEST_F(GPUSessionTest, RequestsOutsideTheSizesAndTypesGoBackUnanswered) {
  ready(2);
  struct Case {
    const char* name;
    std::uint32_t queue;
    std::vector<std::uint8_t> bytes;
    bool answered;
  } cases[] = {
      {"control 23", control, std::vector<std::uint8_t>(23, 0), false},
      {"control 24", control, words(vg::cmdGetDisplayInfo, 24, {}), true},
      {"control 1 MiB + 1", control, words(vg::cmdSubmit3D, 1048577, {}), false},
      {"cursor 55", cursorQueue, std::vector<std::uint8_t>(55, 0), false},
      {"cursor 57", cursorQueue, std::vector<std::uint8_t>(57, 0), false},
      {"cursor of another type", cursorQueue, cursorCommand(0x302, 0, 0), false},
      {"cursor past the scanouts", cursorQueue, cursorCommand(0x301, 2, 0), false},
      {"cursor move", cursorQueue, cursorCommand(0x301, 1, 0), true},
  };
  for (const auto& c : cases) {
    auto before = renderer.commands.size();
    auto record = request(c.bytes, c.queue);
    settle();
    EXPECT_TRUE(record->returned) << c.name;
    EXPECT_EQ(record->written.has_value(), c.answered) << c.name;
    if (!c.answered) {
      EXPECT_EQ(renderer.commands.size(), before) << c.name;
    }
  }
  auto unreadable = transport->offer(control, words(vg::cmdGetDisplayInfo, 24, {}), 4096, true);
  transport->notify(control);
  settle();
  EXPECT_TRUE(unreadable->returned);
  EXPECT_FALSE(unreadable->written);
}

// At 256 requests, or above 15 MiB held, intake stops; each completion
// re-drains the queue until everything went through.
TEST_F(GPUSessionTest, IntakeStopsAtItsLimitsAndCompletionsDrainTheRest) {
  // A held first request keeps the rest in flight behind it.
  struct Case {
    std::size_t count, size, leftInQueue;
  } cases[] = {{299, 24, 44}, {17, 1048576, 2}};
  for (const auto& c : cases) {
    ready();
    Gate gate;
    hold(vg::cmdGetDisplayInfo, gate);
    transport->offer(control, words(vg::cmdGetDisplayInfo, 24, {}));
    auto bytes = words(vg::cmdGetDisplayInfo, c.size, {});
    for (std::size_t i = 0; i < c.count; ++i) transport->offer(control, bytes);
    transport->notify(control);
    transport->onDevice([] {});
    EXPECT_EQ(transport->queued(control), c.leftInQueue) << c.size;
    transport->notify(control);  // a further kick takes nothing either
    transport->onDevice([] {});
    EXPECT_EQ(transport->queued(control), c.leftInQueue) << c.size;
    gate.release();
    EXPECT_TRUE(transport->waitReturned(c.count + 1)) << c.size;
    EXPECT_EQ(transport->queued(control), 0u);
    session->stop();
    settle();
    renderer.script = nullptr;
  }
}

// A failed round trip gives the guest a 24-byte ERR_UNSPEC that keeps the
// fence and context; a renderer's error response goes back as it is. Both
// are logged; a reply too large for the guest's buffers is not written.
TEST_F(GPUSessionTest, FailuresAndErrorResponsesReachTheGuestAndTheLog) {
  ready();
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) == vg::cmdGetDisplayInfo) return fail(GPUError::renderer("GPU renderer timed out"));
    if (vg::typeOf(c) == vg::cmdResourceCreate3D) return Fake::Reply{Fake::header(c, vg::respErrInvalidParameter), nullptr};
    return std::nullopt;
  };
  LogCapture log;
  auto failing = words(vg::cmdGetDisplayInfo, 24, {{vg::flagsOffset, 0x7}, {vg::contextOffset, 5}, {vg::ringOffset, 0x0301}});
  vg::put64(0x1122334455667788, vg::fenceOffset, failing);
  auto failed = request(failing);
  auto rejected = request(create3D(7, 2, 1, 64, 64));
  auto large = request(words(vg::cmdGetCapsetInfo, 32, {{24, 0}}), control, 30);
  settle();

  ASSERT_TRUE(failed->written);
  std::vector<std::uint8_t> expected(failing.begin(), failing.begin() + 24);
  vg::put32(0x1200, 0, expected);
  vg::put32(1, vg::flagsOffset, expected);
  vg::put32(0, vg::ringOffset, expected);
  EXPECT_EQ(*failed->written, expected);
  EXPECT_TRUE(log.contains("[GPU] Request failed: GPU renderer timed out"));

  ASSERT_TRUE(rejected->written);
  EXPECT_EQ(vg::typeOf(*rejected->written), vg::respErrInvalidParameter);
  EXPECT_TRUE(log.contains("[GPU] Resource fields: [7, 2, 1, 0, 64, 64, 0, 0, 0, 0, 0, 0]"));
  EXPECT_TRUE(log.contains("[GPU] Rejected command type=516 context=0 bytes=72 firstWord=1 response=4613"));

  EXPECT_TRUE(large->returned);
  EXPECT_FALSE(large->written);
}

// While paused, replies are held and observers are not called; the resume
// hands the replies back and every observer the current picture again.
TEST_F(GPUSessionTest, APauseHoldsRepliesAndTheResumeRedeliversThePicture) {
  ready();
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != vg::cmdResourceFlush) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respOkNoData), makeFrame()};
  };
  std::vector<bool> seen;  // true: a frame, false: nothing
  session->observeFrames([&](std::shared_ptr<const GPUFrame> f) { seen.push_back(f != nullptr); });
  request(create2D(1, vg::formatB8G8R8A8, 2, 2));
  request(flush(1, 0, 0, 2, 2));
  settle();
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));

  transport->pause();
  auto held = request(flush(1, 0, 0, 2, 2));
  std::vector<bool> late;
  auto output = session->outputSession(0, {});
  output->observeFrames([&](std::shared_ptr<const GPUFrame> f) { late.push_back(f != nullptr); });
  settle();
  EXPECT_FALSE(held->returned);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(session->deliveredFrameCount(), 2);

  transport->resume();
  settle();
  EXPECT_TRUE(held->returned);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(late, (std::vector<bool>{true}));
  finish();
}

// A guest reset during a slow round trip forgets the request: its late
// reply and frame are dropped and it is never handed back.
TEST_F(GPUSessionTest, AResetDuringASlowRoundTripForgetsTheRequest) {
  ready();
  request(create2D(1, vg::formatB8G8R8A8, 2, 2));
  settle();
  Gate gate;
  renderer.script = [&gate](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != vg::cmdResourceFlush) return std::nullopt;
    ++gate.entered;
    gate.open.wait();
    return Fake::Reply{Fake::header(c, vg::respOkNoData), makeFrame()};
  };
  std::vector<bool> seen;
  session->observeFrames([&](std::shared_ptr<const GPUFrame> f) { seen.push_back(f != nullptr); });
  auto slow = request(flush(1, 0, 0, 2, 2));
  while (gate.entered == 0) std::this_thread::yield();
  transport->reset();
  transport->onDevice([] {});
  gate.release();
  settle();
  EXPECT_FALSE(slow->returned);
  EXPECT_EQ(session->deliveredFrameCount(), 0);
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));  // installed, then the reset's nothing
  EXPECT_EQ(renderer.commandsOf(rp::cmdReset).size(), 1u);

  auto after = request(words(vg::cmdGetDisplayInfo, 24, {}));
  settle();
  EXPECT_TRUE(after->returned);
  finish();
}

// Stopping twice does what stopping once does; afterwards intake takes nothing.
TEST_F(GPUSessionTest, ASecondStopDoesNothingAndAStoppedDeviceTakesNoRequests) {
  ready();
  std::vector<bool> seen;
  session->observeCursor([&](std::optional<HostGPUCursor> c) { seen.push_back(c.has_value()); });
  session->stop();
  session->stop();
  settle();
  EXPECT_EQ(rendererStops, 1);
  EXPECT_TRUE(transport->closed);
  EXPECT_EQ(renderer.stops, 1);
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));
  auto ignored = request(words(vg::cmdGetDisplayInfo, 24, {}));
  settle();
  EXPECT_FALSE(ignored->returned);
  EXPECT_EQ(transport->queued(control), 1u);
  bool published = false;
  session->publishOutputs({{0, 0, 0, 1280, 800, true}}, [&](Result<void, GPUError> r) {
    published = true;
    EXPECT_EQ(r.error(), GPUError::device("GPU unavailable"));
  });
  settle();
  EXPECT_TRUE(published);
}

// Cursor updates read the image from guest memory; resource 0 hides the
// cursor without counting, a move only counts, a hot spot outside the
// image is refused.
TEST_F(GPUSessionTest, CursorCommandsMakeImagesAndCountMoves) {
  ready(2);
  auto& memory = transport->memory;
  const std::uint64_t at = memory.base() + 0x1000;
  for (std::size_t i = 0; i < 32 * 32 * 4; i += 4) {
    auto pixel = memory.at(at + i, 4);
    pixel[0] = 1, pixel[1] = 2, pixel[2] = 3, pixel[3] = 4;  // B G R A
  }
  request(create2D(5, vg::formatB8G8R8A8, 32, 32));
  request(attach(5, {{at, 32 * 32 * 4}}));
  settle();

  std::vector<std::optional<HostGPUCursor>> session0, output1;
  session->observeCursor([&](std::optional<HostGPUCursor> c) { session0.push_back(std::move(c)); });
  auto one = session->outputSession(1, {});
  one->observeCursor([&](std::optional<HostGPUCursor> c) { output1.push_back(std::move(c)); });
  LogCapture log;
  struct Step {
    std::vector<std::uint8_t> command;
    std::int64_t cursors, moves;
  } steps[] = {
      {cursorCommand(0x300, 1, 5, 3, 4), 1, 0},
      {cursorCommand(0x301, 1, 0), 1, 1},
      {cursorCommand(0x300, 0, 0), 1, 1},
      {cursorCommand(0x300, 1, 5, 32, 0), 1, 1},
  };
  for (const auto& s : steps) {
    auto record = request(s.command, cursorQueue);
    settle();
    EXPECT_TRUE(record->returned);
    EXPECT_EQ(session->deliveredCursorCount(), s.cursors);
    EXPECT_EQ(session->cursorMoveCount(), s.moves);
  }
  EXPECT_TRUE(log.contains("[GPU] Cursor update failed: Invalid cursor hotspot"));
  ASSERT_EQ(output1.size(), 3u);  // installed (none), the image, the refused update (none)
  ASSERT_TRUE(output1[1]);
  EXPECT_EQ(output1[1]->width, 32);
  EXPECT_EQ(output1[1]->hotX, 3);
  EXPECT_EQ(output1[1]->hotY, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(output1[1]->rgba.begin(), output1[1]->rgba.begin() + 4),
            (std::vector<std::uint8_t>{3, 2, 1, 4}));
  EXPECT_FALSE(output1[2]);
  EXPECT_EQ(session0.size(), 2u);  // installed, then scanout 0's resource-0 update
  EXPECT_EQ(one->deliveredCursorCount(), 1);
  EXPECT_EQ(one->cursorMoveCount(), 1);
  finish();
}

// Scanout 0's frames reach the session's observer and output 0's; other
// scanouts' only their own. An output session's stop detaches it; its
// resize only calls its handler; there is no output past the count.
TEST_F(GPUSessionTest, FramesReachTheObserversOfTheirScanout) {
  ready(2);
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != vg::cmdResourceFlush && vg::typeOf(c) != rp::cmdCaptureScanout) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respOkNoData), makeFrame()};
  };
  int whole = 0, zero = 0, one = 0;
  session->observeFrames([&](std::shared_ptr<const GPUFrame> f) { whole += f != nullptr; });
  auto out0 = session->outputSession(0, {});
  std::pair<std::int64_t, std::int64_t> asked;
  auto out1 = session->outputSession(1, [&](std::int64_t w, std::int64_t h) { asked = {w, h}; });
  EXPECT_EQ(session->outputSession(2, {}), nullptr);
  EXPECT_EQ(session->outputSession(-1, {}), nullptr);
  out0->observeFrames([&](std::shared_ptr<const GPUFrame> f) { zero += f != nullptr; });
  std::vector<bool> oneSeen;
  out1->observeFrames([&](std::shared_ptr<const GPUFrame> f) {
    one += f != nullptr;
    oneSeen.push_back(f != nullptr);
  });
  request(create2D(9, vg::formatB8G8R8A8, 64, 64));
  request(setScanout(1, 9, 0, 0, 64, 64));
  request(flush(9, 0, 0, 64, 64));  // scanout 0's frame, then scanout 1's capture
  settle();
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(zero, 1);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(out1->deliveredFrameCount(), 1);
  EXPECT_EQ(session->deliveredFrameCount(), 2);

  out1->resizeDisplay(300, 200);
  EXPECT_EQ(asked, (std::pair<std::int64_t, std::int64_t>{300, 200}));
  out1->stop();
  settle();
  EXPECT_EQ(oneSeen, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(transport->updates.size(), 0u);
  finish();
}

// Topologies are validated in order before anything is sent; a good one
// sends the root, every output disabled, then the enabled ones, and tells
// the guest.
TEST_F(GPUSessionTest, TopologiesAreValidatedThenSentInOrder) {
  ready(2);
  struct Case {
    const char* name;
    std::vector<Geometry> outputs;
    const char* error;
  } cases[] = {
      {"overlap", {{0, 0, 0, 1280, 800, true}, {1, 1000, 0, 1280, 800, true}}, "Overlapping output topology"},
      {"width 1284", {{0, 0, 0, 1284, 800, true}, {1, 1284, 0, 1280, 800, true}}, "Invalid output geometry"},
      {"past 8192", {{0, 0, 0, 1280, 800, true}, {1, 6913, 0, 1280, 800, true}}, "Invalid output geometry"},
      {"height 63", {{0, 0, 0, 1280, 63, true}, {1, 1280, 0, 1280, 800, true}}, "Invalid output geometry"},
      {"indices 0, 0", {{0, 0, 0, 1280, 800, true}, {0, 1280, 0, 1280, 800, true}}, "Incomplete output topology"},
      {"three entries",
       {{0, 0, 0, 1280, 800, true}, {1, 1280, 0, 1280, 800, true}, {2, 2560, 0, 1280, 800, true}},
       "Incomplete output topology"},
      {"all disabled", {{0, 0, 0, 1280, 800, false}, {1, 1280, 0, 1280, 800, false}},
       "Output topology exceeds root budget"},
      {"touching", {{0, 0, 0, 1280, 800, true}, {1, 1280, 0, 1280, 800, true}}, nullptr},
      {"disabled overlaps", {{0, 0, 0, 1280, 800, true}, {1, 8, 8, 1280, 800, false}}, nullptr},
  };
  for (const auto& c : cases) {
    renderer.commands.clear();
    transport->updates.clear();
    std::optional<Result<void, GPUError>> outcome;
    session->publishOutputs(c.outputs, [&](Result<void, GPUError> r) { outcome = r; });
    settle();
    ASSERT_TRUE(outcome) << c.name;
    if (c.error) {
      EXPECT_EQ(outcome->error(), GPUError::device(c.error)) << c.name;
      EXPECT_TRUE(renderer.commands.empty()) << c.name;
    } else {
      EXPECT_TRUE(outcome->ok()) << c.name;
      EXPECT_EQ(transport->updates.size(), 1u) << c.name;
    }
  }

  renderer.commands.clear();
  transport->updates.clear();
  session->publishOutputs({{0, 0, 0, 1280, 800, true}, {1, 1280, 0, 1280, 800, true}}, [](Result<void, GPUError>) {});
  settle();
  EXPECT_EQ(rendererTypes(), (std::vector<std::uint32_t>{rp::cmdSetDesktopSize, rp::cmdSetOutputGeometry,
                                                          rp::cmdSetOutputGeometry, rp::cmdSetOutputGeometry,
                                                          rp::cmdSetOutputGeometry}));
  EXPECT_EQ(vg::get32(renderer.commands[0], 24), 2560u);
  EXPECT_EQ(vg::get32(renderer.commands[0], 28), 800u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;  // index, enabled
  for (std::size_t i = 1; i < 5; ++i) placed.emplace_back(vg::get32(renderer.commands[i], 24), vg::get32(renderer.commands[i], 36));
  EXPECT_EQ(placed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(vg::get32(renderer.commands[4], 40), 1280u);
  ASSERT_EQ(transport->updates.size(), 1u);
  EXPECT_EQ(transport->updates[0].first[0], 1);
  EXPECT_EQ(transport->updates[0].first[8], 2);
  EXPECT_EQ(transport->updates[0].second.size(), 2u);

  // A renderer that refuses an output stops the sequence.
  renderer.commands.clear();
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != rp::cmdSetOutputGeometry) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respErrUnspec), nullptr};
  };
  std::optional<Result<void, GPUError>> refused;
  session->publishOutputs({{0, 0, 0, 1280, 800, true}, {1, 1280, 0, 1280, 800, true}},
                          [&](Result<void, GPUError> r) { refused = r; });
  settle();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), GPUError::probe("Output geometry rejected"));
  EXPECT_EQ(renderer.commands.size(), 2u);
}

// The single display resizes only within bounds, only when the size
// changes, and only with one scanout; a refused size leaves the old one in
// place so that asking again goes through.
TEST_F(GPUSessionTest, SingleDisplayResizesWithinBoundsAndARefusalKeepsTheOldSize) {
  ready();
  auto sizes = [&] { return renderer.commandsOf(rp::cmdSetDisplaySize).size(); };
  auto size = [&] {
    std::promise<std::pair<std::int64_t, std::int64_t>> got;
    session->readDisplaySize([&](std::int64_t w, std::int64_t h) { got.set_value({w, h}); });
    return got.get_future().get();
  };
  session->resizeDisplay(1280, 800);
  session->resizeDisplay(100, 63);
  settle();
  EXPECT_EQ(sizes(), 0u);

  session->resizeDisplay(1024, 768);
  settle();
  EXPECT_EQ(sizes(), 1u);
  ASSERT_EQ(transport->updates.size(), 1u);
  EXPECT_EQ(transport->updates[0].first[0], 1);
  EXPECT_EQ(transport->updates[0].second[0].width, 1024u);

  LogCapture log;
  renderer.script = [](std::span<const std::uint8_t> c) -> std::optional<Fake::Answer> {
    if (vg::typeOf(c) != rp::cmdSetDisplaySize) return std::nullopt;
    return Fake::Reply{Fake::header(c, vg::respErrUnspec), nullptr};
  };
  session->resizeDisplay(800, 600);
  settle();
  EXPECT_TRUE(log.contains("[GPU] Display resize failed: Display initialization failed"));
  EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{1024, 768}));
  renderer.script = nullptr;
  session->resizeDisplay(800, 600);
  settle();
  EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{800, 600}));
  EXPECT_EQ(transport->updates.size(), 2u);

  // A monitor that cannot raise the change interrupt: the size goes back too.
  transport->updateAnswer = [] { return Result<void, GPUError>(fail(GPUError::device("Display changes are not available"))); };
  session->resizeDisplay(640, 480);
  settle();
  EXPECT_TRUE(log.contains("[GPU] Display resize failed: Display changes are not available"));
  EXPECT_EQ(size(), (std::pair<std::int64_t, std::int64_t>{800, 600}));

  session->stop();
  settle();
  ready(2);
  session->resizeDisplay(1024, 768);
  settle();
  EXPECT_EQ(sizes(), 0u);
}

}  // namespace
}  // namespace halcyte
