#pragma once

// The host keys the chrome's tooltips name: the same Super (Meta) chords as
// the main menu's keys, in the desktop's notation ("Back (Meta+[)").

#include <QKeySequence>
#include <QString>

namespace halcyte::ChromeShortcuts {

inline const QKeySequence back{Qt::META | Qt::Key_BracketLeft};
inline const QKeySequence forward{Qt::META | Qt::Key_BracketRight};
inline const QKeySequence newTab{Qt::META | Qt::Key_T};
inline const QKeySequence reload{Qt::META | Qt::Key_R};
inline const QKeySequence closeTab{Qt::META | Qt::Key_W};

// "`label` (`keys`)".
inline QString tooltip(const QString& label, const QKeySequence& keys) {
  return label + " (" + keys.toString(QKeySequence::NativeText) + ")";
}

}  // namespace halcyte::ChromeShortcuts
