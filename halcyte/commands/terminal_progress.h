#pragma once

// Progress of the image commands on standard error. On a terminal, one live
// status line (spinner, bar, byte counts) is rewritten in place, with messages
// and finished steps scrolling above it; on a pipe or file only those
// permanent lines appear.
//
// handle() is called on the thread the operation reports on, one event at a
// time, and finish() once after the operation ended; there is no lock.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "SandboxEngine/base/progress_event.h"

namespace halcyte {

class TerminalProgress {
 public:
  static constexpr int barWidth = 30;

  explicit TerminalProgress(std::FILE* stream);

  void handle(const ProgressEvent& event);

  // Clears the live line, if one is up.
  void finish();

  bool isTTY() const { return isTTY_; }

  // "[" + filled cells + empty cells + "]"; the fraction is clamped into 0..1.
  static std::string renderBar(double fraction, int width = barWidth);

  // Length in user-perceived characters (grapheme clusters).
  static std::size_t displayLength(std::string_view text);

 private:
  void overwrite(const std::string& line);
  void finishLine();
  void permanentLine(const std::string& line);
  std::string nextSpinnerFrame();

  std::FILE* stream_;
  bool isTTY_;
  std::size_t spinnerFrame_ = 0;
  std::size_t lastLineLength_ = 0;
};

}  // namespace halcyte
