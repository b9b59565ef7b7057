/*
 * Builds the widgets that make up the Settings panes and ties the interactive ones to the model
 * through callbacks. Data takes two separate paths: a Qt signal carries the user's change or click
 * out, and a refresher registered with SettingsPane::onRefresh() reads the current state back in.
 * The refreshers hold raw pointers to their widgets, so those widgets must live for as long as the
 * pane can be refreshed. A widget returned without a parent gets its owner when it is placed in a
 * layout, as SettingsPane::add() does.
 */
#include "halcyte/settings/settings_rows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

// The English text is itself the lookup key, in the "SettingsWindow" context; when no translation
// is found, Qt returns the key, so the English is shown.
QString settingsText(const char* english) { return QCoreApplication::translate("SettingsWindow", english); }
QString settingsText(const std::string& english) { return settingsText(english.c_str()); }

// The model is kept by reference and must outlive the pane. Top alignment keeps the blocks
// together at the top when the pane is taller than its content.
SettingsPane::SettingsPane(SettingsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(20);
  column_->setAlignment(Qt::AlignTop);
}

// Adding the block to the layout also makes it a child of the pane, which then deletes it.
void SettingsPane::add(QWidget* block) { column_->addWidget(block); }

// Refreshers run in the order they were registered. None of them may call onRefresh(), because
// growing the vector during this loop can invalidate its iterators.
void SettingsPane::refresh() {
  for (auto& refresher : refreshers_) refresher();
}

// The refresher runs once right away, so a control shows the model's state as soon as it is built.
// Everything it captures must therefore be ready before this call.
void SettingsPane::onRefresh(std::function<void()> refresher) {
  refresher();
  refreshers_.push_back(std::move(refresher));
}

namespace SettingsRows {
namespace {

QVBoxLayout* stack(QWidget* owner, int spacing) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// A rounded fill behind its children.
class RoundedFrame final : public QFrame {
 public:
  RoundedFrame(QColor fill, QColor stroke, double radius) : fill_(fill), stroke_(stroke), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is 1 wide and centred on the path, so the path is moved in by half of that. For
    // a 100-wide widget it runs from 0.5 to 99.5, and the stroke covers 0 to 1 and 99 to 100
    // instead of being cut off at the edges.
    QRectF rect = QRectF(this->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(rect, radius_, radius_);
    painter.fillPath(path, fill_);
    // A fully transparent stroke means no outline; box() relies on this.
    if (stroke_.alpha() > 0) {
      painter.setPen(QPen(stroke_, 1));
      painter.drawPath(path);
    }
  }

 private:
  QColor fill_;
  QColor stroke_;
  double radius_;
};

// A one-point separator line in a faint text colour.
class HairLine final : public QWidget {
 public:
  HairLine() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The colour is read from the palette on every paint, so a palette change shows at the next
    // repaint.
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.14f);
    painter.fillRect(rect(), color);
  }
};

// QLabel's own text holds the shortened form, so the complete string is kept in full_ and each
// resize elides from it again; widening the label brings the hidden characters back. The text is
// fixed at construction: a later setText() through the QLabel pointer would be overwritten at the
// next resize.
class MiddleElidedLabel final : public QLabel {
 public:
  MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
    setTextFormat(Qt::PlainText);
    setToolTip(text);
    setMinimumWidth(40);
    // Ignoring the width hint keeps a long value from stretching the pane. It also means that the
    // text set in resizeEvent() does not feed back into the label's width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QLabel::setText(text);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, event->size().width()));
    QLabel::resizeEvent(event);
  }

 private:
  QString full_;
};

QColor settingsRowsWithAlpha(QColor color, double alpha) {
  color.setAlphaF(float(alpha));
  return color;
}

}  // namespace

// `bold` has no effect on title2 and headline, which have fixed weights. The return after the
// switch covers a value outside the enum.
QFont font(TextStyle style, bool bold) {
  switch (style) {
    case TextStyle::title2: return SetupStyle::font(17, QFont::Bold);
    case TextStyle::headline: return SetupStyle::font(12, QFont::DemiBold);
    case TextStyle::subheadline: return SetupStyle::font(11, bold ? QFont::Bold : QFont::Normal);
    case TextStyle::body: return SetupStyle::font(12, bold ? QFont::Bold : QFont::Normal);
    case TextStyle::callout: return SetupStyle::font(11, bold ? QFont::Bold : QFont::Normal);
    case TextStyle::caption: return SetupStyle::font(10, bold ? QFont::Bold : QFont::Normal);
    case TextStyle::caption2: return SetupStyle::font(9, bold ? QFont::Bold : QFont::Normal);
  }
  return SetupStyle::font(12);
}

QLabel* label(const QString& text, TextStyle style, QWidget* parent) {
  auto* result = new QLabel(text, parent);
  result->setFont(font(style));
  result->setTextFormat(Qt::PlainText);
  return result;
}

QLabel* description(const QString& text, QWidget* parent) {
  auto* result = label(text, TextStyle::callout, parent);
  result->setWordWrap(true);
  SetupStyle::setTextColor(result, SetupStyle::secondary(result->palette()));
  return result;
}

