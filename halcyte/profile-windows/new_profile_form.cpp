/*
 * Gathers a name and an optional colour and passes them to the host's callbacks. The Create button
 * and the Return key meet in submit(), the Cancel button and Escape in onCancel_; either callback
 * may be empty and is checked before its call. The combo box's item data carries the colour
 * between setColor() and color(), and trimmedName() decides both whether Create is enabled and
 * what submit() sends.
 */
#include "halcyte/profile-windows/new_profile_form.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "halcyte/profile-settings/profile_colors.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

QString newProfileFormText(const char* source) { return QCoreApplication::translate("NewProfileForm", source); }

// The colour picker's item data: the raw value, empty for none.
constexpr int kNoneIndex = 0;

}  // namespace

NewProfileForm::NewProfileForm(std::optional<ProfileColor> initialColor, CreateCallback onCreate,
                               std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), onCreate_(std::move(onCreate)), onCancel_(std::move(onCancel)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);

  name_ = new QLineEdit(this);
  name_->setPlaceholderText(newProfileFormText("Profile Name"));
  name_->setAccessibleName(newProfileFormText("Profile Name"));
  name_->setFixedWidth(240);
  layout->addWidget(name_, 0, Qt::AlignHCenter);

  colors_ = new QComboBox(this);
  colors_->setAccessibleName(newProfileFormText("Color"));
  colors_->setFixedWidth(240);
  colors_->addItem(newProfileFormText("None"), QString());
  // The divider takes index 1, so None keeps index 0 and the first colour sits at 2.
  colors_->insertSeparator(1);
  Brand::Scheme scheme = Brand::schemeOf(palette());
  for (ProfileColor color : allCases<ProfileColor>()) {
    colors_->addItem(ProfileColors::swatch(color, scheme), ProfileColors::label(color),
                     QString::fromUtf8(std::string(rawValue(color)).c_str()));
  }
  colors_->setIconSize(QSize(10, 10));
  layout->addWidget(colors_, 0, Qt::AlignHCenter);
  // Runs after the items are in, because setColor() searches their data.
  setColor(initialColor);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  cancel_ = new QPushButton(newProfileFormText("Cancel"), this);
  create_ = new QPushButton(newProfileFormText("Create"), this);
  SetupStyle::styleButton(create_, true);
  create_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  buttons->addStretch();
  layout->addLayout(buttons);

  connect(name_, &QLineEdit::textChanged, this, [this] { updateCreate(); });
  connect(create_, &QPushButton::clicked, this, [this] { submit(); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (onCancel_) onCancel_();
  });
  // The untouched empty field has sent no textChanged, so Create gets its first, disabled state
  // here.
  updateCreate();
  setFocusProxy(name_);
}

std::string NewProfileForm::trimmedName(const std::string& name) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // "  Work  " ends with begin 2 and end 6, giving the four characters from 2; with blanks alone
  // begin meets end and the result is empty. Comparing bytes is enough in UTF-8, where no
  // multi-byte character contains a space or tab byte.
  std::size_t begin = 0, end = name.size();
  while (begin < end && blank(name[begin])) ++begin;
  while (end > begin && blank(name[end - 1])) --end;
  return name.substr(begin, end - begin);
}

void NewProfileForm::setName(const QString& name) { name_->setText(name); }

void NewProfileForm::setColor(std::optional<ProfileColor> color) {
  if (!color) return colors_->setCurrentIndex(kNoneIndex);
  int index = colors_->findData(QString::fromUtf8(std::string(rawValue(*color)).c_str()));
  // findData() gives -1 for a value not in the list, which falls back to None.
  colors_->setCurrentIndex(index < 0 ? kNoneIndex : index);
}

std::optional<ProfileColor> NewProfileForm::color() const {
  QString raw = colors_->currentData().toString();
  if (raw.isEmpty()) return std::nullopt;
  return fromRawValue<ProfileColor>(raw.toStdString());
}

void NewProfileForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    if (onCancel_) onCancel_();
    return;
  }
  // The name field passes Return on after its own handling, so this is the one submit.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Accepted here, the key does not travel on to an enclosing dialog, which could press its
    // default button for a second submit.
    event->accept();
    return submit();
  }
  QWidget::keyPressEvent(event);
}

void NewProfileForm::submit() {
  std::string name = trimmedName(name_->text().toStdString());
  // Return arrives here even while Create is disabled, so the name is tested again.
  if (name.empty() || !onCreate_) return;
  onCreate_(std::move(name), color());
}

void NewProfileForm::updateCreate() { create_->setEnabled(!trimmedName(name_->text().toStdString()).empty()); }

}  // namespace halcyte
