// The session window's GPU frame view over a scripted graphics session: the
// session's frames and cursor reach the view on the main sequence, the view's
// size reaches the session as display sizes, and closing the window lets go
// of the session's observers. The frame view needs OpenGL: these cases run
// under Xvfb (see CMakeLists.txt); on the offscreen platform only the
// fallback without a frame view is checked.

#include "halcyte/session/session_gpu_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTest>
#include <mutex>

#include "Platform/core/log.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"
#include "testing/memfd_frame.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A graphics session the test drives: it keeps the observers the window
// installs and records the display sizes asked for.
class ScriptedGraphicsSession final : public HostGraphicsSession {
 public:
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return 1; }
  bool isRendererRunning() const override { return true; }
  void observeFrames(FrameObserver observer) override {
    ++frameObservers;
    frames = std::move(observer);
  }
  void observeCursor(CursorObserver observer) override {
    ++cursorObservers;
    cursor = std::move(observer);
  }
  void resizeDisplay(std::int64_t width, std::int64_t height) override { resizes.emplace_back(width, height); }
  void stop() override {}

  FrameObserver frames;
  CursorObserver cursor;
  int frameObservers = 0, cursorObservers = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> resizes;
};

struct GpuViewLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

std::shared_ptr<const GPUFrame> greyFrame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 0x80);
  return testing::memfdFrame(width, height, pixels);
}

HostGPUCursor arrow() {
  HostGPUCursor c;
  c.width = c.height = 16;
  c.rgba.assign(16 * 16 * 4, 0xff);
  return c;
}

// The display size a view asks for at scale 2: width down to a multiple of 8.
std::pair<std::int64_t, std::int64_t> guestSize(const QWidget& view) {
  return {std::int64_t(view.width()) * 2 / 8 * 8, std::int64_t(view.height()) * 2};
}

bool hostHasOpenGL() {
  testing::FakeMainExecutor probe;
  return bool(HostGPUFrameView::create(probe));
}

struct GPUSessionFixture {
  testing::TempDir dir;
  testing::FakeMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  testing::FakeAlertPresenter alerts;
  testing::FakeKeyWindowSource keyWindows;
  std::shared_ptr<ScriptedGraphicsSession> graphics = std::make_shared<ScriptedGraphicsSession>();

  std::shared_ptr<BrowserSessionWindow> make(std::shared_ptr<HostGraphicsSession> override = nullptr) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, keyWindows, {}, std::make_shared<GpuViewLowPowerOff>()};
    env.displayScale = 2;
    env.releaseVM = [](WarmVM vm) -> Task<bool> {
      vm.retirement->completed = true;
      co_return true;
    };
    WarmVM warm;
    warm.graphicsSession = graphics;
    VMConfig config;
    config.displayWidth = 1600;
    config.displayHeight = 1200;
    config.nativeChromeInset = 80;
    BrowserSessionWindow::Request request{warm, config};
    request.graphicsOverride = std::move(override);
    return BrowserSessionWindow::create(env, std::move(request));
  }

  // Runs what the observers posted, then Qt's events (paints among them).
  void settle(int milliseconds = 150) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
      executor.runPending();
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
};

