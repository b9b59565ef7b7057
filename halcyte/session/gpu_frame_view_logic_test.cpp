// The frame view's decisions on the fake clock: the surface check, the
// resize hand-off (hold, expiry, content, the grown frame), the mostly-black
// test's band against core, the request scheduler with its coalescing and
// progress expiry, display-size rounding, crop and pointer mapping, the
// cursor, drag-preview sizes and the boundary conversions.

#include "halcyte/session/gpu_frame_view_logic.h"

#include <gtest/gtest.h>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A W x H BGRA surface over its own memory, black unless painted.
struct TestSurface {
  std::shared_ptr<std::vector<std::uint8_t>> memory;
  DisplaySurface surface;
  TestSurface(int width, int height) {
    memory = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4, 0);
    surface.width = width;
    surface.height = height;
    surface.bytesPerRow = width * 4;
    surface.pixelFormat = GPUFrame::pixelFormatBGRA;
    surface.allocationSize = memory->size();
    surface.bytes = *memory;
    surface.owner = memory;
  }
  TestSurface& paint(int x0, int y0, int x1, int y1, std::uint8_t value = 200) {  // rows y0..y1-1 from the top
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) (*memory)[(std::size_t(y) * surface.width + x) * 4 + c] = value;
    return *this;
  }
  TestSurface& fill() { return paint(0, 0, surface.width, surface.height); }
};

class GPUFrameViewLogicTest : public ::testing::Test {
 protected:
  GPUFrameViewLogicTest() {
    GPUFrameViewLogic::Hooks hooks;
    hooks.importTexture = [this](const DisplaySurface& s) {
      imported.push_back(s.size());
      return importWorks;
    };
    hooks.requestRedraw = [this] { ++redraws; };
    hooks.printLine = [this](const std::string& line) { lines.push_back(line); };
    hooks.traceEnabled = [this] { return tracing; };
    hooks.snapshotDirectory = [this] { return snapshotDirectory; };
    hooks.writeSnapshot = [this](GPUFrameViewLogic::SnapshotJob job) { snapshots.push_back(job.path); };
    view = std::make_unique<GPUFrameViewLogic>(clock, std::move(hooks));
    view->setFrameSize(ViewSize{800, 600});
    view->setVisibleRect(ViewRect{0, 0, 800, 600});
  }
  void answerRequests() {
    view->setDisplaySizeChanged([this](int w, int h) { requests.emplace_back(w, h); });
  }
  std::optional<std::pair<int, int>> shown() const { return view->currentFrameSize(); }

  testing::FakeMainExecutor clock;
  std::unique_ptr<GPUFrameViewLogic> view;
  std::vector<std::pair<int, int>> imported, requests;
  std::vector<std::string> lines, snapshots;
  std::optional<std::string> snapshotDirectory;
  int redraws = 0;
  bool importWorks = true, tracing = false;
};

TEST_F(GPUFrameViewLogicTest, refusesInvalidSurfacesAndKeepsTheActiveSize) {
  ASSERT_TRUE(view->present(TestSurface(64, 32).fill().surface).ok());
  auto with = [](int w, int h, auto change) {
    DisplaySurface s;
    s.width = w;
    s.height = h;
    s.bytesPerRow = w * 4;
    s.pixelFormat = GPUFrame::pixelFormatBGRA;
    s.allocationSize = std::uint64_t(w) * h * 4;
    change(s);
    return s;
  };
  auto same = [](DisplaySurface&) {};
  const DisplaySurface invalid[] = {
      with(8193, 10, same),
      with(0, 10, same),
      with(8192, 4097, same),
      with(64, 32, [](DisplaySurface& s) { s.pixelFormat = 0x52474241; }),
      with(64, 32, [](DisplaySurface& s) { s.bytesPerRow = 255; }),
      with(64, 32, [](DisplaySurface& s) { s.planeCount = 2; }),
      with(64, 32, [](DisplaySurface& s) { s.allocationSize = 268435457; }),
  };
  for (const auto& s : invalid) {
    auto outcome = view->present(s);
    ASSERT_FALSE(outcome.ok()) << s.width << "x" << s.height;
    EXPECT_EQ(outcome.error(), GPUError::display("Invalid GPU display surface"));
    EXPECT_EQ(view->activeScanoutSize(), std::make_pair(64, 32));
    EXPECT_EQ(shown(), std::make_pair(64, 32));
  }
}

