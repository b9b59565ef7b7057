/*
 * Holds the two steps of inline completion: a gate on the state of the edit, and a search that
 * returns the first fitting history URL with the range to select.
 */
#include "halcyte/chrome/views/inline_completion.h"

#include <QList>

namespace halcyte {

bool completionAllowed(const FieldEditState& state) {
  if (state.hasMarkedText || state.hasSelection || state.deletion) return false;
  if (state.cursorPosition != state.text.size()) return false;
  // Counts code points, not UTF-16 units, so a single emoji stored as a surrogate pair is still
  // one character.
  if (state.text.toUcs4().size() < 2) return false;
  for (QChar c : state.text) {
    if (c.isSpace()) return false;
  }
  return true;
}

std::optional<InlineCompletion> inlineCompletion(const QString& typed, const std::vector<QString>& urls) {
  bool typedScheme = typed.contains(QStringLiteral("://"));
  std::vector<QString> candidates;
  for (const QString& url : urls) {
    if (typedScheme) {
      candidates.push_back(url);
      continue;
    }
    QString stripped = url;
    if (stripped.startsWith(QStringLiteral("https://"))) {
      stripped.remove(0, 8);
    } else if (stripped.startsWith(QStringLiteral("http://"))) {
      stripped.remove(0, 7);
    }
    candidates.push_back(stripped);
    if (stripped.startsWith(QStringLiteral("www."))) candidates.push_back(stripped.mid(4));
  }
  for (const QString& candidate : candidates) {
    if (candidate.size() <= typed.size() || !candidate.startsWith(typed, Qt::CaseInsensitive)) continue;
    // Keeps the user's capitals: "Exa" with "example.com" gives "Example.com", selection start 3,
    // length 8.
    QString completed = typed + candidate.mid(typed.size());
    return InlineCompletion{completed, static_cast<int>(typed.size()),
                            static_cast<int>(completed.size() - typed.size())};
  }
  return std::nullopt;
}

}  // namespace halcyte
