/*
 * Carries stream connections between host and guests over AF_VSOCK. The multiplexer keeps one
 * listening socket per port for all its virtual machines and hands an accepted connection to the
 * handler registered for the peer's CID and that port; a VsockDevice is one machine's view of it
 * and also connects out to its guest. Accepting and connecting run as asio waits on serial queues,
 * while the tables are changed under mutexes by whichever thread calls. Handlers run with no table
 * mutex held, so they may call back in. Lock files keep CIDs apart between processes.
 */
#include "Platform/vm/vsock_device.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/vm/descriptor_util.h"

namespace halcyte {

namespace {

constexpr const char* kVsockDeviceTag = "VSock";

Failure<SocketDeviceFailure> vsockDeviceFailure(SocketDeviceError error, std::string detail) {
  return fail(SocketDeviceFailure{error, std::move(detail)});
}

// The success outcome of a connect attempt: its own socket becomes the
// connection handed to the caller.
Result<UniqueFd, SocketDeviceFailure> connectedSocket() { return UniqueFd(); }

sockaddr_vm vsockAddress(VsockCID cid, VsockPort port) {
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = cid;
  address.svm_port = port;
  return address;
}

}  // namespace

// Shared ownership lets a pending wait keep this state alive after the multiplexer is gone. Lock
// order: a handler runs under its entry's callMutex and may then take `mutex`, so nothing here may
// wait for a callMutex while holding `mutex`.
struct VsockMultiplexer::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    // Recursive, so a handler can replace or remove its own listener from inside the call.
    std::recursive_mutex callMutex;  // held while the handler runs
    SocketDevice::ConnectionHandler handler;
    bool removed = false;
  };
  struct Acceptor {
    explicit Acceptor(SerialQueue::Executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;  // on the queue only
  };

  Impl(WorkerPool& pool, std::filesystem::path lockDirectory)
      : queue(pool, "io.halcyte.vsock.accept"), cidLockDirectory(std::move(lockDirectory)) {}

  SerialQueue queue;
  std::mutex mutex;
  std::map<VsockPort, std::shared_ptr<Acceptor>> acceptors;
  std::map<std::pair<VsockCID, VsockPort>, std::shared_ptr<Entry>> entries;
  std::map<VsockCID, UniqueFd> cids;  // each with its lock, when there is one
  std::filesystem::path cidLockDirectory;
  bool cidLocksChecked = false;
  bool cidLocksUsable = false;

  // Under `mutex`. The lock directory, made private on first use.
  bool prepareCIDLocks() {
    if (cidLocksChecked) return cidLocksUsable;
    // Set before the attempt, so a failure is remembered too and logged once instead of on each
    // allocation.
    cidLocksChecked = true;
    if (cidLockDirectory.empty()) {
      auto runtime = runtimeDirectory();
      if (!runtime) {
        logLine(kVsockDeviceTag, "CIDs are unique within this process only: " + runtime.error().description());
        return false;
      }
      cidLockDirectory = *runtime / "vsock-cids";
    }
    auto made = ensurePrivateDirectory(cidLockDirectory);
    if (!made) {
      logLine(kVsockDeviceTag, "CIDs are unique within this process only: " + made.error().description());
      return false;
    }
    cidLocksUsable = true;
    return true;
  }

  enum class CIDLock { held, taken, failed };

  // Under `mutex`. Takes the lock of `cid` into `fd` unless another process
  // holds it. The lock files stay: removing one could let two processes
  // lock different files of one name.
  CIDLock lockCID(VsockCID cid, UniqueFd& fd) {
    auto path = cidLockDirectory / ("cid-" + std::to_string(cid) + ".lock");
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child that inherited
    // the descriptor would keep the CID locked after this process let it go.
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      logLine(kVsockDeviceTag, "CIDs are unique within this process only: cannot open " + path.string() + ": " +
                        std::strerror(errno));
      return CIDLock::failed;
    }
    int result;
    do {
      result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return CIDLock::held;
    int error = errno;
    fd.reset();
    if (error == EWOULDBLOCK) return CIDLock::taken;
    logLine(kVsockDeviceTag, "CIDs are unique within this process only: cannot lock " + path.string() + ": " +
                      std::strerror(error));
    return CIDLock::failed;
  }

  // Waits for one connection, takes it and arms itself again. Closing the descriptor completes the
  // wait with an error, which ends the chain and drops its references to the acceptor and to Impl.
  void accept(VsockPort port, std::shared_ptr<Acceptor> acceptor) {
    acceptor->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [self = shared_from_this(), port, acceptor](std::error_code ec) {
                                      if (ec) return;
                                      sockaddr_vm peer{};
                                      socklen_t length = sizeof peer;
                                      int fd = ::accept4(acceptor->descriptor.native_handle(),
                                                         reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
                                      // The handler runs inside this call, on the queue all ports
                                      // share, so a slow one delays further accepts on the other
                                      // ports too.
                                      if (fd >= 0) self->route(port, peer.svm_cid, UniqueFd(fd));
                                      self->accept(port, acceptor);
                                    });
  }

  // Only the lookup happens under `mutex`; the shared pointer then keeps the entry alive. A
  // connection from CID 3 to port 1024 looks for the key {3, 1024}, so it is refused without that
  // entry even if the socket is open for another guest.
  void route(VsockPort port, VsockCID peer, UniqueFd connection) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex);
      if (auto it = entries.find({peer, port}); it != entries.end()) entry = it->second;
    }
    if (entry) {
      std::lock_guard call(entry->callMutex);
      if (!entry->removed) {
        // A copy, since the handler may call addListener() for its own key, and that would destroy
        // the function while it runs.
        auto handler = entry->handler;
        handler(std::move(connection));
        return;
      }
    }
    if (halcyteDebug())
      logLine(kVsockDeviceTag, "refused a connection to port " + std::to_string(port) + " from CID " + std::to_string(peer));
    // `connection` closes here: the guest sees a reset.
  }
};

