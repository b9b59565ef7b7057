#pragma once

// One JSON value (Boolean, integer, double, string, array, object or null)
// that encodes and decodes as that plain value: the settings of managed
// profiles arrive as a map from setting key to such values.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

class AnyCodable {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };

  AnyCodable() = default;  // null
  AnyCodable(std::nullptr_t) {}
  AnyCodable(bool value) : value_(value) {}
  AnyCodable(int value) : value_(std::int64_t(value)) {}
  AnyCodable(std::int64_t value) : value_(value) {}
  AnyCodable(double value) : value_(value) {}
  AnyCodable(const char* value) : value_(value) {}
  AnyCodable(std::string value) : value_(std::move(value)) {}
  AnyCodable(std::vector<AnyCodable> values);
  AnyCodable(std::map<std::string, AnyCodable> members);

  enum class DecodeError {
    notJSON,      // the text does not parse
    unsupported,  // binary values, or nesting deeper than maxDepth
  };

  // Arrays and objects nested deeper than this are refused, so that hostile
  // input cannot make the recursive walks below exhaust the stack.
  static constexpr int maxDepth = 64;

  static Result<AnyCodable, DecodeError> fromJSON(const nlohmann::json& value);
  static Result<AnyCodable, DecodeError> parse(std::string_view text);

  const nlohmann::json& toJSON() const { return value_; }
  std::string dump() const { return value_.dump(); }

  Kind kind() const;
  bool isNull() const { return value_.is_null(); }
  std::optional<bool> boolValue() const;
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> doubleValue() const;  // integers too
  std::optional<std::string> stringValue() const;
  std::optional<std::vector<AnyCodable>> arrayValue() const;
  std::optional<std::map<std::string, AnyCodable>> objectValue() const;

  // The plain JSON tree of the value (what the canonical-text writer takes).
  const nlohmann::json& anyValue() const { return value_; }

  // Same kind and equal payloads: an integer never equals a double, strings
  // (and object keys) compare by canonical equivalence, objects ignore order.
  bool operator==(const AnyCodable& other) const;

 private:
  // Always one of the seven kinds; unsigned integers above INT64_MAX are kept as doubles.
  nlohmann::json value_;
};

// A map of setting keys to values as one JSON object.
nlohmann::json toJSONObject(const std::map<std::string, AnyCodable>& members);

}  // namespace halcyte
