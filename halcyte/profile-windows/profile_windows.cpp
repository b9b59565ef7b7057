/*
 * Builds, centres and raises top-level windows; the content becomes a child of the window through
 * its layout, while the caller holds the window itself.
 */
#include "halcyte/profile-windows/profile_windows.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace halcyte::ProfileWindows {

std::unique_ptr<QWidget> makeHostWindow(QWidget* content, const QString& title, Qt::WindowFlags flags) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | flags);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  return window;
}

void centreAndShow(QWidget& window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect available = screen->availableGeometry();
    // Uses the current size, so callers resize first: 700 x 560 in a 1920 x 1040 area at the
    // origin lands at (609, 239).
    window.move(available.center() - QPoint(window.width() / 2, window.height() / 2));
  }
  window.show();
  bringForward(window);
}

void bringForward(QWidget& window) {
  window.raise();
  window.activateWindow();
}

}  // namespace halcyte::ProfileWindows