QWidget* sectionHeader(const QString& title, const QString& subtitle) {
  auto* header = new QWidget;
  auto* layout = stack(header, 2);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->addWidget(label(title, TextStyle::title2));
  auto* sub = label(subtitle, TextStyle::subheadline);
  SetupStyle::setTextColor(sub, SetupStyle::secondary(sub->palette()));
  layout->addWidget(sub);
  header->setObjectName("sectionHeader");
  return header;
}

QWidget* hairline() { return new HairLine; }

// The line is 1 high with margins of 2 above and below, so a divider takes up 5 in all.
QWidget* settingsDivider() {
  auto* holder = new QWidget;
  auto* layout = stack(holder, 0);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->addWidget(hairline());
  holder->setObjectName("settingsDivider");
  return holder;
}

// A null `control` leaves just the two texts. Left alignment keeps the control at its own width
// instead of stretching it across the row.
QWidget* settingRow(const QString& title, const QString& descriptionText, QWidget* control) {
  auto* rowWidget = new QWidget;
  auto* layout = stack(rowWidget, 6);
  layout->addWidget(label(title, TextStyle::headline));
  layout->addWidget(description(descriptionText));
  if (control) layout->addWidget(control, 0, Qt::AlignLeft);
  return rowWidget;
}

// `value`, `changed` and `descriptionText` must be callable, while `enabled` may be empty, which
// leaves the box's enabled state alone. The description is a function so that its wording can
// follow the model at each refresh. `toggle`, when given, receives the check box inside the
// returned block.
QWidget* settingToggle(SettingsPane& pane, const QString& title, std::function<QString()> descriptionText,
                       std::function<bool()> value, std::function<void(bool)> changed,
                       std::function<bool()> enabled, QCheckBox** toggle) {
  auto* block = new QWidget;
  auto* layout = stack(block, 4);
  auto* box = new QCheckBox(title, block);
  box->setFont(font(TextStyle::body));
  layout->addWidget(box);
  auto* text = description(descriptionText(), block);
  text->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(text);
  QObject::connect(box, &QCheckBox::toggled, box, [changed](bool on) { changed(on); });
  pane.onRefresh([box, text, value, enabled, descriptionText] {
    // toggled is also emitted when code changes the state, so without the blocker setChecked()
    // would call `changed` and write the model's own value back to it.
    QSignalBlocker blocker(box);
    box->setChecked(value());
    if (enabled) box->setEnabled(enabled());
    text->setText(descriptionText());
  });
  if (toggle) *toggle = box;
  return block;
}

namespace {

// The combo box stores only labels; the matching values sit in a vector shared by the signal
// handler and the refresher. Item i must always correspond to (*values)[i], so both are replaced
// together.
template <typename T>
QComboBox* makePicker(SettingsPane& pane, int width, std::function<Choices<T>()> choices, std::function<T()> value,
                      std::function<void(const T&)> changed, bool translateLabels) {
  auto* combo = new QComboBox;
  combo->setFixedWidth(width);
  combo->setFont(font(TextStyle::body));
  auto values = std::make_shared<std::vector<T>>();
  // activated is emitted for a choice by the user, not for setCurrentIndex(), so a refresh does
  // not come through here.
  QObject::connect(combo, &QComboBox::activated, combo, [values, changed](int index) {
    if (index >= 0 && std::size_t(index) < values->size()) changed((*values)[std::size_t(index)]);
  });
  pane.onRefresh([combo, values, choices, value, translateLabels] {
    QSignalBlocker blocker(combo);
    auto list = choices();
    QStringList labels;
    std::vector<T> newValues;
    for (const auto& choice : list) {
      labels << (translateLabels ? settingsText(choice.label) : ProfileText::singleLine(QString::fromStdString(choice.label)));
      newValues.push_back(choice.value);
    }
    QStringList current;
    for (int i = 0; i < combo->count(); ++i) current << combo->itemText(i);
    // The items are rebuilt only when something differs. Values are compared as well as labels,
    // since the labels A, B may stay the same while their values go from 1, 2 to 1, 3, and a
    // choice would then report the old value.
    if (current != labels || newValues != *values) {
      combo->clear();
      combo->addItems(labels);
      *values = std::move(newValues);
    }
    auto selected = value();
    auto found = std::find(values->begin(), values->end(), selected);
    // With values 10, 20, 30, a model value of 20 selects index 1 and 25 gives -1, which shows no
    // selection. If a value occurs twice, the first one is selected.
    combo->setCurrentIndex(found == values->end() ? -1 : int(found - values->begin()));
  });
  return combo;
}

}  // namespace

QComboBox* picker(SettingsPane& pane, int width, std::function<Choices<std::string>()> choices,
                  std::function<std::string()> value, std::function<void(const std::string&)> changed,
                  bool translateLabels) {
  return makePicker<std::string>(pane, width, std::move(choices), std::move(value), std::move(changed),
                                 translateLabels);
}

