// The panel's dialogs as sheets on the settings window (one at a time, in
// the order below), and the webcam effects editor as a window-modal dialog.

#include <QCloseEvent>
#include <QVBoxLayout>
#include <functional>

#include "halcyte/media/webcam_effects_view.h"
#include "halcyte/profile-settings/profile_editor_alerts.h"
#include "halcyte/profile-settings/profile_settings_rows.h"
#include "halcyte/profile-settings/profile_settings_view.h"
#include "halcyte/profile-settings/virus_total_key_check.h"

namespace halcyte {
namespace {

using Field = ProfileSettingsModel::Field;

// The alert's fields are std::string, while the panel's translated texts are QString.
std::string profileSettingsDialogsText(const char* english) { return profileSettingsText(english).toStdString(); }

// Ties an alert to the model state that caused it. The answer receives the index of the pressed
// button and passes the decision to the model; dialogs with a single button ignore the index.
struct Dialog {
  Field flag;
  Alert alert;
  std::function<void(ProfileSettingsModel&, std::size_t button)> answer;
};

// The dialog the model asks for first, if any.
std::optional<Dialog> pendingDialog(const ProfileSettingsModel& model) {
  // Shared by the branches below: it starts as a warning, and a branch that only offers a change
  // sets the informational style itself.
  Alert alert;
  alert.style = Alert::Style::warning;
  // The order of these checks is the priority. If a deletion failure and the delete confirmation
  // are both pending, the failure is shown first and the confirmation after its answer.
  if (model.diskDeletionFailure()) {
    const auto& failure = *model.diskDeletionFailure();
    alert.messageText = profileSettingsDialogsText("Browsing data could not be deleted");
    // An open session has an explanation of its own; for other failures the stored system text is
    // shown untranslated.
    alert.informativeText =
        failure.sessionOpen ? profileSettingsDialogsText("Close the session before deleting browsing data") : failure.systemText;
    alert.buttons = {profileSettingsDialogsText("OK")};
    return Dialog{Field::diskDeletionFailure, alert,
                  [](ProfileSettingsModel& m, std::size_t) { m.acknowledgeDiskDeletionFailure(); }};
  }
  if (model.showWarpMemoryConfirm()) {
    alert.style = Alert::Style::informational;
    alert.messageText = profileSettingsDialogsText("Increase VM memory?");
    alert.informativeText = profileSettingsDialogsText(
        "Cloudflare WARP requires at least 2 GB of RAM to run reliably. Would you like to increase the VM memory?");
    alert.buttons = {profileSettingsDialogsText("Increase to 2 GB"), profileSettingsDialogsText("Keep current")};
    // Index 0 is the first button, so "Increase to 2 GB" passes true and any other index keeps the
    // current memory.
    return Dialog{Field::showWarpMemoryConfirm, alert,
                  [](ProfileSettingsModel& m, std::size_t button) { m.answerWarpMemoryConfirm(button == 0); }};
  }
  if (model.showEncryptionWarning()) {
    // The pending value is the state being asked for, not the current one: true means encryption
    // is about to be turned on.
    alert.messageText = model.pendingEncryptOnDisk() ? profileSettingsDialogsText("Enable encryption?") : profileSettingsDialogsText("Disable encryption?");
    alert.informativeText = profileSettingsDialogsText(
        "Changing the encryption setting will delete all existing browsing data for this profile. This cannot be "
        "undone.");
    alert.buttons = {profileSettingsDialogsText("Delete data and continue"), profileSettingsDialogsText("Cancel")};
    return Dialog{Field::showEncryptionWarning, alert,
                  [](ProfileSettingsModel& m, std::size_t button) { m.answerEncryptionWarning(button == 0); }};
  }
  if (model.showPhishingPersistenceAlert()) {
    alert.style = Alert::Style::informational;
    alert.messageText = profileSettingsDialogsText("Enable data persistence?");
    alert.informativeText = profileSettingsDialogsText(
        "Phishing protection needs to remember which sites you\u2019ve visited so it can detect suspicious "
        "look-alikes. This requires retaining browsing data between sessions.");
    alert.buttons = {profileSettingsDialogsText("Enable Both"), profileSettingsDialogsText("Cancel")};
    return Dialog{Field::showPhishingPersistenceAlert, alert, [](ProfileSettingsModel& m, std::size_t button) {
                    m.answerPhishingPersistenceAlert(button == 0);
                  }};
  }
  if (model.showVirusTotalKeyError()) {
    alert.messageText = profileSettingsDialogsText("VirusTotal API Key Required");
    // The address is appended after translation, so it stays the same in every language.
    alert.informativeText =
        profileSettingsDialogsText("Enter a VirusTotal API key to enable download scanning. You can get a free key at:") + "\n" +
        virusTotalSignUpAddress();
    alert.buttons = {profileSettingsDialogsText("OK")};
    return Dialog{Field::showVirusTotalKeyError, alert,
                  [](ProfileSettingsModel& m, std::size_t) { m.acknowledgeVirusTotalKeyError(); }};
  }
  if (model.showDeleteDataConfirm()) {
    alert.messageText = profileSettingsDialogsText("Delete browsing data?");
    alert.informativeText = profileSettingsDialogsText(
        "This will permanently delete all bookmarks, history, cookies, and passwords for this profile. This cannot "
        "be undone.");
    alert.buttons = {profileSettingsDialogsText("Delete All Data"), profileSettingsDialogsText("Cancel")};
    return Dialog{Field::showDeleteDataConfirm, alert,
                  [](ProfileSettingsModel& m, std::size_t button) { m.answerDeleteData(button == 0); }};
  }
  if (model.vpnSecretsSaveFailure()) {
    // VPNSecrets supplies the complete alert, so the one prepared above is not used here.
    return Dialog{Field::vpnSecretsSaveFailure, VPNSecrets::saveFailedAlert(*model.vpnSecretsSaveFailure()),
                  [](ProfileSettingsModel& m, std::size_t) { m.acknowledgeVPNSecretsSaveFailure(); }};
  }
  if (model.profileSaveFailure()) {
    return Dialog{Field::profileSaveFailure,
                  ProfileEditorAlerts::saveFailed(model.draft().name, *model.profileSaveFailure()),
                  [](ProfileSettingsModel& m, std::size_t) { m.acknowledgeProfileSaveFailure(); }};
  }
  if (model.showDisableNativeTabsAlert()) {
    alert.messageText = profileSettingsDialogsText("Disable Native Tabs?");
    alert.informativeText = profileSettingsDialogsText(
        "Extensions require Chrome's native toolbar to display icons and popups. Native Tabs will be turned off for "
        "this profile.");
    alert.buttons = {profileSettingsDialogsText("Disable Native Tabs"), profileSettingsDialogsText("Cancel")};
    return Dialog{Field::showDisableNativeTabsAlert, alert, [](ProfileSettingsModel& m, std::size_t button) {
                    m.answerDisableNativeTabsAlert(button == 0);
                  }};
  }
  if (model.showEnrollmentBrowserAlert()) {
    using Answer = ProfileSettingsModel::EnrollmentAnswer;
    alert.messageText = profileSettingsDialogsText("Managed browsing requires Google Chrome");
    // Two forms share one flag. When a switch is on offer there are two buttons; otherwise a
    // single OK reports its own answer, which the model can tell apart from a cancel.
    if (model.enrollmentAlertOffersSwitch()) {
      alert.informativeText = profileSettingsDialogsText(
          "Google Workspace can only manage the Google Chrome browser. Switch this profile to Google Chrome to use "
          "the enrollment token.");
      alert.buttons = {profileSettingsDialogsText("Switch to Google Chrome"), profileSettingsDialogsText("Cancel")};
      return Dialog{Field::showEnrollmentBrowserAlert, alert, [](ProfileSettingsModel& m, std::size_t button) {
                      m.answerEnrollmentBrowserAlert(button == 0 ? Answer::switchToChrome : Answer::cancel);
                    }};
    }
    alert.informativeText = profileSettingsDialogsText(
        "Google Workspace can only manage the Google Chrome browser, and this profile\u2019s saved browsing data was "
        "created by Chromium. Delete the profile data in General settings first, then switch the browser to Google "
        "Chrome.");
    alert.buttons = {profileSettingsDialogsText("OK")};
    return Dialog{Field::showEnrollmentBrowserAlert, alert,
                  [](ProfileSettingsModel& m, std::size_t) { m.answerEnrollmentBrowserAlert(Answer::ok); }};
  }
  return std::nullopt;
}

// The effects editor's window: closing it from its title bar is Done.
class EffectsSheet final : public QWidget {
 public:
  // The dialog flag makes this a separate window although it has a parent. The parent still owns
  // it and is the window that its modality blocks.
  EffectsSheet(QWidget* parent, std::function<void()> onClose)
      : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), onClose_(std::move(onClose)) {}

