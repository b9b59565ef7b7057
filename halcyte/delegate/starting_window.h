#pragma once

// The window shown while a VM boots for one request: centred on the primary
// screen and brought to the front; ordered out when the request ends or the
// holder goes.

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <memory>

namespace halcyte {

class StartingWindow {
 public:
  StartingWindow() = default;
  StartingWindow(const StartingWindow&) = delete;
  StartingWindow& operator=(const StartingWindow&) = delete;
  ~StartingWindow() { orderOut(); }

  void show(std::unique_ptr<QWidget> window) {
    orderOut();
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
    window_ = window.release();
  }
  void orderOut() {
    if (!window_) return;
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
  }
  bool shown() const { return window_ != nullptr; }

 private:
  QPointer<QWidget> window_;
};

}  // namespace halcyte
