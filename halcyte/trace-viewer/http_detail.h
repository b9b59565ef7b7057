#pragma once

// What the request and response tabs derive from an event: headers in
// display order and as copy text, the content type, and bodies
// pretty-printed when they are JSON. Plain C++.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/core/outside_json.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Entries by their names lower-cased and composed, in code-point order.
HeaderList sortedHeaders(const TraceEvent::Headers& headers);
// "Name: value" lines of sortedHeaders joined by line feeds, no trailing one.
std::string headersAsText(const TraceEvent::Headers& headers);
// The value of the first header named "content-type" in any case, unchanged.
std::optional<std::string> contentTypeFromHeaders(const std::optional<TraceEvent::Headers>& headers);

// Bodies larger than this, or nested deeper, are shown as captured: parsing
// and printing them would stall the window or overflow the stack.
constexpr std::size_t kMaxPrettyPrintedBytes = 1 << 20;
constexpr int kMaxPrettyPrintedDepth = 256;

// True when the hint names JSON, or the text trimmed of white space starts with "{" or "[".
bool isJSON(std::string_view text, const std::optional<std::string>& mimeHint);
// The text re-printed with indentation and sorted keys when it is a JSON
// object or array within the limits above; the text unchanged otherwise.
std::string prettyText(std::string_view text, const std::optional<std::string>& mimeHint);

// Lines longer than this are shown broken into pieces: the text view lays a
// line out whole, and one line of megabytes would freeze the window.
constexpr std::size_t kMaxShownLineBytes = 2000;

// `text` with every line longer than kMaxShownLineBytes broken by line feeds,
// never inside a UTF-8 sequence. For display only; copies take the text as captured.
std::string withLongLinesBroken(std::string_view text);

}  // namespace halcyte
