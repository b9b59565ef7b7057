#pragma once

// The questions and refusals of the profile windows' controller, as alerts:
// the action button first, the action taken only for that answer.

#include <cstdint>
#include <string>
#include <vector>

#include "halcyte/app-state/alert_presenter.h"

namespace halcyte::ProfileEditorAlerts {

// "“Work” is open": one "OK".
Alert profileInUse(const std::string& name);
// "Delete “Work”?" with the text for a persistent or a private profile.
Alert confirmDelete(const std::string& name, bool persistent);
// "Delete 3 profiles?"
Alert confirmDeleteMany(std::int64_t count);
// The leftovers a delete could not remove, in one alert.
Alert deletionIncomplete(const std::vector<std::string>& leftovers);
// "Restart session?" for one or several sessions: "Restart", "Later".
Alert restartSessions(std::int64_t count);
// A panel with unsaved edits is about to be replaced: "Discard", "Keep Editing".
Alert discardEdits(const std::string& name);
// Save did not store everything (a secret the keyring refused or did not
// take in time, a file that could not be written), with the reason: one "OK".
Alert saveFailed(const std::string& name, const std::string& reason);

}  // namespace halcyte::ProfileEditorAlerts
