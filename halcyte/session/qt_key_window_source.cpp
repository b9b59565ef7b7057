/*
 * Turns Qt's focus-window signal into key-window notices. Each signal leads to a fresh look at the
 * active widget, which is compared with the one remembered in `lastKey_`; observers hear only of a
 * difference, the old window's loss before the new one's gain.
 */
#include "halcyte/session/qt_key_window_source.h"

#include <QApplication>
#include <QWindow>
#include <utility>

namespace halcyte {

QtKeyWindowSource::QtKeyWindowSource() {
  // No context object ends this connection by itself, so the destructor must disconnect it.
  connection_ = QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [this](QWindow*) { activeChanged(); });
  lastKey_ = keyWindow();
}

QtKeyWindowSource::~QtKeyWindowSource() { QObject::disconnect(connection_); }

QtKeyWindowSource& QtKeyWindowSource::shared() {
  static QtKeyWindowSource* source = new QtKeyWindowSource;  // lives as long as the application
  return *source;
}

std::optional<KeyWindowSource::WindowId> QtKeyWindowSource::keyWindow() const {
  QWidget* active = QApplication::activeWindow();
  if (!active) return std::nullopt;
  return idOf(active);
}

bool QtKeyWindowSource::exists(WindowId window) const {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (idOf(widget) == window) return true;
  return false;
}

KeyWindowSource::ObserverId QtKeyWindowSource::addObserver(Observer observer) {
  observers_[next_] = std::move(observer);
  return next_++;
}

void QtKeyWindowSource::removeObserver(ObserverId id) { observers_.erase(id); }

void QtKeyWindowSource::activeChanged() {
  auto now = keyWindow();
  auto previous = std::exchange(lastKey_, now);
  if (previous == now) return;
  // A copy, so that observers may add or remove observers while being called; one removed
  // meanwhile still gets this round.
  auto observers = observers_;
  if (previous)
    for (auto& [id, observer] : observers) observer(*previous, false);
  if (now)
    for (auto& [id, observer] : observers) observer(*now, true);
}

}  // namespace halcyte
