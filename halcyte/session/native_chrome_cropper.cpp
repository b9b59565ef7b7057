/*
 * Refits the held widget on each resize and passes a pointer exit on to onExit.
 */
#include "halcyte/session/native_chrome_cropper.h"

#include <cmath>

namespace halcyte {

NativeChromeCropper::NativeChromeCropper(QWidget* content, double insetPoints)
    : content_(content), insetPoints_(insetPoints) {
  content_->setParent(this);
  setMouseTracking(true);
}

void NativeChromeCropper::resizeEvent(QResizeEvent*) {
  int inset = int(std::lround(insetPoints_));
  // With inset 40 and height 600 it spans -40 to 600.
  content_->setGeometry(0, -inset, width(), height() + inset);
}

void NativeChromeCropper::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (onExit) onExit();
}

}  // namespace halcyte
