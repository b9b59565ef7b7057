// The trace tools: a session's captured events through the automation API's
// trace route, shaped into text for the AI client.

#include "halcyte/mcp/mcp_trace_tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;

namespace mcp {
namespace {

// The shortest text that reads back as the same double; an integral value
// keeps a trailing ".0" so that the server reads a decimal number.
std::string decimalText(double value) {
  // A double's shortest form needs far fewer than 64 characters, so the std::to_string fallback is
  // only a guard.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(value);
  // Only text made of digits and a minus sign gets the suffix: 5 becomes "5.0". 100000 comes out
  // of to_chars as "1e+05", which is shorter than its plain digits, and the 'e' leaves it
  // unchanged.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// The event list of a trace answer: absent unless "events" is a list of objects.
const json* eventList(const json& answer) {
  // On a JSON value that is not an object, find returns end(), so such an answer also gives null.
  // The returned pointer refers into `answer`, which the caller must keep alive while it uses the
  // events.
  auto events = answer.find("events");
  if (events == answer.end() || !events->is_array()) return nullptr;
  for (const auto& event : *events)
    if (!event.is_object()) return nullptr;
  return &*events;
}

// An exact status code such as "200": the server filters only classes ("2xx").
std::optional<std::int64_t> exactStatus(const std::optional<std::string>& status) {
  // The three-character cap together with the digit check means std::stoll can neither throw nor
  // overflow. A class such as "2xx" fails the digit check and yields no exact code.
  if (!status || status->empty() || status->size() > 3) return std::nullopt;
  if (status->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(*status);
}

// `format` must hold exactly one floating-point conversion. The buffer fits even the largest
// double under "%.3f", which has 309 digits before the point.
std::string formatted(const char* format, double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string eventLine(const json& event) {
  auto timestamp = numberArgument(event, "timestamp").value_or(0);
  auto status = integerArgument(event, "statusCode");
  auto duration = numberArgument(event, "duration");
  std::string line = formatted("%.3f", timestamp);
  line += " " + stringArgument(event, "method").value_or("?");
  line += " " + (status ? std::to_string(*status) : std::string("-"));
  line += " " + stringArgument(event, "hostname").value_or("");
  line += " " + (duration ? formatted("%.0fms", *duration) : std::string("-"));
  line += " " + stringArgument(event, "url").value_or("?");
  return line;
}

// Pairs of a counting map, highest count first; equal counts keep the map's
// (key) order, so the output is stable.
std::vector<std::pair<std::string, std::int64_t>> byCount(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> pairs(counts.begin(), counts.end());
  // With GET 3, POST 5 and PUT 3 the result is POST, GET, PUT; a plain std::sort could swap the
  // two equal entries.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return pairs;
}

// The first `count` characters (code points, never a split UTF-8 sequence).
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so a cut can only
    // fall on the first byte of a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut comes at the start of the character after the last one kept. For "aéb" and a count
    // of 2, 'b' begins at byte 3, so the three bytes of "aé" are returned.
    if (characters++ == count) return text.substr(0, i);
  }
  return text;
}

// Counts every byte that does not continue a UTF-8 sequence, the same rule firstCharacters uses,
// so the two agree on lengths.
std::size_t characterCount(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several escapes: "é" in UTF-8 gives
// "%C3%A9", and a space gives "%20".
std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (char c : value) {
    // The unsigned value is required: std::isalnum is undefined for negative arguments other than
    // EOF, and a negative byte would index outside kHex.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

// Absent arguments add no member, and with none at all the path has no "?". Session "s1" with
// hostname "a.com" and timeFrom 5 gives "/sessions/s1/trace?hostname=a.com&timeFrom=5.0". The
// limit and format arguments are not sent; toolGetTrace applies them to the answer.
std::string traceRequestPath(const std::string& sessionId, const json& args) {
  std::vector<std::string> members;
  auto add = [&members](const char* key, const std::optional<std::string>& value) {
    if (value) members.push_back(std::string(key) + "=" + percentEncodeQueryValue(*value));
  };
  add("hostname", stringArgument(args, "hostname"));
  add("method", stringArgument(args, "method"));
  add("status", stringArgument(args, "status"));
  // The tool's argument names differ from the route's here: urlPattern is sent as "url" and
  // bodyContent as "body".
  add("url", stringArgument(args, "urlPattern"));
  add("body", stringArgument(args, "bodyContent"));
  if (auto from = numberArgument(args, "timeFrom")) add("timeFrom", decimalText(*from));
  if (auto to = numberArgument(args, "timeTo")) add("timeTo", decimalText(*to));
  if (auto tab = integerArgument(args, "tabId")) add("tabId", std::to_string(*tab));

  std::string path = "/sessions/" + sessionId + "/trace";
  for (std::size_t i = 0; i < members.size(); ++i) path += (i == 0 ? "?" : "&") + members[i];
  return path;
}

}  // namespace mcp

json MCPServerImpl::toolGetTrace(const json& args) {
  std::string session = mcp::requireSession(args);
  json answer = apiCall("GET", mcp::traceRequestPath(session, args));
  if (auto error = mcp::stringArgument(answer, "error")) throw MCPError::apiFailed(*error);
  const json* events = mcp::eventList(answer);
  // An empty event list is not null, so it goes on to the normal output with zero counts.
  if (!events) return mcp::text("No trace data");

  // Holds pointers into `answer`, so events are not copied while filtering; `answer` must not
  // change until the text is built.
  std::vector<const json*> matching;
  // Without an exact code, as for "2xx", this is empty and the loop below keeps every event the
  // server returned. With one, events lacking a status code are dropped, since an empty optional
  // never equals a set one.
  auto status = mcp::exactStatus(mcp::stringArgument(args, "status"));
  for (const auto& event : *events)
    if (!status || mcp::integerArgument(event, "statusCode") == status) matching.push_back(&event);

  // A negative limit shows nothing, like 0.
  auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, mcp::integerArgument(args, "limit").value_or(100)));
  // Capping at the number of matches keeps the iterator arithmetic below in range. With 250
  // matches and a limit of 100, the events from index 150 to the end are shown, in their original
  // order.
  std::size_t kept = std::min(limit, matching.size());
  std::vector<const json*> shown(matching.end() - static_cast<std::ptrdiff_t>(kept), matching.end());

  if (mcp::stringArgument(args, "format") == "full") {
    json list = json::array();
    for (const json* event : shown) list.push_back(*event);
    return mcp::text(mcp::jsonText(list));
  }
  // The total counts events left after all filters but before the limit, not everything captured
  // in the session.
  std::string text = std::to_string(matching.size()) + " events total, showing last " + std::to_string(kept) + ":\n";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) text += "\n";
    text += mcp::eventLine(*shown[i]);
  }
  return mcp::text(text);
}

