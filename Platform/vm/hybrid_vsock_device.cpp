#include "Platform/vm/hybrid_vsock_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "Platform/core/log.h"
#include "Platform/vm/descriptor_util.h"
#include "Platform/vm/hybrid_vsock_protocol.h"

namespace halcyte {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

constexpr const char* kHybridVsockDeviceTag = "VSock";

Failure<SocketDeviceFailure> hybridVsockDeviceFailure(SocketDeviceError error, std::string detail) {
  return fail(SocketDeviceFailure{error, std::move(detail)});
}

// The success outcome of a connect attempt: its own socket becomes the
// connection handed to the caller.
Result<UniqueFd, SocketDeviceFailure> connected() { return UniqueFd(); }

std::string systemError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

enum class Acknowledgement { pending, accepted };

// Reads what has arrived of the guest's acknowledgement on `fd` into
// `received`, without consuming any byte after its newline: the guest may
// start talking on the channel at once. Reading no further than the expected
// "OK <port>\n" keeps to that without a peek: a line that is not that one has
// failed anyway, whatever follows it.
Result<Acknowledgement, SocketDeviceFailure> readAcknowledgement(int fd, VsockPort port, std::string& received) {
  const std::string expected = hybrid_vsock::okLine(port);
  char buffer[hybrid_vsock::maximumLineLength];
  ssize_t n = ::recv(fd, buffer, expected.size() - received.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Acknowledgement::pending;
  if (n <= 0) {
    // Closing without an answer is how a guest refuses a port.
    return hybridVsockDeviceFailure(SocketDeviceError::connectionRefused, "the guest closed the connection to port " + std::to_string(port));
  }
  received.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline = received.find('\n');
  if (newline == std::string::npos && received.size() < expected.size()) return Acknowledgement::pending;
  auto acknowledged = newline == std::string::npos ? std::nullopt : hybrid_vsock::parseOkLine(received);
  if (!acknowledged || *acknowledged != port) {
    return hybridVsockDeviceFailure(SocketDeviceError::handshakeFailed, "unexpected acknowledgement for port " + std::to_string(port));
  }
  return Acknowledgement::accepted;
}

// The handshake's first half, without blocking: a non-blocking socket
// connected to the guest's `connectPath` with "CONNECT <port>" sent on it.
Result<UniqueFd, SocketDeviceFailure> sendConnectRequest(const std::string& connectPath, VsockPort port) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (connectPath.size() >= sizeof address.sun_path)
    return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, "socket path too long: " + connectPath);
  std::memcpy(address.sun_path, connectPath.c_str(), connectPath.size() + 1);
  // Non-blocking, so that a guest with a full backlog refuses at once instead of stalling the caller.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, systemError("socket"));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No guest listening (not booted, or gone), or its backlog is full.
    return hybridVsockDeviceFailure(SocketDeviceError::connectionRefused, systemError("connect"));
  }
  std::string line = hybrid_vsock::connectLine(port);
  ssize_t sent = ::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(line.size()))
    return hybridVsockDeviceFailure(SocketDeviceError::connectionRefused, "the guest closed before the request");
  return socket;
}

}  // namespace

struct HybridVsockDevice::Core : std::enable_shared_from_this<Core> {
  struct Listener {
    Listener(SerialQueue::Executor& executor, VsockPort p, fs::path socketPath)
        : port(p), path(std::move(socketPath)), acceptor(executor), retryTimer(executor) {}
    VsockPort port;
    fs::path path;
    stream_protocol::acceptor acceptor;  // on the queue only
    asio::steady_timer retryTimer;       // on the queue only
    // Held while the handler runs, so that removeListener() from another
    // thread returns only once no call is in flight. Recursive because a
    // handler may replace or remove its own listener.
    std::recursive_mutex callMutex;
    ConnectionHandler handler;  // under callMutex
    bool removed = false;       // under callMutex
  };

  struct PendingConnect {
    PendingConnect(SerialQueue::Executor& executor, VsockPort p, ConnectHandler handler)
        : port(p), socket(executor), timer(executor), done(std::move(handler)) {}
    VsockPort port;
    stream_protocol::socket socket;
    asio::steady_timer timer;
    ConnectHandler done;
    std::string received;
    bool finished = false;
  };

  Core(fs::path dir, WorkerPool& pool, std::chrono::milliseconds limit)
      : directory(std::move(dir)),
        connectPath((directory / hybrid_vsock::hostConnectSocketName).string()),
        queue(pool, "io.halcyte.vsock"),
        connectTimeLimit(limit),
        stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  fs::path directory;
  std::string connectPath;  // where the guest accepts host connections
  SerialQueue queue;
  std::chrono::milliseconds connectTimeLimit;
  UniqueFd stopEvent;  // readable once shut down: ends blocking connects

