/*
 * Accepts guest connections on the device's I/O queue and moves each to the main sequence, where
 * it replaces the current one. Work coming back from a connection passes through Link, which
 * outlives the bridge if tasks still hold it, and is matched against the generation it was made
 * for. Shutdown runs in order: listener removed, connection closed, then Link cut off from the
 * bridge.
 */
#include "SandboxEngine/bridges/listening_bridge.h"

#include <cassert>

#include "Platform/core/log.h"

namespace halcyte {

// The mutex keeps the executor from being withdrawn by the destructor halfway through a post. The
// task itself reads the bridge pointer without the lock, because it and the destructor both run on
// the main sequence.
void ListeningBridge::Link::post(const std::shared_ptr<Link>& link, std::function<void(ListeningBridge&)> task) {
  std::lock_guard lock(link->mutex);
  if (!link->executor) return;
  link->executor->post([link, task = std::move(task)] {
    if (link->bridge) task(*link->bridge);
  });
}

void ListeningBridge::ConnectionPoster::post(std::function<void()> task) const {
  if (!link_) return;
  std::uint64_t generation = generation_;
  Link::post(link_, [generation, task = std::move(task)](ListeningBridge& bridge) {
    // Both tests are needed: closing a connection leaves the generation as it was, so after stop()
    // the numbers still match but there is no connection.
    if (bridge.connection_ && bridge.generation_ == generation) task();
  });
}

void ListeningBridge::ConnectionPoster::postEvenIfReplaced(std::function<void()> task) const {
  if (!link_) return;
  Link::post(link_, [task = std::move(task)](ListeningBridge&) { task(); });
}

ListeningBridge::ListeningBridge(SocketDevice& device, MainExecutor& mainExecutor, WorkerPool& workers,
                                 Options options, Handlers handlers)
    : device_(&device),
      mainExecutor_(mainExecutor),
      queue_(workers, options.queueLabel),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      link_(std::make_shared<Link>(this)) {
  // Held weakly, so the listener does not keep the Link alive.
  std::weak_ptr<Link> weakLink = link_;
  auto listened = device_->setListener(options_.port, [weakLink](UniqueFd connection) {
    // On the device's I/O queue: hand the connection to the main sequence.
    auto link = weakLink.lock();
    if (!link) return;
    // A std::function must be copyable, so the descriptor travels in a shared pointer. If the task
    // never runs, the last copy closes it.
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    Link::post(link, [shared](ListeningBridge& bridge) { bridge.handleConnection(std::move(*shared)); });
  });
  if (!listened) {
    logLine(options_.tag, "cannot listen on port " + std::to_string(options_.port) + ": " + listened.error().detail);
    // Makes isListening() false, and stop() then has no listener to remove.
    device_ = nullptr;
  }
}

ListeningBridge::~ListeningBridge() {
  stop();
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

void ListeningBridge::handleConnection(UniqueFd connection) {
  if (!device_) return;  // accepted just before stop(); closed here
  closeConnection();
  // If connection 2 replaces connection 1, a late post from 1 still carries generation 1 and is
  // dropped.
  std::uint64_t generation = ++generation_;
  int descriptor = connection.get();
  ConnectionPoster poster(link_, generation);
  // Called without a check, so makeReader must be set; the other two handlers may be empty.
  auto reader = handlers_.makeReader(poster);
  std::shared_ptr<Link> link = link_;
  connection_ = GuestConnection::start(queue_.executor(), std::move(connection), options_.limits, std::move(reader),
                                       [link, generation](GuestConnection::Ending ending) {
                                         Link::post(link, [generation, ending](ListeningBridge& bridge) {
                                           bridge.handleEnded(generation, ending);
                                         });
                                       });
  // Runs once connection_ is set, so the handler can already call send().
  if (handlers_.onConnected) handlers_.onConnected(descriptor);
}

void ListeningBridge::handleEnded(std::uint64_t generation, GuestConnection::Ending ending) {
  // The end of a replaced connection leaves the newer one alone.
  if (generation != generation_ || !connection_) return;
  // Cleared first, so onEnded sees the bridge as unconnected.
  connection_.reset();
  if (handlers_.onEnded) handlers_.onEnded(ending);
}

bool ListeningBridge::send(std::string bytes, std::function<void(GuestConnection::WriteOutcome)> done) {
  if (!connection_) return false;
  GuestConnection::WriteDone onStrand;
  if (done) {
    // Bound to the present generation: if the connection ends or is replaced before the outcome
    // arrives, `done` is not called.
    ConnectionPoster poster(link_, generation_);
    onStrand = [poster, done = std::move(done)](GuestConnection::WriteOutcome outcome) {
      poster.post([done, outcome] { done(outcome); });
    };
  }
  connection_->write(std::move(bytes), std::move(onStrand));
  return true;
}

// Without a current connection the poster's post() drops its tasks, even after a later connection,
// which has a higher generation.
ListeningBridge::ConnectionPoster ListeningBridge::poster() const { return ConnectionPoster(link_, generation_); }

void ListeningBridge::closeConnection() {
  if (!connection_) return;
  // Closed explicitly, since a caller of connection() may still hold a reference.
  connection_->close();
  connection_.reset();
}

void ListeningBridge::stop() {
  assert(mainExecutor_.isMainThread());
  if (device_) {
    device_->removeListener(options_.port);
    device_ = nullptr;
  }
  closeConnection();
}

}  // namespace halcyte
