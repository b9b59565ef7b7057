/*
 * Builds the alerts about deleting profiles, restarting sessions and discarding edits. Each
 * function only fills in an Alert and returns it; showing it and acting on the answer is left to
 * the caller. Answers are told apart by button position, so in the questions the button that acts
 * stays first and the one that leaves things alone second.
 */
#include "halcyte/profiles-ui/profile_editor_alerts.h"

#include <QCoreApplication>

#include "halcyte/profiles-ui/profile_text.h"

namespace halcyte::ProfileEditorAlerts {
namespace {

// With the default n of -1 Qt leaves the text as it is; from 0 up it picks the plural form and
// puts the number in place of %n. Titles holding a name call translate directly, because arg needs
// the QString before it becomes a std::string.
std::string text(const char* source, const char* comment = nullptr, int n = -1) {
  return QCoreApplication::translate("ProfileEditorController", source, comment, n).toStdString();
}

// A name as an alert shows it: one line, so a stored line break cannot reshape the alert.
QString shown(const std::string& name) { return ProfileText::singleLine(QString::fromStdString(name)); }

}  // namespace

Alert profileInUse(const std::string& name) {
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "\u201C%1\u201D is open",
                                                  "Delete-profile refusal title")
                          .arg(shown(name))
                          .toStdString();
  alert.informativeText = text("Close its window before deleting the profile.");
  alert.buttons = {text("OK")};
  return alert;
}

Alert confirmDelete(const std::string& name, bool persistent) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "Delete \u201C%1\u201D?",
                                                  "Delete-profile confirmation title")
                          .arg(shown(name))
                          .toStdString();
  // Only a persistent profile has saved browsing data to warn about.
  alert.informativeText = persistent ? text("This will permanently delete the profile and all its saved browsing data.")
                                     : text("This will delete the profile.");
  alert.buttons = {text("Delete"), text("Cancel")};
  return alert;
}

Alert confirmDeleteMany(std::int64_t count) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = text("Delete %n profiles?", nullptr, int(count));
  alert.informativeText = text("Their saved browsing data will be permanently deleted.");
  alert.buttons = {text("Delete"), text("Cancel")};
  return alert;
}

Alert deletionIncomplete(const std::vector<std::string>& leftovers) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = text("Some browsing data could not be deleted");
  // Items are added after translation and exactly as given, one bullet line each, so they must
  // arrive ready to read. An empty list would leave the sentence ending at its colon.
  std::string list;
  for (const auto& item : leftovers) list += "\n\u2022 " + item;
  alert.informativeText = text("The profile is gone, but these remain on this computer and can be removed by hand:") + list;
  alert.buttons = {text("OK")};
  return alert;
}

Alert restartSessions(std::int64_t count) {
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = text("Restart session?");
  // One session gets a sentence without a number; a count of 3 gives "Restart 3 browser sessions".
  alert.informativeText =
      count == 1 ? text("Settings have changed. Restart the browser session to apply them?")
                 : text("Settings have changed. Restart %n browser sessions to apply them?", nullptr, int(count));
  alert.buttons = {text("Restart"), text("Later")};
  return alert;
}

Alert discardEdits(const std::string& name) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = QCoreApplication::translate("ProfileEditorController", "Discard your changes to \u201C%1\u201D?")
                          .arg(shown(name))
                          .toStdString();
  alert.informativeText = text("Its settings panel has changes that are not saved.");
  alert.buttons = {text("Discard"), text("Keep Editing")};
  return alert;
}

}  // namespace halcyte::ProfileEditorAlerts