  std::mutex mutex;
  bool stopped = false;                                    // under mutex
  std::map<VsockPort, std::shared_ptr<Listener>> listeners;  // under mutex
  std::set<std::shared_ptr<PendingConnect>> pending;       // on the queue only

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void accept(std::shared_ptr<Listener> listener) {
    listener->acceptor.async_accept(
        [self = shared_from_this(), listener](std::error_code ec, stream_protocol::socket socket) {
          if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
          if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            logLine(kHybridVsockDeviceTag, "accept on port " + std::to_string(listener->port) + " failed: " + ec.message());
            listener->retryTimer.expires_after(std::chrono::milliseconds(100));
            listener->retryTimer.async_wait([self, listener](std::error_code waitError) {
              if (!waitError) self->accept(listener);
            });
            return;
          }
          UniqueFd connection(socket.release());
          descriptor::setBlocking(connection.get());
          descriptor::setCloseOnExec(connection.get());
          {
            std::lock_guard lock(listener->callMutex);
            if (!listener->removed) {
              ConnectionHandler handler = listener->handler;  // the handler may replace itself
              handler(std::move(connection));
            }
          }
          self->accept(listener);
        });
  }

  void finish(const std::shared_ptr<PendingConnect>& connect, Result<UniqueFd, SocketDeviceFailure> result) {
    if (connect->finished) return;
    connect->finished = true;
    connect->timer.cancel();
    pending.erase(connect);
    if (result.ok()) {
      UniqueFd fd(connect->socket.release());
      descriptor::setBlocking(fd.get());
      descriptor::setCloseOnExec(fd.get());
      connect->done(std::move(fd));
    } else {
      std::error_code ignored;
      connect->socket.close(ignored);
      connect->done(std::move(result));
    }
  }

  void startConnect(VsockPort port, ConnectHandler done) {
    if (isStopped()) return done(hybridVsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped"));
    auto connect = std::make_shared<PendingConnect>(queue.executor(), port, std::move(done));
    pending.insert(connect);

    auto requested = sendConnectRequest(connectPath, port);
    if (!requested) return finish(connect, fail(requested.error()));
    std::error_code ec;
    connect->socket.assign(stream_protocol(), requested.value().release(), ec);
    if (ec) return finish(connect, hybridVsockDeviceFailure(SocketDeviceError::ioFailed, "socket: " + ec.message()));
    connect->timer.expires_after(connectTimeLimit);
    connect->timer.async_wait([self = shared_from_this(), connect](std::error_code waitError) {
      if (waitError) return;
      self->finish(connect, hybridVsockDeviceFailure(SocketDeviceError::timedOut,
                                    "no acknowledgement for port " + std::to_string(connect->port)));
    });
    awaitReply(connect);
  }

  // Reads the acknowledgement without consuming any byte after its newline:
  // the guest may start talking on the channel at once.
  void awaitReply(std::shared_ptr<PendingConnect> connect) {
    connect->socket.async_wait(stream_protocol::socket::wait_read, [self = shared_from_this(),
                                                                    connect](std::error_code ec) {
      if (connect->finished) return;
      if (ec) {
        auto error = ec == asio::error::operation_aborted ? SocketDeviceError::deviceStopped : SocketDeviceError::ioFailed;
        return self->finish(connect, hybridVsockDeviceFailure(error, ec.message()));
      }
      auto step = readAcknowledgement(connect->socket.native_handle(), connect->port, connect->received);
      if (!step) return self->finish(connect, fail(step.error()));
      if (*step == Acknowledgement::pending) return self->awaitReply(connect);
      self->finish(connect, connected());
    });
  }
};

HybridVsockDevice::HybridVsockDevice(fs::path directory, WorkerPool& pool, std::chrono::milliseconds connectTimeLimit)
    : core_(std::make_shared<Core>(std::move(directory), pool, connectTimeLimit)) {}

HybridVsockDevice::~HybridVsockDevice() { shutdown(); }

const fs::path& HybridVsockDevice::directory() const { return core_->directory; }

