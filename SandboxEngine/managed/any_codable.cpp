#include "SandboxEngine/managed/any_codable.h"

#include "Platform/core/outside_json.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

// Copies `in` into the seven plain kinds, refusing binary values and deep nesting.
bool normalise(const nlohmann::json& in, nlohmann::json& out, int depth) {
  switch (in.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::string:
      out = in;
      return true;
    case nlohmann::json::value_t::number_unsigned: {
      auto value = in.get<std::uint64_t>();
      if (value <= std::uint64_t(INT64_MAX)) {
        out = std::int64_t(value);
      } else {
        out = double(value);
      }
      return true;
    }
    case nlohmann::json::value_t::array:
      if (depth >= AnyCodable::maxDepth) return false;
      out = nlohmann::json::array();
      for (const auto& element : in) {
        nlohmann::json copy;
        if (!normalise(element, copy, depth + 1)) return false;
        out.push_back(std::move(copy));
      }
      return true;
    case nlohmann::json::value_t::object:
      if (depth >= AnyCodable::maxDepth) return false;
      out = nlohmann::json::object();
      for (auto it = in.begin(); it != in.end(); ++it) {
        nlohmann::json copy;
        if (!normalise(it.value(), copy, depth + 1)) return false;
        out[it.key()] = std::move(copy);
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

bool equalValues(const nlohmann::json& a, const nlohmann::json& b);

// Members keyed by their composed (NFC) key, so that canonically equivalent
// keys meet.
std::map<std::string, const nlohmann::json*> composedMembers(const nlohmann::json& object) {
  std::map<std::string, const nlohmann::json*> members;
  for (auto it = object.begin(); it != object.end(); ++it) members[unicode::composed(it.key())] = &it.value();
  return members;
}

bool equalValues(const nlohmann::json& a, const nlohmann::json& b) {
  auto integral = [](const nlohmann::json& v) { return v.is_number_integer(); };
  if (integral(a) || integral(b)) {
    if (!integral(a) || !integral(b)) return false;
    return a == b;  // nlohmann compares signed and unsigned integers by value
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>() ||
             unicode::composed(a.get_ref<const std::string&>()) == unicode::composed(b.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equalValues(a[i], b[i])) return false;
      }
      return true;
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto left = composedMembers(a);
      auto right = composedMembers(b);
      if (left.size() != right.size()) return false;
      for (const auto& [key, value] : left) {
        auto it = right.find(key);
        if (it == right.end() || !equalValues(*value, *it->second)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, double (floating-point equality)
  }
}

}  // namespace

bool AnyCodable::operator==(const AnyCodable& other) const { return equalValues(value_, other.value_); }

AnyCodable::AnyCodable(std::vector<AnyCodable> values) : value_(nlohmann::json::array()) {
  for (auto& value : values) value_.push_back(std::move(value.value_));
}

AnyCodable::AnyCodable(std::map<std::string, AnyCodable> members) : value_(toJSONObject(members)) {}

Result<AnyCodable, AnyCodable::DecodeError> AnyCodable::fromJSON(const nlohmann::json& value) {
  AnyCodable result;
  if (!normalise(value, result.value_, 0)) return fail(DecodeError::unsupported);
  return result;
}

Result<AnyCodable, AnyCodable::DecodeError> AnyCodable::parse(std::string_view text) {
  // Refused before parsing, so that the tree is never built deeper than maxDepth.
  auto parsed = parseOutsideJSON(text, maxDepth + 1);
  if (parsed.is_discarded()) return fail(jsonNestedDeeperThan(text, maxDepth + 1) ? DecodeError::unsupported : DecodeError::notJSON);
  return fromJSON(parsed);
}

AnyCodable::Kind AnyCodable::kind() const {
  switch (value_.type()) {
    case nlohmann::json::value_t::boolean:
      return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return Kind::integer;
    case nlohmann::json::value_t::number_float:
      return Kind::number;
    case nlohmann::json::value_t::string:
      return Kind::string;
    case nlohmann::json::value_t::array:
      return Kind::array;
    case nlohmann::json::value_t::object:
      return Kind::object;
    default:
      return Kind::null;
  }
}

std::optional<bool> AnyCodable::boolValue() const {
  if (!value_.is_boolean()) return std::nullopt;
  return value_.get<bool>();
}

std::optional<std::int64_t> AnyCodable::integerValue() const {
  if (!value_.is_number_integer()) return std::nullopt;
  return value_.get<std::int64_t>();
}

std::optional<double> AnyCodable::doubleValue() const {
  if (!value_.is_number()) return std::nullopt;
  return value_.get<double>();
}

std::optional<std::string> AnyCodable::stringValue() const {
  if (!value_.is_string()) return std::nullopt;
  return value_.get<std::string>();
}

std::optional<std::vector<AnyCodable>> AnyCodable::arrayValue() const {
  if (!value_.is_array()) return std::nullopt;
  std::vector<AnyCodable> values;
  for (const auto& element : value_) {
    AnyCodable copy;
    copy.value_ = element;
    values.push_back(std::move(copy));
  }
  return values;
}

std::optional<std::map<std::string, AnyCodable>> AnyCodable::objectValue() const {
  if (!value_.is_object()) return std::nullopt;
  std::map<std::string, AnyCodable> members;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    AnyCodable copy;
    copy.value_ = it.value();
    members.emplace(it.key(), std::move(copy));
  }
  return members;
}

nlohmann::json toJSONObject(const std::map<std::string, AnyCodable>& members) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : members) object[key] = value.toJSON();
  return object;
}

}  // namespace halcyte
