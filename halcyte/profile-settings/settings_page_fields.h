#pragma once

// Fields the VPN & Ads and Enterprise pages share: an integer field in the
// user's locale, a masked field, a multi-line configuration editor, and the
// file chooser of the page's window.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halcyte/profile-settings/file_chooser.h"
#include "halcyte/profile-settings/profile_settings_rows.h"

namespace halcyte::SettingsPageFields {

// A rounded field for a 64-bit integer in the user's locale, `grouping`
// with digit grouping. Text that does not parse (letters, a number beyond
// 64 bits) changes nothing; the value is shown again once the field is left.
QLineEdit* integerField(ProfileSettingsPage& page, const QString& placeholder, int width, bool grouping,
                        std::function<std::int64_t()> value, std::function<void(std::int64_t)> edited);

// A rounded masked field.
QLineEdit* secureField(ProfileSettingsPage& page, const QString& placeholder, std::function<std::string()> value,
                       std::function<void(const std::string&)> edited);

// The multi-line editor of a configuration text: monospaced caption size,
// 120 to 200 points high, in a thin rounded frame.
QPlainTextEdit* configurationEditor(ProfileSettingsPage& page, std::function<std::string()> value,
                                    std::function<void(const std::string&)> edited);

// The environment's chooser, else a file dialog over the page's window.
std::unique_ptr<FileChooser> fileChooser(ProfileSettingsPage& page);

}  // namespace halcyte::SettingsPageFields
