/*
 * Reads a POST body into named parameters, masks password values in it and compares it with
 * captured field values. Both parsePostParams and maskedPostData try the body as a JSON object
 * first and fall back to "&"-separated pairs, so they must split pairs and decode names alike;
 * otherwise a value shown as bullets in one place could appear in plain text in the other.
 * compareFields works on the map that parsePostParams returns and masks values only after
 * comparing them.
 */
#include "halcyte/trace-viewer/form_data.h"

#include <nlohmann/json.hpp>
#include <set>

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/trace-viewer/http_detail.h"
#include "halcyte/trace-viewer/trace_formatting.h"

namespace halcyte {
namespace {

// The -1 for a character that is no hex digit lets percentDecoded treat a bad digit and a cut-off
// escape alike.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its escapes decoded; the raw text when an escape is malformed
// or the result is not valid UTF-8.
std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 < 2 fails and the raw text
      // is returned. "%2B" gives 2 * 16 + 11 = 43, a "+" that stays a plus because only a literal
      // '+' in the input can become a space.
      int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::string(text);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  if (!unicode::isValidUTF8(decoded)) return std::string(text);
  return decoded;
}

bool isFormURLEncoded(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  std::string lower = unicode::lowercased(*contentType);
  // Parameters such as "; charset=UTF-8" are cut off. Without a ';', find gives npos and substr
  // keeps the whole text.
  std::string_view type = std::string_view(lower).substr(0, lower.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return type == "application/x-www-form-urlencoded";
}

// nullopt means "not a JSON object" and sends the caller on to form parsing. An empty object gives
// an empty map instead, which still counts as JSON.
std::optional<PostParams> jsonObjectParams(std::string_view postData) {
  std::string_view trimmed = postData;
  while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  // This look at the first character spares ordinary form bodies a JSON parse.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  if (postData.size() > kMaxPrettyPrintedBytes) return std::nullopt;
  auto value = parseOutsideJSON(postData, kMaxPrettyPrintedDepth);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  PostParams params;
  for (const auto& [name, member] : value.items()) {
    // With the replace handler, dump writes U+FFFD for invalid UTF-8 where the default handler
    // would throw.
    params[name] = member.is_string() ? member.get<std::string>()
                                      : member.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return params;
}

}  // namespace

PostParams parsePostParams(std::string_view postData, const std::optional<std::string>& contentType) {
  if (auto json = jsonObjectParams(postData)) return *json;
  bool plusIsSpace = isFormURLEncoded(contentType);
  PostParams params;
  std::size_t start = 0;
  // The `<=` admits a last, empty piece, at which substr is still valid. A final piece sets end to
  // the size and start one past it, which ends the loop; an empty body makes one pass and adds
  // nothing.
  while (start <= postData.size()) {
    std::size_t end = postData.find('&', start);
    if (end == std::string_view::npos) end = postData.size();
    std::string_view piece = postData.substr(start, end - start);
    start = end + 1;
    while (!piece.empty() && piece.front() == '=') piece.remove_prefix(1);
    // Only the first '=' after the leading ones splits the pair, so "token=a=b" gives "token" the
    // value "a=b".
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;  // empty, or a name without a value
    params[percentDecoded(piece.substr(0, equals), plusIsSpace)] = percentDecoded(piece.substr(equals + 1), plusIsSpace);
  }
  return params;
}

bool isPasswordField(const TraceEvent::FormFieldSnapshot& field) {
  return unicode::lowercased(field.type) == "password";
}

std::string maskedPostData(std::string_view postData, const std::optional<std::string>& contentType,
                           const std::vector<TraceEvent::FormFieldSnapshot>& fields) {
  std::set<std::string> secret;
  for (const auto& field : fields) {
    if (isPasswordField(field)) secret.insert(field.name);
  }
  // With no password field the body is returned byte for byte, so even JSON is not re-serialised.
  if (secret.empty()) return std::string(postData);
  if (auto params = jsonObjectParams(postData)) {
    // The same members parsePostParams read, each secret one as bullets of its text form.
    auto value = parseOutsideJSON(postData, kMaxPrettyPrintedDepth);
    for (const auto& [name, text] : *params) {
      if (secret.count(name)) value[name] = maskedValue(text);
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const bool plusIsSpace = isFormURLEncoded(contentType);
  std::string masked;
  masked.reserve(postData.size());
  std::size_t start = 0;
  while (start <= postData.size()) {
    std::size_t end = postData.find('&', start);
    if (end == std::string_view::npos) end = postData.size();
    std::string_view piece = postData.substr(start, end - start);
    std::size_t nameStart = piece.find_first_not_of('=');
    // The search starts after any leading '=', matching parsePostParams, but piece itself stays
    // uncut so those characters can be copied out. In "=pass%20word=xy" the name starts at 1 and
    // the separator is at 12.
    std::size_t equals = nameStart == std::string_view::npos ? std::string_view::npos : piece.find('=', nameStart);
    if (equals != std::string_view::npos &&
        secret.count(percentDecoded(piece.substr(nameStart, equals - nameStart), plusIsSpace))) {
      masked.append(piece.substr(0, equals + 1));
      // Decoding comes before masking so that bullets count characters, not escapes: "h%C3%A9llo"
      // is ten characters as sent but shows five bullets.
      masked += maskedValue(percentDecoded(piece.substr(equals + 1), plusIsSpace));
    } else {
      masked.append(piece);
    }
    // A '&' is written only where one was found, so a trailing or doubled '&' survives and none is
    // added at the end.
    if (end < postData.size()) masked += '&';
    start = end + 1;
  }
  return masked;
}

// The result is parallel to `fields`: comparison i belongs to field i, and comparisonView indexes
// both with the same number. A field whose name is not in `sent` keeps the default state notSent
// and no sentValue.
std::vector<FieldComparison> compareFields(const std::vector<TraceEvent::FormFieldSnapshot>& fields,
                                           const PostParams& sent) {
  std::vector<FieldComparison> comparisons;
  comparisons.reserve(fields.size());
  for (const auto& field : fields) {
    FieldComparison comparison;
    bool secret = isPasswordField(field);
    comparison.formValue = secret ? maskedValue(field.value) : field.value;
    if (auto entry = sent.find(field.name); entry != sent.end()) {
      // The real values are compared, not the masked ones, since two different passwords of equal
      // length have the same bullets.
      bool same = unicode::composed(entry->second) == unicode::composed(field.value);
      comparison.state = same ? FieldComparison::State::matched : FieldComparison::State::changed;
      comparison.sentValue = secret ? maskedValue(entry->second) : entry->second;
    }
    comparisons.push_back(std::move(comparison));
  }
  return comparisons;
}

}  // namespace halcyte
