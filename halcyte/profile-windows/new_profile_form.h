#pragma once

// The form that names a new profile and picks its colour. It decides nothing
// about creating: Create (and Return in the name field) hands the name,
// trimmed of spaces and tabs, and the colour to `onCreate`; Cancel and
// Escape call `onCancel`. Create is disabled while the trimmed name is
// empty. The form never closes itself.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "SandboxEngine/profiles/profile.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace halcyte {

class NewProfileForm final : public QWidget {
 public:
  using CreateCallback = std::function<void(std::string name, std::optional<ProfileColor> color)>;

  NewProfileForm(std::optional<ProfileColor> initialColor, CreateCallback onCreate, std::function<void()> onCancel,
                 QWidget* parent = nullptr);

  // `name` without spaces and tabs at either end (line breaks and inner blanks stay).
  static std::string trimmedName(const std::string& name);

  // The form's state, for hosts that preset it (the screenshots) and tests.
  void setName(const QString& name);
  void setColor(std::optional<ProfileColor> color);
  std::optional<ProfileColor> color() const;
  QLineEdit* nameField() const { return name_; }
  QComboBox* colorPicker() const { return colors_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void submit();
  void updateCreate();

  CreateCallback onCreate_;
  std::function<void()> onCancel_;
  QLineEdit* name_ = nullptr;
  QComboBox* colors_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* create_ = nullptr;
};

}  // namespace halcyte
