#pragma once

// A JSON value as a tagged value: exactly one of null, Boolean, 64-bit
// integer, double, text, array or object. Arrays and objects own their
// contents; a value copies whole.
//
// Equality is by case and payload: an `int` never equals a `double` whatever
// their numbers, doubles compare numerically (a NaN is unequal to itself),
// objects compare by their entries regardless of insertion order. (The JSON
// library's own equality compares numbers across kinds, so it is not used.)

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halcyte {

class YamlNode;

class AnyJSONValue {
 public:
  using Array = std::vector<AnyJSONValue>;
  using Object = std::map<std::string, AnyJSONValue>;
  enum class Kind { null, boolean, integer, real, string, array, object };

  AnyJSONValue() = default;  // null
  static AnyJSONValue boolean(bool value) { return AnyJSONValue(Storage(std::in_place_type<bool>, value)); }
  static AnyJSONValue integer(std::int64_t value) {
    return AnyJSONValue(Storage(std::in_place_type<std::int64_t>, value));
  }
  static AnyJSONValue real(double value) { return AnyJSONValue(Storage(std::in_place_type<double>, value)); }
  static AnyJSONValue string(std::string value) {
    return AnyJSONValue(Storage(std::in_place_type<std::string>, std::move(value)));
  }
  static AnyJSONValue array(Array value) { return AnyJSONValue(Storage(std::in_place_type<Array>, std::move(value))); }
  static AnyJSONValue object(Object value) {
    return AnyJSONValue(Storage(std::in_place_type<Object>, std::move(value)));
  }

  // A YAML node as a generic value: null, Booleans, integers and doubles by
  // the scalar's YAML 1.1 type, every other scalar (timestamps included) as
  // its text; sequences as arrays; mappings whose keys are all texts as
  // objects. Absent when a mapping has a key that is not a text, there or
  // anywhere below.
  static std::optional<AnyJSONValue> from(const YamlNode& node);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool asBool() const { return std::get<bool>(storage_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(storage_); }
  double asDouble() const { return std::get<double>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  const Array& asArray() const { return std::get<Array>(storage_); }
  const Object& asObject() const { return std::get<Object>(storage_); }

  // The value for the JSON writer.
  nlohmann::json foundation() const;
  // False when the value holds a NaN or an infinity, which JSON cannot write.
  bool isWritable() const;

  friend bool operator==(const AnyJSONValue& a, const AnyJSONValue& b) { return a.storage_ == b.storage_; }

 private:
  // The order of the alternatives is the order of Kind.
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;
  explicit AnyJSONValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};

}  // namespace halcyte
