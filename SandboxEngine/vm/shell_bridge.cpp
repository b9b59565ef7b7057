/*
 * Connections arrive in the device's listener, hop to the main sequence through a posted task, and
 * wait in a deque until a caller takes the oldest. The pool, the readiness flag and the device
 * pointer are used on that sequence alone, so they have no lock. If listening fails, create() logs
 * it and still returns a bridge, whose pool then stays empty.
 */
#include "SandboxEngine/vm/shell_bridge.h"

#include "Platform/core/log.h"

namespace halcyte {
namespace {

bool shellDebug() { return halcyteDebug(); }

}  // namespace

std::shared_ptr<ShellBridge> ShellBridge::create(MainExecutor& executor, SocketDevice& device) {
  auto bridge = std::shared_ptr<ShellBridge>(new ShellBridge(executor, device));
  // The device's listener holds a weak reference, so it does not keep the bridge alive; a
  // connection still queued when the bridge dies is closed with its task.
  std::weak_ptr<ShellBridge> weak = bridge;
  auto listening = device.setListener(kPort, [weak, &executor](UniqueFd connection) {
    // Device queue: hand the connection to the main sequence.
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    executor.post([weak, shared] {
      if (auto self = weak.lock()) self->accept(std::move(*shared));
    });
  });
  if (!listening) {
    logLine("ShellBridge", "cannot listen on port " + std::to_string(kPort) + ": " + listening.error().description());
  } else {
    logLine("ShellBridge", "vsock pool listening on port " + std::to_string(kPort));
  }
  return bridge;
}

ShellBridge::~ShellBridge() { stop(); }

void ShellBridge::accept(UniqueFd connection) {
  if (!device_) return;  // stopped meanwhile: the connection closes here
  if (pool_.size() >= kMaxPooledConnections) {
    if (shellDebug()) logLine("ShellBridge", "pool full; closing guest vsock (fd=" + std::to_string(connection.get()) + ")");
    return;
  }
  int fd = connection.get();
  pool_.push_back(std::move(connection));
  if (shellDebug())
    logLine("ShellBridge", "guest vsock connected (fd=" + std::to_string(fd) + "), pool: " + std::to_string(pool_.size()) + ")");
  if (!ready_) {
    // ready_ is never reset, so a drained or flushed pool does not repeat the callback. The
    // connection is already pooled here, so the callback may dequeue it.
    ready_ = true;
    if (onReady_) onReady_();
  }
}

std::optional<UniqueFd> ShellBridge::dequeueConnection() {
  if (pool_.empty()) return std::nullopt;
  UniqueFd connection = std::move(pool_.front());
  pool_.pop_front();
  if (shellDebug()) logLine("ShellBridge", "dequeued vsock (pool: " + std::to_string(pool_.size()) + " remaining)");
  return connection;
}

void ShellBridge::flushPool() {
  if (pool_.empty()) return;
  if (shellDebug()) logLine("ShellBridge", "flushing " + std::to_string(pool_.size()) + " pooled connections");
  pool_.clear();
}

void ShellBridge::stop() {
  if (!device_) return;
  if (shellDebug()) logLine("ShellBridge", "stopping");
  device_->removeListener(kPort);
  // The null makes a second stop() return early and lets accept() drop connections posted before
  // the removal.
  device_ = nullptr;
  pool_.clear();
}

}  // namespace halcyte
