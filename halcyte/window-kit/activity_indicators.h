#pragma once

// The two small time-driven indicators of the setup window, both drawn from
// the brand clock while visible: the mini spinner before a status line or a
// running step, and the breathing dot of the rail's current stage.

#include <QTimer>
#include <QWidget>

namespace halcyte {

// Twelve spokes turning once a second.
class MiniSpinner : public QWidget {
 public:
  explicit MiniSpinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {12, 12}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
};

// A white dot 8 points across that breathes between 0.6 and full size and
// opacity, easing in and out over 0.9 s each way, from when it came on screen.
class PulsingDot : public QWidget {
 public:
  explicit PulsingDot(QWidget* parent = nullptr);

  // Scale (and opacity) `elapsed` seconds after the dot came on screen.
  static double scaleAt(double elapsed);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  double shownAt_ = 0;
};

}  // namespace halcyte
