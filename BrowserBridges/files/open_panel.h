#pragma once

// The host's file chooser behind the guest's file-upload dialog: one panel
// at a time, shown without blocking and without a parent window. The
// application shows a non-native QFileDialog; tests use
// testing/fake_open_panel.h.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/files/content_type.h"

namespace halcyte {

class OpenPanel {
 public:
  struct Options {
    std::string title = "Upload File";
    std::string prompt = "Upload";  // the default button
    // Empty: every file may be chosen.
    std::vector<ContentType> allowedTypes;
  };
  // The chosen file, or none when the panel was cancelled or closed.
  using Completion = std::function<void(std::optional<std::filesystem::path> chosen)>;

  virtual ~OpenPanel() = default;

  // Shows the panel for one existing file (no directories) and returns at
  // once. `done` runs once, on the main sequence, when the user closes the
  // panel, and never inside open(). Called on the main sequence while no
  // panel of this object is open.
  virtual void open(const Options& options, Completion done) = 0;

  // Closes an open panel; its completion is dropped and never runs.
  // Without an open panel it does nothing.
  virtual void close() = 0;
};

}  // namespace halcyte
