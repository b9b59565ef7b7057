#include "halcyte/profile-settings/settings_window_delegate.h"

#include <QEvent>

namespace halcyte {

SettingsWindowDelegate::SettingsWindowDelegate(Profile originalProfile, std::function<void()> onCancel)
    : originalProfile_(std::move(originalProfile)), onCancel_(std::move(onCancel)) {}

bool SettingsWindowDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched->isWidgetType() && onCancel_) {
    // A copy: onCancel releases this object.
    auto onCancel = onCancel_;
    onCancel();
  }
  return false;  // the window closes
}

}  // namespace halcyte
