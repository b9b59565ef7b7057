/*
 * Lets both the main Return key and the keypad's Enter click a button, through two window-wide
 * shortcuts owned by the pane.
 */
#include "halcyte/setup/return_key.h"

#include <QAbstractButton>
#include <QShortcut>

namespace halcyte {

void pressOnReturn(QWidget& pane, QAbstractButton& button) {
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), &pane);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &button, &QAbstractButton::click);
  }
}

}  // namespace halcyte
