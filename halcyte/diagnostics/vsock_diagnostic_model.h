#pragma once

// The state of the VM services window: the last list of sessions and their
// virtio-socket services fetched from the provider, refreshed once a second
// while the window is shown (start() on show, stop() on close), and which
// cards have their disabled services disclosed. Sessions and services keep
// their ids from one refresh to the next, so a card keeps its disclosure
// while its session stays listed and still has a disabled service. Main
// sequence only.

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "Platform/core/main_executor.h"
#include "halcyte/diagnostics/session_diagnostic.h"

namespace halcyte {

class VsockDiagnosticModel {
 public:
  using Provider = std::function<std::vector<SessionDiagnostic>()>;
  static constexpr MainExecutor::Duration kRefreshInterval = std::chrono::seconds(1);

  VsockDiagnosticModel(MainExecutor& executor, Provider sessionProvider);
  ~VsockDiagnosticModel();  // stops the timer
  VsockDiagnosticModel(const VsockDiagnosticModel&) = delete;
  VsockDiagnosticModel& operator=(const VsockDiagnosticModel&) = delete;

  // Fetches at once and refreshes every interval after; again while running: nothing.
  void start();
  void stop();
  bool isRunning() const { return timer_.active(); }
  // Replaces the list with a fresh one from the provider.
  void refresh();

  const std::vector<SessionDiagnostic>& diagnostics() const { return diagnostics_; }
  // Runs after every refresh.
  std::function<void()> onChange;

  bool isExpanded(const UUID& sessionID) const { return expanded_.count(sessionID) > 0; }
  void setExpanded(const UUID& sessionID, bool expanded);

  // The services of a card's main rows (not disabled) and of its disclosure, in list order.
  static std::vector<const VsockServiceStatus*> activeServices(const SessionDiagnostic& session);
  static std::vector<const VsockServiceStatus*> disabledServices(const SessionDiagnostic& session);

 private:
  MainExecutor& executor_;
  Provider provider_;
  std::vector<SessionDiagnostic> diagnostics_;
  std::set<UUID> expanded_;
  ScopedTimer timer_;
};

}  // namespace halcyte
