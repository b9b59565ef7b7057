#pragma once

// The microphone level as a bar 6 pixels high: a rounded track in the
// secondary colour at 20 %, filled from the leading edge to `level` of its
// width, red above 0.8, yellow above 0.5, else green. Width changes
// animate linearly over 0.05 s. Main thread.

#include <QVariantAnimation>
#include <QWidget>

namespace halcyte {

class MicLevelBar final : public QWidget {
 public:
  explicit MicLevelBar(QWidget* parent = nullptr);

  void setLevel(float level);
  float level() const { return level_; }
  double shownLevel() const { return shown_; }
  // The fill colour for a level.
  static QColor colorFor(float level);

  QSize sizeHint() const override { return {200, 6}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  float level_ = 0;
  double shown_ = 0;
  QVariantAnimation animation_;
};

}  // namespace halcyte
