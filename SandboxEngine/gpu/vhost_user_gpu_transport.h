#pragma once

// The device session's transport on QEMU: a VhostUserGpuBackend on the
// session's device queue. QEMU stops the rings both when the VM pauses and
// when the guest resets the device; the machine's GPUDeviceLink says which.
// The first ring stop of a running device is therefore a pause (while the
// machine is pausing) or a guest reset; the rings all running again after a
// pause is the resume. The connection closing is the stop; a malformed
// message or a broken ring stops the device with that error.
//
// A display change goes to the guest as the scanouts' console UI info
// through the link; without a route (no D-Bus display) it fails, and the
// session keeps the size it had.

#include <memory>

#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/gpu_device_link.h"
#include "Platform/vm/vhost_user_gpu_backend.h"
#include "SandboxEngine/gpu/virtio_gpu_transport.h"

namespace halcyte {

class VhostUserGpuTransport final : public VirtioGpuTransport,
                                    public std::enable_shared_from_this<VhostUserGpuTransport> {
 public:
  // Serves the back end on `connection` (our end of the front end's socket)
  // on `deviceQueue`.
  static std::shared_ptr<VhostUserGpuTransport> create(SerialQueue& deviceQueue, UniqueFd connection,
                                                       std::shared_ptr<GPUDeviceLink> link);
  ~VhostUserGpuTransport() override;

  void setDelegate(std::weak_ptr<VirtioGpuTransportDelegate> delegate) override;
  std::unique_ptr<VirtioGpuElement> nextElement(std::uint32_t queue) override;
  void updateConfiguration(const Configuration& configuration, std::vector<Output> outputs, Done done) override;
  GuestMemoryAccess& guestMemory() override { return memory_; }
  void close() override;

  VhostUserGpuBackend& backend() { return *backend_; }

 private:
  class Element;
  VhostUserGpuTransport(SerialQueue& deviceQueue, std::shared_ptr<GPUDeviceLink> link);
  void queueStarted();
  void queueStopped();
  void ended(std::optional<VhostUserDeviceError> why);
  std::shared_ptr<VirtioGpuTransportDelegate> delegate() const { return delegate_.lock(); }

  SerialQueue& deviceQueue_;
  std::shared_ptr<GPUDeviceLink> link_;
  std::shared_ptr<VhostUserGpuBackend> backend_;
  GuestMemoryAccess memory_;
  std::weak_ptr<VirtioGpuTransportDelegate> delegate_;
  // Device queue only.
  bool halted_ = true;   // not every ring has run since the last stop
  bool paused_ = false;  // the rings stopped for a VM pause
  bool closed_ = false;
};

}  // namespace halcyte
