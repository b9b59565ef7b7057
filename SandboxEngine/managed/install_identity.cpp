#include "SandboxEngine/managed/install_identity.h"

#include <nlohmann/json.hpp>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/http/url.h"
#include "SandboxEngine/managed/managed_profile.h"

namespace halcyte {

std::string InstallIdentity::encoded() const {
  nlohmann::json json{{"installId", installId}, {"orgSlug", orgSlug},
                      {"userId", userId},       {"userEmail", userEmail},
                      {"serverURL", serverURL}, {"enrolledAt", formatISO8601(enrolledAt)},
                      {"deviceName", deviceName}};
  if (pinnedSigningKey) json["pinnedSigningKey"] = base64Encode(*pinnedSigningKey);
  // nlohmann::json keeps object keys sorted. A "/" can only stand inside a
  // string of the output, so escaping every one keeps the JSON valid.
  std::string text = json.dump(2);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::optional<InstallIdentity> InstallIdentity::decode(std::string_view bytes) {
  auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  InstallIdentity record;
  std::string enrolledAt;
  for (auto [key, field] : {std::pair{"installId", &record.installId}, std::pair{"orgSlug", &record.orgSlug},
                            std::pair{"userId", &record.userId}, std::pair{"userEmail", &record.userEmail},
                            std::pair{"serverURL", &record.serverURL}, std::pair{"enrolledAt", &enrolledAt},
                            std::pair{"deviceName", &record.deviceName}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (!isAbsoluteURL(record.serverURL)) return std::nullopt;
  auto date = parseWholeSecondDate(enrolledAt);
  if (!date) return std::nullopt;
  record.enrolledAt = *date;
  if (auto it = json.find("pinnedSigningKey"); it != json.end() && !it->is_null()) {
    // A damaged pin fails the record rather than silently dropping the pin.
    if (!it->is_string()) return std::nullopt;
    auto raw = base64Decode(it->get_ref<const std::string&>());
    if (!raw || raw->size() != Ed25519PublicKey::kSize) return std::nullopt;
    record.pinnedSigningKey = std::move(raw);
  }
  return record;
}

}  // namespace halcyte
