// The uploader's level filter and redaction: pure functions over its own copy
// of one event. Credentials are replaced by "***" in headers, form fields, the
// request body, the query strings of the event's URLs and JSON response
// bodies; the local trace store keeps the events as captured. Redaction never
// fails an event: text that cannot be parsed is sent as it was, and values
// over the size limits are replaced whole rather than cut or parsed.

#include <algorithm>

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/trace/cloud_trace_uploader.h"

namespace halcyte {
namespace {

// Secret names are compared in lower case. ASCII text (nearly every name)
// takes the fast path; other text gets full Unicode case mapping, so that a
// look-alike such as "to\u212Aen" (Kelvin sign) still reads as "token".
std::string asciiLowered(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return unicode::lowercased(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

int cloudTraceRedactionHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; absent for a bad escape or a result that is not
// UTF-8. "+" stays "+".
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = cloudTraceRedactionHexValue(text[i + 1]);
    const int low = cloudTraceRedactionHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

bool cloudTraceRedactionContains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool isJSONType(const std::string& type) { return cloudTraceRedactionContains(type, "application/json") || cloudTraceRedactionContains(type, "+json"); }

}  // namespace

const std::vector<std::string>& CloudTraceUploader::secretHeaderNames() {
  static const std::vector<std::string> names = {"authorization", "proxy-authorization", "cookie",
                                                 "set-cookie",    "x-api-key",           "x-auth-token"};
  return names;
}

const std::vector<std::string>& CloudTraceUploader::secretNamePatterns() {
  static const std::vector<std::string> patterns = {"password", "passwd",    "pwd",           "secret",
                                                    "token",    "api_key",   "apikey",        "authorization",
                                                    "auth_token", "credential"};
  return patterns;
}

bool CloudTraceUploader::isSecretName(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = asciiLowered(name);
  for (const auto& pattern : secretNamePatterns()) {
    if (cloudTraceRedactionContains(lower, pattern)) return true;
  }
  return false;
}

TraceEvent CloudTraceUploader::filter(TraceEvent copy, CloudTracePolicy::Level level) {
  if (level == CloudTracePolicy::Level::basic) {
    copy.requestHeaders.reset();
    copy.responseHeaders.reset();
  }
  if (level != CloudTracePolicy::Level::full) {
    copy.postData.reset();
    copy.responseBody.reset();
    copy.responseBodyTruncated.reset();
    copy.formFields.reset();
  }
  redactSecrets(copy);
  return copy;
}

void CloudTraceUploader::redactSecrets(TraceEvent& event) {
  event.requestHeaders = redactHeaders(event.requestHeaders);
  event.responseHeaders = redactHeaders(event.responseHeaders);

  if (event.formFields) {
    for (auto& field : *event.formFields) {
      if (asciiLowered(field.type) == "password" || isSecretName(field.name)) field.value = redactedValue;
    }
  }

  if (event.postData) {
    std::string& body = *event.postData;
    if (body.size() > maxRedactedBodyBytes) {
      body = redactedValue;
    } else if (auto type = contentType(event.requestHeaders)) {
      if (cloudTraceRedactionContains(*type, "application/x-www-form-urlencoded")) {
        body = redactURLEncoded(body);
      } else if (isJSONType(*type)) {
        body = redactJSON(body);
      }
    }
  }

  // Access tokens, OAuth codes and reset links travel in query strings.
  event.url = redactURLQuery(event.url);
  for (auto* url : {&event.documentUrl, &event.frameUrl, &event.redirectFrom}) {
    if (*url) **url = redactURLQuery(**url);
  }

  // Token endpoints answer with JSON; the response's own type decides, and a
  // JSON body too large to parse is replaced rather than sent unread.
  if (event.responseBody) {
    auto type = contentType(event.responseHeaders);
    if (!type && event.mimeType) type = asciiLowered(*event.mimeType);
    if (type && isJSONType(*type)) {
      std::string& body = *event.responseBody;
      body = body.size() > maxRedactedBodyBytes ? std::string(redactedValue) : redactJSON(body);
    }
  }
}

std::optional<TraceEvent::Headers> CloudTraceUploader::redactHeaders(
    const std::optional<TraceEvent::Headers>& headers) {
  if (!headers) return std::nullopt;
  TraceEvent::Headers out;
  const auto& secret = secretHeaderNames();
  for (const auto& [name, value] : *headers) {
    const std::string lower = asciiLowered(name);
    const bool hidden =
        std::find(secret.begin(), secret.end(), lower) != secret.end() || value.size() > maxHeaderValueBytes;
    out.emplace_hint(out.end(), name, hidden ? std::string(redactedValue) : value);
  }
  return out;
}

std::optional<std::string> CloudTraceUploader::contentType(const std::optional<TraceEvent::Headers>& headers) {
  if (!headers) return std::nullopt;
  for (const auto& [name, value] : *headers) {
    if (asciiLowered(name) == "content-type") return asciiLowered(value);
  }
  return std::nullopt;
}

std::string CloudTraceUploader::redactURLEncoded(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = body.find('&', start);
    const std::string_view piece = body.substr(start, amp == std::string_view::npos ? body.npos : amp - start);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      out += piece;
    } else {
      const std::string_view rawName = piece.substr(0, equals);
      const auto decoded = percentDecoded(rawName);
      if (isSecretName(decoded ? std::string_view(*decoded) : rawName)) {
        out += rawName;
        out += '=';
        out += redactedValue;
      } else {
        out += piece;
      }
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string CloudTraceUploader::redactURLQuery(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', question + 1);
  const std::size_t queryEnd = hash == std::string_view::npos ? url.size() : hash;
  std::string out(url.substr(0, question + 1));
  out += redactURLEncoded(url.substr(question + 1, queryEnd - question - 1));
  out += url.substr(queryEnd);
  return out;
}

std::string CloudTraceUploader::redactJSON(std::string_view body) {
  // What nests past the redaction depth is redacted whole, so it is left out
  // while parsing (a level further, where redactJSONValue replaces it) rather
  // than refused, and redactJSONValue never descends below that depth.
  bool cut = false;
  nlohmann::json parsed = parseOutsideJSONCutting(body, maxJSONDepth + 1, cut);
  if (parsed.is_discarded()) return std::string(body);
  try {
    return redactJSONValue(parsed, 0).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::string(body);
  }
}

nlohmann::json CloudTraceUploader::redactJSONValue(const nlohmann::json& value, int depth) {
  if (depth >= maxJSONDepth) return std::string(redactedValue);
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = isSecretName(it.key()) ? nlohmann::json(std::string(redactedValue))
                                             : redactJSONValue(it.value(), depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redactJSONValue(element, depth + 1));
    return out;
  }
  return value;
}

}  // namespace halcyte