TEST_F(GPUFrameViewLogicTest, holdsABlackFrameAcrossAResizeUntilContentOrTheExpiry) {
  EXPECT_TRUE(view->present(TestSurface(800, 600).surface).ok());
  EXPECT_EQ(shown(), std::make_pair(800, 600)) << "the first frame is shown even when black";
  ASSERT_TRUE(view->present(TestSurface(800, 600).fill().surface).ok());
  clock.advance(1s);  // past the hand-off window of the first size computation

  // A black frame of a new size is held; the old one stays.
  ASSERT_TRUE(view->present(TestSurface(1024, 768).surface).ok());
  EXPECT_TRUE(view->isHoldingResizeFrame());
  EXPECT_EQ(shown(), std::make_pair(800, 600));
  EXPECT_EQ(view->activeScanoutSize(), std::make_pair(1024, 768));
  clock.advance(1199ms);
  EXPECT_EQ(shown(), std::make_pair(800, 600));
  clock.advance(1ms);
  EXPECT_FALSE(view->isHoldingResizeFrame());
  EXPECT_EQ(shown(), std::make_pair(1024, 768)) << "shown 1.2 s after the hold began";

  // Content arriving during a hold replaces the held frame at once and cancels the hold.
  ASSERT_TRUE(view->present(TestSurface(640, 480).surface).ok());
  ASSERT_TRUE(view->isHoldingResizeFrame());
  clock.advance(500ms);
  ASSERT_TRUE(view->present(TestSurface(640, 480).fill().surface).ok());
  EXPECT_FALSE(view->isHoldingResizeFrame());
  EXPECT_EQ(shown(), std::make_pair(640, 480));
  const std::size_t importsSoFar = imported.size();
  clock.advance(2s);
  EXPECT_EQ(imported.size(), importsSoFar) << "the cancelled hold shows nothing later";

  // Same size, 0.75 s after the last computation, nothing open: a black frame is shown.
  ASSERT_TRUE(view->present(TestSurface(640, 480).surface).ok());
  EXPECT_FALSE(view->isHoldingResizeFrame());
  // Within 0.75 s of a size computation it is held again.
  view->setFrameSize(ViewSize{700, 500});
  ASSERT_TRUE(view->present(TestSurface(640, 480).fill().surface).ok());
  ASSERT_TRUE(view->present(TestSurface(640, 480).surface).ok());
  EXPECT_TRUE(view->isHoldingResizeFrame());
  // A shared-desktop resize keeps every changed frame a candidate while open.
  view->discardFrame();
  EXPECT_FALSE(view->isHoldingResizeFrame());
  EXPECT_FALSE(shown());
  ASSERT_TRUE(view->present(TestSurface(640, 480).fill().surface).ok());
  clock.advance(1s);
  const UUID operation = view->beginSharedDesktopResize();
  ASSERT_TRUE(view->present(TestSurface(640, 480).surface).ok());
  EXPECT_TRUE(view->isHoldingResizeFrame());
  view->endSharedDesktopResize(operation);
}

TEST_F(GPUFrameViewLogicTest, holdsAGrownFrameWhoseOldRegionIsBlack) {
  ASSERT_TRUE(view->present(TestSurface(100, 100).fill().surface).ok());
  clock.advance(1s);
  // 200 x 200, lit only outside the old 100 x 100 corner: not mostly black as a whole.
  TestSurface grown(200, 200);
  grown.paint(100, 0, 200, 200).paint(0, 100, 100, 200);
  ASSERT_FALSE(GPUFrameViewLogic::isMostlyBlackResize(grown.surface, 0, std::nullopt, std::nullopt, true));
  ASSERT_TRUE(view->present(grown.surface).ok());
  EXPECT_TRUE(view->isHoldingResizeFrame());
  EXPECT_EQ(shown(), std::make_pair(100, 100));
}

