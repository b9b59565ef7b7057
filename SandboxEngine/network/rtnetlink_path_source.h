#pragma once

// The host network's path reports from rtnetlink: a NETLINK_ROUTE socket
// subscribed to link, address and route changes wakes a reader thread, which
// drains the burst of events and then reads the whole state afresh with
// dumps on a second socket (links, IPv4 addresses, default routes).
//
// The sockets belong to the network namespace of the thread that calls
// start(). The handler runs on the reader thread.

#include <atomic>
#include <thread>

#include "Platform/core/unique_fd.h"
#include "Platform/net/read_waiter.h"
#include "SandboxEngine/network/host_network_watcher.h"

namespace halcyte {

class RtnetlinkPathSource final : public NetworkPathSource {
 public:
  ~RtnetlinkPathSource() override { stop(); }

  bool start(Handler handler) override;
  void stop() override;

  // The current state, read with dumps on `socket` (a NETLINK_ROUTE socket).
  static NetworkPathSnapshot readSnapshot(int socket);

 private:
  void run(Handler handler);

  UniqueFd events_;
  UniqueFd queries_;
  ReadWaiter waiter_;
  std::thread reader_;
};

}  // namespace halcyte
