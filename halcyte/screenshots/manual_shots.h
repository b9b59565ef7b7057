#pragma once

// The hidden screenshot renderer ("halcyte __shot-ui <shot> <out.png>
// [light|dark]"). It builds one named screen with fixed demo data offscreen,
// lets events run for a moment, writes the screen's client area as a PNG at
// twice its size and ends the process: 0 when the PNG was written, 1 when it
// could not be (or the screen is not part of this build yet, with a one-line
// notice), 2 with the usage text for an unknown shot or too few arguments.
//
// Screens register in the catalogue's table (shot_catalogue.cpp) with the
// factory that builds their window.

#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

class UserDefaults;

class ManualShots {
 public:
  // The names of every screen, in usage order.
  static const std::vector<std::string>& shots();

  // The usage text written to standard error, both lines with their line feeds.
  static std::string usage();

  // True when this build has a window for `shot`.
  static bool isRegistered(const std::string& shot);
  // True when the window of `shot` keeps a preview application state.
  static bool needsScratchDir(const std::string& shot);

  // Puts the fixed application-wide defaults of every shot into the
  // argument domain of `defaults`, under the values the command line gave.
  static void maskPreferences(UserDefaults& defaults);
  // Those defaults: written out, not taken from the application's.
  static nlohmann::json fixedDefaults();
  // The profile of the profile settings shots, "Work", written out in full;
  // with the first recommended extension for the extensions shot.
  static Profile demoProfile(bool withExtension);

  // The window of one shot, with `scratch` for the preview application
  // states it keeps (needsScratchDir); null when that screen is not built
  // yet. Needs a QApplication; the states live until the process ends.
  static std::unique_ptr<QWidget> makeWindow(const std::string& shot,
                                             const std::optional<std::filesystem::path>& scratch);

  // A fresh private (0700) directory for the preview states of one shot,
  // under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; nullopt when it cannot
  // be made. It is left behind when the process ends.
  static std::optional<std::filesystem::path> scratchDir();

  // Runs events until `seconds` have passed.
  static void pump(double seconds);

  // The trace the trace-viewer shot shows: twelve requests of one tab on a
  // made-up shop.
  static std::vector<TraceEvent> demoTrace();

  // `arguments` are those after "__shot-ui". Never returns.
  [[noreturn]] static void run(const std::vector<std::string>& arguments);

 private:
  static int render(const std::string& shot, const std::string& path, bool dark);
};

}  // namespace halcyte
