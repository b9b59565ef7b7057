#pragma once

// One captured exchange of the guest browser: a request with its response, a
// navigation or a form submission. The guest sends it as one JSON object per
// line on the trace channel; the store keeps it; exports and saved recordings
// are JSON arrays of it. A plain value: its JSON keys are the field names.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

enum class TraceEventDecodeError {
  notJSON,       // the bytes are not one JSON value (or are nested too deeply)
  notAnObject,   // the value is not a JSON object
  missingField,  // a required key is missing or null
  wrongType,     // a key holds a value of the wrong type
};

struct TraceEventDecodeFailure {
  TraceEventDecodeError error;
  std::string field;  // the offending key, when there is one
  std::string description() const;
};

struct TraceEvent {
  // A form field as it stood when the form was submitted.
  struct FormFieldSnapshot {
    std::string name;
    std::string type;
    std::string value;
    bool operator==(const FormFieldSnapshot&) const = default;
  };
  using Headers = std::map<std::string, std::string>;

  TraceEvent(std::string id, double timestamp, std::string method, std::string url)
      : id(std::move(id)), timestamp(timestamp), method(std::move(method)), url(std::move(url)) {}

  // Required; chosen when the record is made.
  std::string id;      // the exchange's identity, chosen by the guest
  double timestamp;    // start, in seconds since 1970-01-01 00:00 UTC
  std::string method;  // "GET", "POST", ... or "NAVIGATE"
  std::string url;
  // Optional.
  std::optional<std::int64_t> statusCode;
  std::optional<double> duration;  // seconds from timestamp to completion
  std::optional<Headers> requestHeaders;
  std::optional<Headers> responseHeaders;
  std::optional<std::string> postData;
  std::optional<std::string> responseBody;
  std::optional<bool> responseBodyTruncated;
  std::optional<std::string> mimeType;
  std::optional<std::string> initiator;
  std::optional<std::int64_t> tabId;
  std::optional<std::string> errorText;
  std::optional<std::string> hostname;
  std::optional<std::string> documentUrl;
  std::optional<std::string> frameUrl;
  std::optional<std::string> navType;
  std::optional<std::string> redirectFrom;
  std::optional<std::vector<FormFieldSnapshot>> formFields;

  bool operator==(const TraceEvent&) const = default;

  // A record nests three levels (event, formFields, snapshot); unknown keys may
  // carry deeper values, but nothing legitimate comes near this. Checked before
  // parsing, because the parser would otherwise build millions of nested values
  // for a 4 MiB line of '['.
  static constexpr int kMaxNestingDepth = 64;

  // Strict decoding of one record: a required key missing or null, or any
  // known key of the wrong type, fails the whole record. Unknown keys are
  // ignored; of a repeated key the last one counts. statusCode and tabId must
  // be integers (200.0 is refused).
  static Result<TraceEvent, TraceEventDecodeFailure> fromJSON(const nlohmann::json& json);
  // Parses `bytes` as one JSON value (surrounding whitespace, CR included,
  // allowed) and decodes it.
  static Result<TraceEvent, TraceEventDecodeFailure> decode(std::string_view bytes);

  // The JSON object of the record; absent fields are left out. Nothing when
  // timestamp or duration is not a finite number, which JSON cannot hold.
  std::optional<nlohmann::json> toJSON() const;
};

// A JSON array of events, indented, keys sorted (a saved recording). "[]" when
// an event cannot be encoded.
std::string encodeTraceEvents(const std::vector<TraceEvent>& events);

// The same bytes handed to `write` in pieces of about `chunkSize`, one event
// encoded at a time, so that no document of the whole array is held. False
// when an event cannot be encoded or `write` returns false; what was
// written is then incomplete.
bool encodeTraceEvents(const std::vector<TraceEvent>& events, const std::function<bool(std::string_view)>& write,
                       std::size_t chunkSize = 1 << 20);

}  // namespace halcyte
