#include "SandboxEngine/trace/trace_event.h"

#include "Platform/core/outside_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace halcyte {
namespace {

using json = nlohmann::json;
using EventDecodeFailure = TraceEventDecodeFailure;

auto traceEventWrongType(const char* key) { return fail(EventDecodeFailure{TraceEventDecodeError::wrongType, key}); }

// Looks up an optional key: nullptr when missing or null.
const json* optionalMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string, EventDecodeFailure> traceEventRequiredString(const json& object, const char* key) {
  const json* value = optionalMember(object, key);
  if (!value) return fail(EventDecodeFailure{TraceEventDecodeError::missingField, key});
  if (!value->is_string()) return traceEventWrongType(key);
  return value->get<std::string>();
}

// Each reader leaves `field` absent for a missing or null key and returns
// false for a present key of the wrong type.
bool readString(const json& object, const char* key, std::optional<std::string>& field) {
  const json* value = optionalMember(object, key);
  if (!value) return true;
  if (!value->is_string()) return false;
  field = value->get<std::string>();
  return true;
}

bool readInteger(const json& object, const char* key, std::optional<std::int64_t>& field) {
  const json* value = optionalMember(object, key);
  if (!value) return true;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    field = static_cast<std::int64_t>(number);
    return true;
  }
  if (!value->is_number_integer()) return false;
  field = value->get<std::int64_t>();
  return true;
}

bool readNumber(const json& object, const char* key, std::optional<double>& field) {
  const json* value = optionalMember(object, key);
  if (!value) return true;
  if (!value->is_number()) return false;
  field = value->get<double>();
  return true;
}

bool readBool(const json& object, const char* key, std::optional<bool>& field) {
  const json* value = optionalMember(object, key);
  if (!value) return true;
  if (!value->is_boolean()) return false;
  field = value->get<bool>();
  return true;
}

bool readHeaders(const json& object, const char* key, std::optional<TraceEvent::Headers>& field) {
  const json* value = optionalMember(object, key);
  if (!value) return true;
  if (!value->is_object()) return false;
  TraceEvent::Headers headers;
  for (auto& [name, headerValue] : value->items()) {
    if (!headerValue.is_string()) return false;
    headers.emplace(name, headerValue.get<std::string>());
  }
  field = std::move(headers);
  return true;
}

Result<TraceEvent::FormFieldSnapshot, EventDecodeFailure> decodeSnapshot(const json& value) {
  if (!value.is_object()) return traceEventWrongType("formFields");
  auto name = traceEventRequiredString(value, "name");
  if (!name) return fail(name.error());
  auto type = traceEventRequiredString(value, "type");
  if (!type) return fail(type.error());
  auto fieldValue = traceEventRequiredString(value, "value");
  if (!fieldValue) return fail(fieldValue.error());
  return TraceEvent::FormFieldSnapshot{std::move(*name), std::move(*type), std::move(*fieldValue)};
}

}  // namespace

std::string TraceEventDecodeFailure::description() const {
  switch (error) {
    case TraceEventDecodeError::notJSON:
      return "not a JSON value";
    case TraceEventDecodeError::notAnObject:
      return "not a JSON object";
    case TraceEventDecodeError::missingField:
      return "missing required key \"" + field + "\"";
    case TraceEventDecodeError::wrongType:
      return "wrong type for key \"" + field + "\"";
  }
  return {};
}