VsockMultiplexer& VsockMultiplexer::shared() {
  static VsockMultiplexer* multiplexer = new VsockMultiplexer(WorkerPool::shared());  // lives for the process
  return *multiplexer;
}

VsockMultiplexer::VsockMultiplexer(WorkerPool& pool, std::filesystem::path cidLockDirectory)
    : impl_(std::make_shared<Impl>(pool, std::move(cidLockDirectory))) {}

VsockMultiplexer::~VsockMultiplexer() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [port, acceptor] : impl_->acceptors) {
    asio::post(impl_->queue.executor(), [acceptor = acceptor] {
      std::error_code ignored;
      acceptor->descriptor.close(ignored);
    });
  }
}

bool VsockMultiplexer::hostSupportsVsock() {
  if (::access("/dev/vhost-vsock", R_OK | W_OK) != 0) return false;
  UniqueFd probe(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

// One socket per port serves all machines, so binding happens just for the first listener on a
// port. A second call for the same key swaps the handler, after waiting for one running on another
// thread to finish.
Result<void, SocketDeviceFailure> VsockMultiplexer::addListener(VsockCID cid, VsockPort port,
                                                                SocketDevice::ConnectionHandler handler) {
  std::unique_lock lock(impl_->mutex);
  if (auto it = impl_->entries.find({cid, port}); it != impl_->entries.end()) {
    auto entry = it->second;
    lock.unlock();  // a handler in flight may call into the multiplexer
    std::lock_guard call(entry->callMutex);
    entry->handler = std::move(handler);
    return {};
  }
  if (!impl_->acceptors.count(port)) {
    UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto address = vsockAddress(VMADDR_CID_ANY, port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 64) != 0)
      return vsockDeviceFailure(SocketDeviceError::ioFailed, "vsock listen on port " + std::to_string(port) + ": " + std::strerror(errno));
    auto acceptor = std::make_shared<Impl::Acceptor>(impl_->queue.executor());
    acceptor->descriptor.assign(fd.release());
    impl_->acceptors.emplace(port, acceptor);
    // The wait may fire before the entry below exists, but route() then blocks on `mutex` until
    // this call returns, so the first connection finds its handler.
    asio::post(impl_->queue.executor(), [impl = impl_, port, acceptor] { impl->accept(port, acceptor); });
  }
  auto entry = std::make_shared<Impl::Entry>();
  entry->handler = std::move(handler);
  impl_->entries.emplace(std::make_pair(cid, port), entry);
  return {};
}

// Called from another thread, this waits for a running handler, and once it returns the handler
// does not start again. Called from the handler itself, it does not deadlock, thanks to the
// recursive mutex.
void VsockMultiplexer::removeListener(VsockCID cid, VsockPort port) {
  std::shared_ptr<Impl::Entry> entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find({cid, port});
    if (it == impl_->entries.end()) return;
    entry = it->second;
    impl_->entries.erase(it);
    bool portInUse = false;
    // With {3, 1024} and {4, 1024} registered, removing the first leaves the socket open for the
    // second; removing both closes it.
    for (auto& [key, other] : impl_->entries) portInUse |= key.second == port;
    if (!portInUse) {
      if (auto acceptor = impl_->acceptors.find(port); acceptor != impl_->acceptors.end()) {
        asio::post(impl_->queue.executor(), [acceptor = acceptor->second] {
          std::error_code ignored;
          acceptor->descriptor.close(ignored);
        });
        impl_->acceptors.erase(acceptor);
      }
    }
  }
  std::lock_guard call(entry->callMutex);
  entry->removed = true;
}

void VsockMultiplexer::route(VsockPort port, VsockCID peer, UniqueFd connection) {
  impl_->route(port, peer, std::move(connection));
}

// The search starts at 3 because 0 to 2 are reserved addresses. With 3 in use here and 4 locked by
// another process, the result is 5. When locks are unavailable, the first CID free in this process
// is taken, with an empty descriptor in the map.
VsockCID VsockMultiplexer::allocateCID() {
  std::lock_guard lock(impl_->mutex);
  bool locking = impl_->prepareCIDLocks();
  VsockCID cid = 3;
  for (;; ++cid) {
    if (impl_->cids.count(cid)) continue;
    UniqueFd held;
    auto outcome = locking ? impl_->lockCID(cid, held) : Impl::CIDLock::failed;
    if (outcome == Impl::CIDLock::taken) continue;  // another process's VM
    impl_->cids.emplace(cid, std::move(held));
    return cid;
  }
}

