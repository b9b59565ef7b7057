/*
 * Arranges one horizontal layout with the leading group at index 0, a middle at index 1 and the
 * trailing group last. The middle is a stretch until setChromeToolbar swaps the toolbar in for it.
 * Adding and removing widgets moves count_, which together with toolbar_ decides whether the row
 * shows.
 */
#include "halcyte/session/session_header_row.h"

#include <QHBoxLayout>
#include <QToolButton>

#include "halcyte/window-kit/symbols.h"

namespace halcyte {

SessionHeaderRow::SessionHeaderRow(QWidget* parent) : QWidget(parent) {
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(6, 2, 6, 2);
  leading_ = new QHBoxLayout;
  trailing_ = new QHBoxLayout;
  row_->addLayout(leading_);
  row_->addStretch(1);
  row_->addLayout(trailing_);
  hide();
}

std::function<void(const std::string&)>& SessionHeaderRow::actionHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

void SessionHeaderRow::setChromeToolbar(QWidget* toolbar) {
  if (toolbar_ == toolbar) return;
  if (toolbar_) {
    row_->removeWidget(toolbar_);
    // The row lets go of the old toolbar without deleting it, since the chrome owns it.
    toolbar_->setParent(nullptr);
  } else if (row_->count() == 3 && row_->itemAt(1)->spacerItem() == nullptr) {
    delete row_->takeAt(1);  // the item of a toolbar already deleted
  }
  toolbar_ = toolbar;
  // Index 1 is the stretch between the groups: the toolbar takes its place.
  QLayoutItem* stretch = row_->itemAt(1);
  if (toolbar_ != nullptr) {
    if (stretch != nullptr && stretch->spacerItem() != nullptr) delete row_->takeAt(1);
    row_->insertWidget(1, toolbar_, 1);
    show();
  } else {
    // With the toolbar taken out, index 1 holds the trailing group, so a null check alone would
    // not show that the stretch is gone.
    if (stretch == nullptr || stretch->spacerItem() == nullptr) row_->insertStretch(1, 1);
    setVisible(count_ > 0);
  }
}

QToolButton* SessionHeaderRow::addAccessory(const QString& symbol, const QString& accessibleName,
                                            const QString& toolTip, const std::string& action, bool trailing) {
  auto* button = new QToolButton(this);
  button->setAutoRaise(true);
  button->setIcon(QIcon(Symbols::pixmap(symbol, palette().color(QPalette::ButtonText), 16, devicePixelRatioF())));
  button->setAccessibleName(accessibleName);
  button->setToolTip(toolTip);
  // The action is copied into the connection, and the handler is looked up at each click, so one
  // set after the button was made still applies.
  QObject::connect(button, &QToolButton::clicked, [action] {
    if (actionHandler()) actionHandler()(action);
  });
  (trailing ? trailing_ : leading_)->addWidget(button);
  ++count_;
  show();
  return button;
}

void SessionHeaderRow::addItem(QWidget* item, bool trailing) {
  item->setParent(this);
  (trailing ? trailing_ : leading_)->addWidget(item);
  ++count_;
  show();
}

void SessionHeaderRow::removeItem(QWidget* item) {
  // A widget in neither group is left alone, so count_ falls only for one that was counted.
  if (!item || (leading_->indexOf(item) < 0 && trailing_->indexOf(item) < 0)) return;
  leading_->removeWidget(item);
  trailing_->removeWidget(item);
  delete item;
  --count_;
  setVisible(count_ > 0 || toolbar_ != nullptr);
}

}  // namespace halcyte