 protected:
  // Runs for every close, including the one from closeEffectsSheet(), so the callback must
  // tolerate an editor that is already dismissed.
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (onClose_) onClose_();
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

// Brings the screen in line with the model's state. The effects editor is handled before the check
// for an open alert, so it can open or close while an alert waits for its answer.
void ProfileSettingsView::presentDialogs() {
  if (model_->showWebcamEffects() && !effectsSheet_) presentEffectsSheet();
  if (!model_->showWebcamEffects() && effectsSheet_) closeEffectsSheet();

  if (!presenting_.empty()) return;  // one sheet at a time; the next follows its answer
  auto dialog = pendingDialog(*model_);
  if (!dialog) return;
  // Recorded before beginSheet(), so that a nested call finds the place taken. Set afterwards, it
  // would stay behind if the response arrived at once, and would block later dialogs.
  presenting_.push_back(dialog->flag);
  // The view can be destroyed while the sheet is open; the guarded pointer then turns null and the
  // response is dropped.
  QPointer<ProfileSettingsView> self(this);
  auto answer = dialog->answer;
  environment_.alerts.beginSheet(dialog->alert, window(), [self, answer](AlertResponse response) {
    if (!self) return;
    // Cleared before the answer runs, because the answer changes the model and may lead back here,
    // where the next dialog must be free to open.
    self->presenting_.clear();
    answer(*self->model_, response.button);
    // Shows the next pending dialog, if there is one. Each answer therefore has to clear its
    // condition in the model, or the same dialog would come up again.
    self->presentDialogs();
  });
}

void ProfileSettingsView::presentEffectsSheet() {
  // Without an environment the editor cannot be built, so the request is withdrawn from the model
  // instead of staying pending.
  if (!environment_.effectsEnvironment) {
    model_->dismissWebcamEffects();
    return;
  }
  QPointer<ProfileSettingsView> self(this);
  // Closing the window and finishing in the editor both just dismiss the effects in the model. The
  // sheet is then taken down by presentDialogs() once the model no longer asks for it.
  auto* sheet = new EffectsSheet(window(), [self] {
    if (self) self->model_->dismissWebcamEffects();
  });
  // The sheet deletes itself after closing, so no other code here deletes it.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // Modality has to be set before the window is shown to take effect.
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setWindowTitle(profileSettingsText("Webcam Effects"));
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto& settings = model_->settings();
  effectsEditor_ = new WebcamEffectsView(environment_.effectsEnvironment(), settings.webcamEffects,
                                         settings.webcamDeviceID, [self] {
                                           if (self) self->model_->dismissWebcamEffects();
                                         });
  // Edits go straight into the draft; Cancel writes the value it opened with back.
  effectsEditor_->onEffectsChanged = [self](const WebcamEffects& effects) {
    if (self) self->model_->setWebcamEffects(effects);
  };
  // Adding the editor to the layout makes the sheet its parent, so both are destroyed together.
  layout->addWidget(effectsEditor_);
  effectsSheet_ = sheet;
  sheet->show();
}

void ProfileSettingsView::closeEffectsSheet() {
  // The editor goes away with its sheet, so this pointer is dropped first.
  effectsEditor_ = nullptr;
  if (QWidget* sheet = effectsSheet_) {
    // Cleared before close(), because closing runs the callback that dismisses the effects. If
    // that leads back to presentDialogs(), it finds no sheet left to close.
    effectsSheet_ = nullptr;
    sheet->close();
  }
}

}  // namespace halcyte
