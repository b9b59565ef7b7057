// The frame view's widget on a real OpenGL context (under Xvfb with llvmpipe;
// skipped where the platform offers no OpenGL): a frame uploaded from its
// memfd is drawn the right way up and centred on black, and the guest's
// cursor becomes the widget's pointer. The grabbed picture is written to the
// build tree for a person to look at.

#include "halcyte/session/host_gpu_frame_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>

#include "testing/fake_main_executor.h"
#include "testing/memfd_frame.h"

namespace halcyte {
namespace {

// A sealed memfd frame whose top half is red and bottom half blue, with a
// white column at the left edge.
std::shared_ptr<const GPUFrame> twoColourFrame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      const bool top = y < height / 2;
      p[0] = x < 4 ? 255 : top ? 0 : 255;    // B
      p[1] = x < 4 ? 255 : 0;                // G
      p[2] = x < 4 ? 255 : top ? 255 : 0;    // R
      p[3] = 255;
    }
  return testing::memfdFrame(width, height, pixels);
}

void settle(int milliseconds = 200) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(HostGPUFrameViewTest, drawsTheFrameTheRightWayUpCentredOnBlack) {
  testing::FakeMainExecutor executor;
  auto created = HostGPUFrameView::create(executor);
  if (!created) {
    EXPECT_EQ(created.error(), GPUError::display("Host OpenGL device unavailable"));
    GTEST_SKIP() << "no OpenGL on this platform (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  }
  HostGPUFrameView& view = **created;
  view.resize(400, 200);
  view.show();
  settle();
  // A 200 x 200 frame in a 400 x 200 view: black bars left and right.
  ASSERT_TRUE(view.present(twoColourFrame(200, 200)).ok());
  settle();
  const QImage picture = view.grabFramebuffer();
  const char* out = std::getenv("HALCYTE_BINARY_DIR");
  if (out) picture.save(QString::fromStdString((std::filesystem::path(out) / "gpu-frame-view.png").string()));
  ASSERT_EQ(picture.width(), 400);
  EXPECT_EQ(picture.pixelColor(50, 100), QColor(0, 0, 0)) << "black around the frame";
  EXPECT_EQ(picture.pixelColor(350, 100), QColor(0, 0, 0));
  EXPECT_EQ(picture.pixelColor(200, 20), QColor(255, 0, 0)) << "the frame's top row at the top";
  EXPECT_EQ(picture.pixelColor(200, 180), QColor(0, 0, 255));
  EXPECT_EQ(picture.pixelColor(101, 100), QColor(255, 255, 255)) << "its left column at the left";
  EXPECT_GE(view.presentedFrameCount(), 1);

  // Scaled: a 100 x 100 frame drawn at twice its size, filtered, is the same picture.
  ASSERT_TRUE(view.present(twoColourFrame(100, 100)).ok());
  settle();
  const QImage scaled = view.grabFramebuffer();
  EXPECT_EQ(scaled.pixelColor(50, 100), QColor(0, 0, 0));
  EXPECT_EQ(scaled.pixelColor(200, 20), QColor(255, 0, 0));
  EXPECT_EQ(scaled.pixelColor(200, 180), QColor(0, 0, 255));
  EXPECT_EQ(scaled.pixelColor(102, 100), QColor(255, 255, 255));

  // The cursor: a 32 x 32 image at scale 2 is a 16-point cursor.
  view.setGuestDisplayScale(2);
  view.presentCursor(HostGPUCursor{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32, 4, 4});
  EXPECT_EQ(view.guestCursor().shape(), Qt::BitmapCursor);
  EXPECT_DOUBLE_EQ(view.guestCursor().pixmap().devicePixelRatio(), 2.0);
  view.presentCursor(std::nullopt);
  EXPECT_EQ(view.guestCursor().shape(), Qt::BlankCursor);
}

}  // namespace
}  // namespace halcyte
