// One frame of the brand header (backdrop, four rings, the mark and its
// shadow) at the launch picker's and the starting panel's sizes, drawn into
// an image at 2 device pixels per point, against a plain fill of the same
// image measured in the same run. The goal is under 1 ms a frame.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>

#include "halcyte/setup/brand_header.h"
#include "halcyte/setup/shot_look.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 400;

// Microseconds per frame of `draw` on a fresh image of `size` points.
template <class Draw>
double perFrame(QSize size, Draw draw) {
  QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  draw(image);  // warm-up: caches, fonts, the shadow
  auto started = Clock::now();
  for (int i = 0; i < kFrames; ++i) draw(image);
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kFrames;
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

  std::printf("%-16s %14s %14s %8s\n", "header", "fill (us)", "frame (us)", "ratio");
  for (const auto& size : sizes) {
    BrandHeader header(size.height, size.markWidth);
    header.resize(size.width, static_cast<int>(size.height));
    QSize points(size.width, static_cast<int>(size.height));
    double fill = perFrame(points, [](QImage& image) {
      QPainter painter(&image);
      painter.fillRect(QRectF(0, 0, image.width() / 2.0, image.height() / 2.0), Qt::white);
    });
    double frame = perFrame(points, [&](QImage& image) { header.render(&image); });
    std::printf("%-16s %14.1f %14.1f %7.1fx%s\n", size.name, fill, frame, frame / fill,
                frame < 1000 ? "" : "  (over 1 ms)");
  }
  return 0;
}
