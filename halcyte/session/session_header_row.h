#pragma once

// The row above the guest display that holds the window's accessories (the
// title bar's place on other desktops; the window manager's title bar
// stays): a leading and a trailing group of tool buttons with bundled
// symbols. A button has no target of its own: its action name goes to
// `actionHandler`, which the application delegate sets to apply it to the
// session of the key window. The native chrome's toolbar, when the window
// has one, fills the middle. The row hides itself while it is empty.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

class QHBoxLayout;
class QToolButton;

namespace halcyte {

class SessionHeaderRow final : public QWidget {
 public:
  explicit SessionHeaderRow(QWidget* parent = nullptr);

  // Application-wide: where the buttons' actions go ("toggleFileDrawerAction:").
  static std::function<void(const std::string& action)>& actionHandler();

  QToolButton* addAccessory(const QString& symbol, const QString& accessibleName, const QString& toolTip,
                            const std::string& action, bool trailing);
  int accessoryCount() const { return count_; }
  // A widget of the window's own (a status label, a banner) in a group;
  // removing it deletes it.
  void addItem(QWidget* item, bool trailing);
  void removeItem(QWidget* item);

  // The native chrome's toolbar, between the two groups where the title
  // bar's toolbar would be; it takes the row's free width. Replaces an
  // earlier one; none removes it.
  void setChromeToolbar(QWidget* toolbar);
  QWidget* chromeToolbar() const { return toolbar_; }

 private:
  QHBoxLayout* leading_;
  QHBoxLayout* trailing_;
  QHBoxLayout* row_;
  QPointer<QWidget> toolbar_;  // owned by the chrome, which may go first
  int count_ = 0;
};

}  // namespace halcyte
