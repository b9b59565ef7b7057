#pragma once

// The shared core of the bridges whose guest agent connects to the host: a
// listener on one virtio-socket port and the agent's current connection.
//
// - The newest connection replaces the last; each accepted connection gets a
//   new generation, and whatever the replaced one still reports (its end, its
//   late input) is ignored.
// - Connections are read and written on the bridge's strand through a
//   GuestConnection; what the reader produces reaches the main sequence
//   through a ConnectionPoster, which drops it once the connection is no
//   longer current.
// - stop() removes the listener and closes the connection; the destructor
//   stops. After destruction nothing is posted or called.
//
// Lives on the main sequence: construct it, call it and destroy it there.
// Its owner is the feature bridge, which keeps it as its last member so that
// it is stopped before the owner's other members go.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/guest_connection.h"

namespace halcyte {

class ListeningBridge {
 public:
  struct Link;

  // Hands work from the connection's strand to the main sequence. Copyable;
  // a post runs only while the bridge exists and the connection it was made
  // for is still the current one.
  class ConnectionPoster {
   public:
    ConnectionPoster() = default;
    ConnectionPoster(std::shared_ptr<Link> link, std::uint64_t generation)
        : link_(std::move(link)), generation_(generation) {}
    void post(std::function<void()> task) const;
    // Runs `task` while the bridge exists, even once a newer connection
    // replaced this one (a file that arrived whole is still delivered).
    void postEvenIfReplaced(std::function<void()> task) const;
    std::uint64_t generation() const { return generation_; }

   private:
    std::shared_ptr<Link> link_;
    std::uint64_t generation_ = 0;
  };

  struct Options {
    VsockPort port = 0;
    std::string tag;         // log tag without brackets, "WireGuardBridge"
    std::string queueLabel;  // "io.halcyte.wireguard"
    GuestConnection::Limits limits;
  };

  struct Handlers {
    // Main sequence: the reader of a new connection.
    std::function<std::unique_ptr<GuestConnection::Reader>(ConnectionPoster poster)> makeReader;
    // Main sequence: a connection was accepted and is now current.
    std::function<void(int descriptor)> onConnected;
    // Main sequence: the current connection ended by itself (not by stop()
    // or replacement).
    std::function<void(GuestConnection::Ending ending)> onEnded;
  };

  // Starts listening on `device`, which must outlive stop(). A listener that
  // cannot be installed is logged; the bridge then stays unconnected.
  ListeningBridge(SocketDevice& device, MainExecutor& mainExecutor, WorkerPool& workers, Options options,
                  Handlers handlers);
  ~ListeningBridge();  // stop()
  ListeningBridge(const ListeningBridge&) = delete;
  ListeningBridge& operator=(const ListeningBridge&) = delete;

  bool isListening() const { return device_ != nullptr; }
  bool isConnected() const { return connection_ != nullptr; }
  std::uint64_t generation() const { return generation_; }

  // The current connection, for writes from the strand (a file being sent).
  std::shared_ptr<GuestConnection> connection() const { return connection_; }

  // Writes to the current connection; false (nothing queued) without one.
  // `done`, when given, runs on the main sequence, and only while this
  // connection is still current.
  bool send(std::string bytes, std::function<void(GuestConnection::WriteOutcome)> done = {});

  // A poster for the current connection, for strand work started from main.
  ConnectionPoster poster() const;

  SerialQueue& queue() { return queue_; }
  MainExecutor& mainExecutor() { return mainExecutor_; }

  // Removes the listener and closes the current connection. Idempotent; the
  // bridge does not listen again.
  void stop();

 private:
  void handleConnection(UniqueFd connection);
  void handleEnded(std::uint64_t generation, GuestConnection::Ending ending);
  void closeConnection();

  SocketDevice* device_;  // null once stopped
  MainExecutor& mainExecutor_;
  SerialQueue queue_;
  Options options_;
  Handlers handlers_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<GuestConnection> connection_;
  std::uint64_t generation_ = 0;  // incremented for every accepted connection
};

// How work on other threads reaches the bridge: posts go through the executor
// only while the bridge lives, and a posted task finds the bridge only if it
// still exists when the task runs.
struct ListeningBridge::Link {
  std::mutex mutex;
  MainExecutor* executor;   // guarded by mutex; null once the bridge is gone
  ListeningBridge* bridge;  // main sequence only

  explicit Link(ListeningBridge* owner) : executor(&owner->mainExecutor_), bridge(owner) {}
  static void post(const std::shared_ptr<Link>& link, std::function<void(ListeningBridge&)> task);
};

}  // namespace halcyte
