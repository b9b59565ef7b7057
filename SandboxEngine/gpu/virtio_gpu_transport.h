#pragma once

// What a GPU device session needs of the virtual machine monitor that places
// its virtio-gpu device in a VM, and nothing more: take the next request off
// a queue, read its device-readable bytes, write the response, hand it back
// as used, replace the configuration space with a change interrupt, and the
// guest's memory. The monitor's life events (pause, resume, guest reset,
// stop) and queue notifications reach the delegate on the session's device
// queue, one at a time; every call into the transport is made there too.
//
// Implementations: the vhost-user back end for QEMU (VhostUserGpuTransport)
// and the scripted fake of the tests (testing/fake_virtio_gpu_transport.h).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/guest_memory_access.h"

namespace halcyte {

// One request taken off a queue.
class VirtioGpuElement {
 public:
  virtual ~VirtioGpuElement() = default;
  // Total size of the device-readable and of the device-writable buffers.
  virtual std::uint64_t readableByteCount() const = 0;
  virtual std::uint64_t writableByteCount() const = 0;
  // Exactly `length` bytes from the start of the readable buffers.
  virtual Result<std::vector<std::uint8_t>, GPUError> readExactly(std::size_t length) = 0;
  // Copies `bytes` into the writable buffers (they must fit).
  virtual Result<void, GPUError> write(std::span<const std::uint8_t> bytes) = 0;
  // Hands the request back to the guest as used, with whatever was written.
  // At most once; an element destroyed without it is forgotten (a reset).
  virtual void returnToQueue() = 0;
};

class VirtioGpuTransportDelegate {
 public:
  virtual ~VirtioGpuTransportDelegate() = default;
  virtual void didReceiveNotification(std::uint32_t queue) = 0;
  virtual void willPause() = 0;
  virtual void willResume() = 0;
  virtual void willReset() = 0;
  // The device is gone (the VM ended, or the transport failed: `why`).
  virtual void willStop(const GPUError* why) = 0;
};

class VirtioGpuTransport {
 public:
  static constexpr std::uint32_t controlQueue = 0;
  static constexpr std::uint32_t cursorQueue = 1;
  static constexpr std::size_t configurationSize = 16;
  using Configuration = std::array<std::uint8_t, configurationSize>;

  // Where each scanout sits after a display change; transports whose monitor
  // raises the change interrupt from its own display layer need it.
  struct Output {
    std::uint32_t index = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool enabled = true;
  };
  using Done = std::function<void(Result<void, GPUError>)>;

  virtual ~VirtioGpuTransport() = default;

  // Events go to `delegate` (held weakly) from now on.
  virtual void setDelegate(std::weak_ptr<VirtioGpuTransportDelegate> delegate) = 0;
  // The next available request of `queue`, or null when it is empty.
  virtual std::unique_ptr<VirtioGpuElement> nextElement(std::uint32_t queue) = 0;
  // Replaces the configuration space and raises the change interrupt; `done`
  // runs once, on the device queue.
  virtual void updateConfiguration(const Configuration& configuration, std::vector<Output> outputs, Done done) = 0;
  // The guest's RAM, with the pause and generation rules of GPU transfers.
  virtual GuestMemoryAccess& guestMemory() = 0;
  // Ends the device's side for good: no more events, every request forgotten.
  virtual void close() = 0;
};

}  // namespace halcyte
