/*
 * Opens the setup window in a stage named by an environment variable and can save a picture of it.
 * The stage has to be accepted first; only then are the appearance applied, the window shown and
 * the delayed snapshot scheduled. Variables are read through a function, so a caller can supply
 * its own values.
 */
#include "halcyte/setup/setup_preview.h"

#include <cstdlib>

#include "halcyte/window-kit/shot_look.h"

namespace halcyte {

SetupPreview::Environment SetupPreview::processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool SetupPreview::launchIfRequested(AppState& state, MainExecutor& executor, const Host& host,
                                     const Environment& environment) {
  auto stage = environment("HALCYTE_DEBUG_SETUP_UI");
  if (!stage) return false;
  if (!(host.applyStage ? host.applyStage(*stage) : state.applySetupPreview(*stage))) return false;

  if (auto appearance = environment("HALCYTE_DEBUG_SETUP_APPEARANCE")) {
    applyAppearance(*appearance == "dark" ? Brand::Scheme::dark : Brand::Scheme::light);
  }
  if (host.showSetupWindow) host.showSetupWindow();
  if (auto path = environment("HALCYTE_DEBUG_SETUP_SHOT")) {
    // The window is looked up when the timer fires, not now, and the path is copied because the
    // optional is gone by then.
    executor.startTimer(snapshotDelay, [window = host.setupWindow, path = *path] {
      snapshot(window ? window() : nullptr, path);
    });
  }
  return true;
}

bool SetupPreview::snapshot(QWidget* window, const std::string& path) {
  if (window == nullptr || window->width() <= 0 || window->height() <= 0) return false;
  return renderToPNG(*window, QString::fromStdString(path), window->devicePixelRatioF());
}

}  // namespace halcyte
