#pragma once

// One enrolment of this machine with an organisation's control plane, as kept
// in its record file. The JSON form holds the seven keys "installId",
// "orgSlug", "userId", "userEmail", "serverURL", "enrolledAt" (whole-second
// UTC, "Z"), "deviceName", written pretty-printed with sorted keys and "/"
// escaped as "\/", and one further key, "pinnedSigningKey": the Base64 of the
// organisation's raw 32-byte Ed25519 key, pinned when the first signed profile
// of the install is accepted. Readers of the seven-key form ignore it.

#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/crypto/ed25519.h"

namespace halcyte {

struct InstallIdentity {
  std::string installId;  // as issued by the control plane
  std::string orgSlug;
  std::string userId;
  std::string userEmail;
  std::string serverURL;  // absolute URL of the control plane
  double enrolledAt = 0;  // seconds since 1970
  std::string deviceName;
  std::optional<std::string> pinnedSigningKey;  // raw 32-byte Ed25519 public key

  std::string id() const { return installId; }

  // The record file's bytes.
  std::string encoded() const;
  // Absent when a key is missing or of the wrong kind, the URL does not parse,
  // the date is not whole-second UTC, or the pin is not Base64 of 32 bytes.
  static std::optional<InstallIdentity> decode(std::string_view bytes);

  bool operator==(const InstallIdentity&) const = default;
};

}  // namespace halcyte
