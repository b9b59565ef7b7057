/*
 * Builds a small profile editor from its inputs: a heading, the name and comments fields, and
 * buttons that depend on the read-only flag. The draft in the inputs stays as received; saving
 * copies it and overlays the two texts, so the other settings pass through unchanged. Results
 * leave through the owner's callbacks, and the view does not close itself.
 */
#include "halcyte/profile-settings/stand_in_profile_settings_view.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halcyte {
namespace {

// The translation context is "ProfileSettingsView", not this class, so the texts are looked up
// among that view's translations.
QString standInText(const char* source) { return QCoreApplication::translate("ProfileSettingsView", source); }

}  // namespace

StandInProfileSettingsView::StandInProfileSettingsView(ProfileSettingsInputs inputs) : inputs_(std::move(inputs)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  auto* heading = new QLabel(QString::fromUtf8(settingsCategoryName(inputs_.initialCategory)), this);
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  layout->addWidget(heading);
  auto* form = new QFormLayout;
  name_ = new QLineEdit(QString::fromStdString(inputs_.draft.name), this);
  comments_ = new QLineEdit(QString::fromStdString(inputs_.draft.comments), this);
  name_->setReadOnly(inputs_.isReadOnly);
  comments_->setReadOnly(inputs_.isReadOnly);
  form->addRow(standInText("Name"), name_);
  form->addRow(standInText("Comments"), comments_);
  layout->addLayout(form);
  // textEdited fires for the user's typing but not for text set from code, so only real edits are
  // reported.
  connect(name_, &QLineEdit::textEdited, this, [this] { edited(); });
  connect(comments_, &QLineEdit::textEdited, this, [this] { edited(); });
  // The callback is tested here, before the button exists, which lets the click handler call it
  // without a check of its own.
  if (inputs_.profileDiskExists && inputs_.onDeleteProfileDisk && !inputs_.isReadOnly) {
    auto* remove = new QPushButton(standInText("Delete Browsing Data…"), this);
    connect(remove, &QPushButton::clicked, this, [this] { (void)inputs_.onDeleteProfileDisk(); });
    layout->addWidget(remove, 0, Qt::AlignLeft);
  }
  layout->addStretch();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto cancel = [this] {
    if (inputs_.onCancel) inputs_.onCancel();
  };
  if (inputs_.isReadOnly) {
    auto* close = new QPushButton(standInText("Close"), this);
    close->setShortcut(Qt::Key_Escape);
    connect(close, &QPushButton::clicked, this, cancel);
    buttons->addWidget(close);
  } else {
    auto* cancelButton = new QPushButton(standInText("Cancel"), this);
    cancelButton->setShortcut(Qt::Key_Escape);
    connect(cancelButton, &QPushButton::clicked, this, cancel);
    auto* save = new QPushButton(standInText("Save"), this);
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, [this] {
      if (inputs_.onSave) inputs_.onSave(currentDraft());
    });
    // Qt lets a default button answer Return only inside a QDialog, so the name field is connected
    // to Save directly.
    connect(name_, &QLineEdit::returnPressed, save, &QPushButton::click);
    buttons->addWidget(cancelButton);
    buttons->addWidget(save);
  }
  layout->addLayout(buttons);
}

std::unique_ptr<QWidget> StandInProfileSettingsView::make(ProfileSettingsInputs inputs) {
  return std::make_unique<StandInProfileSettingsView>(std::move(inputs));
}

void StandInProfileSettingsView::edited() {
  if (reportedEdit_) return;
  // Set before the callback runs and never reset, so the owner hears of the first edit only.
  reportedEdit_ = true;
  if (inputs_.onEdited) inputs_.onEdited();
}

Profile StandInProfileSettingsView::currentDraft() const {
  Profile draft = inputs_.draft;
  draft.name = name_->text().toStdString();
  draft.comments = comments_->text().toStdString();
  return draft;
}

}  // namespace halcyte
