#pragma once

// What a QEMU machine and the back end of one of its paravirtual GPU devices
// share while the VM runs: whether the machine is pausing the VM (QEMU stops
// a device's rings both for a pause and for a guest reset; only the machine
// knows which it was) and the route of the display-change signal. QEMU 7.2
// refuses a back end's configuration-change message for this device and
// raises the display interrupt only from its own display layer, so the
// signal travels as the console's UI info over the machine's D-Bus display.
//
// Any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace halcyte {

class GPUDeviceLink {
 public:
  struct Output {
    std::uint32_t scanout = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool enabled = true;
  };
  // Sends the outputs to the device's consoles; false when it cannot.
  using DisplaySender = std::function<bool(const std::vector<Output>&)>;

  // The machine's side.
  void setPauseRequested(bool requested) {
    std::lock_guard lock(mutex_);
    pauseRequested_ = requested;
  }
  void attachDisplay(DisplaySender sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  void detachDisplay() { attachDisplay(nullptr); }

  // The back end's side.
  bool pauseRequested() const {
    std::lock_guard lock(mutex_);
    return pauseRequested_;
  }
  bool sendDisplayChange(const std::vector<Output>& outputs) const {
    DisplaySender sender;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
    }
    return sender && sender(outputs);
  }

 private:
  mutable std::mutex mutex_;
  bool pauseRequested_ = false;
  DisplaySender sender_;
};

}  // namespace halcyte
