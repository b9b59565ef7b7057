#pragma once

// Strict reading of the members of a JSON object into typed fields, for the
// profile documents: a missing or null member leaves the field as it is, a
// member of the wrong type or outside its enumeration fails the whole read.
// After the first failure every further read is a no-op, so a decoder reads
// its members in order and checks ok() once at the end.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"
#include "SandboxEngine/base/enum_cases.h"

namespace halcyte {

// Decoders of the records: `static Result<T, DecodeFailure> fromJSON(const nlohmann::json&, const std::string& path)`.
template <class T>
concept JSONRecord = requires(const nlohmann::json& json, const std::string& path) {
  { T::fromJSON(json, path) } -> std::same_as<Result<T, DecodeFailure>>;
};

class JSONFieldReader {
 public:
  // `object` must outlive the reader. A value that is not an object fails at once.
  JSONFieldReader(const nlohmann::json& object, std::string path);

  bool ok() const { return !failure_; }
  const DecodeFailure& failure() const { return *failure_; }

  // True when the member is present and not null.
  bool has(const char* key) const;

  void read(const char* key, std::string& out);
  void read(const char* key, bool& out);
  void read(const char* key, std::int64_t& out);  // integral numbers only (100 or 100.0, not 100.5)
  void read(const char* key, double& out);
  void read(const char* key, std::optional<std::string>& out);
  void read(const char* key, UUID& out);
  // Base64 text into bytes.
  void readBytes(const char* key, std::optional<std::string>& out);
  // ISO 8601 date-time into seconds since 1970.
  void readDate(const char* key, double& out);
  void readDate(const char* key, std::optional<double>& out);

  template <CaseListed E>
  void read(const char* key, E& out) {
    const nlohmann::json* value = member(key);
    if (!value) return;
    if constexpr (std::is_same_v<RawValueOf<E>, std::int64_t>) {
      std::int64_t raw = 0;
      if (!integer(*value, raw)) return fail(DecodeError::wrongType, key);
      if (auto c = fromRawValue<E>(raw)) out = *c;
      else fail(DecodeError::unknownValue, key);
    } else {
      if (!value->is_string()) return fail(DecodeError::wrongType, key);
      if (auto c = fromRawValue<E>(value->get_ref<const std::string&>())) out = *c;
      else fail(DecodeError::unknownValue, key);
    }
  }

  template <CaseListed E>
  void read(const char* key, std::optional<E>& out) {
    if (!has(key)) return;
    E value{};
    read(key, value);
    if (ok()) out = value;
  }

  template <JSONRecord T>
  void read(const char* key, T& out) {
    const nlohmann::json* value = member(key);
    if (!value) return;
    auto decoded = T::fromJSON(*value, childPath(key));
    if (!decoded) return setFailure(decoded.error());
    out = std::move(decoded).value();
  }

  template <JSONRecord T>
  void read(const char* key, std::vector<T>& out) {
    const nlohmann::json* value = member(key);
    if (!value) return;
    if (!value->is_array()) return fail(DecodeError::wrongType, key);
    std::vector<T> elements;
    elements.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      auto decoded = T::fromJSON((*value)[i], childPath(key) + "[" + std::to_string(i) + "]");
      if (!decoded) return setFailure(decoded.error());
      elements.push_back(std::move(decoded).value());
    }
    out = std::move(elements);
  }

  // As read(), but a missing or null member fails.
  template <class T>
  void require(const char* key, T& out) {
    if (ok() && !has(key)) return fail(DecodeError::missingMember, key);
    read(key, out);
  }

 private:
  // The member when present, not null and no failure happened yet.
  const nlohmann::json* member(const char* key) const;
  static bool integer(const nlohmann::json& value, std::int64_t& out);
  std::string childPath(const char* key) const;
  void fail(DecodeError error, const char* key);
  void setFailure(DecodeFailure failure) {
    if (!failure_) failure_ = std::move(failure);
  }

  const nlohmann::json& object_;
  std::string path_;
  std::optional<DecodeFailure> failure_;
};

// Parses `text` as JSON without throwing; absent when it is not JSON or nests
// arrays and objects deeper than `maxDepth` (parseOutsideJSON).
std::optional<nlohmann::json> parseJSON(std::string_view text, int maxDepth);

}  // namespace halcyte
