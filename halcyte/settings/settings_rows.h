#pragma once

// The building blocks of the Settings window's panes: a pane that redraws its
// controls from the model, the section header, toggles with descriptions,
// dividers, pickers, text fields, warning boxes, copy buttons and the
// two-column row of the enrolment cards. Controls write to the model when
// the user changes them; a pane's refresh() puts every control back in step
// with the model without firing those writes.

#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halcyte/settings/settings_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace halcyte {

// The Settings window's text for an English key.
QString settingsText(const char* english);
QString settingsText(const std::string& english);

class SettingsPane : public QWidget {
 public:
  SettingsPane(SettingsModel& model, QWidget* parent = nullptr);

  SettingsModel& model() { return model_; }
  // The pane's column: blocks 20 points apart.
  QVBoxLayout* column() { return column_; }
  void add(QWidget* block);
  // Runs every refresher.
  void refresh();
  void onRefresh(std::function<void()> refresher);

 private:
  SettingsModel& model_;
  QVBoxLayout* column_;
  std::vector<std::function<void()>> refreshers_;
};

namespace SettingsRows {

enum class TextStyle { title2, headline, subheadline, body, callout, caption, caption2 };
QFont font(TextStyle style, bool bold = false);

QLabel* label(const QString& text, TextStyle style, QWidget* parent = nullptr);
// Callout, secondary colour, wrapping onto as many lines as it needs.
QLabel* description(const QString& text, QWidget* parent = nullptr);
QWidget* sectionHeader(const QString& title, const QString& subtitle);
QWidget* settingsDivider();
// The bare line of a divider, without its padding.
QWidget* hairline();
// Title (headline), description, then `control`, 6 points apart.
QWidget* settingRow(const QString& title, const QString& description, QWidget* control);

// A toggle with its description indented by 20 points.
QWidget* settingToggle(SettingsPane& pane, const QString& title, std::function<QString()> description,
                       std::function<bool()> value, std::function<void(bool)> changed,
                       std::function<bool()> enabled = nullptr, QCheckBox** toggle = nullptr);

// A pop-up picker of fixed width; a value outside the choices leaves it unselected.
template <typename T>
using Choices = std::vector<SettingsModel::Choice<T>>;
QComboBox* picker(SettingsPane& pane, int width, std::function<Choices<std::string>()> choices,
                  std::function<std::string()> value, std::function<void(const std::string&)> changed,
                  bool translateLabels);
QComboBox* integerPicker(SettingsPane& pane, int width, std::function<Choices<std::int64_t>()> choices,
                         std::function<std::int64_t()> value, std::function<void(std::int64_t)> changed,
                         bool translateLabels);

// A rounded text field; the model's value is put back only while the user is not editing it.
QLineEdit* textField(SettingsPane& pane, std::function<std::string()> value,
                     std::function<void(const std::string&)> edited, bool monospaced);

// The warning box: a triangle tinted `tint` beside a bold line and a secondary one.
QWidget* warningBox(const QColor& tint, const QString& title, const QString& body, int spacing);

// The small copy button: a checkmark while the model marks `id`, else "doc.on.doc".
QToolButton* copyButton(SettingsPane& pane, std::function<std::string()> text, std::string id);

// Label (secondary, 110 points wide) and a selectable value.
QWidget* row(const QString& label, const QString& value);

// A vertical layout of `owner` without margins, its items `spacing` points apart.
QVBoxLayout* stackedColumn(QWidget* owner, int spacing);

// A box of the Automation pane: 12 points of padding on a faint rounded fill.
QWidget* box(QWidget* content);

// One line of text, elided in the middle when it does not fit; selectable.
QLabel* middleElidedLabel(const QString& text, QWidget* parent = nullptr);

}  // namespace SettingsRows
}  // namespace halcyte