// The band lies along the edges in whole 16-pixel groups; the core is the middle half.
TEST_F(GPUFrameViewLogicTest, countsAnEdgeBandAsBlackButNotTheSameColourInTheCore) {
  const int W = 320, H = 200;  // 64000 pixels; 15 % is 9600
  TestSurface band(W, H);
  band.paint(0, 0, W, 15).paint(0, H - 15, W, H);  // 2 x 15 rows of 320 = 9600
  TestSurface core(W, H);
  core.paint(96, 70, 96 + 160, 70 + 60);  // 9600 pixels in whole groups inside the core
  TestSurface lit(W, H);
  lit.paint(0, 0, W, 62);  // 31 %
  TestSurface sparse(W, H);
  for (int y = 0; y < H; y += 2) sparse.paint(0, y, 1, y + 1);  // one pixel lights a whole group
  TestSurface opaque(W, H);
  for (std::size_t i = 3; i < opaque.memory->size(); i += 4) (*opaque.memory)[i] = 255;
  TestSurface faint(W, H);  // every group lit only by the red byte of its last pixel
  for (int y = 0; y < H; ++y)
    for (int x = 15; x < W; x += 16) (*faint.memory)[(std::size_t(y) * W + x) * 4 + 2] = 1;

  struct Case {
    const char* what;
    const DisplaySurface& surface;
    bool allowCore;
    bool black;
  } cases[] = {
      {"all black", TestSurface(W, H).surface, true, true},
      {"a band along the edges, core allowed", band.surface, true, true},
      {"a band along the edges, core not allowed", band.surface, false, false},
      {"the same colour in the core", core.surface, true, false},
      {"over 30 % lit", lit.surface, true, false},
      {"one lit pixel per group on every other row (2.5 % in groups)", sparse.surface, false, true},
      {"black with opaque alpha: alpha alone lights nothing", opaque.surface, false, true},
      {"every group lit by one colour byte of its last pixel", faint.surface, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GPUFrameViewLogic::isMostlyBlackResize(c.surface, 0, std::nullopt, std::nullopt, c.allowCore), c.black)
        << c.what;
  // Excluded rows at or past the region and unreadable pixels are never black.
  EXPECT_FALSE(GPUFrameViewLogic::isMostlyBlackResize(TestSurface(W, H).surface, H, std::nullopt, std::nullopt, true));
  DisplaySurface unreadable = TestSurface(W, H).surface;
  unreadable.bytes = {};
  EXPECT_FALSE(GPUFrameViewLogic::isMostlyBlackResize(unreadable, 0, std::nullopt, std::nullopt, true));
  // The top rows excluded: a lit title area does not count.
  TestSurface titled(W, H);
  titled.paint(0, 0, W, 100);
  EXPECT_TRUE(GPUFrameViewLogic::isMostlyBlackResize(titled.surface, 100, std::nullopt, std::nullopt, true));
}

TEST_F(GPUFrameViewLogicTest, coalescesRequestsAndGivesUpWaitingAfterOneSecond) {
  answerRequests();
  clock.advance(40ms);
  ASSERT_EQ(requests, (std::vector<std::pair<int, int>>{{800, 600}})) << "the initial size, after 1/30 s";
  // Rapid resizes while one request is outstanding collapse into the latest.
  for (int w = 801; w <= 900; w += 9) {
    view->setFrameSize(ViewSize{double(w), 600});
    clock.advance(5ms);
  }
  EXPECT_EQ(requests.size(), 1u) << "never more than one awaited request";
  clock.advance(1s);  // the guest never answered: waiting ends
  clock.advance(40ms);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back(), std::make_pair(896, 600));
  // A frame of the awaited size ends the wait; the next size follows.
  ASSERT_TRUE(view->present(TestSurface(896, 600).fill().surface).ok());
  view->setFrameSize(ViewSize{1000, 600});
  view->setFrameSize(ViewSize{1008, 600});
  clock.advance(GPUFrameViewLogic::requestDelay - 1ms);
  EXPECT_EQ(requests.size(), 2u);
  clock.advance(1ms);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.back(), std::make_pair(1008, 600));
  // No request goes out while a frame is held.
  clock.advance(100ms);
  ASSERT_TRUE(view->present(TestSurface(1008, 600).surface).ok());
  ASSERT_TRUE(view->isHoldingResizeFrame());
  view->setFrameSize(ViewSize{1200, 600});
  clock.advance(1s);
  EXPECT_EQ(requests.size(), 3u);
  clock.advance(250ms);  // the hold expires and its frame ends the wait
  clock.advance(40ms);
  EXPECT_EQ(requests.size(), 4u);
}

TEST_F(GPUFrameViewLogicTest, roundsAndAlignsTheRequestedDisplaySize) {
  struct Case {
    double scale;
    int alignment;
    double width, height;
    std::pair<int, int> requested;
  } cases[] = {
      {2, 1, 1001, 20, {2000, 64}},    // width truncated to a multiple of 8; at least 64
      {1, 3, 500, 1001, {496, 999}},   // height a multiple of the alignment
      {1, 20, 500, 1001, {496, 1000}}, // the alignment clamped to 8
      {1, 0, 500, 1001, {496, 1001}},  // and to at least 1
      {3, 1, 4000, 4000, {8192, 8192}},
      {1, 1, 10, 10, {64, 64}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> asked;
    GPUFrameViewLogic logic(clock, {});
    logic.setGuestDisplayScale(c.scale);
    logic.setDisplayHeightAlignment(c.alignment);
    logic.setDisplaySizeChanged([&](int w, int h) { asked.emplace_back(w, h); });
    logic.setFrameSize(ViewSize{c.width, c.height});
    clock.advance(40ms);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.requested) << c.width << "x" << c.height << " at " << c.scale;
  }
}

