// One frame of the brand header (backdrop, four rings, the mark and its
// shadow) at the launch picker's and the starting panel's sizes, drawn into
// an image at 2 device pixels per point, against a plain fill of the same
// image measured in the same run. The goal is under 1 ms a frame. Each figure is
// given as wall time and as the process's CPU time, which a busy machine does
// not inflate with time spent waiting for a core.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "halcyte/window-kit/brand_header.h"
#include "halcyte/window-kit/shot_look.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 400;

double cpuMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

struct Cost {
  double wall = 0, cpu = 0;  // microseconds per frame
};

// The cost per frame of `draw` on a fresh image of `size` points.
template <class Draw>
Cost perFrame(QSize size, Draw draw) {
  QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  draw(image);  // warm-up: caches, fonts, the shadow
  auto started = Clock::now();
  double cpuStarted = cpuMicroseconds();
  for (int i = 0; i < kFrames; ++i) draw(image);
  return {std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kFrames,
          (cpuMicroseconds() - cpuStarted) / kFrames};
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  applyShotLook(Brand::Scheme::light);

  struct Size {
    const char* name;
    double height, markWidth;
    int width;
  } sizes[] = {{"launch picker", 118, 44, 700}, {"starting panel", 150, 54, 360}};

  std::printf("%-16s %18s %18s %8s\n", "header", "fill wall/cpu (us)", "frame wall/cpu (us)", "ratio");
  for (const auto& size : sizes) {
    BrandHeader header(size.height, size.markWidth);
    header.resize(size.width, static_cast<int>(size.height));
    QSize points(size.width, static_cast<int>(size.height));
    Cost fill = perFrame(points, [](QImage& image) {
      QPainter painter(&image);
      painter.fillRect(QRectF(0, 0, image.width() / 2.0, image.height() / 2.0), Qt::white);
    });
    Cost frame = perFrame(points, [&](QImage& image) { header.render(&image); });
    std::printf("%-16s %8.1f / %7.1f %8.1f / %7.1f %7.1fx%s\n", size.name, fill.wall, fill.cpu, frame.wall, frame.cpu,
                frame.cpu / fill.cpu, frame.cpu < 1000 ? "" : "  (over 1 ms)");
  }
  return 0;
}
