/*
 * Checks the conversion of video frames to BGRA, the forwarding of sink frames and the behaviour
 * on a machine without cameras. The first two tests use small frames made in memory, so they need
 * no camera; the last one is skipped where a camera exists.
 */
#include "halcyte/media/qt_camera_source.h"

#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QVideoFrameFormat>
#include <cstring>

namespace halcyte {
namespace {

// A 4 × 2 frame whose planes are filled by `fill` (plane index, bytes, size).
QVideoFrame makeFrame(QVideoFrameFormat::PixelFormat format,
                      const std::function<void(int, uchar*, qsizetype, int)>& fill) {
  QVideoFrame frame(QVideoFrameFormat(QSize(4, 2), format));
  EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
  for (int plane = 0; plane < frame.planeCount(); ++plane)
    fill(plane, frame.bits(plane), frame.mappedBytes(plane), frame.bytesPerLine(plane));
  // Unmapping ends the write access, so that bgraFrameFrom() can map the frame again for reading.
  frame.unmap();
  return frame;
}

// Frames arrive in the camera's own pixel format; the stream takes BGRA.
TEST(QtCameraSource, ConvertsFramesOfSeveralPixelFormatsToBGRA) {
  // Repeats four bytes through the buffer, in memory order whatever the parameter names say. For
  // RGBA the call (30, 20, 10) puts red first; for YUYV the four bytes are Y, U, Y, V, so (235,
  // 128, 235, 128) is white in video range.
  auto pattern = [](uchar b, uchar g, uchar r, uchar a = 255) {
    return [=](int, uchar* bits, qsizetype size, int) {
      for (qsizetype i = 0; i + 3 < size; i += 4) bits[i] = b, bits[i + 1] = g, bits[i + 2] = r, bits[i + 3] = a;
    };
  };
  struct Case {
    const char* name;
    QVideoFrame frame;
    std::array<int, 3> bgr;
    // Reordering channels must be exact, while YUV arithmetic may round, hence 3 for those cases.
    int tolerance;
  } cases[] = {
      {"BGRA", makeFrame(QVideoFrameFormat::Format_BGRA8888, pattern(10, 20, 30)), {10, 20, 30}, 0},
      {"RGBA", makeFrame(QVideoFrameFormat::Format_RGBA8888, pattern(30, 20, 10)), {10, 20, 30}, 0},
      {"YUYV white", makeFrame(QVideoFrameFormat::Format_YUYV, pattern(235, 128, 235, 128)), {255, 255, 255}, 3},
      {"NV12 black",
       makeFrame(QVideoFrameFormat::Format_NV12,
                 [](int plane, uchar* bits, qsizetype size, int) { std::memset(bits, plane == 0 ? 16 : 128, size); }),
       {0, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    auto frame = bgraFrameFrom(c.frame);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->width, 4) << c.name;
    EXPECT_EQ(frame->height, 2) << c.name;
    ASSERT_TRUE(frame->hasPixels()) << c.name;
    // The last pixel of the second row: one row down, then three pixels of four bytes. A wrong row
    // length would show up here but not in the first pixel.
    const std::uint8_t* last = frame->pixels.data() + frame->bytesPerRow + 12;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(last[i], c.bgr[i], c.tolerance) << c.name << " channel " << i;
  }
  EXPECT_FALSE(bgraFrameFrom(QVideoFrame()));
}

TEST(QtCameraSource, ForwardsSinkFramesUntilStopped) {
  int frames = 0;
  std::optional<BGRAFrame> last;
  VideoFrameForwarder forwarder([&](std::unique_ptr<CapturedFrame> frame) {
    ++frames;
    last = frame->toBGRA();
  });
  QVideoFrame frame = makeFrame(QVideoFrameFormat::Format_BGRA8888, [](int, uchar* bits, qsizetype size, int) {
    std::memset(bits, 0x40, size);
  });
  // The sink emits its signal inside this call and the connection is direct, so the count can be
  // checked without an event loop.
  forwarder.sink()->setVideoFrame(frame);
  EXPECT_EQ(frames, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->pixels[0], 0x40);
  forwarder.stop();
  forwarder.sink()->setVideoFrame(frame);
  EXPECT_EQ(frames, 1);
}

TEST(QtCameraSource, WithoutACameraThereAreNoFormatsAndNoCapture) {
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  QtCameraSource source;
  EXPECT_FALSE(source.formats(std::nullopt));
  // An unknown ID falls back to the default camera, which is null here too.
  EXPECT_FALSE(source.formats("unknown"));
  auto started = source.start(std::nullopt, {640, 480, 30}, [](std::unique_ptr<CapturedFrame>) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), CameraSource::StartFailure::inputRefused);
  // Stopping after a failed start must do no harm.
  source.stop();
}

}  // namespace
}  // namespace halcyte
