#pragma once

// What the switch's egress stage tells its observer about one decision.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"

namespace halcyte {

struct EgressEvent {
  std::optional<UUID> profileID;       // the profile of the VM's port
  std::uint32_t dstIP = 0;             // 0 for IPv6
  std::vector<std::string> hostnames;  // the names the port's DNS cache holds for dstIP
  std::uint8_t proto = 0;              // the IPv4 protocol number; 41 for IPv6
  std::uint16_t port = 0;              // destination port; 0 for IPv6, fragments and protocols without ports
  bool denied = false;                 // the frame was dropped
  std::optional<std::string> rule;     // text of the first rule in force that matches the flow
  bool byPolicy = true;                // false for the inspection drops taken without a policy
  bool midFlow = false;                // a denied TCP segment that was not an opening SYN
  bool isRepeat = false;               // an allowed new connection inside the reporting window
  std::optional<std::string> exe;      // the guest executable the identity gate named, on denials

  bool operator==(const EgressEvent&) const = default;
};

}  // namespace halcyte
