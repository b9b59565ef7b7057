#pragma once

// The animated brand header: the backdrop, four rings that grow and fade from
// the centre following the brand clock, and the white mark with a soft
// shadow. Repaints on a ~16 ms timer only while visible.

#include <QImage>
#include <array>
#include <QTimer>
#include <QWidget>

#include "halcyte/window-kit/brand.h"

namespace halcyte {

class BrandHeader : public QWidget {
 public:
  // Takes the width offered and the fixed `height` (points).
  BrandHeader(double height, double markWidth, QWidget* parent = nullptr);

  struct Ring {
    QRectF rect;
    double opacity;
    bool dashed;
  };
  // The four rings at instant `t` (seconds since the reference date) for a
  // header `size` large, back to front.
  static std::array<Ring, 4> rings(double t, QSizeF size, double markWidth);

  QSize sizeHint() const override;
  bool isAnimating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QRectF markRect() const;
  const QImage& cachedMarkLayer(qreal devicePixelRatio);
  const QImage& cachedBackdrop(qreal devicePixelRatio);

  double markWidth_;
  QTimer timer_;
  QImage markLayer_;  // the mark over its blurred shadow, rebuilt when the size changes
  QPoint markLayerOrigin_;  // where it goes, in device pixels
  QImage backdrop_;  // the backdrop, which does not move
  QImage frame_;  // the backdrop and rings of the frame being drawn
  Brand::Scheme backdropScheme_ = Brand::Scheme::light;
};

}  // namespace halcyte
