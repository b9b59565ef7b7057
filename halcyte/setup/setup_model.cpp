/*
 * Turns the application's phase, install reason and progress into what the setup window shows: the
 * pane, the state of each stage row, the texts and the percentage. Most of it is computed from the
 * arguments alone. Two things are remembered between calls: whether the setup layout has been
 * shown, and the last known stage. appear() sets them at the start and phaseChanged() keeps them
 * current; stageState() needs the remembered stage because an error phase carries none of its own.
 */
#include "halcyte/setup/setup_model.h"

#include <algorithm>
#include <cmath>

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;

bool isSetupPhase(Kind kind) { return kind == Kind::initializing || kind == Kind::error || kind == Kind::needsSetup; }

// Overall progress below these gives download, then install; above, personalise.
constexpr double kDownloadEnds = 0.55;
constexpr double kInstallEnds = 0.78;

}  // namespace

// Checks the range before the cast, so a number outside 0 to 3 gives nullopt instead of a stage
// without a name.
std::optional<SetupStage> setupStage(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<SetupStage>(rawValue);
}

std::optional<SetupStage> SetupModel::stage(const Inputs& inputs) {
  switch (inputs.phase.kind) {
    case Kind::initializing:
      // An update is at the install stage whatever its progress says, so the thresholds below do
      // not apply.
      if (inputs.reason == Reason::update) return SetupStage::install;
      // The local build, its own download of build tools included, installs.
      if (inputs.downloadFailed) return SetupStage::install;
      if (auto p = inputs.phase.progress) {
        // A value that is not a number counts as 0, as the bar draws it.
        if (std::isnan(*p) || *p < kDownloadEnds) return SetupStage::download;
        // The limits belong to the later stage: 0.6 is install, while exactly 0.78 is already
        // personalize.
        if (*p < kInstallEnds) return SetupStage::install;
        return SetupStage::personalize;
      }
      // Without a progress value, the first reported step is the sign that installing has begun.
      return inputs.stepCount > 0 ? SetupStage::install : SetupStage::download;
    case Kind::warmingUp:
    case Kind::ready:
      return SetupStage::launch;
    case Kind::checking:
    case Kind::needsSetup:
    case Kind::error:
      return std::nullopt;
  }
  return std::nullopt;
}

void SetupModel::latch(const Phase& phase) {
  // Only sets the flag, so the layout stays when a later phase is warmingUp or ready.
  if (isSetupPhase(phase.kind)) showsSetupLayout_ = true;
}

void SetupModel::appear(const Inputs& inputs) {
  latch(inputs.phase);
  // Stores the stage even when there is none, so a window that opens on an error has no stage to
  // blame.
  lastStage_ = stage(inputs);
}

void SetupModel::phaseChanged(const Inputs& inputs) {
  latch(inputs.phase);
  // Phases without a stage leave the old one in place. An error after install therefore still
  // finds install here.
  if (auto current = stage(inputs)) lastStage_ = current;
}

bool SetupModel::showsSetupLayout(const Phase& phase) const {
  return showsSetupLayout_ || isSetupPhase(phase.kind);
}

SetupModel::StepState SetupModel::stageState(SetupStage s, const Inputs& inputs) const {
  auto order = [](SetupStage stage) { return static_cast<int>(stage); };
  // The failed download belongs to its attempt: the welcome pane and a new
  // check, which may follow it, show every row afresh.
  const bool afresh = inputs.phase.kind == Kind::needsSetup || inputs.phase.kind == Kind::checking;
  // Comes before the general rules: after a failed download, stage() answers install while
  // initializing, which would otherwise mark download as done. The rows then read failed, current,
  // upcoming, upcoming.
  if (s == SetupStage::download && inputs.downloadFailed && !afresh) return StepState::failed;
  // If the last stage was install, download is done, install failed and the two after it are
  // upcoming. With no remembered stage, the code falls through and every row is upcoming, unless
  // the download failed.
  if (inputs.phase.kind == Kind::error && lastStage_) {
    if (s == *lastStage_) return StepState::failed;
    return order(s) < order(*lastStage_) ? StepState::done : StepState::upcoming;
  }
  auto current = stage(inputs);
  if (!current) return StepState::upcoming;
  if (s == *current) return StepState::current;
  return order(s) < order(*current) ? StepState::done : StepState::upcoming;
}

