#include "SandboxEngine/trace/trace_bridge.h"

#include "Platform/core/log.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/bridges/line_reader.h"

namespace halcyte {
namespace {

constexpr const char* kTraceBridgeTag = "Trace";

void debugLog(const std::string& message) {
  if (traceDebug()) logLine(kTraceBridgeTag, message);
}

}  // namespace

TraceBridge::TraceBridge(SocketDevice& socketDevice, std::string sessionID, bool inMemory,
                         MainExecutor& mainExecutor, WorkerPool& workers)
    : store_(std::move(sessionID), inMemory),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kTracePort, kTraceBridgeTag, "io.halcyte.trace",
                                         GuestConnection::Limits{kTraceReadChunkBytes, 64 * 1024}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      return std::make_unique<LineReader>(
                          kTraceMaxBufferedBytes, std::move(poster),
                          [this](std::vector<std::string> lines) { handleLines(std::move(lines)); });
                    },
                    [](int descriptor) { debugLog("guest connected (fd=" + std::to_string(descriptor) + ")"); },
                    [](GuestConnection::Ending ending) {
                      if (ending == GuestConnection::Ending::inputRefused) debugLog("buffer overflow, disconnecting");
                      else debugLog("connection closed");
                      debugLog("dispatch source cancelled");
                    }}) {
  debugLog("init: setting up vsock listener on port " + std::to_string(kTracePort));
}

TraceBridge::~TraceBridge() { stop(); }

void TraceBridge::handleLines(std::vector<std::string> lines) {
  for (const auto& line : lines) handleMessage(line);
}

void TraceBridge::handleMessage(const std::string& line) {
  if (!isRecording_) return;
  auto decoded = TraceEvent::decode(line);
  if (!decoded) {
    debugLog("ignoring invalid message (" + std::to_string(line.size()) + " bytes)");
    return;
  }
  const TraceEvent& event = *decoded;
  if (traceDebug()) {
    logLine(kTraceBridgeTag, event.method + " " + event.url + " \u2192 " +
                      (event.statusCode ? std::to_string(*event.statusCode) : std::string("pending")));
  }
  store_.insert(event);
  if (onNewEvent) onNewEvent(event);
}

void TraceBridge::stop() {
  if (listener_.isListening()) debugLog("stop");
  listener_.stop();
}

std::vector<TraceEvent> TraceBridge::traceEvents() { return store_.queryEvents(TraceFilter::all); }

std::vector<TraceEvent> TraceBridge::eventsSince(double timestamp) {
  TraceFilter filter;
  filter.timeStart = timestamp;
  return store_.queryEvents(filter);
}

void TraceBridge::clearTrace() { store_.destroy(); }

std::string TraceBridge::exportAsJSON() { return store_.exportAsJSON(); }

void TraceBridge::exportDatabase(const std::filesystem::path& destination) { store_.exportDatabase(destination); }

std::vector<std::string> TraceBridge::distinctHostnames() { return store_.distinctHostnames(); }

}  // namespace halcyte
