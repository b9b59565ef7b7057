#pragma once

// The destination plan of a sandbox policy: for a host and port, the kind of
// address authorisation under which the resolved addresses are validated,
// taken from the first endpoint that governs them, or a denial when that
// endpoint's allowed_ips list is unusable. Also the credential-rewrite flags
// of a routed request.
//
// Pure reads of an immutable policy; safe on any thread.

#include <cstdint>
#include <optional>
#include <vector>
#include <string_view>
#include <utility>

#include "Platform/core/result.h"
#include "SandboxEngine/egress/address_classes.h"
#include "SandboxEngine/egress/connection_evaluation.h"

namespace halcyte::vizarovav {

// The prefix of a credential placeholder.
inline constexpr std::string_view credentialPlaceholderPrefix = "vizarovav:resolve:env:";

Result<AddressAuthorization, DestinationDenial> destinationPlan(const VizaRovavPolicy& policy, std::string_view host,
                                                                uint16_t port,
                                                                const std::optional<BinaryIdentity>& identity,
                                                                bool enforceBinaries);
// The plan over rules already filtered by identity.
Result<AddressAuthorization, DestinationDenial> destinationPlan(const RuleSet& rules, std::string_view host, uint16_t port);
// The plan from the endpoints that cover the host and port (`collectMatches`).
Result<AddressAuthorization, DestinationDenial> destinationPlan(const std::vector<RuleMatch>& governing,
                                                                std::string_view host);

struct CredentialRewrite {
  bool body = false;
  bool websocket = false;
  bool operator==(const CredentialRewrite&) const = default;
};

// The primary endpoint's rewrite flags; both false without a route.
CredentialRewrite credentialRewrite(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                    std::string_view target);

}  // namespace halcyte::vizarovav
