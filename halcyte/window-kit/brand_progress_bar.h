#pragma once

// The brand progress bar: a faint capsule track with a sky-to-blue capsule
// fill. With a value the fill is as wide as that fraction (never narrower than
// the bar is high) and eases to a new value over 0.4 s; without one a segment
// sweeps across every 1.6 s following the brand clock.

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

namespace halcyte {

class BrandProgressBar : public QWidget {
 public:
  BrandProgressBar(std::optional<double> value, double height, QWidget* parent = nullptr);

  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }

  // Width of the determinate fill: max(height, width × the value clamped to
  // 0…1); a value that is not a number counts as 0.
  static double fillWidth(double value, double width, double height);
  // Left edge of the indeterminate segment at instant `t` on a bar `width` wide.
  static double sweepOffset(double t, double width);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateTimer();

  std::optional<double> value_;
  double shown_ = 0;  // the clamped fraction drawn now, eased towards value_
  QVariantAnimation easing_;
  QTimer timer_;
};

}  // namespace halcyte
