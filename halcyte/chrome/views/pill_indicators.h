#pragma once

// The small views of a tab pill, custom-painted: FaviconView (the tab's
// icon, or the globe), MediaIndicatorDot (camera or microphone in use) and
// CloseDot (the active pill's close button).

#include <QAbstractButton>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace halcyte {

class FaviconView final : public QWidget {
 public:
  // Largest favicon decoded: bytes in, pixels on each side, memory for the pixels.
  static constexpr qsizetype kMaxBytes = 1 << 20;
  static constexpr int kMaxSide = 1024;
  static constexpr int kAllocationLimitMB = 8;

  explicit FaviconView(QWidget* parent = nullptr);
  // Decodes once per change of the bytes; anything not a bitmap within the
  // limits shows the globe.
  void setData(const std::optional<std::string>& data);
  bool showsGlobe() const { return image_.isNull(); }
  const QImage& image() const { return image_; }
  QSize sizeHint() const override { return {14, 14}; }

  // The decoded bitmap, or a null image.
  static QImage decode(const std::string& bytes);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<std::string> data_;
  QImage image_;
};

// Draws nothing and takes no space unless the camera or the microphone is in use.
class MediaIndicatorDot final : public QWidget {
 public:
  explicit MediaIndicatorDot(QWidget* parent = nullptr);
  void setState(bool camera, bool microphone);
  QSize sizeHint() const override { return {6, 6}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool camera_ = false;
  bool microphone_ = false;
};

// The favicon in its 14 × 14 frame with the media dot over its
// bottom-trailing corner, 2 points out; the whole frame is the hit area.
class FaviconGroup final : public QWidget {
 public:
  explicit FaviconGroup(QWidget* parent);
  void setTab(const std::optional<std::string>& favicon, bool camera, bool microphone);
  FaviconView& favicon() { return *favicon_; }
  MediaIndicatorDot& dot() { return *dot_; }
  std::function<void()> onClick;  // none: presses pass to the pill
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void moveEvent(QMoveEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  FaviconView* favicon_;
  MediaIndicatorDot* dot_;  // a sibling, so it may reach past the frame
};

class CloseDot final : public QAbstractButton {
 public:
  explicit CloseDot(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {14, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace halcyte
