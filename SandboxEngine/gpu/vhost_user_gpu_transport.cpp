/*
 * Serves a virtio-gpu device's rings from a vhost-user back end and turns the back end's events
 * into calls on the session's delegate. A kick becomes a notification, upon which the session can
 * pull requests with `nextElement`, read them, write a reply and hand each back to its ring. Ring
 * stops and starts become pause, resume or reset through the shared `halted_` and `paused_` flags.
 * `closed_` ends all of this: no more elements, notifications or stop reports.
 */
#include "SandboxEngine/gpu/vhost_user_gpu_transport.h"

#include <algorithm>
#include <cstring>

namespace halcyte {

// One descriptor chain taken off a ring. It keeps the memory table it was
// taken under mapped, so that its buffers stay valid across a new table.
class VhostUserGpuTransport::Element final : public VirtioGpuElement {
 public:
  Element(std::weak_ptr<VhostUserGpuBackend> backend, std::size_t queue, DescriptorChain chain, GuestMemory memory)
      : backend_(std::move(backend)), queue_(queue), chain_(std::move(chain)), memory_(std::move(memory)) {}

  std::uint64_t readableByteCount() const override { return chain_.readableLength(); }
  std::uint64_t writableByteCount() const override { return chain_.writableLength(); }

  // Each call copies from the start of the chain, so a longer second read repeats the bytes of the
  // first. The length check precedes the allocation, which keeps the size within what the chain
  // holds. With readable buffers of 16 and 32 bytes, a read of 24 takes 16, then 8.
  Result<std::vector<std::uint8_t>, GPUError> readExactly(std::size_t length) override {
    if (length > chain_.readableLength()) return fail(GPUError::device("Request shorter than its read"));
    std::vector<std::uint8_t> bytes(length);
    std::size_t got = 0;
    for (const auto& buffer : chain_.buffers) {
      if (buffer.writable || got == length) break;
      const std::size_t take = std::min<std::size_t>(buffer.length, length - got);
      std::memcpy(bytes.data() + got, buffer.data, take);
      got += take;
    }
    return bytes;
  }

  Result<void, GPUError> write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > chain_.writableLength()) return fail(GPUError::device("Response larger than its buffers"));
    std::size_t put = 0;
    for (const auto& buffer : chain_.buffers) {
      // Readable buffers are skipped, since the reply goes only into the writable ones.
      if (!buffer.writable || put == bytes.size()) continue;
      const std::size_t take = std::min<std::size_t>(buffer.length, bytes.size() - put);
      std::memcpy(buffer.data, bytes.data() + put, take);
      put += take;
    }
    // Replaces the count rather than adding to it: a second write starts over at the first
    // writable buffer.
    written_ = static_cast<std::uint32_t>(put);
    return {};
  }

  // The chain goes back at most once, with the length last written, or 0 if no reply was. Once the
  // back end is gone there is no ring to return it to.
  void returnToQueue() override {
    if (returned_) return;
    returned_ = true;
    if (auto backend = backend_.lock()) backend->pushUsed(queue_, chain_.head, written_);
  }

 private:
  std::weak_ptr<VhostUserGpuBackend> backend_;
  std::size_t queue_;
  DescriptorChain chain_;
  GuestMemory memory_;
  std::uint32_t written_ = 0;
  bool returned_ = false;
};

