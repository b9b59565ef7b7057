/*
 * Turns a captured header map and body text into what is displayed and copied. Headers are sorted
 * by a folded key, and the copy text is built from that same order. A body goes through a cheap
 * JSON test, a size limit and a depth-limited parse, and failing at one of these returns the text
 * as captured. Line breaking is a separate step over bytes that knows nothing of JSON.
 */
#include "halcyte/trace-viewer/http_detail.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

bool isWhiteSpaceOrLineBreak(char32_t c) {
  return unicode::isHorizontalSpace(c) || c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// The first character of `text` that is not white space or a line break.
char32_t firstNonBlank(std::string_view text) {
  // The loop has no increment: decodeScalar moves `offset` past the character it reads.
  for (std::size_t offset = 0; offset < text.size();) {
    char32_t c = unicode::decodeScalar(text, offset);
    if (!isWhiteSpaceOrLineBreak(c)) return c;
  }
  // Zero stands for empty or blank text and matches neither bracket in isJSON.
  return 0;
}

}  // namespace

HeaderList sortedHeaders(const TraceEvent::Headers& headers) {
  // Folding each name once here saves doing it again in every comparison; the pointers refer to
  // entries of `headers`, which must stay put until the copy below.
  std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> keyed;
  keyed.reserve(headers.size());
  for (const auto& entry : headers) keyed.emplace_back(unicode::composed(unicode::lowercased(entry.first)), &entry);
  // Stable, so names that fold to the same key keep the container's order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderList sorted;
  sorted.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) sorted.emplace_back(entry->first, entry->second);
  return sorted;
}

std::string headersAsText(const TraceEvent::Headers& headers) {
  std::string text;
  for (const auto& [name, value] : sortedHeaders(headers)) {
    if (!text.empty()) text += '\n';
    text += name + ": " + value;
  }
  return text;
}

std::optional<std::string> contentTypeFromHeaders(const std::optional<TraceEvent::Headers>& headers) {
  if (!headers) return std::nullopt;
  for (const auto& [name, value] : *headers) {
    if (unicode::lowercased(name) == "content-type") return value;
  }
  return std::nullopt;
}

std::string withLongLinesBroken(std::string_view text) {
  std::string shown;
  shown.reserve(text.size() + text.size() / kMaxShownLineBytes + 1);
  std::size_t lineLength = 0;
  for (char c : text) {
    // A byte of the form 10xxxxxx continues a character, so a break that falls due there waits for
    // the next lead byte and the piece runs slightly over the limit.
    bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (c == '\n') {
      lineLength = 0;
    } else if (lineLength >= kMaxShownLineBytes && !continuation) {
      shown += '\n';
      lineLength = 0;
    }
    if (c != '\n') ++lineLength;
    shown += c;
  }
  return shown;
}

bool isJSON(std::string_view text, const std::optional<std::string>& mimeHint) {
  // A substring test, so "application/x-ndjson" passes here too and it is left to the parse to
  // turn it down.
  if (mimeHint && unicode::lowercased(*mimeHint).find("json") != std::string::npos) return true;
  char32_t first = firstNonBlank(text);
  return first == U'{' || first == U'[';
}

std::string prettyText(std::string_view text, const std::optional<std::string>& mimeHint) {
  if (!isJSON(text, mimeHint)) return std::string(text);
  if (text.size() > kMaxPrettyPrintedBytes) return std::string(text);
  auto value = parseOutsideJSON(text, kMaxPrettyPrintedDepth);
  // A JSON type alone is not enough: a bare 42 parses but comes back unchanged.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::string(text);
  // Objects are ordered maps: keys come out in byte order, which for UTF-8 is code-point order.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halcyte
