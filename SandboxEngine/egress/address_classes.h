#pragma once

// Address classes and the destination check that runs before a sandboxed
// connection is allowed. Loopback, link-local and unspecified addresses (the
// always-blocked class) are never reachable; the control-plane ports are
// refused under every authorisation but the default one, which admits public
// addresses only; private and other internal addresses are reachable only
// through an endpoint's allowed_ips, an endpoint that names the host exactly,
// or when the host is itself that address.
//
// Pure functions; safe on any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/egress/ip_address.h"

namespace halcyte::vizarovav {

// 2379, 2380, 6443, 10250 and 10255.
const std::set<uint16_t>& blockedControlPlanePorts();

bool isInternal(const IPAddress& address);
bool isAlwaysBlocked(const IPAddress& address);
bool isLinkLocal(const IPAddress& address);
// Whether an allowed_ips network reaches into the always-blocked class.
bool isAlwaysBlockedNet(const IPNet& net);

// How the addresses of one host and port may be reached.
struct AddressAuthorization {
  enum class Kind {
    explicitAllowedIPs,  // every address must lie in one of `nets`
    implicitIPLiteral,   // the host is an address literal: exactly `literal`
    exactDeclaredHost,   // an endpoint names the host and port; internal addresses pass
    defaultPublicOnly,   // public addresses only
  };
  Kind kind = Kind::defaultPublicOnly;
  std::vector<IPNet> nets;
  IPAddress literal;

  static AddressAuthorization explicitAllowedIPs(std::vector<IPNet> nets) { return {Kind::explicitAllowedIPs, std::move(nets), {}}; }
  static AddressAuthorization implicitIPLiteral(IPAddress literal) { return {Kind::implicitIPLiteral, {}, literal}; }
  static AddressAuthorization exactDeclaredHost() { return {Kind::exactDeclaredHost, {}, {}}; }
  static AddressAuthorization defaultPublicOnly() { return {Kind::defaultPublicOnly, {}, {}}; }

  bool operator==(const AddressAuthorization& other) const;
};

struct DestinationDenial {
  std::string reason;
  bool operator==(const DestinationDenial&) const = default;
};

// The resolved addresses that may be connected to (repeats removed, first
// occurrences in order), or why the connection is refused. `host` is named
// in the reasons as the caller passed it.
Result<std::vector<IPAddress>, DestinationDenial> validateDestination(const AddressAuthorization& authorization,
                                                                      std::string_view host, uint16_t port,
                                                                      const std::vector<IPAddress>& resolved);

}  // namespace halcyte::vizarovav
