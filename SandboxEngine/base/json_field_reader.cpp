/*
 * Reads typed members out of one JSON object and turns failures into a DecodeFailure with a dotted
 * path. The constructor checks that the value is an object. Each read then fetches its member
 * through member(), checks the JSON type, converts, and assigns the output last, so a missing,
 * null or bad member leaves the caller's value as it was. Problems are recorded in failure_ rather
 * than returned, and once it is set member() finds nothing, so later reads do nothing.
 */
#include "SandboxEngine/base/json_field_reader.h"

#include <cmath>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/outside_json.h"

namespace halcyte {

std::string DecodeFailure::description() const {
  // An empty path means the root value itself, which has no member name to show.
  std::string where = member.empty() ? "document" : member;
  switch (error) {
    case DecodeError::notJSON: return "the file is not JSON";
    case DecodeError::missingMember: return where + ": required member is missing";
    case DecodeError::wrongType: return where + ": value of the wrong type";
    case DecodeError::unknownValue: return where + ": value is not one of the known cases";
    case DecodeError::malformedUUID: return where + ": not a UUID";
    case DecodeError::malformedDate: return where + ": not an ISO 8601 date-time";
    case DecodeError::malformedBase64: return where + ": not Base64 text";
  }
  // Reached only when error holds a value outside the enumerators handled above.
  return where + ": unreadable";
}

JSONFieldReader::JSONFieldReader(const nlohmann::json& object, std::string path)
    : object_(object), path_(std::move(path)) {
  // Recorded up front so that member() gives up before it looks up a key in an array or scalar.
  if (!object_.is_object()) failure_ = DecodeFailure{DecodeError::wrongType, path_};
}

// Lets a caller tell an absent or null member from a present one, which the reads pass over
// without a failure. It ignores failure_, hence its own object check.
bool JSONFieldReader::has(const char* key) const {
  if (!object_.is_object()) return false;
  auto it = object_.find(key);
  return it != object_.end() && !it->is_null();
}

const nlohmann::json* JSONFieldReader::member(const char* key) const {
  if (failure_) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JSONFieldReader::childPath(const char* key) const {
  return path_.empty() ? std::string(key) : path_ + "." + key;
}

void JSONFieldReader::fail(DecodeError error, const char* key) { setFailure(DecodeFailure{error, childPath(key)}); }

bool JSONFieldReader::integer(const nlohmann::json& value, std::int64_t& out) {
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // 9223372036854775808 would then wrap to a negative number.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return false;
    out = std::int64_t(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    // Writers that keep every number as a double (100.0) are read too; a
    // fraction or a value beyond 64 bits is not an integer.
    double d = value.get<double>();
    // The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side and >= on
    // the other. Converting a double outside them is undefined behaviour. 100.0 passes, while
    // 100.5 truncates to 100 and is refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return false;
    out = std::int64_t(d);
    return true;
  }
  return false;
}

void JSONFieldReader::read(const char* key, std::string& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  // Tested first because get<std::string>() throws on any other JSON type.
  if (!value->is_string()) return fail(DecodeError::wrongType, key);
  out = value->get<std::string>();
}

void JSONFieldReader::read(const char* key, bool& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!value->is_boolean()) return fail(DecodeError::wrongType, key);
  out = value->get<bool>();
}

void JSONFieldReader::read(const char* key, std::int64_t& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!integer(*value, out)) fail(DecodeError::wrongType, key);
}

void JSONFieldReader::read(const char* key, double& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  // Integers count as numbers too, so 1 reads as 1.0.
  if (!value->is_number()) return fail(DecodeError::wrongType, key);
  // An overflowing literal (1e400) reads as infinity, which JSON cannot write back.
  double d = value->get<double>();
  if (!std::isfinite(d)) return fail(DecodeError::wrongType, key);
  out = d;
}

void JSONFieldReader::read(const char* key, std::optional<std::string>& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!value->is_string()) return fail(DecodeError::wrongType, key);
  out = value->get<std::string>();
}

void JSONFieldReader::read(const char* key, UUID& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!value->is_string()) return fail(DecodeError::wrongType, key);
  auto id = UUID::parse(value->get_ref<const std::string&>());
  if (!id) return fail(DecodeError::malformedUUID, key);
  out = *id;
}

void JSONFieldReader::readBytes(const char* key, std::optional<std::string>& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!value->is_string()) return fail(DecodeError::wrongType, key);
  auto bytes = base64Decode(value->get_ref<const std::string&>());
  if (!bytes) return fail(DecodeError::malformedBase64, key);
  // The string holds raw decoded bytes, not necessarily text.
  out = std::move(*bytes);
}

void JSONFieldReader::readDate(const char* key, double& out) {
  // Goes through an empty optional so that out keeps its value when the date is absent or
  // malformed.
  std::optional<double> date;
  readDate(key, date);
  if (date) out = *date;
}

void JSONFieldReader::readDate(const char* key, std::optional<double>& out) {
  const nlohmann::json* value = member(key);
  if (!value) return;
  if (!value->is_string()) return fail(DecodeError::wrongType, key);
  auto seconds = parseISO8601(value->get_ref<const std::string&>());
  // A zone offset or leap second can carry a date past the four-digit years
  // (9999-12-31T23:59:60Z); such a date could not be written back.
  constexpr double firstSecond = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double lastSecond = 253402300799.0;   // 9999-12-31T23:59:59Z
  // Comparing with lastSecond + 1 keeps fractions of the final second: 253402300799.5 passes,
  // 253402300800 does not.
  if (!seconds || *seconds < firstSecond || *seconds >= lastSecond + 1) return fail(DecodeError::malformedDate, key);
  out = *seconds;
}

std::optional<nlohmann::json> parseJSON(std::string_view text, int maxDepth) {
  auto parsed = parseOutsideJSON(text, maxDepth);
  // A discarded value marks failed parsing and differs from JSON null, which is returned as a
  // value.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace halcyte
