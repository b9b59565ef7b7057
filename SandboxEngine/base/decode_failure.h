#pragma once

// Why a profile document (or one of its records) could not be read.

#include <string>

namespace halcyte {

enum class DecodeError {
  notJSON,        // the text is not JSON at all
  missingMember,  // a required member is missing or null
  wrongType,      // a member of another JSON type
  unknownValue,   // an enumeration raw value outside its list
  malformedUUID,
  malformedDate,  // not an ISO 8601 date-time
  malformedBase64,
};

struct DecodeFailure {
  DecodeError error;
  std::string member;  // dotted path of the offending member ("settings.audioVolume")

  std::string description() const;
  bool operator==(const DecodeFailure&) const = default;
};

}  // namespace halcyte
