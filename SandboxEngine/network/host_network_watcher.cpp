/*
 * Turns raw path reports into at most one refresh round per settled change. A report is reduced to
 * text by networkIdentity() on the source's thread and posted to the main sequence, where handle()
 * compares it with the one before. A difference starts the settle timer, and its expiry runs
 * fanOut(). Work that is posted or timed holds a weak reference to alive_, so it can outlast the
 * watcher without touching it.
 */
#include "SandboxEngine/network/host_network_watcher.h"

#include <algorithm>

#include "Platform/core/log.h"
#include "SandboxEngine/network/network_refresh_bridge.h"
#include "SandboxEngine/network/rtnetlink_path_source.h"

namespace halcyte {

namespace {
constexpr const char* kHostNetworkWatcherTag = "HostNetworkWatcher";

void hostNetworkWatcherDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kHostNetworkWatcherTag, message);
}
}  // namespace

std::string networkIdentity(const NetworkPathSnapshot& snapshot) {
  if (!snapshot.satisfied) return "unsat";
  std::string identity;
  // Interface order is kept, so a mere change of preference gives a new identity.
  for (const auto& [name, type] : snapshot.interfaces) {
    if (!identity.empty()) identity += ",";
    identity += name + ":" + type;
  }
  identity += "|";
  std::vector<std::pair<std::string, std::string>> addresses;
  for (const auto& entry : snapshot.addresses) {
    if (entry.first.starts_with("lo") || entry.second.starts_with("127.")) continue;
    addresses.push_back(entry);
  }
  std::sort(addresses.begin(), addresses.end());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) identity += ";";
    identity += addresses[i].first + "=" + addresses[i].second;
  }
  return identity;
}

HostNetworkWatcher& HostNetworkWatcher::shared(MainExecutor& executor) {
  // Never deleted, so no destructor runs at process exit. The executor of the first call is kept;
  // later arguments are ignored.
  static HostNetworkWatcher* watcher = new HostNetworkWatcher(executor, std::make_unique<RtnetlinkPathSource>());
  return *watcher;
}

HostNetworkWatcher::HostNetworkWatcher(MainExecutor& executor, std::unique_ptr<NetworkPathSource> source)
    : executor_(executor), source_(std::move(source)) {}

HostNetworkWatcher::~HostNetworkWatcher() {
  *alive_ = false;
  if (source_) source_->stop();
}

void HostNetworkWatcher::start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<bool> alive = alive_;
  // The executor is captured by reference on its own, so the source's thread need not read it
  // through this.
  bool ok = source_->start([this, alive, &executor = executor_](const NetworkPathSnapshot& snapshot) {
    // On the source's thread: compute the identity here, handle it on the main sequence.
    std::string identity = networkIdentity(snapshot);
    executor.post([this, alive, identity = std::move(identity)] {
      auto token = alive.lock();
      if (token && *token) handle(identity);
    });
  });
  if (!ok) {
    logLine(kHostNetworkWatcherTag, "cannot watch the host network");
    return;
  }
  hostNetworkWatcherDebug("started");
}

void HostNetworkWatcher::handle(const std::string& identity) {
  // The baseline moves with each report, not with each fan-out. Going from A to B and back to A
  // within the settle time therefore still ends in a fan-out.
  std::optional<std::string> previous = std::exchange(lastIdentity_, identity);
  if (!previous) {
    hostNetworkWatcherDebug("initial identity: " + identity);
    return;
  }
  // A repeat leaves a running timer alone: a change at 0 ms repeated at 300 ms still fires at 500
  // ms.
  if (*previous == identity) return;
  hostNetworkWatcherDebug("identity changed: " + *previous + " → " + identity);
  // Every change restarts the wait, so a burst ends in one fan-out.
  std::weak_ptr<bool> alive = alive_;
  debounce_ = ScopedTimer(executor_, executor_.startTimer(kSettleTime, [this, alive] {
    auto token = alive.lock();
    if (token && *token) fanOut();
  }));
}

void HostNetworkWatcher::fanOut() {
  // An observer must not call onChange() from here, since growing the vector would invalidate this
  // loop.
  for (const auto& observer : observers_) observer();
  std::erase_if(bridges_, [](const auto& entry) { return entry.second.expired(); });
  hostNetworkWatcherDebug("fanning out refresh to " + std::to_string(bridges_.size()) + " bridge(s)");
  // Copy first: a refresh must not see the map change under it.
  std::vector<std::shared_ptr<NetworkRefreshBridge>> targets;
  // The strong references keep each target alive through the round, even if an earlier refresh
  // unregisters or releases it.
  for (const auto& [key, weak] : bridges_) {
    if (auto bridge = weak.lock()) targets.push_back(std::move(bridge));
  }
  for (const auto& bridge : targets) bridge->refresh();
}

void HostNetworkWatcher::onChange(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void HostNetworkWatcher::registerBridge(const std::shared_ptr<NetworkRefreshBridge>& bridge) {
  // Registering again overwrites the entry, as does a new bridge allocated at the address of an
  // expired one.
  bridges_[bridge.get()] = bridge;
  hostNetworkWatcherDebug("registered bridge (now " + std::to_string(bridges_.size()) + ")");
}

void HostNetworkWatcher::unregisterBridge(const NetworkRefreshBridge* bridge) {
  // The pointer serves as a key and is not dereferenced; an unknown one erases nothing.
  bridges_.erase(bridge);
  hostNetworkWatcherDebug("unregistered bridge (now " + std::to_string(bridges_.size()) + ")");
}

}  // namespace halcyte