std::shared_ptr<VhostUserGpuTransport> VhostUserGpuTransport::create(SerialQueue& deviceQueue, UniqueFd connection,
                                                                     std::shared_ptr<GPUDeviceLink> link) {
  std::shared_ptr<VhostUserGpuTransport> transport(new VhostUserGpuTransport(deviceQueue, std::move(link)));
  // The transport owns the back end, which holds these handlers; a strong pointer in them would
  // keep both alive forever.
  std::weak_ptr<VhostUserGpuTransport> weak = transport;
  VhostUserGpuBackend::Events events;
  events.kicked = [weak](std::size_t queue) {
    auto self = weak.lock();
    // A kick dropped during a pause is not lost, because `queueStarted` notifies both queues on
    // resume.
    if (!self || self->closed_ || self->paused_) return;
    if (auto d = self->delegate()) d->didReceiveNotification(static_cast<std::uint32_t>(queue));
  };
  events.memoryChanged = [weak](const GuestMemory& memory) {
    if (auto self = weak.lock()) self->memory_.setMemory(memory);
  };
  events.queueStarted = [weak](std::size_t) {
    if (auto self = weak.lock()) self->queueStarted();
  };
  events.queueStopped = [weak](std::size_t) {
    if (auto self = weak.lock()) self->queueStopped();
  };
  events.ended = [weak](std::optional<VhostUserDeviceError> why) {
    if (auto self = weak.lock()) self->ended(std::move(why));
  };
  // `backend_` is set before the start because the handlers use it.
  transport->backend_ = VhostUserGpuBackend::create(deviceQueue, std::move(connection), std::move(events));
  transport->backend_->start();
  return transport;
}

VhostUserGpuTransport::VhostUserGpuTransport(SerialQueue& deviceQueue, std::shared_ptr<GPUDeviceLink> link)
    : deviceQueue_(deviceQueue), link_(link ? std::move(link) : std::make_shared<GPUDeviceLink>()) {}

VhostUserGpuTransport::~VhostUserGpuTransport() {
  memory_.stop();
  if (backend_) backend_->close();
}

void VhostUserGpuTransport::setDelegate(std::weak_ptr<VirtioGpuTransportDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void VhostUserGpuTransport::queueStarted() {
  for (std::size_t q = 0; q < VhostUserGpuBackend::queueCount; ++q)
    if (!backend_->queueRunning(q)) return;
  // Only the start that completes the set goes on. With two rings, starting ring 0 returns above,
  // and starting ring 1 clears `halted_` and notifies.
  if (!std::exchange(halted_, false)) return;
  if (std::exchange(paused_, false)) {
    if (auto d = delegate()) d->willResume();
  }
  // Requests the guest queued before the rings ran have no kick of their own.
  if (auto d = delegate()) {
    d->didReceiveNotification(controlQueue);
    d->didReceiveNotification(cursorQueue);
  }
}

void VhostUserGpuTransport::queueStopped() {
  // The first ring to stop decides between pause and reset; the others find `halted_` set and
  // return.
  if (std::exchange(halted_, true)) return;
  auto d = delegate();
  if (link_->pauseRequested()) {
    paused_ = true;
    if (d) d->willPause();
  } else if (d) {
    d->willReset();
  }
}

void VhostUserGpuTransport::ended(std::optional<VhostUserDeviceError> why) {
  if (closed_) return;
  auto d = delegate();
  if (!d) return;
  if (why) {
    // The error is a local, so the delegate may use the pointer only during the call.
    GPUError error = GPUError::device("GPU device failed: " + why->detail);
    d->willStop(&error);
  } else {
    d->willStop(nullptr);
  }
}

std::unique_ptr<VirtioGpuElement> VhostUserGpuTransport::nextElement(std::uint32_t queue) {
  if (closed_ || queue >= VhostUserGpuBackend::queueCount) return nullptr;
  auto chain = backend_->pop(queue);
  if (!chain) return nullptr;
  return std::make_unique<Element>(backend_, queue, std::move(*chain), backend_->memory());
}

void VhostUserGpuTransport::updateConfiguration(const Configuration& configuration, std::vector<Output> outputs,
                                                Done done) {
  // Set before the display change is sent, so that a guest reacting to it reads the new
  // configuration.
  backend_->setConfiguration(configuration);
  std::vector<GPUDeviceLink::Output> placed;
  for (const auto& o : outputs) placed.push_back({o.index, o.x, o.y, o.width, o.height, o.enabled});
  if (!link_->sendDisplayChange(placed))
    return done(fail(GPUError::device("Display changes are not available on this VM")));
  done({});
}

void VhostUserGpuTransport::close() {
  if (closed_) return;
  // Set before the back end closes, so that an end reported from then on does not reach the
  // delegate as a stop.
  closed_ = true;
  memory_.stop();
  backend_->close();
}

}  // namespace halcyte
