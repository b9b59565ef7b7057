#include "halcyte/session/session_header_row.h"

#include <QHBoxLayout>
#include <QToolButton>

#include "halcyte/setup/symbols.h"

namespace halcyte {

SessionHeaderRow::SessionHeaderRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  leading_ = new QHBoxLayout;
  trailing_ = new QHBoxLayout;
  row->addLayout(leading_);
  row->addStretch(1);
  row->addLayout(trailing_);
  hide();
}

std::function<void(const std::string&)>& SessionHeaderRow::actionHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

QToolButton* SessionHeaderRow::addAccessory(const QString& symbol, const QString& accessibleName,
                                            const QString& toolTip, const std::string& action, bool trailing) {
  auto* button = new QToolButton(this);
  button->setAutoRaise(true);
  button->setIcon(QIcon(Symbols::pixmap(symbol, palette().color(QPalette::ButtonText), 16, devicePixelRatioF())));
  button->setAccessibleName(accessibleName);
  button->setToolTip(toolTip);
  QObject::connect(button, &QToolButton::clicked, [action] {
    if (actionHandler()) actionHandler()(action);
  });
  (trailing ? trailing_ : leading_)->addWidget(button);
  ++count_;
  show();
  return button;
}

}  // namespace halcyte
