#pragma once

// Desktop settings read in this process through GIO's GSettings (no tool is
// run, nothing is polled). The monitor watches a fixed set of keys on a GLib
// main loop of its own thread: GSettings' change signal keeps the latest
// values, which any thread reads at once, and tells the subscribers.
//
// A schema or key that is not installed reads as none, as does everything on
// a host without GSettings schemas.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/settings/host_settings.h"

namespace halcyte {

struct GSettingsKey {
  std::string schema;  // "org.gnome.desktop.input-sources"
  std::string key;     // "sources"
  auto operator<=>(const GSettingsKey&) const = default;
};

class GSettingsMonitor {
 public:
  // Starts the monitor's thread and returns once every key has been read.
  explicit GSettingsMonitor(std::vector<GSettingsKey> keys);
  // Ends the subscriptions and joins the thread (which never waits on
  // anything but its own loop).
  ~GSettingsMonitor();
  GSettingsMonitor(const GSettingsMonitor&) = delete;
  GSettingsMonitor& operator=(const GSettingsMonitor&) = delete;

  // The key's latest value, printed as `gsettings get` prints it
  // ("[('xkb', 'us')]", "uint32 500", "true"); none when the key is not
  // watched or not installed. Any thread.
  std::optional<std::string> value(const std::string& schema, const std::string& key) const;

  // Calls `onChange` with the key, on the monitor's thread, each time one of
  // `keys` takes a new value (already readable through value()). Destroying
  // the watch ends it: once that returns, `onChange` is not called again. The
  // callback must not destroy its own watch.
  std::unique_ptr<HostSettingsWatch> watch(std::vector<GSettingsKey> keys,
                                           std::function<void(const GSettingsKey&)> onChange);

 private:
  struct Loop;
  class Subscription;

  void changed(const GSettingsKey& key, std::optional<std::string> value);  // on the monitor's thread

  mutable std::mutex mutex_;
  std::map<GSettingsKey, std::optional<std::string>> values_;  // guarded by mutex_

  std::mutex subscribersMutex_;  // held while a subscriber runs
  std::map<std::uint64_t, std::pair<std::vector<GSettingsKey>, std::function<void(const GSettingsKey&)>>>
      subscribers_;
  std::uint64_t nextSubscriber_ = 1;

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace halcyte
