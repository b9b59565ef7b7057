#pragma once

// The process-wide watcher of the host's network. Its path source reports
// the state of the host's links, addresses and routes; each report is reduced
// to an identity string, and when that string changes the watcher waits
// 0.5 s for the network to settle, then runs the application's observers and
// then tells every registered refresh channel to refresh. The first identity
// only sets the baseline.
//
// Lives on the main sequence (onChange, registerBridge, unregisterBridge, the
// settle timer and the fan-out); identities are computed on the source's
// thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/main_executor.h"

namespace halcyte {

class NetworkRefreshBridge;

// One report of the host's network.
struct NetworkPathSnapshot {
  // True when a default route goes through an up interface.
  bool satisfied = false;
  // The available interfaces in preference order, with their type words
  // ("wifi", "cell", "eth", "lo", "other", "unknown").
  std::vector<std::pair<std::string, std::string>> interfaces;
  // Every IPv4 address of the host: interface name and dotted address.
  std::vector<std::pair<std::string, std::string>> addresses;
};

// "unsat", or "name:type,…|name=address;…" (addresses sorted by interface
// name, then address text; loopback names and 127.* left out).
std::string networkIdentity(const NetworkPathSnapshot& snapshot);

// Where path reports come from. start() delivers a first report soon, then
// one after every change, on a thread of the source's own.
class NetworkPathSource {
 public:
  using Handler = std::function<void(const NetworkPathSnapshot&)>;
  virtual ~NetworkPathSource() = default;
  virtual bool start(Handler handler) = 0;
  // After stop() returns, the handler is not called again.
  virtual void stop() = 0;
};

class HostNetworkWatcher {
 public:
  static constexpr MainExecutor::Duration kSettleTime = std::chrono::milliseconds(500);

  // The application's watcher over rtnetlink, created on the first call.
  static HostNetworkWatcher& shared(MainExecutor& executor);

  HostNetworkWatcher(MainExecutor& executor, std::unique_ptr<NetworkPathSource> source);
  ~HostNetworkWatcher();
  HostNetworkWatcher(const HostNetworkWatcher&) = delete;
  HostNetworkWatcher& operator=(const HostNetworkWatcher&) = delete;

  // Begins watching; a second call does nothing.
  void start();
  // Observers run on every settled change, in registration order, before the
  // refresh commands go out. They cannot be removed.
  void onChange(std::function<void()> observer);
  // Bridges are held weakly: the watcher never keeps one alive.
  void registerBridge(const std::shared_ptr<NetworkRefreshBridge>& bridge);
  void unregisterBridge(const NetworkRefreshBridge* bridge);

  // Takes one identity (main sequence). The source's reports arrive here.
  void handle(const std::string& identity);

  std::size_t bridgeCount() const { return bridges_.size(); }

 private:
  void fanOut();

  MainExecutor& executor_;
  std::unique_ptr<NetworkPathSource> source_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<const NetworkRefreshBridge*, std::weak_ptr<NetworkRefreshBridge>> bridges_;
  std::vector<std::function<void()>> observers_;
  ScopedTimer debounce_;
  std::optional<std::string> lastIdentity_;
  bool started_ = false;
};

}  // namespace halcyte
