#include "SandboxEngine/bridges/keyboard_bridge.h"

#include <sys/socket.h>

#include "Platform/core/log.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

KeyboardBridge::KeyboardBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor,
                               std::optional<std::string> forcedLayout, HostSettings& host,
                               const UserDefaults& defaults)
    : device_(socketDevice),
      executor_(mainExecutor),
      host_(host),
      defaults_(defaults),
      alive_(std::make_shared<KeyboardBridge*>(this)) {
  if (forcedLayout && !forcedLayout->empty()) {
    lastSentLayout_ = *forcedLayout;
    sendLayout(*forcedLayout);
    return;
  }
  std::string layout = VMConfig::detectKeyboardLayout(host_, defaults_);
  lastSentLayout_ = layout;
  sendLayout(layout);
  std::weak_ptr<KeyboardBridge*> alive = alive_;
  MainExecutor& executor = executor_;
  observation_ = host_.watchKeyboardLayout([alive, &executor] {
    // On the watch's thread: the check runs on the main sequence.
    executor.post([alive] {
      if (auto self = alive.lock()) (*self)->scheduleCheck();
    });
  });
}

KeyboardBridge::~KeyboardBridge() { stop(); }

void KeyboardBridge::stop() {
  debounceTimer_.cancel();
  observation_.reset();  // joins the watch: no change is posted after this
}

void KeyboardBridge::scheduleCheck() {
  if (!observation_) return;  // stopped
  // Only the last change of a burst leads to a check.
  std::weak_ptr<KeyboardBridge*> alive = alive_;
  debounceTimer_ = ScopedTimer(executor_, executor_.startTimer(kDebounce, [alive] {
    if (auto self = alive.lock()) (*self)->check();
  }));
}

void KeyboardBridge::check() {
  std::string layout = VMConfig::detectKeyboardLayout(host_, defaults_);
  if (layout == lastSentLayout_) return;
  lastSentLayout_ = layout;
  logLine("KeyboardBridge", "layout changed to: " + layout);
  sendLayout(layout);
}

void KeyboardBridge::sendLayout(const std::string& layout) {
  // The completion runs on the device's queue and touches only the captured name.
  device_.connect(vsockPort, [layout](Result<UniqueFd, SocketDeviceFailure> connection) {
    if (!connection) return;
    // One write of the bare name; the guest reads to the end of the stream.
    [[maybe_unused]] ssize_t ignored =
        ::send(connection.value().get(), layout.data(), layout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });  // the descriptor closes with `connection`
}

}  // namespace halcyte
