#pragma once

// The red ribbon across the bottom of a preview while face swap is on: the
// text, written twice in a row, moves left at 60 pixels a second and jumps
// back by one copy's width, which is seamless. Redrawn at most 30 times a
// second (the main executor's timer) while shown; the position comes from
// the injected wall clock, in seconds since 2001-01-01. The widget is the
// ribbon's area: it is `height` high at the bottom of the widget. Main
// thread.

#include <QFont>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"

namespace halcyte {

class FaceSwapBanner final : public QWidget {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr double kPixelsPerSecond = 60;
  static constexpr std::chrono::nanoseconds kRedrawInterval{33333334};  // 1/30 s, never faster

  FaceSwapBanner(MainExecutor& executor, WallClock now, QWidget* parent = nullptr);

  void setContent(double height, double fontSize, const std::string& text);
  void setMirrored(bool mirrored);

  // The left edge of the doubled text at `seconds` since 2001-01-01 for one
  // copy `copyWidth` wide: -((t mod (A / 60)) × 60 mod A).
  static double textOffset(double seconds, double copyWidth);
  double ribbonHeight() const { return height_; }
  int redrawsRequested() const { return redraws_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  MainExecutor& executor_;
  WallClock now_;
  double height_ = 0;
  double fontSize_ = 6;
  QString text_;
  // The doubled text's width, measured again only when the text, the font or
  // the screen's density changes: laying the text out costs a third of a
  // redraw.
  struct Measured {
    QString text;
    QFont font;
    int dpi = 0;
    double width = 0;
  };
  std::optional<Measured> measured_;
  bool mirrored_ = false;
  int redraws_ = 0;
  ScopedTimer timer_;
};

}  // namespace halcyte