QComboBox* integerPicker(SettingsPane& pane, int width, std::function<Choices<std::int64_t>()> choices,
                         std::function<std::int64_t()> value, std::function<void(std::int64_t)> changed,
                         bool translateLabels) {
  // makePicker() hands out values by const reference, so this lambda adapts the by-value callback
  // to it.
  return makePicker<std::int64_t>(
      pane, width, std::move(choices), std::move(value),
      [changed = std::move(changed)](const std::int64_t& v) { changed(v); }, translateLabels);
}

QLineEdit* textField(SettingsPane& pane, std::function<std::string()> value,
                     std::function<void(const std::string&)> edited, bool monospaced) {
  auto* field = new QLineEdit;
  field->setFont(monospaced ? SetupStyle::monospacedFont(12) : font(TextStyle::body));
  // textEdited is emitted for the user's edits only, not for setText().
  QObject::connect(field, &QLineEdit::textEdited, field,
                   [edited](const QString& text) { edited(text.toStdString()); });
  pane.onRefresh([field, value] {
    if (field->hasFocus()) return;  // the user's text stays while they type
    QString text = QString::fromStdString(value());
    // Text that already matches is left alone, which keeps the cursor and selection. After a
    // change the cursor goes to the start, so a long value shows its beginning rather than its
    // end.
    if (field->text() != text) {
      QSignalBlocker blocker(field);
      field->setText(text);
      field->setCursorPosition(0);
    }
  });
  return field;
}

// The fill and the outline are the same tint at 8% and 30% opacity. An empty `title` leaves out
// the heading, and the body then takes the normal text colour.
QWidget* warningBox(const QColor& tint, const QString& title, const QString& body, int spacing) {
  auto* frame = new RoundedFrame(settingsRowsWithAlpha(tint, 0.08), settingsRowsWithAlpha(tint, 0.30), 8);
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(spacing);
  auto* icon = new QLabel(frame);
  icon->setPixmap(Symbols::pixmap("exclamationmark.triangle.fill", tint, 18, frame->devicePixelRatioF()));
  icon->setFixedSize(20, 20);
  layout->addWidget(icon, 0, Qt::AlignVCenter);
  auto* texts = new QWidget(frame);
  auto* column = stack(texts, 2);
  if (!title.isEmpty()) {
    auto* heading = label(title, TextStyle::callout, texts);
    heading->setFont(font(TextStyle::callout, true));
    heading->setWordWrap(true);
    column->addWidget(heading);
  }
  auto* bodyLabel = description(body, texts);
  // Without a heading the body is the message itself.
  if (title.isEmpty()) SetupStyle::setTextColor(bodyLabel, bodyLabel->palette().color(QPalette::Text));
  column->addWidget(bodyLabel);
  layout->addWidget(texts, 1);
  frame->setObjectName("warningBox");
  return frame;
}

QToolButton* copyButton(SettingsPane& pane, std::function<std::string()> text, std::string id) {
  auto* button = new QToolButton;
  button->setAutoRaise(true);
  button->setToolTip(settingsText("Copy to clipboard"));
  button->setIconSize(QSize(12, 12));
  button->setProperty("copyID", QString::fromStdString(id));
  auto& model = pane.model();
  // `text` is called at the click, so what is copied is the value at that moment. The model is
  // captured by reference and must outlive the button.
  QObject::connect(button, &QToolButton::clicked, button, [&model, text, id] { model.copy(text(), id); });
  pane.onRefresh([button, &model, id] {
    bool copied = model.copiedID() == id;
    // The icon is redrawn only when the state changes. On the first run the property is unset and
    // would read as false, the same as "not copied", so without the isValid() test the button
    // would start with no icon.
    if (button->property("copied").isValid() && button->property("copied").toBool() == copied) return;
    button->setProperty("copied", copied);
    QColor tint = SetupStyle::secondary(button->palette());
    button->setIcon(QIcon(Symbols::pixmap(copied ? "checkmark" : "doc.on.doc", tint, 12, 2)));
  });
  return button;
}

QWidget* row(const QString& labelText, const QString& value) {
  auto* rowWidget = new QWidget;
  auto* layout = new QHBoxLayout(rowWidget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* name = label(labelText, TextStyle::callout, rowWidget);
  name->setFixedWidth(110);
  SetupStyle::setTextColor(name, SetupStyle::secondary(name->palette()));
  layout->addWidget(name, 0, Qt::AlignTop);
  // Data from the server: one line, cut in the middle when too long.
  auto* shown = middleElidedLabel(ProfileText::singleLine(value), rowWidget);
  shown->setFont(font(TextStyle::callout));
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(shown, 1, Qt::AlignTop);
  return rowWidget;
}

QVBoxLayout* stackedColumn(QWidget* owner, int spacing) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The frame takes ownership of `content`. The fill is 5% of the content's text colour, read once
// here, and the transparent stroke leaves the box without an outline.
QWidget* box(QWidget* content) {
  QColor fill = content->palette().color(QPalette::WindowText);
  auto* frame = new RoundedFrame(settingsRowsWithAlpha(fill, 0.05), QColor(0, 0, 0, 0), 8);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(content);
  return frame;
}

QLabel* middleElidedLabel(const QString& text, QWidget* parent) { return new MiddleElidedLabel(text, parent); }

}  // namespace SettingsRows
}  // namespace halcyte
