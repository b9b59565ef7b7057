/*
 * Turns a parsed YAML tree into tagged JSON values, and those values into nlohmann JSON. The tree
 * is walked recursively: sequences and mappings call back into the same conversion, while a scalar
 * is read according to the YAML type its node reports. A number that can't be read falls back to
 * its text, but a key that is not text makes the whole result absent, however deep it lies.
 * Writing out is a second recursive walk, with a separate check for doubles that JSON can't hold.
 */
#include "SandboxEngine/policy/any_json_value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "SandboxEngine/policy/yaml_document.h"

namespace halcyte {
namespace {

// Any other word is false, even a mixed-case "tRUE"; the caller asks only for scalars already
// typed as bool.
bool isTrueWord(std::string_view text) {
  static constexpr std::string_view words[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

// YAML 1.1 lets underscores group digits, which strtod and the digit loop would refuse: "1_000"
// becomes "1000".
std::string withoutUnderscores(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '_') result += c;
  }
  return result;
}

// Sexagesimal "1:30:05" (the YAML 1.1 base-60 form) as its value; the sign
// and a fraction of the last group are kept.
std::optional<double> sexagesimal(std::string_view text) {
  // The sign comes off first because it covers the whole sum: left on the first group, "-1:30"
  // would give -60 + 30 = -30 instead of -90.
  double sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') sign = -1;
    text.remove_prefix(1);
  }
  double value = 0;
  std::size_t start = 0;
  // "1:30:05" runs 1, then 1 * 60 + 30 = 90, then 90 * 60 + 5 = 5405.
  for (;;) {
    std::size_t end = text.find(':', start);
    std::string piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    char* stop = nullptr;
    double part = std::strtod(piece.c_str(), &stop);
    // An empty piece, as in "1::5", leaves stop at the terminator just as a full read does, so it
    // needs its own test.
    if (piece.empty() || *stop != '\0') return std::nullopt;
    value = value * 60 + part;
    if (end == std::string_view::npos) return sign * value;
    start = end + 1;
  }
}

// A YAML 1.1 integer: decimal, 0b binary, 0 octal, 0x hexadecimal, base 60.
// One beyond 64 bits reads as a double.
std::optional<AnyJSONValue> integerValue(std::string_view raw) {
  std::string text = withoutUnderscores(raw);
  if (text.find(':') != std::string::npos) {
    auto value = sexagesimal(text);
    if (!value) return std::nullopt;
    // The bound lies just under 2^63 (about 9.223e18), since casting a double outside the 64-bit
    // range is undefined. The cast drops a fraction.
    if (std::abs(*value) < 9.2e18) return AnyJSONValue::integer(static_cast<std::int64_t>(*value));
    return AnyJSONValue::real(*value);
  }
  // A view into text, which keeps its sign and prefix for the strtod call below.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The size test leaves a lone "0" decimal; "017" is octal 15, and a bare "0x" ends up empty and
  // is refused.
  if (digits.size() > 1 && digits[0] == '0') {
    if (digits[1] == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (digits[1] == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  double approximate = 0;  // the value when it does not fit 64 bits
  bool fits = true;
  for (char c : digits) {
    // A character that is no digit maps to the base itself, so the one range test refuses it along
    // with digits too large, such as the 8 in "08".
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : base;
    if (digit >= base) return std::nullopt;
    approximate = approximate * base + digit;
    // Tested before multiplying, as the product could wrap unnoticed. Once cleared, fits stays
    // false and only the approximate value counts.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) fits = false;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
  }
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (fits && magnitude <= maxPositive) {
    auto value = static_cast<std::int64_t>(magnitude);
    return AnyJSONValue::integer(negative ? -value : value);
  }
  // The lowest 64-bit integer has a magnitude one above the highest, so it can't be made by
  // negating a positive value.
  if (fits && negative && magnitude == maxPositive + 1) {
    return AnyJSONValue::integer(std::numeric_limits<std::int64_t>::min());
  }
  // Decimal digits read exactly as the nearest double; other bases by their digits.
  if (base == 10) return AnyJSONValue::real(std::strtod(text.c_str(), nullptr));
  return AnyJSONValue::real(negative ? -approximate : approximate);
}

std::optional<AnyJSONValue> floatValue(std::string_view raw) {
  std::string text = withoutUnderscores(raw);
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  // Compared without the sign, so "-.inf" matches too; strtod doesn't know these dotted spellings.
  if (body == ".inf" || body == ".Inf" || body == ".INF") return AnyJSONValue::real(sign * HUGE_VAL);
  if (body == ".nan" || body == ".NaN" || body == ".NAN") return AnyJSONValue::real(std::nan(""));
  if (text.find(':') != std::string::npos) {
    auto value = sexagesimal(text);
    if (value) return AnyJSONValue::real(*value);
    return std::nullopt;
  }
  char* stop = nullptr;
  double value = std::strtod(text.c_str(), &stop);
  if (text.empty() || *stop != '\0') return std::nullopt;
  return AnyJSONValue::real(value);
}

AnyJSONValue scalarValue(const YamlNode& node) {
  std::string_view type = node.type();
  const std::string& text = node.text();
  if (type == "null") return AnyJSONValue();
  if (type == "bool") return AnyJSONValue::boolean(isTrueWord(text));
  if (type == "int") {
    // A refused number falls through to the text below, underscores included.
    if (auto value = integerValue(text)) return *value;
  } else if (type == "float") {
    if (auto value = floatValue(text)) return *value;
  }
  // Strings, timestamps and every other type: the scalar's text.
  return AnyJSONValue::string(text);
}

bool isTextKey(const YamlNode& key) { return key.isScalar() && key.type() == "str"; }

}  // namespace

std::optional<AnyJSONValue> AnyJSONValue::from(const YamlNode& node) {
  switch (node.kind()) {
    case YamlNode::Kind::scalar: return scalarValue(node);
    case YamlNode::Kind::sequence: {
      Array items;
      items.reserve(node.size());
      for (std::size_t i = 0; i < node.size(); ++i) {
        auto item = from(node.item(i));
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return array(std::move(items));
    }
    case YamlNode::Kind::mapping: {
      Object entries;
      for (std::size_t i = 0; i < node.size(); ++i) {
        if (!isTextKey(node.key(i))) return std::nullopt;
        auto value = from(node.value(i));
        if (!value) return std::nullopt;
        // For a repeated key the last value wins.
        entries.insert_or_assign(node.key(i).text(), std::move(*value));
      }
      return object(std::move(entries));
    }
  }
  return std::nullopt;
}

// NaN and infinity are passed on unchecked; isWritable is the test for them.
nlohmann::json AnyJSONValue::foundation() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return asBool();
    case Kind::integer: return asInt();
    case Kind::real: return asDouble();
    case Kind::string: return asString();
    case Kind::array: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& item : asArray()) list.push_back(item.foundation());
      return list;
    }
    case Kind::object: {
      nlohmann::json map = nlohmann::json::object();
      for (const auto& [key, value] : asObject()) map[key] = value.foundation();
      return map;
    }
  }
  return nullptr;
}

// Only a double can fail; an empty array or object passes.
bool AnyJSONValue::isWritable() const {
  switch (kind()) {
    case Kind::real: return std::isfinite(asDouble());
    case Kind::array:
      return std::all_of(asArray().begin(), asArray().end(), [](const AnyJSONValue& v) { return v.isWritable(); });
    case Kind::object:
      return std::all_of(asObject().begin(), asObject().end(),
                         [](const auto& entry) { return entry.second.isWritable(); });
    default: return true;
  }
}

}  // namespace halcyte
