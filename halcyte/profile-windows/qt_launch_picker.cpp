/*
 * Shows one launch picker window at a time and answers its completion at most once. Presenting
 * stores the completion and the window; Open, Cancel, the close button and a newer picker all lead
 * to finish, which clears both before answering. A picker destroyed while up answers nobody.
 */
#include "halcyte/profile-windows/qt_launch_picker.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "halcyte/profile-windows/launch_picker_view.h"

namespace halcyte {

namespace {

// The picker's window: its close button is the same as Cancel.
class PickerWindow final : public QWidget {
 public:
  explicit PickerWindow(std::function<void()> onClose)
      : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), onClose_(std::move(onClose)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

QtLaunchPicker::QtLaunchPicker(const UserDefaults& defaults) : defaults_(defaults) {}

QtLaunchPicker::~QtLaunchPicker() {
  completion_ = nullptr;  // nobody to answer any more
  if (window_) delete window_.data();
}

bool QtLaunchPicker::show(std::optional<UUID> initialProfileID, Completion completion) {
  LaunchPickerInputs inputs;
  inputs.profileID = initialProfileID;
  return present(inputs, std::move(completion));
}

bool QtLaunchPicker::present(const LaunchPickerInputs& inputs, Completion completion) {
  // Checked first, so a refused request leaves a picker already up untouched; front() below also
  // needs a filled list, as value_or evaluates its argument even when a profile ID is given.
  if (inputs.profiles.empty()) return false;
  // A picker still up ends with no choice before the new completion is stored.
  finish(std::nullopt);
  LaunchPickerModel::Inputs view;
  view.interfaces = inputs.interfaces;
  view.suggestedColor = inputs.suggestedColor;
  view.onCreateProfile = inputs.createProfile;
  view.onOpen = [this](LaunchChoice choice) { finish(std::move(choice)); };
  // Cancel closes the window as its close button does, so the user's Cancel
  // reaches the application's last-window rule; other endings only hide it.
  view.onCancel = [this] {
    if (window_) {
      window_->close();
    } else {
      finish(std::nullopt);
    }
  };
  view.profiles = inputs.profiles;
  view.profileID = inputs.profileID.value_or(inputs.profiles.front().id());

  // An ordinary decorated window: the picker's content starts below its title bar.
  auto* window = new PickerWindow([this] { finish(std::nullopt); });
  window->setWindowTitle("Halcyte");
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new LaunchPickerView(std::move(view), defaults_));
  if (inputs.attachMenuBar) inputs.attachMenuBar(*window);
  // Sized after the content and any menu bar are in, since the centring below halves this size.
  window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
  }
  completion_ = std::move(completion);
  window_ = window;
  window->show();
  bringToFront();
  return true;
}

void QtLaunchPicker::bringToFront() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}

void QtLaunchPicker::finish(std::optional<LaunchChoice> choice) {
  // Taken out before the call, so a completion that presents another picker or calls finish again
  // cannot be answered twice.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (QWidget* window = window_) {
    // Cleared before hiding, and deleted later, because the caller may be a button or close event
    // inside this window.
    window_ = nullptr;
    window->hide();
    window->deleteLater();
  }
  if (completion) completion(std::move(choice));
}

}  // namespace halcyte