TEST_F(GPUFrameViewLogicTest, cropsHiddenRowsAndMapsPointerPositions) {
  // Without a frame: the bounds, y from the top.
  auto p = view->normalizedGuestPoint(ViewPoint{200, 150});
  EXPECT_DOUBLE_EQ(p.first, 0.25);
  EXPECT_DOUBLE_EQ(p.second, 0.75);

  // A 1600 x 1240 frame in an 800 x 640 view whose top 40 points lie under the title area.
  const int W = 1600, H = 1240;
  view->setFrameSize(ViewSize{800, 640});
  view->setHiddenTopRows(40);
  view->setVisibleRect(ViewRect{0, 0, 800, 600});
  ASSERT_TRUE(view->present(TestSurface(W, H).fill().surface).ok());
  const auto g = view->geometry(W, H);
  EXPECT_EQ(g.crop, 40);
  EXPECT_EQ(g.content, (ViewRect{0, 0, 800, 600})) << "the visible rows fill the visible rectangle";
  EXPECT_EQ(g.viewport, (ViewRect{0, 0, 800, 620})) << "the cropped rows lie above it";
  EXPECT_DOUBLE_EQ(view->normalizedGuestPoint(ViewPoint{400, 600}).second, 40.5 / H);
  EXPECT_DOUBLE_EQ(view->normalizedGuestPoint(ViewPoint{400, 630}).second, 40.5 / H) << "clamped into the content";
  EXPECT_DOUBLE_EQ(view->normalizedGuestPoint(ViewPoint{400, -10}).second, 1 - 0.5 / H);
  EXPECT_DOUBLE_EQ(view->normalizedGuestPoint(ViewPoint{-5, 300}).first, 0.5 / W);
  EXPECT_DOUBLE_EQ(view->normalizedGuestPoint(ViewPoint{400, 300}).first, 0.5);

  // Drawn at 2 device pixels a point: the viewport's top 40 device rows (the
  // hidden guest rows) lie above the scissor, which is the visible rectangle.
  DrawPlan plan = view->draw(1600, 1280);
  ASSERT_TRUE(plan.drawsFrame);
  ASSERT_FALSE(plan.skip);
  EXPECT_EQ(plan.viewport, (DeviceRect{0, 40, 1600, 1240}));
  EXPECT_EQ(plan.scissor, (DeviceRect{0, 80, 1600, 1200}));
  EXPECT_FLOAT_EQ(plan.sampleLimits[1], static_cast<float>(40.5 / H));
  EXPECT_EQ(toBottomLeft(plan.scissor, 1280), (DeviceRect{0, 0, 1600, 1200}));
  EXPECT_EQ(toBottomLeft(plan.viewport, 1280), (DeviceRect{0, 0, 1600, 1240}));

  // Without a crop the frame fits the bounds; the title rows are not omitted.
  view->setVisibleRect(ViewRect{0, 0, 800, 640});
  EXPECT_EQ(view->geometry(W, H).crop, 0);
  // Nothing visible: the draw keeps the previous picture.
  view->setVisibleRect(ViewRect{});
  EXPECT_TRUE(view->draw(1600, 1200).skip);
}

TEST_F(GPUFrameViewLogicTest, previewsTheFrameAtMost640By480WithoutTheHiddenRows) {
  struct Case {
    int width, height, hidden;
    int previewWidth, previewHeight;
  } cases[] = {{4000, 3000, 0, 640, 480}, {100, 50, 0, 100, 50}, {100, 90, 40, 100, 50}, {1, 5000, 0, 1, 480}};
  for (const auto& c : cases) {
    GPUFrameViewLogic logic(clock, {.importTexture = [](const DisplaySurface&) { return true; }});
    logic.setHiddenTopRows(c.hidden);
    TestSurface frame(c.width, c.height);
    frame.paint(0, 0, c.width, 1, 9);  // row 0 only
    frame.paint(0, c.hidden, 1, c.hidden + 1, 77);  // the first visible row's first pixel
    ASSERT_TRUE(logic.present(frame.surface).ok());
    auto preview = logic.tabDragPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.previewWidth) << c.width << "x" << c.height;
    EXPECT_EQ(preview->height, c.previewHeight) << c.width << "x" << c.height;
    EXPECT_EQ(preview->rgba[0], 77) << "the first preview row is the first visible row";
    EXPECT_EQ(preview->rgba[3], 255);
  }
  GPUFrameViewLogic empty(clock, {});
  EXPECT_FALSE(empty.tabDragPreview());
}

