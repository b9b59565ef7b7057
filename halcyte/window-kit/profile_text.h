#pragma once

// Profile names as the windows show them: stored as the user typed them, but
// drawn on one line with control characters made visible as spaces and cut
// with an ellipsis to the room there is, so no name can break a layout.

#include <QFontMetrics>
#include <QString>

namespace halcyte::ProfileText {

// `name` with every control, line or paragraph separator and bidirectional
// override character replaced by a space.
QString singleLine(const QString& name);
// singleLine(name), elided at the end to `width` points.
QString elided(const QString& name, const QFontMetrics& metrics, double width);

}  // namespace halcyte::ProfileText