SetupModel::Pane SetupModel::pane(const Phase& phase) {
  switch (phase.kind) {
    case Kind::needsSetup:
      return Pane::welcome;
    case Kind::error:
      return Pane::error;
    case Kind::initializing:
    case Kind::checking:
    case Kind::warmingUp:
    case Kind::ready:
      return Pane::progress;
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later; this return covers values outside the enum.
  return Pane::progress;
}

SetupText SetupModel::stageLabel(SetupStage stage) {
  switch (stage) {
    case SetupStage::download:
      return {"Download", "Setup stage"};
    case SetupStage::install:
      return {"Install", "Setup stage"};
    case SetupStage::personalize:
      return {"Personalize", "Setup stage"};
    case SetupStage::launch:
      return {"Launch", "Setup stage"};
  }
  return {"", ""};
}

SetupModel::ProgressTexts SetupModel::progressTexts(Reason reason, bool launching) {
  ProgressTexts texts{};
  switch (reason) {
    case Reason::firstRun:
      texts.eyebrow = {"First-time setup", "Setup window eyebrow"};
      texts.title = {"Setting up Halcyte", "Setup window title"};
      texts.subtitle = {
          "Downloading the Linux + Chromium image and personalizing it for this computer. This only happens once.",
          "Setup window subtitle"};
      break;
    case Reason::rebuild:
      texts.eyebrow = {"Rebuilding", "Setup window eyebrow"};
      texts.title = {"Rebuilding your browser image", "Setup window title"};
      texts.subtitle = {"The old image was removed. A fresh copy is being downloaded and personalized for this computer.",
                        "Setup window subtitle"};
      break;
    case Reason::refresh:
      texts.eyebrow = {"Updating", "Setup window eyebrow"};
      texts.title = {"Updating your browser image", "Setup window title"};
      texts.subtitle = {"Fetching the latest image, with current Linux and browser security updates.",
                        "Setup window subtitle"};
      break;
    case Reason::update:
      texts.eyebrow = {"Updating", "Setup window eyebrow"};
      texts.title = {"Updating your browser image", "Setup window title"};
      texts.subtitle = {"Bringing your browser image up to date with this version of Halcyte.",
                        "Setup window subtitle"};
      break;
  }
  // Replaces the title and subtitle chosen above but keeps the eyebrow, so the reason for the
  // install stays visible during launch.
  if (launching) {
    texts.title = {"Almost there", "Setup window title while the engine starts"};
    texts.subtitle = {"The image is ready. Starting Halcyte\u2026", "Setup window subtitle while the engine starts"};
  }
  return texts;
}

SetupText SetupModel::launchingStatus() {
  return {"Starting the browser engine\u2026", "Setup window status once the image is installed"};
}

std::optional<int> SetupModel::percentage(std::optional<double> progress, bool launching) {
  // Infinity and values that are not numbers are turned away here; clamp would pass the latter
  // through, and converting it to int is undefined.
  if (launching || !progress || !std::isfinite(*progress)) return std::nullopt;
  // Cuts instead of rounding: 0.999 shows 99, and 100 waits for a full 1.0. Values outside 0 to 1
  // end at 0 or 100.
  return static_cast<int>(std::clamp(*progress, 0.0, 1.0) * 100);
}

bool SetupModel::showsSpinner(std::optional<double> progress, bool launching) { return launching || !progress; }

bool SetupModel::detailsAvailable(std::size_t stepCount, const std::string& consoleLog) {
  return stepCount > 0 || !consoleLog.empty();
}

std::vector<AppState::InitStep> SetupModel::visibleSteps(const std::vector<AppState::InitStep>& steps) {
  // Keeps the last four: of six steps, the third to the sixth. The size check keeps the iterator
  // from moving before the beginning of a shorter list.
  auto first = steps.size() > 4 ? steps.end() - 4 : steps.begin();
  return {first, steps.end()};
}

std::string SetupModel::copiedDetails(const std::string& message, const std::string& consoleLog) {
  // A blank line separates the message from the log; without a log the message is copied with no
  // trailing line feeds.
  return consoleLog.empty() ? message : message + "\n\n" + consoleLog;
}

const std::array<SetupModel::Feature, 3>& SetupModel::welcomeFeatures() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::array<Feature, 3> features = {{
      {"square.stack.3d.up.fill",
       {"Isolated by design", "Setup feature title"},
       {"Sites run in a separate VM, never on your computer.", "Setup feature detail"}},
      {"sparkles",
       {"Fresh every time", "Setup feature title"},
       {"Each session starts from a clean image \u2014 or keep a profile when you want one.", "Setup feature detail"}},
      {"bolt.fill",
       {"Ready in a second", "Setup feature title"},
       {"Windows share the running browser when supported. New sessions start in a fresh VM.",
        "Setup feature detail"}},
  }};
  return features;
}

const char* SetupModel::phaseName(Phase::Kind kind) {
  switch (kind) {
    case Kind::initializing:
      return "initializing";
    case Kind::error:
      return "error";
    case Kind::checking:
      return "checking";
    case Kind::needsSetup:
      return "needsSetup";
    case Kind::warmingUp:
      return "warmingUp";
    case Kind::ready:
      return "ready";
  }
  return "unknown";
}

}  // namespace halcyte
