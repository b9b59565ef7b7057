/*
 * Cleans a name character by character, keeping its length, before measuring it for the cut.
 */
#include "halcyte/window-kit/profile_text.h"

namespace halcyte::ProfileText {

QString singleLine(const QString& name) {
  QString out = name;
  for (QChar& c : out) {
    ushort code = c.unicode();
    bool bidiControl = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (c.category() == QChar::Other_Control || code == 0x2028 || code == 0x2029 || bidiControl) c = QChar(' ');
  }
  return out;
}

// The width loses its fraction, so room of 99.8 is treated as 99.
QString elided(const QString& name, const QFontMetrics& metrics, double width) {
  return metrics.elidedText(singleLine(name), Qt::ElideRight, int(width));
}

}  // namespace halcyte::ProfileText
