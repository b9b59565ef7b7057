#pragma once

// Makes closing a profile's settings panel (its close button, the window
// manager's close) the same as Cancel: installed on the panel as an event
// filter, it runs `onCancel` when the panel is about to close, and lets the
// close go ahead. The controller removes it before it closes the panel itself.

#include <QObject>
#include <functional>

#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class SettingsWindowDelegate final : public QObject {
 public:
  SettingsWindowDelegate(Profile originalProfile, std::function<void()> onCancel);

  const Profile& originalProfile() const { return originalProfile_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const Profile originalProfile_;
  const std::function<void()> onCancel_;
};

}  // namespace halcyte
