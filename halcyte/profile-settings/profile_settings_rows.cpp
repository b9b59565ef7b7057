/*
 * Builds the controls of a settings page and keeps them in step with values read through
 * callbacks. A builder such as settingToggle, textField or popUp creates its widget, connects the
 * user's edits to a callback, and registers a refresher with the page. Data then flows two ways:
 * user signals go out through the callbacks, and refresh() pulls current values back in with the
 * control's signals blocked. The remaining helpers supply layout, painted backgrounds and colors
 * picked for the light or dark scheme.
 */
#include "halcyte/profile-settings/profile_settings_rows.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <memory>

#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

// Translations are looked up under the fixed context "ProfileSettingsView"; a string without a
// translation comes back as the English text.
QString profileSettingsText(const char* english) { return QCoreApplication::translate("ProfileSettingsView", english); }

ProfileSettingsPage::ProfileSettingsPage(ProfileSettingsModel& model, const ProfileSettingsEnvironment& environment,
                                         QWidget* parent)
    : QWidget(parent), model_(model), environment_(environment) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(20);
  // Keeps the blocks packed at the top when the page is taller than its content, instead of
  // spreading them out.
  column_->setAlignment(Qt::AlignTop);
}

void ProfileSettingsPage::add(QWidget* item) { column_->addWidget(item); }

// Refreshers run in the order they were registered. None may call onRefresh from here, since
// growing the vector would invalidate this loop.
void ProfileSettingsPage::refresh() {
  for (auto& refresher : refreshers_) refresher();
}

// Runs the refresher once before storing it, so a control has its values as soon as it is built.
// Whatever the refresher captures must therefore be ready at the call, and captured widget
// pointers must stay valid for as long as refresh() can run.
void ProfileSettingsPage::onRefresh(std::function<void()> refresher) {
  refresher();
  refreshers_.push_back(std::move(refresher));
}

namespace ProfileSettingsRows {
namespace {

using SettingsRows::TextStyle;

QVBoxLayout* columnOf(QWidget* owner, int spacing) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// A rounded fill behind its children.
class TintedBox final : public QFrame {
 public:
  TintedBox(QColor fill, double radius) : fill_(fill), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(path, fill_);
  }

 private:
  QColor fill_;
  double radius_;
};

// The badge: bold white caption 2 on a blue capsule.
class Badge final : public QLabel {
 public:
  Badge(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFont(SettingsRows::font(TextStyle::caption2, true));
    setContentsMargins(6, 2, 6, 2);
    SetupStyle::setTextColor(this, Qt::white);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      // The inner scope ends this painter before QLabel paints the text, because a widget can have
      // only one active painter at a time.
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath path;
      // Half the height as radius turns the ends into semicircles: a badge 18 high gets a radius
      // of 9.
      path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
      painter.fillPath(path, systemBlue(palette()));
    }
    QLabel::paintEvent(event);
  }
};

void setDimmed(QWidget* widget, bool dimmed) {
  if (!dimmed) {
    // The widget owns its effect, so setting null also deletes the old one.
    widget->setGraphicsEffect(nullptr);
    return;
  }
  // Refreshes call this repeatedly; an effect already in place is kept rather than rebuilt.
  if (widget->graphicsEffect()) return;
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0.5);
  widget->setGraphicsEffect(effect);
}

}  // namespace

QWidget* sectionHeader(const QString& title, const QString& subtitle) {
  return SettingsRows::sectionHeader(title, subtitle);
}

QWidget* settingsDivider() { return SettingsRows::settingsDivider(); }

QLabel* settingDescription(const QString& text, QWidget* parent) {
  auto* label = SettingsRows::description(text, parent);
  label->setObjectName("settingDescription");
  return label;
}

QLabel* heading(const QString& text, QWidget* parent) {
  return SettingsRows::label(text, TextStyle::headline, parent);
}

QWidget* stack(const std::vector<QWidget*>& items, int spacing, int indent) {
  auto* holder = new QWidget;
  auto* layout = columnOf(holder, spacing);
  // Must follow columnOf, which sets all margins to zero.
  layout->setContentsMargins(indent, 0, 0, 0);
  for (QWidget* item : items) {
    // Fixed-width controls and buttons sit at the leading edge; text and rows take the width.
    bool leading = item->sizePolicy().horizontalPolicy() == QSizePolicy::Fixed || qobject_cast<QAbstractButton*>(item);
    layout->addWidget(item, 0, leading ? Qt::AlignLeft : Qt::Alignment());
  }
  return holder;
}