Result<TraceEvent, EventDecodeFailure> TraceEvent::fromJSON(const json& object) {
  if (!object.is_object()) return fail(EventDecodeFailure{TraceEventDecodeError::notAnObject, {}});
  auto id = traceEventRequiredString(object, "id");
  if (!id) return fail(id.error());
  const json* timestamp = optionalMember(object, "timestamp");
  if (!timestamp) return fail(EventDecodeFailure{TraceEventDecodeError::missingField, "timestamp"});
  if (!timestamp->is_number()) return traceEventWrongType("timestamp");
  auto method = traceEventRequiredString(object, "method");
  if (!method) return fail(method.error());
  auto url = traceEventRequiredString(object, "url");
  if (!url) return fail(url.error());

  TraceEvent event(std::move(*id), timestamp->get<double>(), std::move(*method), std::move(*url));
  if (!readInteger(object, "statusCode", event.statusCode)) return traceEventWrongType("statusCode");
  if (!readNumber(object, "duration", event.duration)) return traceEventWrongType("duration");
  if (!readHeaders(object, "requestHeaders", event.requestHeaders)) return traceEventWrongType("requestHeaders");
  if (!readHeaders(object, "responseHeaders", event.responseHeaders)) return traceEventWrongType("responseHeaders");
  if (!readString(object, "postData", event.postData)) return traceEventWrongType("postData");
  if (!readString(object, "responseBody", event.responseBody)) return traceEventWrongType("responseBody");
  if (!readBool(object, "responseBodyTruncated", event.responseBodyTruncated)) return traceEventWrongType("responseBodyTruncated");
  if (!readString(object, "mimeType", event.mimeType)) return traceEventWrongType("mimeType");
  if (!readString(object, "initiator", event.initiator)) return traceEventWrongType("initiator");
  if (!readInteger(object, "tabId", event.tabId)) return traceEventWrongType("tabId");
  if (!readString(object, "errorText", event.errorText)) return traceEventWrongType("errorText");
  if (!readString(object, "hostname", event.hostname)) return traceEventWrongType("hostname");
  if (!readString(object, "documentUrl", event.documentUrl)) return traceEventWrongType("documentUrl");
  if (!readString(object, "frameUrl", event.frameUrl)) return traceEventWrongType("frameUrl");
  if (!readString(object, "navType", event.navType)) return traceEventWrongType("navType");
  if (!readString(object, "redirectFrom", event.redirectFrom)) return traceEventWrongType("redirectFrom");
  if (const json* fields = optionalMember(object, "formFields")) {
    if (!fields->is_array()) return traceEventWrongType("formFields");
    std::vector<FormFieldSnapshot> snapshots;
    snapshots.reserve(fields->size());
    for (const json& element : *fields) {
      auto snapshot = decodeSnapshot(element);
      if (!snapshot) return fail(snapshot.error());
      snapshots.push_back(std::move(*snapshot));
    }
    event.formFields = std::move(snapshots);
  }
  return event;
}

Result<TraceEvent, EventDecodeFailure> TraceEvent::decode(std::string_view bytes) {
  json parsed = parseOutsideJSON(bytes, TraceEvent::kMaxNestingDepth);
  if (parsed.is_discarded()) return fail(EventDecodeFailure{TraceEventDecodeError::notJSON, {}});
  return fromJSON(parsed);
}

std::optional<json> TraceEvent::toJSON() const {
  if (!std::isfinite(timestamp) || (duration && !std::isfinite(*duration))) return std::nullopt;
  json object = {{"id", id}, {"timestamp", timestamp}, {"method", method}, {"url", url}};
  auto put = [&](const char* key, const auto& field) {
    if (field) object[key] = *field;
  };
  put("statusCode", statusCode);
  put("duration", duration);
  put("requestHeaders", requestHeaders);
  put("responseHeaders", responseHeaders);
  put("postData", postData);
  put("responseBody", responseBody);
  put("responseBodyTruncated", responseBodyTruncated);
  put("mimeType", mimeType);
  put("initiator", initiator);
  put("tabId", tabId);
  put("errorText", errorText);
  put("hostname", hostname);
  put("documentUrl", documentUrl);
  put("frameUrl", frameUrl);
  put("navType", navType);
  put("redirectFrom", redirectFrom);
  if (formFields) {
    json fields = json::array();
    for (const auto& field : *formFields)
      fields.push_back({{"name", field.name}, {"type", field.type}, {"value", field.value}});
    object["formFields"] = std::move(fields);
  }
  return object;
}

// Each event is dumped on its own at the array's indentation: its lines
// (strings hold no raw line breaks, so every '\n' is the layout's) move two
// spaces in, which gives exactly what dumping the whole array would.
bool encodeTraceEvents(const std::vector<TraceEvent>& events, const std::function<bool(std::string_view)>& write,
                       std::size_t chunkSize) {
  if (events.empty()) return write("[]");
  std::string chunk;
  chunk.reserve(chunkSize + (chunkSize >> 2));
  chunk += "[\n";
  std::string dumped;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto object = events[i].toJSON();
    if (!object) return false;
    try {
      // Keys come out sorted: nlohmann::json objects are ordered maps.
      dumped = object->dump(2);
    } catch (const json::exception&) {
      return false;  // a text that is not UTF-8 (only possible from a foreign database)
    }
    chunk += "  ";
    std::size_t start = 0;
    for (std::size_t end; (end = dumped.find('\n', start)) != std::string::npos; start = end + 1) {
      chunk.append(dumped, start, end + 1 - start);
      chunk += "  ";
    }
    chunk.append(dumped, start, std::string::npos);
    chunk += i + 1 < events.size() ? ",\n" : "\n]";
    if (chunk.size() >= chunkSize) {
      if (!write(chunk)) return false;
      chunk.clear();
    }
  }
  return chunk.empty() || write(chunk);
}

std::string encodeTraceEvents(const std::vector<TraceEvent>& events) {
  std::string out;
  bool encoded = encodeTraceEvents(events, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return encoded ? out : "[]";
}

}  // namespace halcyte
