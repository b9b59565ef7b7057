#pragma once

// The hidden screenshot renderer ("halcyte __shot-ui <shot> <out.png>
// [light|dark]"). It builds one named screen with fixed demo data offscreen,
// lets events run for a moment, writes the screen's client area as a PNG at
// twice its size and ends the process: 0 when the PNG was written, 1 when it
// could not be (or the screen has not landed in this build yet), 2 with the
// usage text for an unknown shot or too few arguments.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halcyte {

class ManualShots {
 public:
  // The names of every screen, in usage order.
  static const std::vector<std::string>& shots();

  // The usage text written to standard error, both lines with their line feeds.
  static std::string usage();

  // The screen of one shot, or null when that screen is not built yet.
  static std::unique_ptr<QWidget> makeWindow(const std::string& shot);

  // A fresh private (0700) directory for the preview state of one shot,
  // under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; nullopt when it cannot
  // be made. It is left behind when the process ends.
  static std::optional<std::filesystem::path> scratchDir();

  // Runs events until `seconds` have passed.
  static void pump(double seconds);

  // `arguments` are those after "__shot-ui". Never returns.
  [[noreturn]] static void run(const std::vector<std::string>& arguments);

 private:
  static int render(const std::string& shot, const std::string& path, bool dark);
};

}  // namespace halcyte
