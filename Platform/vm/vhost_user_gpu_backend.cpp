/*
 * Runs a vhost-user GPU session on one serial queue. The control socket is waited on, each message
 * goes to core_, and core_ calls back through the hooks given in the constructor. A started ring
 * gets a watch on its kick eventfd, whose wakeups reach the device as events_.kicked; the device
 * then takes chains with pop and returns them with pushUsed. These two touch core_ without
 * posting, so they must be called on the serial queue. Once ended_ is set, waits are not renewed
 * and both calls do nothing.
 */
#include "Platform/vm/vhost_user_gpu_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "Platform/core/log.h"

namespace halcyte {

namespace {
constexpr const char* kVhostUserGpuBackendTag = "GPUDevice";
}

// One descriptor waited on for reading; `serial` tells a stale completion
// (the watch was replaced) from a current one.
struct VhostUserGpuBackend::Watch {
  // The asio descriptor takes ownership of fd and closes it when the watch is destroyed, which
  // also cancels a pending wait.
  Watch(SerialQueue& queue, int fd) : descriptor(queue.executor(), fd) {}
  asio::posix::basic_stream_descriptor<SerialQueue::Executor> descriptor;
};

// The object must be held by a shared_ptr because its handlers use shared_from_this and
// weak_from_this. Nothing is read from the connection until start().
std::shared_ptr<VhostUserGpuBackend> VhostUserGpuBackend::create(SerialQueue& queue, UniqueFd connection,
                                                                 Events events) {
  return std::shared_ptr<VhostUserGpuBackend>(new VhostUserGpuBackend(queue, std::move(connection), std::move(events)));
}

VhostUserGpuBackend::VhostUserGpuBackend(SerialQueue& queue, UniqueFd connection, Events events)
    : queue_(queue),
      events_(std::move(events)),
      core_({queueCount, supportedFeatures,
             vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature, kVhostUserGpuBackendTag},
            {.configuration = [this] { return std::vector<std::uint8_t>(configuration_.begin(), configuration_.end()); },
             // The guest's events_clear: QEMU keeps events_read itself.
             .setConfiguration = [](std::uint32_t, std::span<const std::uint8_t>) {},
             .queueStarted =
                 [this](std::size_t q) {
                   watchKick(q);
                   if (events_.queueStarted) events_.queueStarted(q);
                 },
             .queueStopped =
                 [this](std::size_t q) {
                   kicks_[q].reset();
                   // A completion already queued for the old watch carries the former serial and
                   // is dropped in armKick.
                   ++kickSerial_[q];
                   if (events_.queueStopped) events_.queueStopped(q);
                 },
             .memoryChanged =
                 [this](const GuestMemory& memory) {
                   if (events_.memoryChanged) events_.memoryChanged(memory);
                 },
             .deviceRequest = [this](vhost_user::Message& m) -> std::optional<Result<void, VhostUserDeviceError>> {
               // The request is also named in deviceRequestsWithFds below; without that, core_
               // would reject its descriptor before this hook ran.
               if (m.request != setSocketRequest) return std::nullopt;
               if (m.fds.size() != 1 || !m.payload.empty())
                 return Result<void, VhostUserDeviceError>(fail(VhostUserDeviceError{
                     VhostUserDeviceError::Kind::badMessage, "request 33: one descriptor and no payload expected"}));
               displaySocket_ = std::move(m.fds[0]);
               return Result<void, VhostUserDeviceError>{};
             },
             .deviceRequestsWithFds = {setSocketRequest}}) {
  // Released so that the watch is the sole owner; otherwise the socket would be closed twice.
  int fd = connection.release();
  control_ = std::make_unique<Watch>(queue_, fd);
}

VhostUserGpuBackend::~VhostUserGpuBackend() = default;

void VhostUserGpuBackend::start() {
  asio::post(queue_.executor(), [self = shared_from_this()] { self->waitForMessage(); });
}

// Sets ended_ without calling events_.ended, and a later end() returns early, so a session closed
// from this side does not report an end.
void VhostUserGpuBackend::close() {
  asio::post(queue_.executor(), [self = shared_from_this()] {
    self->ended_ = true;
    self->control_.reset();
    for (auto& kick : self->kicks_) kick.reset();
    self->displaySocket_.reset();
  });
}

void VhostUserGpuBackend::waitForMessage() {
  // Checked again on each round because a hook run by the last message may have ended the session.
  if (ended_ || !control_) return;
  control_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [weak = weak_from_this()](const asio::error_code& error) {
                                    auto self = weak.lock();
                                    if (!self || self->ended_ || error) return;
                                    self->onMessage();
                                  });
}

