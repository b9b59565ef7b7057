#pragma once

// The desktop's selected input source for the CJK input bridge: what the
// host settings report (GNOME lists IBus engines as ("ibus", engine)), else
// Fcitx5's current input method from its controller on the session bus,
// else the input-method locale Qt reports ("locale", "ja_JP"). Changes are
// noticed by polling the desktop once a second on a thread of the watch's
// own, and by Qt's locale signal.
//
// Construct and call on Qt's main thread.

#include "BrowserBridges/tabs-input/input_source_monitor.h"
#include "Platform/settings/host_settings.h"

namespace halcyte {

class HostInputSourceMonitor final : public InputSourceMonitor {
 public:
  explicit HostInputSourceMonitor(HostSettings& host = HostSettings::current()) : host_(host) {}

  std::optional<InputSource> currentInputSource() override;
  std::unique_ptr<Watch> watch(std::function<void()> onChange) override;

 private:
  static std::optional<InputSource> fcitx5InputMethod();
  static std::optional<InputSource> desktopSource(HostSettings& host);

  HostSettings& host_;
};

}  // namespace halcyte
