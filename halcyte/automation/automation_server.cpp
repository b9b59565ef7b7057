#include "halcyte/automation/automation_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "halcyte/automation/automation_connection.h"
#include "halcyte/automation/peer_owner.h"

namespace halcyte {
namespace {

constexpr std::string_view kAutomationServerTag = "AutomationServer";

// Accept failures such as EMFILE repeat at once; pause before the next try
// instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

void prepareAcceptedSocket(int fd) {
  // Our reads and writes poll first; the descriptor itself stays blocking so
  // that close() lingers for the answer's last bytes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  linger option{1, automation::kLingerSeconds};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

struct AutomationServer::Listener {
  Listener(SerialQueue::Executor& executor) : acceptor(executor), retry(executor) {}
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retry;
  // The kernel's socket diagnostics of the listening socket's network
  // namespace, opened with it: it names the owners of loopback peers.
  UniqueFd socketDiagnostics;
};

namespace {

// A connection thread: serves accepted sockets until none comes for a while.
void serveConnections(std::shared_ptr<AutomationServer::Shared> shared) {
  std::unique_lock lock(shared->workMutex);
  for (;;) {
    while (shared->pending.empty()) {
      if (shared->closing) return;
      ++shared->waitingWorkers;
      bool woken = shared->workReady.wait_for(lock, automation::kIdleWorkerTime,
                                              [&] { return !shared->pending.empty() || shared->closing; });
      --shared->waitingWorkers;
      if (!woken) return;
    }
    auto accepted = shared->pending.front();
    shared->pending.pop_front();
    lock.unlock();
    AutomationConnection(shared, UniqueFd(accepted.fd), accepted.peerIsOwnUser).run();
    shared->connections.fetch_sub(1);
    lock.lock();
  }
}

void handOver(const std::shared_ptr<AutomationServer::Shared>& shared, int socketDiagnostics,
              asio::ip::tcp::socket socket) {
  std::error_code error;
  auto peer = socket.remote_endpoint(error);
  bool loopback = !error && peer.address().is_loopback();
  UniqueFd fd(socket.release(error));
  if (error || !fd) return;
  // A loopback peer is any account of this machine: only the application's
  // own user goes without the token, as the kernel names the peer's owner.
  const bool ownUser = loopback && localPeerOwner(fd.get(), socketDiagnostics) == ::geteuid();
  // Processes started meanwhile (VMs and their helpers) must not inherit the
  // connection: the client would not see it close until they exit.
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (shared->connections.fetch_add(1) >= automation::kMaxConnections) {
    shared->connections.fetch_sub(1);
    return;  // over the cap: closed at once, without an answer
  }
  prepareAcceptedSocket(fd.get());
  std::unique_lock lock(shared->workMutex);
  shared->pending.push_back({fd.release(), ownUser});
  // Every waiting thread takes one socket; start a thread for each one left over.
  bool needThread = shared->pending.size() > shared->waitingWorkers;
  shared->workReady.notify_one();
  lock.unlock();
  if (!needThread) return;
  try {
    std::thread(serveConnections, shared).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the socket waits for a thread that finishes.
  }
}

void acceptNext(std::shared_ptr<AutomationServer::Listener> listener,
                std::shared_ptr<AutomationServer::Shared> shared, SerialQueue::Executor executor) {
  listener->acceptor.async_accept(asio::bind_executor(
      executor, [listener, shared, executor](std::error_code error, asio::ip::tcp::socket socket) mutable {
        if (!listener->acceptor.is_open()) return;  // stopped
        if (!error) {
          handOver(shared, listener->socketDiagnostics.get(), std::move(socket));
          return acceptNext(std::move(listener), std::move(shared), std::move(executor));
        }
        listener->retry.expires_after(kAcceptRetryPause);
        listener->retry.async_wait([listener, shared, executor](std::error_code waitError) mutable {
          if (!waitError) acceptNext(std::move(listener), std::move(shared), std::move(executor));
        });
      }));
}

}  // namespace

AutomationServer::AutomationServer(std::uint16_t port, std::string bindAddress, std::string token,
                                   MainExecutor& executor, AutomationServerOptions options, WorkerPool& pool)
    : port_(port),
      bindAddress_(std::move(bindAddress)),
      shared_(std::make_shared<Shared>(executor, std::move(token), std::move(options))),
      queue_(pool, "io.halcyte.automation") {}

AutomationServer::~AutomationServer() {
  if (listening_) stop();
}

AutomationCallbacks& AutomationServer::callbacks() { return shared_->callbacks; }

bool AutomationServer::debugEnabled() const { return shared_->debugEnabled; }

std::size_t AutomationServer::activeConnections() const { return shared_->connections.load(); }

void AutomationServer::start() {
  if (started_) return;
  started_ = true;
  auto listener = std::make_shared<Listener>(queue_.executor());
  std::error_code error;
  listener->acceptor.open(asio::ip::tcp::v4(), error);
  if (error) {
    logLine(kAutomationServerTag, "ERROR: failed to create socket");
    return;
  }
  // Nor the listening socket, which would keep the port bound after stop().
  (void)::fcntl(listener->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // SO_REUSEADDR lets a restarted server bind while old connections linger;
  // no SO_REUSEPORT, which would let another process share the port.
  listener->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  auto address = asio::ip::make_address_v4(bindAddress_, error);
  if (!error) listener->acceptor.bind(asio::ip::tcp::endpoint(address, port_), error);
  else error = std::make_error_code(std::errc::address_not_available);
  if (error) {
    logLine(kAutomationServerTag, "ERROR: bind failed on " + bindAddress_ + ":" + std::to_string(port_) + ": " +
                      std::strerror(error.value()));
    listener->acceptor.close(error);
    return;
  }
  listener->socketDiagnostics = openSocketDiagnostics();
  listener->acceptor.listen(automation::kListenBacklog, error);
  boundPort_ = listener->acceptor.local_endpoint(error).port();
  listener_ = listener;
  listening_ = true;
  asio::post(queue_.executor(), [listener, shared = shared_, executor = queue_.executor()] {
    acceptNext(listener, shared, executor);
  });
  logLine(kAutomationServerTag, "listening on " + bindAddress_ + ":" + std::to_string(boundPort_));
}

void AutomationServer::stop() {
  if (listener_) {
    // The acceptor lives on the queue: close it there and wait, so the port
    // is free when stop() returns.
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(queue_.executor(), [listener = listener_, &closed] {
      std::error_code ignored;
      listener->retry.cancel();
      listener->acceptor.close(ignored);
      closed.set_value();
    });
    done.wait();
    listener_.reset();
  }
  {
    std::lock_guard lock(shared_->workMutex);
    shared_->closing = true;
  }
  shared_->workReady.notify_all();
  listening_ = false;
  boundPort_ = 0;
  logLine(kAutomationServerTag, "stopped");
}

}  // namespace halcyte
