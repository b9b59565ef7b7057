#pragma once

// Reports the desktop's screens to the host settings that the VM
// configuration reads (the guest's "displayScale" and "DISPLAY_HZ"): the
// main screen's scale factor and every screen's refresh rate, once at
// start() and again whenever a screen comes or goes, becomes the main one,
// or changes its resolution, density or rate. The settings layer has no
// display connection of its own, so without this feed every VM would be
// told the defaults.
//
// Main thread only: construct, start, stop and destroy on it.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/settings/host_settings.h"

class QObject;
class QScreen;

namespace halcyte {

class ScreenSettingsFeed {
 public:
  struct Screens {
    std::optional<double> mainScale;  // none: no main screen
    std::vector<double> refreshRates;  // one per screen, in Hz
  };
  using Reader = std::function<Screens()>;

  // `host` must outlive the feed.
  explicit ScreenSettingsFeed(LinuxHostSettings& host, Reader read = applicationScreens);
  ~ScreenSettingsFeed();  // stop()
  ScreenSettingsFeed(const ScreenSettingsFeed&) = delete;
  ScreenSettingsFeed& operator=(const ScreenSettingsFeed&) = delete;

  // Reports the screens now and follows their changes. Idempotent.
  void start();
  // Stops following the screens; the last report stays. Idempotent.
  void stop();

  // The screens of the running QGuiApplication.
  static Screens applicationScreens();

 private:
  void report();
  void follow(QScreen* screen);

  LinuxHostSettings& host_;
  Reader read_;
  std::unique_ptr<QObject> context_;  // owns the connections while started
};

}  // namespace halcyte
