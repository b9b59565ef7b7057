#pragma once

// The host end of the guest browser's trace stream. Listens on virtio-socket
// port 5900 of the VM's socket device, reads newline-separated TraceEvent
// JSON from the guest, stores each event in the session's TraceStore while
// recording is on, and hands it to onNewEvent. One current connection: a
// guest that connects again replaces it. The host never writes to the guest.
//
// Lives on the main sequence: construct it, call it and destroy it there.
// Connections are read on the "io.halcyte.trace" queue; complete lines are
// posted to the main sequence, where they are decoded, stored and reported
// in the order they arrived. Bad input is data: an invalid line is logged
// and dropped, and a peer that sends more than 4 MiB without a line feed is
// disconnected. After destruction nothing is posted or called.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"
#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_store.h"

namespace halcyte {

class TraceBridge {
 public:
  using EventHandler = std::function<void(const TraceEvent& event)>;

  // Creates the store (TraceStore(sessionID, inMemory)) and starts listening
  // on `socketDevice`, which must outlive stop() (the destructor stops).
  // Never fails: a store or listener that cannot be set up logs it.
  TraceBridge(SocketDevice& socketDevice, std::string sessionID, bool inMemory, MainExecutor& mainExecutor,
              WorkerPool& workers = WorkerPool::shared());
  ~TraceBridge();  // stop()
  TraceBridge(const TraceBridge&) = delete;
  TraceBridge& operator=(const TraceBridge&) = delete;

  // While false, received lines are read and discarded. Starts true.
  bool isRecording() const { return isRecording_; }
  void setRecording(bool recording) { isRecording_ = recording; }

  // Called with every event received while recording, after it was stored
  // (also when storing failed), with the event as the guest sent it.
  EventHandler onNewEvent;

  TraceStore& store() { return store_; }
  bool isConnected() const { return listener_.isConnected(); }

  // Every stored event, oldest first.
  std::vector<TraceEvent> traceEvents();
  // The stored events at or after `timestamp` (seconds since 1970), oldest first.
  std::vector<TraceEvent> eventsSince(double timestamp);
  void clearTrace();
  std::string exportAsJSON();
  // Throws TraceStoreError.
  void exportDatabase(const std::filesystem::path& destination);
  std::vector<std::string> distinctHostnames();

  // Stops listening and closes the current connection. The store stays
  // readable. The bridge does not listen again. Idempotent.
  void stop();

 private:
  void handleLines(std::vector<std::string> lines);
  void handleMessage(const std::string& line);

  TraceStore store_;
  bool isRecording_ = true;
  ListeningBridge listener_;  // last: stopped before the store goes
};

}  // namespace halcyte
