#pragma once

// The host end of a guest VPN control agent: one design behind the four VPN
// bridges, which differ only in their port and log tag. The agent connects
// on the bridge's port and exchanges JSON lines with it; the bridge asks for
// the agent's state on every connection, turns the user's switch into
// "enable" and "disable" commands with at most one queued follow-up, and
// publishes the agent's state to one observer.
//
// Lives on the main sequence: construct it, call it and destroy it there;
// onStateChanged is called there, synchronously with each real change. The
// connection is read and written on the bridge's queue; writes never block.

#include <functional>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"
#include "SandboxEngine/bridges/vpn_agent_message.h"
#include "SandboxEngine/bridges/vpn_connection_state.h"

namespace halcyte {

struct VPNAgentChannel {
  VsockPort port;
  const char* tag;         // "WireGuardBridge"
  const char* queueLabel;  // "io.halcyte.wireguard"
};

class VPNAgentBridge {
 public:
  // Unconsumed input of one connection above this disconnects the agent.
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  // Commands are a few dozen bytes: an agent that leaves this much unread is gone.
  static constexpr std::size_t kMaxOutgoingBytes = 64 * 1024;

  // Starts listening on the channel's port of `socketDevice`, which must
  // outlive stop() (the destructor stops).
  VPNAgentBridge(VPNAgentChannel channel, SocketDevice& socketDevice, MainExecutor& mainExecutor,
                 WorkerPool& workers = WorkerPool::shared());
  virtual ~VPNAgentBridge();
  VPNAgentBridge(const VPNAgentBridge&) = delete;
  VPNAgentBridge& operator=(const VPNAgentBridge&) = delete;

  bool isAgentConnected() const { return listener_.isConnected(); }
  const VPNConnectionState& state() const { return state_; }
  bool busy() const { return busy_; }

  // Called with each new state, only when it differs from the last.
  std::function<void(const VPNConnectionState& state)> onStateChanged;

  // Removes the listener and closes the connection; the state is kept and
  // nothing is sent. Idempotent.
  void stop();

  void requestStatus();
  void enable();
  void disable();
  // The user's switch: see the queued intent in the .cpp.
  void toggle();

 private:
  void handleConnection(int descriptor);
  void handleEnded(GuestConnection::Ending ending);
  void handleLines(std::vector<std::string> lines);
  void handleResponse(const VPNAgentMessage& message);
  void applyQueuedIntent();
  void sendCommand(const char* type);
  void setState(VPNConnectionState state);
  void log(const std::string& message) const;

  VPNAgentChannel channel_;
  VPNConnectionState state_;
  bool busy_ = false;
  bool inFlightTarget_ = false;
  std::optional<bool> queuedIntent_;
  ListeningBridge listener_;  // last: stopped before the rest goes
};

}  // namespace halcyte