json MCPServerImpl::toolTraceHostnames(const json& args) {
  std::string session = mcp::requireSession(args);
  json answer = apiCall("GET", "/sessions/" + session + "/trace");
  const json* events = mcp::eventList(answer);
  if (!events) return mcp::text("No trace data");

  // Events without a hostname share the "(unknown)" entry, which also counts as one in the number
  // of unique hostnames.
  std::map<std::string, std::int64_t> counts;
  for (const auto& event : *events) ++counts[mcp::stringArgument(event, "hostname").value_or("(unknown)")];
  std::string text = std::to_string(counts.size()) + " unique hostnames:\n";
  bool first = true;
  for (const auto& [hostname, count] : mcp::byCount(counts)) {
    if (!first) text += "\n";
    first = false;
    text += std::to_string(count) + " requests \u2014 " + hostname;
  }
  return mcp::text(text);
}

json MCPServerImpl::toolTraceSummary(const json& args) {
  std::string session = mcp::requireSession(args);
  json answer = apiCall("GET", "/sessions/" + session + "/trace");
  const json* events = mcp::eventList(answer);
  if (!events) return mcp::text("No trace data");

  // Unlike in toolTraceHostnames, events without a hostname are left out of this count, so the two
  // tools can differ by one.
  std::set<std::string> hostnames;
  std::map<std::string, std::int64_t> methods, statuses, pages;
  for (const auto& event : *events)
    if (auto hostname = mcp::stringArgument(event, "hostname")) hostnames.insert(*hostname);
  for (const auto& event : *events) ++methods[mcp::stringArgument(event, "method").value_or("?")];
  for (const auto& event : *events) {
    auto code = mcp::integerArgument(event, "statusCode");
    // Integer division forms the class: 404 / 100 is 4, giving "4xx". Events without a status code
    // are counted under "error".
    ++statuses[code ? std::to_string(*code / 100) + "xx" : std::string("error")];
  }
  for (const auto& event : *events) {
    auto page = mcp::stringArgument(event, "documentUrl");
    // Requests are grouped by the document that issued them; an event without a documentUrl counts
    // under its own url.
    if (!page) page = mcp::stringArgument(event, "url");
    ++pages[page.value_or("?")];
  }

  std::string text = "=== Trace Summary ===\n";
  text += "Total events: " + std::to_string(events->size()) + "\n";
  text += "Unique hostnames: " + std::to_string(hostnames.size()) + "\n\n";
  text += "Methods:\n";
  for (const auto& [method, count] : mcp::byCount(methods)) text += "  " + method + ": " + std::to_string(count) + "\n";
  text += "\nStatus codes:\n";
  // Listed in key order rather than by count, so the classes ascend and "error" follows them, as
  // digits sort before letters.
  for (const auto& [status, count] : statuses) text += "  " + status + ": " + std::to_string(count) + "\n";
  text += "\nTop pages:\n";
  auto top = mcp::byCount(pages);
  for (std::size_t i = 0; i < top.size() && i < 10; ++i) {
    const auto& [page, count] = top[i];
    // 57 characters plus "..." make 60, so no shown page exceeds that length: one of 60 stays
    // whole, one of 61 is cut.
    std::string shown = mcp::characterCount(page) > 60 ? mcp::firstCharacters(page, 57) + "..." : page;
    text += "  " + std::to_string(count) + " req \u2014 " + shown + "\n";
  }
  return mcp::text(text);
}

json MCPServerImpl::toolClearTrace(const json& args) {
  std::string session = mcp::requireSession(args);
  json answer = apiCall("DELETE", "/sessions/" + session + "/trace");
  // An error in the answer becomes an exception, so the confirmation below is not returned for a
  // delete the API reported as failed.
  if (auto error = mcp::stringArgument(answer, "error")) throw MCPError::apiFailed(*error);
  return mcp::text("Trace cleared for session " + session);
}

}  // namespace halcyte
