// Made-up install states for looking at the setup window without installing
// anything: the preview switch at launch and the screenshot command use them.

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "halcyte/app-state/app_state.h"

namespace halcyte {
namespace {

using Phase = AppState::Phase;
using Reason = AppState::InstallReason;

// How a stage treats the install steps.
enum class Steps { unchanged, firstTwo, all, allDone };

// Apart from the name, which is matched, and the phase, which every stage sets, a row can leave
// each part of the state alone: an empty reason, unchanged steps or a false console flag means
// that setter isn't called.
struct PreviewStage {
  std::string_view name;
  std::optional<Reason> reason;  // none: unchanged
  Steps steps;
  bool console;  // write the made-up console text
  Phase phase;
  std::optional<Phase> later;  // the phase 0.3 s later
};

constexpr auto kDeferredPhaseDelay = std::chrono::milliseconds(300);

const char* const kDownloadStatus = "Downloading Ubuntu 24.04 + Chromium image (1.5 GB)\u2026";

// Built on the first call, so no Phase value is constructed during program start. The row count is
// part of the type: adding a stage means raising the 8 in both places.
const std::array<PreviewStage, 8>& previewStages() {
  static const std::array<PreviewStage, 8> stages = {{
      {"welcome", std::nullopt, Steps::unchanged, false, Phase::needsSetup(), std::nullopt},
      {"download", Reason::firstRun, Steps::firstTwo, false, Phase::initializing(kDownloadStatus, 0.37), std::nullopt},
      {"personalize", Reason::firstRun, Steps::all, true,
       Phase::initializing("Personalizing (keyboard, language, fonts)\u2026", 0.86), std::nullopt},
      {"bake", Reason::firstRun, Steps::all, true, Phase::initializing("Installing packages..."), std::nullopt},
      {"rebuild", Reason::rebuild, Steps::firstTwo, false, Phase::initializing(kDownloadStatus, 0.21), std::nullopt},
      {"launch", Reason::rebuild, Steps::allDone, true, Phase::initializing("Finalizing\u2026", 0.99),
       Phase::warmingUp()},
      {"error", std::nullopt, Steps::all, true, Phase::initializing("Downloading\u2026", 0.4),
       Phase::error("The network connection was lost. (curl error 56)")},
      {"starting", std::nullopt, Steps::unchanged, false, Phase::warmingUp(), std::nullopt},
  }};
  return stages;
}

// Every kind starts from the same three steps, two done and one open, and "all" returns them so.
// Each call draws new ids, so two lists of the same kind still differ in them.
std::vector<AppState::InitStep> previewSteps(Steps kind) {
  std::vector<AppState::InitStep> steps = {
      {UUID::random(), "Fetching image catalog", true},
      {UUID::random(), "Downloading image", true},
      {UUID::random(), "Personalizing image", false},
  };
  if (kind == Steps::firstTwo) {
    // Leaves the catalog step done and the download open, which fits the two stages that show a
    // download in progress.
    steps.pop_back();
    steps[1].done = false;
  } else if (kind == Steps::allDone) {
    steps[2].done = true;
  }
  return steps;
}

const char* const kPreviewConsole =
    "[browser-postinstall] mounting installed system\n"
    "[browser-postinstall] personalising: keyboard=us locale=en_US\n"
    "[browser-postinstall] copied 213 host font files\n";

}  // namespace

// Returns false, before anything is written, unless the name equals a stage's name exactly, case
// and spaces included.
bool AppState::applySetupPreview(const std::string& stage) {
  const PreviewStage* match = nullptr;
  for (const auto& candidate : previewStages()) {
    if (candidate.name == stage) {
      match = &candidate;
      break;
    }
  }
  if (match == nullptr) return false;

  // The phase goes last, so an observer told of the phase already finds the stage's reason, steps
  // and console text in place.
  if (match->reason) setInstallReason(*match->reason);
  if (match->steps != Steps::unchanged) setInitSteps(previewSteps(match->steps));
  if (match->console) setConsoleLog(kPreviewConsole);
  setPhase(match->phase);
  // A later preview doesn't cancel this timer: "error" followed by "welcome" within 0.3 s still
  // ends in the error phase.
  if (match->later) {
    // Holds the state until it runs, then sets the phase whatever happened in between.
    env_.executor.startTimer(kDeferredPhaseDelay,
                             [self = shared_from_this(), phase = *match->later]() mutable { self->setPhase(phase); });
  }
  return true;
}

}  // namespace halcyte
