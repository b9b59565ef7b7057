#pragma once

// The builders every page of the profile settings editor is made of, and
// the page they build into: a column whose controls are put back in step
// with the model by refresh() (which never fires an edit), while a user's
// change goes to the model method the builder was given.

#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/profile-settings/profile_settings_environment.h"
#include "halcyte/profile-settings/profile_settings_model.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace halcyte {

// The editor's text for an English source text.
QString profileSettingsText(const char* english);
// The pages' short form of profileSettingsText: each page says `using settings_text::tr;`.
namespace settings_text {
inline QString tr(const char* english) { return profileSettingsText(english); }
}  // namespace settings_text

class ProfileSettingsPage : public QWidget {
 public:
  ProfileSettingsPage(ProfileSettingsModel& model, const ProfileSettingsEnvironment& environment,
                      QWidget* parent = nullptr);

  ProfileSettingsModel& model() { return model_; }
  const ProfileSettingsEnvironment& environment() const { return environment_; }
  // The page's column: items 20 points apart.
  QVBoxLayout* column() { return column_; }
  void add(QWidget* item);
  // Runs every refresher.
  void refresh();
  // Runs `refresher` now and on every refresh.
  void onRefresh(std::function<void()> refresher);

 private:
  ProfileSettingsModel& model_;
  const ProfileSettingsEnvironment& environment_;
  QVBoxLayout* column_;
  std::vector<std::function<void()>> refreshers_;
};

namespace ProfileSettingsRows {

// The header that opens a page: title 2 bold, the subtitle secondary.
QWidget* sectionHeader(const QString& title, const QString& subtitle);
// The separator between groups of rows, 2 points above and below.
QWidget* settingsDivider();
// A help text: callout, secondary, wrapping.
QLabel* settingDescription(const QString& text, QWidget* parent = nullptr);
// A headline-size title.
QLabel* heading(const QString& text, QWidget* parent = nullptr);
// A column of `items`, `spacing` apart, indented by `indent`.
QWidget* stack(const std::vector<QWidget*>& items, int spacing, int indent = 0);

// A setting row: the checkbox with its title, a badge when given, the help
// text under it indented by 20. `enabled` none: always enabled. `dimmed`:
// the whole row at 50 % opacity while it returns true.
struct Toggle {
  QString title;
  std::function<QString()> description;
  std::function<bool()> value;
  std::function<void(bool)> changed;
  std::function<bool()> enabled;
  std::optional<QString> badge;
  std::function<bool()> dimmed;
};
QWidget* settingToggle(ProfileSettingsPage& page, Toggle toggle, QCheckBox** box = nullptr);

// A rounded single-line field showing `value`; `edited` hears every change the user makes.
QLineEdit* textField(ProfileSettingsPage& page, const QString& placeholder, int width,
                     std::function<std::string()> value, std::function<void(const std::string&)> edited);

// A pop-up menu of fixed width. `entries` is read at every refresh; a value
// that no entry holds leaves nothing selected. A separator has an empty title and no value.
struct MenuEntry {
  QString title;
  std::string value;
  QIcon icon;
  bool separator = false;
};
QComboBox* popUp(ProfileSettingsPage& page, int width, std::function<std::vector<MenuEntry>()> entries,
                 std::function<std::optional<std::string>()> value, std::function<void(const std::string&)> chosen);

// A label of `symbol` in `tint` and `text` in callout, padded 10 on a
// rounded rectangle of the tint at 8 %: the pages' information and notice boxes.
QWidget* noteBox(const char* symbol, const QColor& tint, const QString& text);

// A column of rows with no space between them and a divider between
// consecutive rows, on the window's secondary background clipped to a
// rounded rectangle of radius 8: the pages' list boxes.
class ListBox final : public QWidget {
 public:
  ListBox();
  // Removes every row.
  void clear();
  // A new last row padded 6 points top and bottom and 10 at the sides; its
  // parentWidget() owns what goes into it.
  QHBoxLayout* addRow();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* layout_;
};

// Shows or hides `widget` at each refresh.
void shownWhile(ProfileSettingsPage& page, QWidget* widget, std::function<bool()> condition);

// The system colours the editor names.
QColor systemColor(SettingsTileColor color, const QPalette& palette);
QColor systemBlue(const QPalette& palette);
QColor systemGreen(const QPalette& palette);
QColor systemRed(const QPalette& palette);

}  // namespace ProfileSettingsRows
}  // namespace halcyte
