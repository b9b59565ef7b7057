#include "Platform/settings/xkb_layout_query.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/core/subprocess.h"
#include "Platform/settings/host_settings.h"

namespace halcyte {

// Shared with the runs' threads, which may outlive the query.
struct XkbLayoutQuery::State {
  Run run;
  std::mutex mutex;
  bool running = false;
  bool dropped = false;  // the query is gone: a late answer is not kept
  std::optional<std::string> answer;
};

XkbLayoutQuery::XkbLayoutQuery(Run run) : state_(std::make_shared<State>()) { state_->run = std::move(run); }

XkbLayoutQuery::~XkbLayoutQuery() {
  std::lock_guard lock(state_->mutex);
  state_->dropped = true;
}

std::optional<std::string> XkbLayoutQuery::layout() {
  std::optional<std::string> kept;
  {
    std::lock_guard lock(state_->mutex);
    kept = state_->answer;
  }
  refresh();
  return kept;
}

void XkbLayoutQuery::refresh() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running || state_->dropped) return;
    state_->running = true;
  }
  // Detached: a hung tool must hold up neither the caller nor the query's owner.
  std::thread([state = state_] {
    std::optional<std::string> answer = state->run ? state->run() : std::nullopt;
    std::lock_guard lock(state->mutex);
    state->running = false;
    if (!state->dropped) state->answer = std::move(answer);
  }).detach();
}

std::optional<std::string> XkbLayoutQuery::runSetxkbmap() {
  auto run = runSubprocess({"setxkbmap", "-query"}, {}, std::chrono::milliseconds(2000));
  if (!run || !run->status.success()) return std::nullopt;
  return LinuxHostSettings::layoutFromSetxkbmap(run->standardOutput);
}

}  // namespace halcyte
