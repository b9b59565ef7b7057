#pragma once

// What the setup window shows, decided from the application state without
// any widget: the stage of the four-stage rail and each row's state, the
// latch that keeps the setup layout on screen through the launch, the last
// stage reached (it marks the failed row after an error), the pane for the
// phase and the panes' texts. The views under it only draw these answers.
//
// Texts are English source texts with their translator notes; the views look
// them up in the application's string table.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halcyte/app-state/app_state.h"
#include "halcyte/window-kit/setup_text.h"

namespace halcyte {

// The four stages of getting the browser image ready, in rail order.
enum class SetupStage { download = 0, install = 1, personalize = 2, launch = 3 };
inline constexpr std::array<SetupStage, 4> kSetupStages = {SetupStage::download, SetupStage::install,
                                                           SetupStage::personalize, SetupStage::launch};
// The stage of a raw value; none outside 0 to 3.
std::optional<SetupStage> setupStage(int rawValue);

class SetupModel {
 public:
  using Phase = AppState::Phase;
  using Reason = AppState::InstallReason;

  enum class StepState { done, current, upcoming, failed };
  enum class Pane { welcome, progress, error };

  // What the model reads of the application state.
  struct Inputs {
    Phase phase;
    Reason reason = Reason::firstRun;
    std::size_t stepCount = 0;
    // The prebuilt download did not give the image and a local build took
    // over: the Download row never shows as done.
    bool downloadFailed = false;
  };

  // The stage the setup is in; none while checking, needing setup or failed.
  static std::optional<SetupStage> stage(const Inputs& inputs);

  // The window came on screen / the phase changed afterwards (a new status or
  // progress included). Appearing records the stage even when there is none;
  // a change records it only when there is one, so an error keeps the stage
  // that was running.
  void appear(const Inputs& inputs);
  void phaseChanged(const Inputs& inputs);

  // True once a setup phase was seen (never false again), or while the phase
  // is one; false: the window shows the starting panel.
  bool showsSetupLayout(const Phase& phase) const;
  bool latched() const { return showsSetupLayout_; }
  std::optional<SetupStage> lastStage() const { return lastStage_; }

  StepState stageState(SetupStage stage, const Inputs& inputs) const;

  static Pane pane(const Phase& phase);

  // ---- Texts ----

  static SetupText stageLabel(SetupStage stage);
  struct ProgressTexts {
    SetupText eyebrow, title, subtitle;
  };
  static ProgressTexts progressTexts(Reason reason, bool launching);
  // The status of the progress pane after the install: "Starting the browser engine…".
  static SetupText launchingStatus();

  // The whole-percent number of the progress pane: none while launching or
  // without a finite progress value; a value outside 0 to 1 counts as its
  // nearer end, as the bar draws it.
  static std::optional<int> percentage(std::optional<double> progress, bool launching);
  // The spinner before the status: while launching or without a progress value.
  static bool showsSpinner(std::optional<double> progress, bool launching);
  // The details toggle opens nothing when there are neither steps nor console text.
  static bool detailsAvailable(std::size_t stepCount, const std::string& consoleLog);
  // The steps the details box lists: the last four, in order.
  static std::vector<AppState::InitStep> visibleSteps(const std::vector<AppState::InitStep>& steps);
  // What "Copy Details" copies: the message, then two line feeds and the
  // console text when there is any.
  static std::string copiedDetails(const std::string& message, const std::string& consoleLog);

  struct Feature {
    const char* symbol;
    SetupText title, detail;
  };
  static const std::array<Feature, 3>& welcomeFeatures();

  // The phase's name in diagnostics ("needsSetup").
  static const char* phaseName(Phase::Kind kind);

 private:
  void latch(const Phase& phase);

  bool showsSetupLayout_ = false;
  std::optional<SetupStage> lastStage_;
};

}  // namespace halcyte
