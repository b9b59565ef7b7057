#pragma once

// A TCP interceptor behind the switch: it takes over the TCP flows whose
// destination ports it names and talks to the VM through
// VMNetSwitch::injectIPToPort. The switch calls it from a port's reader
// thread (interceptPacket, flowDenied) or from detachPort (portClosed), never
// with its own lock held.

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/core/uuid.h"

namespace halcyte {

class VMNetTCPInterceptor {
 public:
  virtual ~VMNetTCPInterceptor() = default;

  // One IPv4 packet (the frame without its Ethernet header, padding
  // included) that the switch handed over and forwards nowhere. The bytes
  // are valid for the call only.
  virtual void interceptPacket(int portID, const std::optional<UUID>& profileID,
                               std::span<const std::uint8_t> ipPacket) = 0;
  // The port was detached.
  virtual void portClosed(int portID) = 0;
  // A mid-flow segment of an intercepted port was denied (the guest got a reset).
  virtual void flowDenied(int /*portID*/, std::span<const std::uint8_t> /*ipPacket*/) {}
};

}  // namespace halcyte
