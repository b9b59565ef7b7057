#pragma once

// The outer container of a window with native chrome: it holds the drop
// target taller than itself by the inset, bottom-aligned, so that the guest's
// top inset rows (where the guest browser draws its own tab strip) lie above
// it and are clipped. Reports when the pointer leaves it.

#include <QWidget>
#include <functional>

namespace halcyte {

class NativeChromeCropper final : public QWidget {
 public:
  // `insetPoints`: the clipped rows in points (inset / scale).
  NativeChromeCropper(QWidget* content, double insetPoints);

  std::function<void()> onExit;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QWidget* content_;
  double insetPoints_;
};

}  // namespace halcyte
