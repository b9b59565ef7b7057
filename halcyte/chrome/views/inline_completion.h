#pragma once

// Inline completion of the address field, as pure functions: when a typed
// text may ask for completion, and which history URL completes it. Indices
// and lengths are QString (UTF-16) units, as the field's selection counts.

#include <QString>
#include <optional>
#include <vector>

namespace halcyte {

struct FieldEditState {
  QString text;
  bool hasMarkedText = false;  // an input method's preedit is open
  bool hasSelection = false;
  int cursorPosition = 0;
  bool deletion = false;  // the change came from Backspace or Delete
};

// At least two characters, no whitespace, no preedit, no selection, the
// caret at the end, and not a deletion.
bool completionAllowed(const FieldEditState& state);

struct InlineCompletion {
  QString text;            // the typed text as typed, then the candidate's rest
  int selectionStart = 0;  // the end of the typed text
  int selectionLength = 0; // the suggested rest
  bool operator==(const InlineCompletion&) const = default;
};

// The first candidate, in the order of `urls`, that begins with `typed`
// (ignoring case) and is longer than it. A typed text with "://" is matched
// against the URLs as they are; otherwise against each URL without a
// leading lower-case "http://" or "https://", and then, when that begins
// with "www.", without it too.
std::optional<InlineCompletion> inlineCompletion(const QString& typed, const std::vector<QString>& urls);

}  // namespace halcyte