void VhostUserGpuBackend::onMessage() {
  const int fd = control_->descriptor.native_handle();
  // The reactor may report a readiness another read already consumed, and
  // it keeps the descriptor non-blocking: wait again rather than fail.
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 0) == 0) return waitForMessage();
  auto message = vhost_user::receive(fd);
  if (!message) {
    // The peer hanging up is a normal end and carries no error.
    if (message.error() == vhost_user::MessageError::closed) return end(std::nullopt);
    return end(VhostUserDeviceError{VhostUserDeviceError::Kind::connection, std::string(describe(message.error()))});
  }
  if (auto handled = core_.handleMessage(fd, std::move(message.value())); !handled) return end(handled.error());
  waitForMessage();
}

// Watches a duplicate, since the watch closes its descriptor while core_ goes on owning the
// original. Both share one eventfd counter.
void VhostUserGpuBackend::watchKick(std::size_t q) {
  kicks_[q].reset();
  ++kickSerial_[q];
  int kick = core_.kickFd(q);
  if (kick < 0) return;
  int copy = ::fcntl(kick, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  // A stale wakeup must never block the queue on an empty eventfd.
  ::fcntl(copy, F_SETFL, ::fcntl(copy, F_GETFL) | O_NONBLOCK);
  kicks_[q] = std::make_unique<Watch>(queue_, copy);
  armKick(q, kickSerial_[q]);
}

void VhostUserGpuBackend::armKick(std::size_t q, std::uint64_t serial) {
  kicks_[q]->descriptor.async_wait(
      asio::posix::descriptor_base::wait_read, [weak = weak_from_this(), q, serial](const asio::error_code& error) {
        auto self = weak.lock();
        // If a wait was armed with serial 5, a stop makes it 6 and a restart 7, so the late
        // completion for 5 cannot touch the new watch.
        if (!self || error || self->ended_ || self->kickSerial_[q] != serial || !self->kicks_[q]) return;
        std::uint64_t count;
        // Reading resets the counter, so several kicks become one callback. It comes before the
        // callback so that a kick arriving meanwhile wakes the next wait.
        [[maybe_unused]] auto n = ::read(self->kicks_[q]->descriptor.native_handle(), &count, sizeof count);
        if (self->events_.kicked) self->events_.kicked(q);
        // The callback may have stopped or restarted this ring or ended the session, so the
        // conditions are tested again before re-arming.
        if (!self->ended_ && self->kickSerial_[q] == serial && self->kicks_[q]) self->armKick(q, serial);
      });
}

// Call it until it returns nullopt: the ring asks the guest for another kick only once it is found
// empty. A broken ring ends the whole session, not just this queue.
std::optional<DescriptorChain> VhostUserGpuBackend::pop(std::size_t q) {
  if (ended_) return std::nullopt;
  auto* ring = core_.queue(q);
  if (!ring) return std::nullopt;
  auto chain = ring->pop();
  if (!chain) {
    std::string detail = std::string(describe(chain.error()));
    logLine(kVhostUserGpuBackendTag, "queue " + std::to_string(q) + " stopped: " + detail);
    end(VhostUserDeviceError{VhostUserDeviceError::Kind::brokenRing, detail});
    return std::nullopt;
  }
  return std::move(chain.value());
}

void VhostUserGpuBackend::pushUsed(std::size_t q, std::uint16_t head, std::uint32_t written) {
  if (ended_) return;
  auto* ring = core_.queue(q);
  if (!ring) return;
  // The chain must be on the used ring before notify(), which decides from the used index whether
  // the guest wants a signal.
  ring->pushUsed(head, written);
  core_.notify(q);
}

void VhostUserGpuBackend::end(std::optional<VhostUserDeviceError> why) {
  if (ended_) return;
  // Set first so that calls made from within events_.ended do nothing, which also keeps that event
  // from firing twice.
  ended_ = true;
  control_.reset();
  for (auto& kick : kicks_) kick.reset();
  displaySocket_.reset();
  if (why) logLine(kVhostUserGpuBackendTag, "ended: " + why->detail);
  if (events_.ended) events_.ended(std::move(why));
}

}  // namespace halcyte