// The value and description callbacks are required; badge, enabled and dimmed are optional. The
// refresher holds its own copy of the toggle, so the caller's may go away. If box is given, it
// receives the check box, which still belongs to the returned block.
QWidget* settingToggle(ProfileSettingsPage& page, Toggle toggle, QCheckBox** box) {
  auto* block = new QWidget;
  block->setObjectName("settingToggle");
  auto* layout = columnOf(block, 4);
  auto* line = new QWidget(block);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* check = new QCheckBox(toggle.title, line);
  check->setFont(SettingsRows::font(TextStyle::body));
  row->addWidget(check);
  if (toggle.badge) row->addWidget(new Badge(*toggle.badge, line));
  row->addStretch();
  layout->addWidget(line);
  auto* text = settingDescription(toggle.description(), block);
  text->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(text);
  // clicked, not toggled: only the user's change reaches the model.
  QObject::connect(check, &QCheckBox::clicked, check, [changed = toggle.changed](bool on) { changed(on); });
  page.onRefresh([block, check, text, toggle] {
    // setChecked emits toggled, so without the blocker code connected to the check box through the
    // box pointer would take a refresh for a change.
    QSignalBlocker blocker(check);
    check->setChecked(toggle.value());
    if (toggle.enabled) check->setEnabled(toggle.enabled());
    text->setText(toggle.description());
    if (toggle.dimmed) setDimmed(block, toggle.dimmed());
  });
  if (box) *box = check;
  return block;
}

// A width of zero or less leaves the field free to stretch. textEdited fires for typing but not
// for setText, so a refresh is not reported as an edit.
QLineEdit* textField(ProfileSettingsPage& page, const QString& placeholder, int width,
                     std::function<std::string()> value, std::function<void(const std::string&)> edited) {
  auto* field = new QLineEdit;
  field->setFont(SettingsRows::font(TextStyle::body));
  field->setPlaceholderText(placeholder);
  if (width > 0) field->setFixedWidth(width);
  QObject::connect(field, &QLineEdit::textEdited, field,
                   [edited](const QString& text) { edited(text.toStdString()); });
  page.onRefresh([field, value] {
    QString text = QString::fromStdString(value());
    // Leaves the cursor, selection and undo history alone when the text already matches, as when a
    // refresh follows the user's own typing.
    if (field->text() == text) return;
    QSignalBlocker blocker(field);
    // Read before setText, which moves the cursor to the end.
    int cursor = field->cursorPosition();
    field->setText(text);
    // A focused field keeps its cursor, limited to the new length: cursor 8 with a new text of 5
    // characters lands at 5. An unfocused field shows the start of its text.
    field->setCursorPosition(field->hasFocus() ? std::min(cursor, int(text.size())) : 0);
  });
  return field;
}

QComboBox* popUp(ProfileSettingsPage& page, int width, std::function<std::vector<MenuEntry>()> entries,
                 std::function<std::optional<std::string>()> value, std::function<void(const std::string&)> chosen) {
  auto* combo = new QComboBox;
  combo->setFixedWidth(width);
  combo->setFont(SettingsRows::font(TextStyle::body));
  // The entries now in the combo, shared by the click handler and the refresher. Separators take
  // an index in both, so a combo index is also an index into this list.
  auto shown = std::make_shared<std::vector<MenuEntry>>();
  QObject::connect(combo, &QComboBox::activated, combo, [shown, chosen](int index) {
    if (index < 0 || std::size_t(index) >= shown->size() || (*shown)[std::size_t(index)].separator) return;
    chosen((*shown)[std::size_t(index)].value);
  });
  page.onRefresh([combo, shown, entries, value] {
    QSignalBlocker blocker(combo);
    auto list = entries();
    bool same = list.size() == shown->size();
    // Runs only when the sizes match, which keeps the index into shown in range. An unchanged list
    // skips the rebuild.
    for (std::size_t i = 0; same && i < list.size(); ++i) {
      same = list[i].title == (*shown)[i].title && list[i].value == (*shown)[i].value &&
             list[i].separator == (*shown)[i].separator;
    }
    if (!same) {
      combo->clear();
      for (const auto& entry : list) {
        if (entry.separator) {
          combo->insertSeparator(combo->count());
        } else {
          combo->addItem(entry.icon, entry.title);
        }
      }
      *shown = std::move(list);
    }
    auto selected = value();
    // Stays -1, which clears the selection, when there is no value or no entry matches. With
    // entries A, separator, B and the value of B, the result is 2; among duplicate values the last
    // wins.
    int index = -1;
    for (std::size_t i = 0; selected && i < shown->size(); ++i) {
      if (!(*shown)[i].separator && (*shown)[i].value == *selected) index = int(i);
    }
    combo->setCurrentIndex(index);
  });
  return combo;
}

