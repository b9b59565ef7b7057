#pragma once

// The capsule at the leading end of the compact bar naming the window's
// profile: its icon (person, or a shield with a lock when managed) in the
// profile's colour, the name and a chevron, opening the profile menu. The
// menu's toggle makes the profile the one new windows open with, writing
// "launch.defaultProfileID" (upper-case UUID text, empty for none).

#include <QCoreApplication>
#include <QToolButton>

#include "halcyte/chrome/views/chrome_context.h"

class QMenu;

namespace halcyte {

class ProfileChip final : public QToolButton {
  Q_DECLARE_TR_FUNCTIONS(ProfileChip)

 public:
  explicit ProfileChip(ChromeContext& context, QWidget* parent = nullptr);
  ~ProfileChip() override;

  // A profile property changed: new face, and the menu is rebuilt.
  void refresh();
  // Rebuilds the menu from the model and the default (also before it opens).
  void rebuildMenu();
  QMenu& profileMenu() const { return *menu_; }

  bool opensNewWindows() const;
  void setOpensNewWindows(bool on);
  QString iconSymbol() const;
  QColor iconColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name() const;
  ChromeContext& context_;
  QMenu* menu_;
};

}  // namespace halcyte
