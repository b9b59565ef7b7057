/*
 * Polls a provider for the open sessions and remembers which of them are expanded. Starting
 * fetches once and then arms a repeating timer for the same refresh. A refresh replaces the list,
 * prunes the expanded ids against it and only then calls onChange, so a listener sees the two in
 * step.
 */
#include "halcyte/diagnostics/vsock_diagnostic_model.h"

#include <algorithm>

namespace halcyte {

VsockDiagnosticModel::VsockDiagnosticModel(MainExecutor& executor, Provider sessionProvider)
    : executor_(executor), provider_(std::move(sessionProvider)) {}

VsockDiagnosticModel::~VsockDiagnosticModel() { stop(); }

void VsockDiagnosticModel::start() {
  if (timer_.active()) return;
  refresh();
  timer_ = ScopedTimer(executor_, executor_.startRepeatingTimer(kRefreshInterval, [this] { refresh(); }));
}

void VsockDiagnosticModel::stop() { timer_.cancel(); }

void VsockDiagnosticModel::refresh() {
  // Without a provider the list becomes empty, which also clears every expanded id below.
  diagnostics_ = provider_ ? provider_() : std::vector<SessionDiagnostic>();
  // A disclosure lasts while its card is listed and still has something to disclose.
  std::set<UUID> kept;
  for (const auto& session : diagnostics_) {
    if (expanded_.count(session.id) && !disabledServices(session).empty()) kept.insert(session.id);
  }
  expanded_ = std::move(kept);
  if (onChange) onChange();
}

void VsockDiagnosticModel::setExpanded(const UUID& sessionID, bool expanded) {
  if (expanded) {
    expanded_.insert(sessionID);
  } else {
    expanded_.erase(sessionID);
  }
}

std::vector<const VsockServiceStatus*> VsockDiagnosticModel::activeServices(const SessionDiagnostic& session) {
  std::vector<const VsockServiceStatus*> list;
  for (const auto& service : session.services) {
    // The pointers lead into `session`, so they hold only while its services vector is unchanged;
    // for a session from diagnostics(), the next refresh ends that.
    if (service.state != VsockServiceStatus::State::disabled) list.push_back(&service);
  }
  return list;
}

std::vector<const VsockServiceStatus*> VsockDiagnosticModel::disabledServices(const SessionDiagnostic& session) {
  std::vector<const VsockServiceStatus*> list;
  for (const auto& service : session.services) {
    if (service.state == VsockServiceStatus::State::disabled) list.push_back(&service);
  }
  return list;
}

}  // namespace halcyte