TEST_F(GPUFrameViewLogicTest, scalesTheCursorAndIgnoresOneOfTheWrongSize) {
  view->setGuestDisplayScale(2);
  HostGPUCursor cursor{std::vector<std::uint8_t>(64 * 64 * 4, 255), 64, 64, 63, 63};
  view->presentCursor(cursor);
  GuestCursorImage c = view->guestCursor();
  EXPECT_FALSE(c.hidden);
  EXPECT_DOUBLE_EQ(c.pointWidth, 32);
  EXPECT_DOUBLE_EQ(c.pointHeight, 32);
  EXPECT_DOUBLE_EQ(c.hotX, 31.5);
  EXPECT_DOUBLE_EQ(c.hotY, 31.5);
  EXPECT_EQ(view->nativeCursorImageCount(), 1);

  const HostGPUCursor wrong[] = {{std::vector<std::uint8_t>(65 * 64 * 4), 65, 64, 0, 0},
                                 {std::vector<std::uint8_t>(16 * 16 * 4 - 1), 16, 16, 0, 0},
                                 {{}, 0, 0, 0, 0}};
  for (const auto& w : wrong) view->presentCursor(w);
  EXPECT_EQ(view->nativeCursorImageCount(), 1);
  EXPECT_DOUBLE_EQ(view->guestCursor().pointWidth, 32) << "the previous cursor stays";

  view->presentCursor(std::nullopt);
  EXPECT_TRUE(view->guestCursor().hidden);
}

TEST_F(GPUFrameViewLogicTest, keepsThePreviousFrameWhenTheImportFailsAndTracesWhenAsked) {
  ASSERT_TRUE(view->present(TestSurface(64, 64).fill().surface).ok());
  importWorks = false;
  clock.advance(1s);
  auto outcome = view->present(TestSurface(64, 64).fill().surface);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), GPUError::display("Cannot import GPU display surface"));
  EXPECT_EQ(shown(), std::make_pair(64, 64));
  ASSERT_EQ(lines.size(), 1u) << "printed with tracing off too";
  EXPECT_EQ(lines[0], "[GPU] Cannot import display surface 64x64; retained preceding frame");

  // Tracing on: the hold and the dark frame's lines, and a snapshot of an eligible dark frame.
  importWorks = true;
  tracing = true;
  snapshotDirectory = "/snapshots";
  lines.clear();
  ASSERT_TRUE(view->present(TestSurface(128, 64).surface).ok());  // held
  clock.advance(1200ms);                                           // shown by the expiry
  auto starts = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(starts("[GPU handoff] window=-1 hold t=1"), 1);
  EXPECT_EQ(starts("[GPU handoff] window=-1 expire t=2.2"), 1);
  EXPECT_EQ(starts("[GPU frame] window=-1 t=2.2 size=128x64 center=0,0,0,0"), 1);
  EXPECT_EQ(starts("[GPU dark source] window=-1 t=2.2 exact=128/128 near=128/128"), 1);
  EXPECT_EQ(starts("[GPU gate] window=-1 eligible=true classified=false fallback=true"), 1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].rfind("/snapshots/source--1-2-", 0), 0u) << snapshots[0];
}

TEST(GPUFrameViewBoundary, convertsBetweenTopLeftAndBottomLeftCoordinates) {
  EXPECT_EQ(toBottomLeft(DeviceRect{10, 20, 30, 40}, 100), (DeviceRect{10, 40, 30, 40}));
  EXPECT_EQ(toBottomLeft(toBottomLeft(DeviceRect{1, 2, 3, 4}, 50), 50), (DeviceRect{1, 2, 3, 4}));
  const ViewPoint p = session_view::fromTopLeft(5, 30, 100);
  EXPECT_DOUBLE_EQ(p.x, 5);
  EXPECT_DOUBLE_EQ(p.y, 70);
}

}  // namespace
}  // namespace halcyte
