#pragma once

// A socket device for tests of host bridges, without a VM: the test plays the
// guest. connectFromGuest() makes a Unix socketpair, hands the host end to the
// port's listener (on a thread of its own, as a device's I/O queue would) and
// returns the guest end. Host-initiated connect() is refused: no guest
// listens here.

#include <map>
#include <mutex>

#include "Platform/vm/socket_device.h"

namespace halcyte::testing {

class FakeSocketDevice final : public SocketDevice {
 public:
  Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) override;
  void removeListener(VsockPort port) override;
  void connect(VsockPort port, ConnectHandler done) override;

  bool hasListener(VsockPort port) const;

  // The guest's end of a new connection to `port`, once the listener has
  // taken the host end; invalid when nothing listens on the port.
  UniqueFd connectFromGuest(VsockPort port);

  // Makes setListener fail as a stopped device does.
  void setStopped(bool stopped);

 private:
  mutable std::mutex mutex_;     // guards the maps
  std::mutex deliveryMutex_;     // held while a handler runs: removeListener waits for it
  std::map<VsockPort, ConnectionHandler> listeners_;
  bool stopped_ = false;
};

}  // namespace halcyte::testing