TEST(SessionGPUViewTest, FramesCursorsAndResizesPassBetweenTheSessionAndTheView) {
  if (!hostHasOpenGL()) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  GPUSessionFixture f;
  auto session = f.make();
  PrecisionScrollVMView* vmView = session->precisionView();
  ASSERT_NE(vmView, nullptr);
  QPointer<HostGPUFrameView> view = vmView->gpuFrameView;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->parentWidget(), vmView);
  EXPECT_EQ(view->logic().guestDisplayScale(), 2.0);
  ASSERT_TRUE(f.graphics->frames && f.graphics->cursor);

  session->window()->resize(900, 700);
  session->window()->show();
  f.settle();
  EXPECT_EQ(view->geometry(), vmView->rect()) << "the frame view covers the VM view";
  f.executor.advance(100ms);
  ASSERT_EQ(f.graphics->resizes.size(), 1u);
  EXPECT_EQ(f.graphics->resizes.back(), guestSize(*vmView));

  // Observers may run on any thread: nothing reaches the view before the main sequence runs.
  f.graphics->cursor(arrow());
  f.graphics->frames(greyFrame(1600, 1200));
  EXPECT_EQ(view->nativeCursorImageCount(), 0);
  f.settle();
  EXPECT_EQ(view->nativeCursorImageCount(), 1);
  EXPECT_GE(session->graphicsPresentedFrameCount(), 1);
  const std::int64_t presented = session->graphicsPresentedFrameCount();
  f.graphics->frames(greyFrame(1600, 1200));
  f.settle();
  EXPECT_GT(session->graphicsPresentedFrameCount(), presented);

  // The pointer goes to the guest mapped through the frame view, which
  // draws the 1600 x 1200 frame at most at half size and centred.
  std::vector<std::pair<double, double>> sent;
  vmView->pointerBridgeSend = [&](double x, double y, std::int64_t, bool) { sent.emplace_back(x, y); };
  const QPointF corner(vmView->width() / 2.0 - 300, vmView->height() / 2.0 - 200);
  QTest::mouseClick(vmView, Qt::LeftButton, {}, corner.toPoint());
  ASSERT_FALSE(sent.empty());
  const auto expected = view->normalizedGuestPoint(view->mapFrom(vmView, corner.toPoint()));
  EXPECT_DOUBLE_EQ(sent.back().first, expected.first);
  EXPECT_DOUBLE_EQ(sent.back().second, expected.second);
  EXPECT_NEAR(sent.back().first, 100.0 / 800, 0.01) << "100 points into an 800 points wide picture";
  vmView->pointerBridgeSend = nullptr;

  // A larger window: the view's new size, in guest pixels, goes to the
  // session once the earlier request was answered or given up (1 s).
  session->window()->resize(1000, 760);
  f.settle();
  f.executor.advance(1200ms);
  f.settle(50);
  EXPECT_EQ(f.graphics->resizes.back(), guestSize(*vmView));

  // Closing: the view goes with the VM view and the session's observers are replaced.
  spawn(session->teardown());
  f.executor.advance(2s);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view);
  EXPECT_EQ(session->graphicsPresentedFrameCount(), 0);
  EXPECT_EQ(f.graphics->frameObservers, 2);
  EXPECT_EQ(f.graphics->cursorObservers, 2);
  f.graphics->frames(greyFrame(64, 64));
  f.graphics->cursor(std::nullopt);
  EXPECT_EQ(f.executor.runPending(), 0u) << "the replaced observers post nothing";
}

TEST(SessionGPUViewTest, AChildWindowShowsItsOwnOutput) {
  if (!hostHasOpenGL()) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  GPUSessionFixture f;
  auto output = std::make_shared<ScriptedGraphicsSession>();
  auto session = f.make(output);
  ASSERT_TRUE(session->precisionView()->gpuFrameView);
  EXPECT_EQ(output->frameObservers, 1);
  EXPECT_EQ(f.graphics->frameObservers, 0) << "the VM's own session stays with its root";
  spawn(session->teardown());
  f.executor.advance(2s);
}

TEST(SessionGPUViewTest, WithoutOpenGLTheWindowShowsTheVMDisplay) {
  if (hostHasOpenGL()) GTEST_SKIP() << "OpenGL is available here";
  GPUSessionFixture f;
  LogCapture log;
  auto session = f.make();
  EXPECT_FALSE(session->precisionView()->gpuFrameView);
  EXPECT_EQ(f.graphics->frameObservers, 0);
  EXPECT_TRUE(log.contains("[Session] no GPU frame view (Host OpenGL device unavailable)"));
  EXPECT_EQ(session->graphicsPresentedFrameCount(), 0);
  spawn(session->teardown());
  f.executor.advance(2s);
}

}  // namespace
}  // namespace halcyte
