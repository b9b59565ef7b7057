/*
 * Pushes renewed certificates to the guest as one JSON line over a ListeningBridge, which owns the
 * listener and the current connection. push() checks for a connection, serialises the message and
 * hands it to the listener; the result comes back later in a callback that writes the log.
 * Failures are reported through the log, not to the caller.
 */
#include "SandboxEngine/bridges/mtls_reload_bridge.h"

#include <nlohmann/json.hpp>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

constexpr const char* kMtlsReloadBridgeTag = "MTLSReload";

// Callers build the message text before the switch is checked, so the string work is done even
// when nothing is printed.
void mtlsReloadBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kMtlsReloadBridgeTag, message);
}

// Reads the agent's bytes only to notice the end of the connection.
class DiscardingReader final : public GuestConnection::Reader {
 public:
  bool consume(std::string_view) override { return true; }
};

}  // namespace

// The handlers capture nothing, so they do not depend on this object's lifetime.
MTLSReloadBridge::MTLSReloadBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers)
    : listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kPort, kMtlsReloadBridgeTag, "io.halcyte.mtls-reload",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes}},
                ListeningBridge::Handlers{
                    [](ListeningBridge::ConnectionPoster) { return std::make_unique<DiscardingReader>(); },
                    [](int descriptor) {
                      mtlsReloadBridgeDebug("listener: accepting connection");
                      mtlsReloadBridgeDebug("guest connected (fd=" + std::to_string(descriptor) + ")");
                    },
                    [](GuestConnection::Ending ending) {
                      // A backlog is logged even without the debug switch. A failed write is
                      // passed over here because the callback in push() already reports it with
                      // its byte counts.
                      if (ending == GuestConnection::Ending::writeBacklog) {
                        logLine(kMtlsReloadBridgeTag, "push: agent stopped reading, disconnecting");
                      } else if (ending != GuestConnection::Ending::writeFailed) {
                        mtlsReloadBridgeDebug("connection closed");
                      }
                    }}) {
  mtlsReloadBridgeDebug("init: setting up vsock listener on port " + std::to_string(kPort));
}

MTLSReloadBridge::~MTLSReloadBridge() { stop(); }

// Line breaks inside the PEM texts are escaped by the JSON encoder, so the one raw line feed is
// the terminator and the agent can split on it. The JSON library sorts the keys, so "caPem" comes
// first on the wire.
std::string MTLSReloadBridge::reloadLine(const std::string& certPem, const std::string& keyPem,
                                         const std::string& caPem) {
  nlohmann::json message = {{"type", "mtls_update"}, {"certPem", certPem}, {"keyPem", keyPem}, {"caPem", caPem}};
  // Invalid UTF-8 cannot be sent as JSON text: the caller gets the serialise failure.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

void MTLSReloadBridge::push(const std::string& certPem, const std::string& keyPem, const std::string& caPem) {
  if (!listener_.isConnected()) {
    mtlsReloadBridgeDebug("push: no guest connection, dropping");
    return;
  }
  std::string line;
  try {
    line = reloadLine(certPem, keyPem, caPem);
  } catch (const nlohmann::json::exception&) {
    mtlsReloadBridgeDebug("push: serialize failed");
    return;
  }
  // The size is taken before the line is moved away. The callback keeps its own copy, since it can
  // run after push() has returned.
  std::size_t total = line.size();
  listener_.send(std::move(line), [total](GuestConnection::WriteOutcome outcome) {
    if (outcome.complete) {
      mtlsReloadBridgeDebug("push: sent " + std::to_string(total) + " bytes");
    } else {
      // Always printed: the guest keeps its old certificate.
      logLine(kMtlsReloadBridgeTag, "push: write failed at " + std::to_string(outcome.sent) + "/" + std::to_string(total) +
                        ", dropping connection");
    }
  });
}

void MTLSReloadBridge::stop() {
  // The destructor calls stop() again, so the flag keeps the log line to one.
  if (!stopped_) mtlsReloadBridgeDebug("stop");
  stopped_ = true;
  listener_.stop();
}

}  // namespace halcyte
