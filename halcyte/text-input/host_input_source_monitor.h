#pragma once

// The desktop's selected input source for the CJK input bridge: what the
// host settings report (GNOME lists IBus engines as ("ibus", engine)), else
// Fcitx5's current input method from its controller on the session bus,
// else the input-method locale Qt reports ("locale", "ja_JP").
//
// Nothing here waits: the host settings are read in this process and follow
// GSettings' change signal; Fcitx5 is asked asynchronously and its last
// answer kept. Fcitx5's controller has no change signal, so while it is on
// the bus and a watch exists it is asked again once a second, never with
// more than one question outstanding. Qt's locale signal is followed too.
//
// Construct, call and destroy on Qt's main thread.

#include <memory>

#include "BrowserBridges/tabs-input/input_source_monitor.h"
#include "Platform/settings/host_settings.h"

namespace halcyte {

class HostInputSourceMonitor final : public InputSourceMonitor {
 public:
  explicit HostInputSourceMonitor(HostSettings& host = HostSettings::current());
  ~HostInputSourceMonitor() override;

  std::optional<InputSource> currentInputSource() override;
  std::unique_ptr<Watch> watch(std::function<void()> onChange) override;

 private:
  struct Fcitx5;

  HostSettings& host_;
  std::shared_ptr<Fcitx5> fcitx5_;
};

}  // namespace halcyte
