#pragma once

// The records of an enterprise-managed profile held on this machine: the
// profile, its asset list entries and its mTLS block, with their JSON forms.
// Keys are the field names; every key the record does not mark optional is
// required when reading, and unknown keys are ignored. Times are whole-second
// ISO 8601 UTC texts ("2026-12-15T18:20:11Z").

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"
#include "SandboxEngine/managed/any_codable.h"

namespace halcyte {

struct ManagedAssetMetadata {
  std::string filename;  // a bare name inside the profile's asset folder
  std::int64_t sizeBytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits, compared as text

  nlohmann::json toJSON() const;
  static Result<ManagedAssetMetadata, DecodeFailure> fromJSON(const nlohmann::json& json,
                                                              const std::string& path = "");
  bool operator==(const ManagedAssetMetadata&) const = default;
};

struct ManagedMTLSConfig {
  bool enabled = false;
  std::optional<std::string> cnTemplate;            // carried unchanged
  std::optional<std::int64_t> certValiditySeconds;  // carried unchanged

  // Absent optional fields are left out (no null is written); a null reads as absent.
  nlohmann::json toJSON() const;
  static Result<ManagedMTLSConfig, DecodeFailure> fromJSON(const nlohmann::json& json, const std::string& path = "");
  bool operator==(const ManagedMTLSConfig&) const = default;
};

struct ManagedProfile {
  UUID id;                // the control plane's id; also the store's key
  std::string installId;  // the enrolment it arrived through
  std::string orgSlug;
  std::int64_t version = 0;
  std::string name;
  std::map<std::string, AnyCodable> settings;  // setting key -> JSON value, as the organisation signed it
  std::vector<ManagedAssetMetadata> assets;
  ManagedMTLSConfig mtls;
  std::string manifestSignatureB64;  // Ed25519 signature of the manifest's canonical text
  std::string signingKeyPublicPem;   // the key that made it
  double publishedAt = 0;            // seconds since 1970
  double lastSyncedAt = 0;           // seconds since 1970

  // The id in upper case; both times cut to whole seconds.
  nlohmann::json toJSON() const;
  // All twelve keys required; times must be whole-second UTC texts.
  static Result<ManagedProfile, DecodeFailure> fromJSON(const nlohmann::json& json);

  // Every field, times exactly (to the fraction of a second).
  bool operator==(const ManagedProfile&) const = default;
};

// "YYYY-MM-DDTHH:MM:SSZ" only: no fraction, no other zone. Absent otherwise.
std::optional<double> parseWholeSecondDate(std::string_view text);

// A JSON number that is exactly a signed 64-bit integer (not 1.0, not 2^63).
std::optional<std::int64_t> exactInt64(const nlohmann::json& value);

}  // namespace halcyte
