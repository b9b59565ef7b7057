/*
 * Translates between the trace route's text and the trace store's types, in both directions. Query
 * values pass through strict parsers on their way into a filter that starts as "match all", so a
 * value that is refused leaves its condition unset rather than failing the request. On the way
 * out, an event becomes a JSON object that holds only the optional fields that are set, with its
 * response body shortened.
 */
#include "halcyte/automation/automation_trace_query.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace halcyte::automation {
namespace {

// The whole text must be a number: "4s" stops before the end and gives none, as does empty text.
// from_chars also reads "inf" and "nan", which the finite check turns away.
std::optional<double> decimalNumber(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "1x" gives none because parsing stops at the x; a value too large for 64 bits gives none through
// the error code.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string upperASCII(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The pointer leads into `query` itself and holds only while that map lives and keeps the entry.
const std::string* find(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

TraceFilter traceFilterFromQuery(const std::map<std::string, std::string>& query,
                                 const std::function<double()>& baseTime) {
  TraceFilter filter = TraceFilter::all;
  if (auto* value = find(query, "hostname")) filter.hostnames = {*value};
  if (auto* value = find(query, "method")) filter.methods = {upperASCII(*value)};
  if (auto* value = find(query, "url")) filter.searchText = *value;
  if (auto* value = find(query, "body")) filter.bodyContent = *value;
  // The text is parsed first, so baseTime() is not called for a value that is dropped. With a
  // first timestamp of 1000, "4" becomes 1004.
  if (auto* value = find(query, "timeFrom"))
    if (auto seconds = decimalNumber(*value)) filter.timeStart = *seconds + baseTime();
  if (auto* value = find(query, "timeTo"))
    if (auto seconds = decimalNumber(*value)) filter.timeEnd = *seconds + baseTime();
  if (auto* value = find(query, "tabId"))
    if (auto tab = decimalInteger(*value)) filter.tabId = *tab;
  if (auto* value = find(query, "status")) {
    // Only a status class such as "4xx"; the store has no exact-code condition.
    if (value->size() > 2 && value->ends_with("xx") && (*value)[0] >= '0' && (*value)[0] <= '9')
      filter.statusCategories = {(*value)[0] - '0'};
  }
  return filter;
}

// Cuts just before the lead byte of the first character too many, so the sequence before it is
// whole. For "a€😀b" and 3, the bytes run 1 + 3 + 4 and the cut falls at offset 8, where "b"
// starts.
std::string prefixOfCharacters(const std::string& text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte (10xxxxxx) starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == characters) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

nlohmann::json traceEventObject(const TraceEvent& event) {
  nlohmann::json object = {
      {"id", event.id}, {"timestamp", event.timestamp}, {"method", event.method}, {"url", event.url}};
  if (event.hostname) object["hostname"] = *event.hostname;
  if (event.statusCode) object["statusCode"] = *event.statusCode;
  if (event.duration) object["duration"] = *event.duration;
  if (event.mimeType) object["mimeType"] = *event.mimeType;
  if (event.requestHeaders) object["requestHeaders"] = *event.requestHeaders;
  if (event.responseHeaders) object["responseHeaders"] = *event.responseHeaders;
  if (event.postData) object["postData"] = *event.postData;
  if (event.responseBody) object["responseBody"] = prefixOfCharacters(*event.responseBody, kTraceBodyCharacters);
  if (event.errorText) object["error"] = *event.errorText;
  if (event.documentUrl) object["documentUrl"] = *event.documentUrl;
  if (event.navType) object["navType"] = *event.navType;
  // A list that is set but empty still gives "formFields": [], which differs from the missing key
  // of an unset one.
  if (event.formFields) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& field : *event.formFields)
      fields.push_back({{"name", field.name}, {"type", field.type}, {"value", field.value}});
    object["formFields"] = std::move(fields);
  }
  return object;
}

}  // namespace halcyte::automation
