/*
 * Builds the alerts for deleting profiles, restarting sessions, discarding edits and reporting a
 * failed save. Each function fills a new Alert and returns it; showing it and acting on the answer
 * is left to the caller. Profile names pass through shown() before they enter a title, and the
 * texts are looked up in one translation context.
 */
#include "halcyte/profile-settings/profile_editor_alerts.h"

#include <QCoreApplication>

#include "halcyte/window-kit/profile_text.h"

namespace halcyte::ProfileEditorAlerts {
namespace {

// With the default n of -1 the text has no plural handling. A count of zero or more replaces %n
// and selects the plural form of the translation.
std::string profileEditorAlertsText(const char* source, const char* comment = nullptr, int n = -1) {
  return QCoreApplication::translate("ProfileEditorController", source, comment, n).toStdString();
}

// A name as an alert shows it: one line, so a stored line break cannot reshape the alert.
QString shown(const std::string& name) { return ProfileText::singleLine(QString::fromStdString(name)); }

}  // namespace

Alert profileInUse(const std::string& name) {
  Alert alert;
  alert.style = Alert::Style::informational;
  // This goes around the helper because %1 must be filled while the text is still a QString; the
  // helper already returns a std::string.
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "\u201C%1\u201D is open",
                                                  "Delete-profile refusal title")
                          .arg(shown(name))
                          .toStdString();
  alert.informativeText = profileEditorAlertsText("Close its window before deleting the profile.");
  alert.buttons = {profileEditorAlertsText("OK")};
  return alert;
}

Alert confirmDelete(const std::string& name, bool persistent) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "Delete \u201C%1\u201D?",
                                                  "Delete-profile confirmation title")
                          .arg(shown(name))
                          .toStdString();
  // Only a persistent profile has saved data to lose, so only its text mentions it.
  alert.informativeText = persistent ? profileEditorAlertsText("This will permanently delete the profile and all its saved browsing data.")
                                     : profileEditorAlertsText("This will delete the profile.");
  alert.buttons = {profileEditorAlertsText("Delete"), profileEditorAlertsText("Cancel")};
  return alert;
}

Alert confirmDeleteMany(std::int64_t count) {
  Alert alert;
  alert.style = Alert::Style::warning;
  // translate() takes the count as an int, so the number of profiles has to fit into one.
  alert.messageText = profileEditorAlertsText("Delete %n profiles?", nullptr, int(count));
  alert.informativeText = profileEditorAlertsText("Their saved browsing data will be permanently deleted.");
  alert.buttons = {profileEditorAlertsText("Delete"), profileEditorAlertsText("Cancel")};
  return alert;
}

Alert deletionIncomplete(const std::vector<std::string>& leftovers) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = profileEditorAlertsText("Some browsing data could not be deleted");
  std::string list;
  // Each entry brings its own leading line break: "a" and "b" become two bulleted lines below the
  // sentence. The sentence ends in a colon, so this expects at least one leftover.
  for (const auto& item : leftovers) list += "\n\u2022 " + item;
  alert.informativeText = profileEditorAlertsText("The profile is gone, but these remain on this computer and can be removed by hand:") + list;
  alert.buttons = {profileEditorAlertsText("OK")};
  return alert;
}

Alert restartSessions(std::int64_t count) {
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = profileEditorAlertsText("Restart session?");
  // One session gets a sentence without a number. Other counts go through %n, so 3 reads "Restart
  // 3 browser sessions to apply them?".
  alert.informativeText =
      count == 1 ? profileEditorAlertsText("Settings have changed. Restart the browser session to apply them?")
                 : profileEditorAlertsText("Settings have changed. Restart %n browser sessions to apply them?", nullptr, int(count));
  alert.buttons = {profileEditorAlertsText("Restart"), profileEditorAlertsText("Later")};
  return alert;
}

Alert discardEdits(const std::string& name) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "Discard your changes to \u201C%1\u201D?")
                          .arg(shown(name))
                          .toStdString();
  // The text speaks of the whole panel, since the edits are not listed one by one.
  alert.informativeText = profileEditorAlertsText("Its settings panel has changes that are not saved.");
  alert.buttons = {profileEditorAlertsText("Discard"), profileEditorAlertsText("Keep Editing")};
  return alert;
}

Alert saveFailed(const std::string& name, const std::string& reason) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "“%1” could not be saved completely")
                          .arg(shown(name))
                          .toStdString();
  // The reason is inserted as it is, without shown(), so its own line breaks survive. A blank line
  // separates it from the advice to save again.
  alert.informativeText =
      QCoreApplication::translate("ProfileEditorController", "%1\n\nThe settings stay open as you entered them; save again to retry.")
          .arg(QString::fromStdString(reason))
          .toStdString();
  alert.buttons = {profileEditorAlertsText("OK")};
  return alert;
}

}  // namespace halcyte::ProfileEditorAlerts