QWidget* noteBox(const char* symbol, const QColor& tint, const QString& text) {
  QColor fill = tint;
  // Only the fill is made faint; the icon below still uses the full tint.
  fill.setAlphaF(0.08f);
  auto* box = new TintedBox(fill, 8);
  box->setObjectName("noteBox");
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(6);
  auto* icon = new QLabel(box);
  icon->setPixmap(Symbols::pixmap(symbol, tint, 14, 2));
  icon->setFixedSize(16, 16);
  // Holds the icon beside the first line when the text wraps.
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* label = SettingsRows::label(text, TextStyle::callout, box);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return box;
}

ListBox::ListBox() {
  setObjectName("listBox");
  layout_ = columnOf(this, 0);
}

// A layout item does not own its widget, so both are deleted. Deletion is immediate: layouts
// returned by addRow become invalid, and a widget inside a row must not trigger this from its own
// signal.
void ListBox::clear() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

QHBoxLayout* ListBox::addRow() {
  // A line goes before each row but the first, so three rows make five layout items.
  if (layout_->count() > 0) layout_->addWidget(SettingsRows::hairline());
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 6, 10, 6);
  line->setSpacing(8);
  layout_->addWidget(row);
  return line;
}

// The rows paint no background of their own: the rounded fill is the clip.
void ListBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(path, palette().color(QPalette::AlternateBase));
}

// The condition is also checked at once, so give the widget its parent first: showing a parentless
// widget opens it as a window.
void shownWhile(ProfileSettingsPage& page, QWidget* widget, std::function<bool()> condition) {
  page.onRefresh([widget, condition] { widget->setVisible(condition()); });
}

QColor systemColor(SettingsTileColor color, const QPalette& palette) {
  const bool dark = Brand::schemeOf(palette) == Brand::Scheme::dark;
  auto pick = [dark](QColor light, QColor darkVariant) { return dark ? darkVariant : light; };
  switch (color) {
    case SettingsTileColor::gray: return pick(QColor(142, 142, 147), QColor(152, 152, 157));
    case SettingsTileColor::orange: return pick(QColor(255, 149, 0), QColor(255, 159, 10));
    case SettingsTileColor::pink: return pick(QColor(255, 45, 85), QColor(255, 55, 95));
    case SettingsTileColor::cyan: return pick(QColor(50, 173, 230), QColor(100, 210, 255));
    case SettingsTileColor::teal: return pick(QColor(48, 176, 199), QColor(64, 200, 224));
    case SettingsTileColor::indigo: return pick(QColor(88, 86, 214), QColor(94, 92, 230));
    case SettingsTileColor::blue: return pick(QColor(0, 122, 255), QColor(10, 132, 255));
    case SettingsTileColor::mint: return pick(QColor(0, 199, 190), QColor(99, 230, 226));
    case SettingsTileColor::green: return pick(QColor(52, 199, 89), QColor(48, 209, 88));
    case SettingsTileColor::purple: return pick(QColor(175, 82, 222), QColor(191, 90, 242));
  }
  // Reached only by a value outside the cases above, which gets the same gray pair.
  return pick(QColor(142, 142, 147), QColor(152, 152, 157));
}

QColor systemBlue(const QPalette& palette) { return systemColor(SettingsTileColor::blue, palette); }
QColor systemGreen(const QPalette& palette) { return systemColor(SettingsTileColor::green, palette); }
// Kept apart from systemColor, whose switch has no red case.
QColor systemRed(const QPalette& palette) {
  return Brand::schemeOf(palette) == Brand::Scheme::dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

}  // namespace ProfileSettingsRows
}  // namespace halcyte