Result<void, SocketDeviceFailure> HybridVsockDevice::setListener(VsockPort port, ConnectionHandler handler) {
  std::shared_ptr<Core::Listener> existing;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return hybridVsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped");
    if (auto it = core_->listeners.find(port); it != core_->listeners.end()) existing = it->second;
  }
  if (existing) {
    // Never wait for a handler call while holding the device lock: the
    // handler may itself call into the device.
    std::lock_guard call(existing->callMutex);
    if (!existing->removed) {
      existing->handler = std::move(handler);
      return {};
    }
  }
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return hybridVsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped");
  if (core_->listeners.count(port)) return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, "port " + std::to_string(port) + " is being set up");
  fs::path path = core_->directory / hybrid_vsock::listenerSocketName(port);
  auto listener = std::make_shared<Core::Listener>(core_->queue.executor(), port, path);
  listener->handler = std::move(handler);
  ::unlink(path.c_str());
  std::error_code ec;
  listener->acceptor.open(stream_protocol(), ec);
  if (!ec) listener->acceptor.bind(stream_protocol::endpoint(path.string()), ec);
  if (!ec) listener->acceptor.listen(hybrid_vsock::listenBacklog, ec);
  if (ec) return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, "listen on " + path.string() + ": " + ec.message());
  core_->listeners.emplace(port, listener);
  asio::post(core_->queue.executor(), [core = core_, listener] { core->accept(listener); });
  return {};
}

void HybridVsockDevice::removeListener(VsockPort port) {
  std::shared_ptr<Core::Listener> listener;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->listeners.find(port);
    if (it == core_->listeners.end()) return;
    listener = it->second;
    core_->listeners.erase(it);
  }
  {
    std::lock_guard call(listener->callMutex);  // waits for a call in flight on the queue
    listener->removed = true;
  }
  ::unlink(listener->path.c_str());
  asio::post(core_->queue.executor(), [listener] {
    std::error_code ignored;
    listener->acceptor.close(ignored);
    listener->retryTimer.cancel();
  });
}

void HybridVsockDevice::connect(VsockPort port, ConnectHandler done) {
  asio::post(core_->queue.executor(),
             [core = core_, port, done = std::move(done)]() mutable { core->startConnect(port, std::move(done)); });
}

bool HybridVsockDevice::canConnectOnCaller() const { return true; }

// The same handshake as connect(), with non-blocking calls on the caller's
// thread in place of the device's queue.
SocketDevice::ConnectAttempt HybridVsockDevice::beginConnect(VsockPort port) {
  ConnectAttempt attempt;
  attempt.port = port;
  attempt.expires = std::chrono::steady_clock::now() + core_->connectTimeLimit;
  if (core_->isStopped()) {
    attempt.failure = SocketDeviceFailure{SocketDeviceError::deviceStopped, "device stopped"};
    return attempt;
  }
  auto requested = sendConnectRequest(core_->connectPath, port);
  if (requested) {
    attempt.socket = std::move(requested).value();
  } else {
    attempt.failure = requested.error();
  }
  return attempt;
}

Result<UniqueFd, SocketDeviceFailure> HybridVsockDevice::finishConnect(ConnectAttempt attempt,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       int cancelFd) {
  if (attempt.failure) return fail(std::move(*attempt.failure));
  if (!attempt.socket) return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, "no connect attempt");
  deadline = std::min(deadline, attempt.expires);
  const int fd = attempt.socket.get();
  std::string received;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return hybridVsockDeviceFailure(SocketDeviceError::timedOut, "no acknowledgement for port " + std::to_string(attempt.port));
    pollfd fds[3] = {{fd, POLLIN, 0}, {core_->stopEvent.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return hybridVsockDeviceFailure(SocketDeviceError::ioFailed, systemError("poll"));
    }
    if (ready == 0) continue;
    if (fds[1].revents != 0 || fds[2].revents != 0) return hybridVsockDeviceFailure(SocketDeviceError::deviceStopped, "connect cancelled");
    // Readable, hung up or failed: the read tells which.
    auto step = readAcknowledgement(fd, attempt.port, received);
    if (!step) return fail(step.error());
    if (*step == Acknowledgement::accepted) return std::move(attempt.socket);
  }
}

void HybridVsockDevice::shutdown() {
  std::map<VsockPort, std::shared_ptr<Core::Listener>> listeners;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    listeners.swap(core_->listeners);
  }
  if (core_->stopEvent) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(core_->stopEvent.get(), &one, sizeof one);
  }
  for (auto& [port, listener] : listeners) {
    {
      std::lock_guard call(listener->callMutex);
      listener->removed = true;
    }
    ::unlink(listener->path.c_str());
  }
  asio::post(core_->queue.executor(), [core = core_, listeners = std::move(listeners)] {
    for (auto& [port, listener] : listeners) {
      std::error_code ignored;
      listener->acceptor.close(ignored);
      listener->retryTimer.cancel();
    }
    auto pending = core->pending;
    for (auto& connect : pending) core->finish(connect, hybridVsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped"));
  });
}

}  // namespace halcyte
