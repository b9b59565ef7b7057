#pragma once

// The ports a session's VPN needs to reach its server, added to the session's
// port allow-list so that the VPN keeps working behind it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

std::vector<std::uint16_t> vpnEndpointPorts(const VMConfig& config);

// Ports of "Endpoint = host:port" lines ("[v6]:port" too), in line order.
std::vector<std::uint16_t> parseWireGuardEndpointPorts(std::string_view text);
// Ports of "remote host port [proto]" lines, in line order.
std::vector<std::uint16_t> parseOpenVPNRemotePorts(std::string_view text);

// The allow-list handed to the network filter: `allowedPorts` plus the VPN's ports.
std::string portListWithVPN(const std::string& allowedPorts, const VMConfig& config);

}  // namespace halcyte
