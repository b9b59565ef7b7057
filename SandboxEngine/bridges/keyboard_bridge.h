#pragma once

// Keeps the guest's keyboard layout equal to the host's. Tells the guest's
// layout agent (virtio-socket port 5006) the XKB layout name to use: a
// layout forced by the creator, sent once, or the host's current layout,
// sent at creation and again whenever the host switches to a different one
// (changes debounced by 0.2 s). Each message is the bare name on a
// connection of its own, closed right after the write; failures are neither
// retried nor reported.
//
// Lives on the main sequence; the socket device must outlive the bridge.

#include <memory>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class KeyboardBridge {
 public:
  static constexpr VsockPort vsockPort = 5006;
  static constexpr MainExecutor::Duration kDebounce = std::chrono::milliseconds(200);

  // Sends the first layout at once; without a forced layout (absent or
  // empty) starts following the host.
  KeyboardBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, std::optional<std::string> forcedLayout,
                 HostSettings& host = HostSettings::current(), const UserDefaults& defaults = UserDefaults::standard());
  ~KeyboardBridge();  // stop()
  KeyboardBridge(const KeyboardBridge&) = delete;
  KeyboardBridge& operator=(const KeyboardBridge&) = delete;

  // Ends the watch and the pending check. A send already under way may finish.
  void stop();

  const std::optional<std::string>& lastSentLayout() const { return lastSentLayout_; }

 private:
  void scheduleCheck();
  void check();
  void sendLayout(const std::string& layout);

  SocketDevice& device_;
  MainExecutor& executor_;
  HostSettings& host_;
  const UserDefaults& defaults_;
  std::shared_ptr<KeyboardBridge*> alive_;
  std::unique_ptr<HostSettingsWatch> observation_;
  ScopedTimer debounceTimer_;
  std::optional<std::string> lastSentLayout_;
};

}  // namespace halcyte
