#pragma once

// The developer switch that shows any state of the setup window at launch
// without installing anything. HALCYTE_DEBUG_SETUP_UI names a preview stage
// (AppState::applySetupPreview); when it is known, the launch shows the setup
// window in that state instead of starting normally, in the light or dark
// look of HALCYTE_DEBUG_SETUP_APPEARANCE ("dark" only gives dark) when that
// is set, and 1.5 s later writes a PNG of the window's content to
// HALCYTE_DEBUG_SETUP_SHOT when that is set. The snapshot fails silently.

#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "halcyte/app-state/app_state.h"

namespace halcyte {

class SetupPreview {
 public:
  // The launch's setup window.
  struct Host {
    std::function<void()> showSetupWindow;
    // The setup window as it is now; null when there is none.
    std::function<QWidget*()> setupWindow;
    // Applies a stage; unset: the state's own AppState::applySetupPreview.
    std::function<bool(const std::string& stage)> applyStage;
  };
  // Reads one environment variable; none when it is unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;
  static Environment processEnvironment();

  // Called once the launch's ordinary set-up is done, before the state check.
  // True when the preview took over: the caller then ends its launch
  // handling (no pending launch, no state check, no VM pool). False when the
  // switch is unset or names no stage: the ordinary start-up follows.
  static bool launchIfRequested(AppState& state, MainExecutor& executor, const Host& host,
                                const Environment& environment = processEnvironment());

  static constexpr std::chrono::milliseconds snapshotDelay{1500};

  // The window's content at its own pixel ratio written to `path`; false on
  // any failure (no window, an empty one, a write error).
  static bool snapshot(QWidget* window, const std::string& path);
};

}  // namespace halcyte