void VsockMultiplexer::releaseCID(VsockCID cid) {
  std::lock_guard lock(impl_->mutex);
  // Erasing closes the descriptor, and with it goes the lock.
  impl_->cids.erase(cid);
}

VsockDevice::VsockDevice(VsockCID cid, VsockMultiplexer& multiplexer, WorkerPool& pool,
                         std::chrono::milliseconds connectTimeLimit)
    : cid_(cid), multiplexer_(multiplexer), queue_(pool, "io.halcyte.vsock"), connectTimeLimit_(connectTimeLimit) {}

VsockDevice::~VsockDevice() { shutdown(); }

Result<void, SocketDeviceFailure> VsockDevice::setListener(VsockPort port, ConnectionHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return vsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped");
  }
  // Not under mutex_: a handler in flight may call into this device.
  auto added = multiplexer_.addListener(cid_, port, std::move(handler));
  if (!added) return added;
  std::unique_lock lock(mutex_);
  // shutdown() may have run since the first check, and it could not see this port because `ports_`
  // did not hold it yet; the listener is therefore taken back here.
  if (stopped_) {
    lock.unlock();
    multiplexer_.removeListener(cid_, port);
    return vsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped");
  }
  ports_[port] = true;
  return {};
}

void VsockDevice::removeListener(VsockPort port) {
  {
    std::lock_guard lock(mutex_);
    if (!ports_.erase(port)) return;
  }
  multiplexer_.removeListener(cid_, port);
}

void VsockDevice::shutdown() {
  std::map<VsockPort, bool> ports;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the map, so a setListener() in progress either has
    // its port removed below or sees the flag. A second call finds no ports and does nothing.
    stopped_ = true;
    ports.swap(ports_);
  }
  for (auto& [port, unused] : ports) multiplexer_.removeListener(cid_, port);
}

void VsockDevice::connect(VsockPort port, ConnectHandler done) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      queue_.post([done = std::move(done)] { done(vsockDeviceFailure(SocketDeviceError::deviceStopped, "device stopped")); });
      return;
    }
  }
  struct Attempt {
    explicit Attempt(SerialQueue::Executor& executor) : descriptor(executor), timer(executor) {}
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    ConnectHandler done;
    bool finished = false;
    // The timer, the socket wait and immediate errors all end here, and the first one wins.
    // Cancelling the timer does not recall a handler already queued, so `finished` is needed even
    // with the cancel.
    void finish(Result<UniqueFd, SocketDeviceFailure> result) {
      if (finished) return;
      finished = true;
      timer.cancel();
      if (result) {
        UniqueFd fd(descriptor.release());
        descriptor::setBlocking(fd.get());
        return done(std::move(fd));
      }
      std::error_code ignored;
      descriptor.close(ignored);
      done(std::move(result));
    }
  };
  auto attempt = std::make_shared<Attempt>(queue_.executor());
  attempt->done = std::move(done);
  asio::post(queue_.executor(), [attempt, cid = cid_, port, limit = connectTimeLimit_] {
    int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return attempt->finish(vsockDeviceFailure(SocketDeviceError::ioFailed, std::string("socket: ") + std::strerror(errno)));
    attempt->descriptor.assign(fd);
    auto address = vsockAddress(cid, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return attempt->finish(connectedSocket());
    if (errno != EINPROGRESS) {
      // A reset counts as refused: vsock reports ECONNRESET when the guest has no listener on the
      // port.
      auto error = errno == ECONNREFUSED || errno == ECONNRESET ? SocketDeviceError::connectionRefused
                                                                : SocketDeviceError::ioFailed;
      return attempt->finish(vsockDeviceFailure(error, std::string("connect: ") + std::strerror(errno)));
    }
    attempt->timer.expires_after(limit);
    attempt->timer.async_wait([attempt, port](std::error_code ec) {
      if (!ec) attempt->finish(vsockDeviceFailure(SocketDeviceError::timedOut, "no answer on port " + std::to_string(port)));
    });
    attempt->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [attempt](std::error_code ec) {
      // Closing or releasing the descriptor completes this wait too, so it can arrive after the
      // timeout has been reported.
      if (attempt->finished) return;
      if (ec) return attempt->finish(vsockDeviceFailure(SocketDeviceError::ioFailed, ec.message()));
      // Writable only says that the connect has ended; SO_ERROR tells how, with 0 for success.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(attempt->descriptor.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) return attempt->finish(connectedSocket());
      auto kind = error == ECONNREFUSED || error == ECONNRESET ? SocketDeviceError::connectionRefused
                                                               : SocketDeviceError::ioFailed;
      attempt->finish(vsockDeviceFailure(kind, std::string("connect: ") + std::strerror(error)));
    });
  });
}

}  // namespace halcyte
