#include "SandboxEngine/trace/trace_bridge.h"

#include <cassert>
#include <mutex>

#include "Platform/core/log.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_connection.h"

namespace halcyte {
namespace {

constexpr const char* kTag = "Trace";

void debugLog(const std::string& message) {
  if (traceDebug()) logLine(kTag, message);
}

}  // namespace

// How work on other threads reaches the bridge: posts go through the executor
// only while the bridge lives, and a posted task finds the bridge only if it
// still exists when the task runs.
struct TraceBridge::Link {
  std::mutex mutex;
  MainExecutor* executor;  // guarded by mutex; null once the bridge is gone
  TraceBridge* bridge;     // main sequence only

  explicit Link(TraceBridge* owner) : executor(&owner->mainExecutor_), bridge(owner) {}

  static void post(const std::shared_ptr<Link>& link, std::function<void(TraceBridge&)> task) {
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    link->executor->post([link, task = std::move(task)] {
      if (link->bridge) task(*link->bridge);
    });
  }
};

TraceBridge::TraceBridge(SocketDevice& socketDevice, std::string sessionID, bool inMemory,
                         MainExecutor& mainExecutor, WorkerPool& workers)
    : socketDevice_(&socketDevice),
      mainExecutor_(mainExecutor),
      queue_(workers, "io.halcyte.trace"),
      store_(std::move(sessionID), inMemory),
      link_(std::make_shared<Link>(this)) {
  debugLog("init: setting up vsock listener on port " + std::to_string(kTracePort));
  std::weak_ptr<Link> weakLink = link_;
  auto listened = socketDevice_->setListener(kTracePort, [weakLink](UniqueFd connection) {
    // On the device's I/O queue: hand the connection to the main sequence.
    debugLog("listener: accepting connection");
    auto link = weakLink.lock();
    if (!link) return;
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    Link::post(link, [shared](TraceBridge& bridge) { bridge.handleConnection(std::move(*shared)); });
  });
  if (!listened) {
    // Always printed: the session records no trace without it.
    logLine(kTag, "cannot listen on port " + std::to_string(kTracePort) + ": " + listened.error().detail);
    socketDevice_ = nullptr;
  }
}

TraceBridge::~TraceBridge() {
  stop();
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

void TraceBridge::handleConnection(UniqueFd connection) {
  if (!socketDevice_) return;  // accepted just before stop(); closed here
  debugLog("guest connected (fd=" + std::to_string(connection.get()) + ")");
  closeConnection();
  std::uint64_t generation = ++generation_;
  std::shared_ptr<Link> link = link_;
  connection_ = TraceConnection::start(
      queue_.executor(), std::move(connection),
      [link, generation](std::vector<std::string> lines) {
        Link::post(link, [generation, lines = std::move(lines)](TraceBridge& bridge) mutable {
          bridge.handleLines(generation, std::move(lines));
        });
      },
      [link, generation](TraceConnection::Ending ending) {
        if (ending == TraceConnection::Ending::overflow) debugLog("buffer overflow, disconnecting");
        else debugLog("connection closed");
        Link::post(link, [generation](TraceBridge& bridge) { bridge.handleEnded(generation); });
      });
}

void TraceBridge::handleLines(std::uint64_t generation, std::vector<std::string> lines) {
  // Lines of a replaced or stopped connection are no longer read.
  if (!connection_ || generation != generation_) return;
  for (const auto& line : lines) handleMessage(line);
}

void TraceBridge::handleEnded(std::uint64_t generation) {
  debugLog("dispatch source cancelled");
  // The end of a replaced connection leaves the newer one alone.
  if (generation == generation_) connection_.reset();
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
    logLine(kTag, event.method + " " + event.url + " \u2192 " +
                      (event.statusCode ? std::to_string(*event.statusCode) : std::string("pending")));
  }
  store_.insert(event);
  if (onNewEvent) onNewEvent(event);
}

void TraceBridge::closeConnection() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
  debugLog("dispatch source cancelled");
}

void TraceBridge::stop() {
  assert(mainExecutor_.isMainThread());
  if (socketDevice_) {
    debugLog("stop");
    socketDevice_->removeListener(kTracePort);
    socketDevice_ = nullptr;
  }
  closeConnection();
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
