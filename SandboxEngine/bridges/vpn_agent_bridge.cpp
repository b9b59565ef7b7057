/*
 * Turns lines from the guest agent into state changes and requests from the host into command
 * lines. Input reaches handleLines(), which parses each line, applies it to state_ and then gives
 * a waiting request its chance to run. enable() and disable() set busy_, and an "enable",
 * "disable" or "error" message clears it; while it is set, new requests only overwrite
 * queuedIntent_. These fields belong to the bridge and not to a connection, so they carry over
 * when the agent reconnects.
 */
#include "SandboxEngine/bridges/vpn_agent_bridge.h"

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/line_reader.h"

namespace halcyte {

VPNAgentBridge::VPNAgentBridge(VPNAgentChannel channel, SocketDevice& socketDevice, MainExecutor& mainExecutor,
                               WorkerPool& workers)
    : channel_(channel),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{channel.port, channel.tag, channel.queueLabel,
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      // A new reader per call keeps a partial line held by one reader from being
                      // joined to input given to another.
                      return std::make_unique<LineReader>(
                          kMaxPendingBytes, std::move(poster),
                          [this](std::vector<std::string> lines) { handleLines(std::move(lines)); });
                    },
                    [this](int descriptor) { handleConnection(descriptor); },
                    [this](GuestConnection::Ending ending) { handleEnded(ending); }}) {}

VPNAgentBridge::~VPNAgentBridge() { stop(); }

void VPNAgentBridge::log(const std::string& message) const { logLine(channel_.tag, message); }

void VPNAgentBridge::stop() {
  // Asked before listener_.stop(), which closes the connection; a repeated stop() finds none and
  // logs nothing.
  if (listener_.isConnected()) log("dispatch source cancelled");
  listener_.stop();
}

void VPNAgentBridge::handleConnection(int descriptor) {
  // The newest connection is current; the command state survives it.
  log("guest connected (fd=" + std::to_string(descriptor) + ")");
  // state_ may date from an earlier connection. A status request leaves busy_ alone, so it can go
  // out while a command is in flight.
  requestStatus();
}

void VPNAgentBridge::handleEnded(GuestConnection::Ending ending) {
  // No ending touches busy_ or queuedIntent_, so an answer arriving on a later connection can
  // still end the command.
  switch (ending) {
    case GuestConnection::Ending::closedByPeer: log("connection closed (read returned 0)"); break;
    case GuestConnection::Ending::readFailed: log("connection closed (read returned -1)"); break;
    case GuestConnection::Ending::inputRefused: log("buffer overflow, disconnecting"); break;
    case GuestConnection::Ending::writeBacklog: log("agent stopped reading, disconnecting"); break;
    case GuestConnection::Ending::writeFailed: break;  // the write's own line says so
  }
  log("dispatch source cancelled");
}

void VPNAgentBridge::handleLines(std::vector<std::string> lines) {
  for (const auto& line : lines) {
    // A line that is not an object with a string "type" is dropped silently.
    auto message = VPNAgentMessage::parse(line);
    if (!message) continue;
    handleResponse(*message);
    // Must follow handleResponse(), which clears busy_ and updates the state the queued request is
    // compared with.
    applyQueuedIntent();
  }
}

void VPNAgentBridge::handleResponse(const VPNAgentMessage& message) {
  const std::string* error = message.error ? &*message.error : nullptr;
  auto failure = [&](const char* fallback) { return VPNConnectionState::error(error ? *error : fallback); };
  if (message.type == "status") {
    // A status never clears busy_: "connected" reported during an enable is published, but the
    // command still waits for its own answer.
    if (message.state) setState(VPNConnectionState::fromAgentWord(*message.state, error));
  } else if (message.type == "enable") {
    // Cleared before setState(), whose observer runs synchronously: an enable() or disable()
    // called from there starts at once instead of being queued.
    busy_ = false;
    // ok is optional, and an absent value compares unequal to true, so an answer without it counts
    // as a failure.
    setState(message.ok == true ? VPNConnectionState::connected() : failure("enable failed"));
  } else if (message.type == "disable") {
    busy_ = false;
    setState(message.ok == true ? VPNConnectionState::disconnected() : failure("disable failed"));
  } else if (message.type == "error") {
    busy_ = false;
    setState(failure("unknown error"));
  }
}

// After every agent message: a request recorded while a command was in
// flight runs once the command has ended, if it would change anything.
void VPNAgentBridge::applyQueuedIntent() {
  if (busy_ || !queuedIntent_) return;
  // Emptied before the command starts, so a request the observer makes during enable() is kept for
  // the next round.
  bool on = *std::exchange(queuedIntent_, std::nullopt);
  // Every state but connected counts as off: after a failed enable, a queued on tries again and a
  // queued off is dropped.
  bool connected = state_.isConnected();
  if (connected && !on) disable();
  else if (!connected && on) enable();
}

void VPNAgentBridge::requestStatus() { sendCommand("status"); }

void VPNAgentBridge::enable() {
  if (busy_) {
    // Overwrites an earlier request, so the latest one wins.
    queuedIntent_ = true;
    return;
  }
  // Both fields are set before setState(), so a request made by the observer is queued against the
  // right target.
  busy_ = true;
  inFlightTarget_ = true;
  setState(VPNConnectionState::connecting());
  sendCommand("enable");
}

void VPNAgentBridge::disable() {
  if (busy_) {
    queuedIntent_ = false;
    return;
  }
  busy_ = true;
  inFlightTarget_ = false;
  // No intermediate state is published; the state stays as it was until the agent reports another.
  sendCommand("disable");
}

void VPNAgentBridge::toggle() {
  if (busy_) {
    // The first toggle queues the opposite of the command in flight; each
    // further one flips the queued intent.
    queuedIntent_ = !queuedIntent_.value_or(inFlightTarget_);
    return;
  }
  switch (state_.kind()) {
    case VPNConnectionState::Kind::unknown:
    case VPNConnectionState::Kind::notInstalled: requestStatus(); break;
    case VPNConnectionState::Kind::connected: disable(); break;
    case VPNConnectionState::Kind::connecting: break;
    case VPNConnectionState::Kind::disconnected:
    case VPNConnectionState::Kind::error: enable(); break;
  }
}

void VPNAgentBridge::sendCommand(const char* type) {
  // The type is inserted without escaping, so it must be a plain word. The newline ends the
  // message for the line-based exchange.
  std::string line = std::string("{\"type\":\"") + type + "\"}\n";
  // Taken before the line is moved into send(); "enable" gives 18 bytes.
  std::size_t total = line.size();
  bool queued = listener_.send(std::move(line), [this, total](GuestConnection::WriteOutcome outcome) {
    if (!outcome.complete) {
      log("write error at " + std::to_string(outcome.sent) + "/" + std::to_string(total));
    }
  });
  if (!queued) log("sendCommand: no connection or serialization failed");
}

void VPNAgentBridge::setState(VPNConnectionState state) {
  if (state == state_) return;
  // Assigned before the call, so state() already returns the new value inside the observer.
  state_ = std::move(state);
  if (onStateChanged) onStateChanged(state_);
}

}  // namespace halcyte
