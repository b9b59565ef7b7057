#include "SandboxEngine/managed/control_plane_reply_fuzz_check_test_support.h"

#include <nlohmann/json.hpp>
#include <string>

#include "SandboxEngine/managed/managed_bundle_crypto.h"
#include "SandboxEngine/managed/managed_profile_client.h"
#include "SandboxEngine/managed/managed_profile_client_error.h"
#include "SandboxEngine/managed/managed_profile_sync.h"

namespace halcyte::fuzz {
namespace {

template <class Decode>
void decodeOrRefuse(Decode decode) {
  try {
    decode();
  } catch (const ManagedProfileClientError&) {
  }
}

}  // namespace

void controlPlaneReply(std::string_view bytes) {
  const std::string body(bytes);
  using Client = ManagedProfileClient;
  decodeOrRefuse([&] { (void)Client::decodeEnrollResponse(body); });
  decodeOrRefuse([&] { (void)Client::decodeHeartbeatResponse(body); });
  decodeOrRefuse([&] { (void)Client::decodeCertResponse(body, 1.7e9); });
  decodeOrRefuse([&] {
    auto raw = Client::extractManifestBytes(body);
    auto response = Client::decodeProfilesResponse(body);
    for (const auto& entry : response.profiles) {
      auto manifest = raw.find(entry.profileId);
      if (manifest == raw.end()) continue;
      auto parsed = nlohmann::json::parse(manifest->second, nullptr, false);
      if (parsed.is_discarded()) continue;
      (void)ManagedBundleCrypto::verify(parsed, entry.signatureB64, entry.signingKeyPublicPem);
    }
  });
  (void)ManagedProfileSync::decodeAssetsEnvelope(body);
}

}  // namespace halcyte::fuzz
