#pragma once

// The eight panes of the Settings window, each built over the model and
// redrawn by its refresh().

#include <QColor>

#include "halcyte/settings/settings_rows.h"

namespace halcyte {

SettingsPane* makeGeneralPane(SettingsModel& model);
SettingsPane* makeHardwarePane(SettingsModel& model);
SettingsPane* makeInputPane(SettingsModel& model);
SettingsPane* makeDisplayPane(SettingsModel& model);
SettingsPane* makeNetworkPane(SettingsModel& model);
SettingsPane* makeAutomationPane(SettingsModel& model);
SettingsPane* makeManagedPane(SettingsModel& model);
SettingsPane* makeStoragePane(SettingsModel& model);

SettingsPane* makePane(SettingsModel& model, AppSettingsCategory category);

// The system colours the panes use, for the current scheme.
namespace SettingsColors {
QColor named(const char* name, const QPalette& palette);  // "red", "yellow", "orange", "green", ...
}

}  // namespace halcyte
