#include "halcyte/app-state/installation_console.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace halcyte {

namespace {

// Created once: a break iterator costs far more than one append.
icu::BreakIterator* characterBreaker() {
  static std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return breaker.get();
}

// The byte offset where the last `keep` characters of `text` begin, when
// `text` has more than `limit` characters; npos otherwise. Walks backwards
// from the end and stops once the limit is passed, so a long log costs at
// most `limit` steps.
std::size_t cutOffset(std::string_view text, std::size_t limit, std::size_t keep) {
  auto* breaker = characterBreaker();
  if (!breaker) {
    // Without ICU's data, count bytes: still bounded, never splits more than a character.
    return text.size() > limit ? text.size() - keep : std::string::npos;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return text.size() > limit ? text.size() - keep : std::string::npos;
  breaker->setText(utext, status);
  std::size_t counted = 0;
  std::size_t keepFrom = std::string::npos;
  for (int32_t boundary = breaker->last(); boundary > 0 && counted <= limit;) {
    boundary = breaker->previous();
    if (boundary == icu::BreakIterator::DONE) break;
    ++counted;
    if (counted == keep) keepFrom = static_cast<std::size_t>(boundary);
  }
  // Detach the text before it goes away.
  breaker->setText(icu::UnicodeString());
  utext_close(utext);
  return counted > limit ? keepFrom : std::string::npos;
}

}  // namespace

std::string appendingToConsoleLog(std::string log, std::string_view text, std::size_t limit, std::size_t keep) {
  log.append(text);
  // A character takes at least one byte, so a log of at most `limit` bytes is within the limit.
  if (log.size() <= limit) return log;
  auto from = cutOffset(log, limit, keep);
  if (from == std::string::npos) return log;
  return log.substr(from);
}

}  // namespace halcyte
