#pragma once

// The launch picker's window ("Start a Browser Session"): a decorated window
// titled "Halcyte" with the picker's view, centred. Open, Cancel and the
// close button each end it once; closing it by its button is no choice.

#include <QPointer>
#include <memory>

#include "Platform/settings/user_defaults.h"
#include "halcyte/profile-windows/launch_picker.h"

class QWidget;

namespace halcyte {

class QtLaunchPicker final : public LaunchPicker {
 public:
  // The app-wide network settings are read from `defaults`.
  explicit QtLaunchPicker(const UserDefaults& defaults = UserDefaults::standard());
  ~QtLaunchPicker() override;

  // Without its filling the picker has no profiles: false.
  bool show(std::optional<UUID> initialProfileID, Completion completion) override;
  bool present(const LaunchPickerInputs& inputs, Completion completion) override;
  bool isUp() const override { return window_ != nullptr; }
  void bringToFront() override;
  void close() override { finish(std::nullopt); }

  QWidget* window() const override { return window_; }
  // Ends the picker with `choice` (what Open does; Cancel closes the window, as its button does).
  void finish(std::optional<LaunchChoice> choice);

 private:
  const UserDefaults& defaults_;
  QPointer<QWidget> window_;
  Completion completion_;
};

}  // namespace halcyte
