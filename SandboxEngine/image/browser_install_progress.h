#pragma once

// Folds the progress events of a prebuilt image install (host messages with
// trailing percentages, download byte counts, the personalisation VM's
// console) into one fraction for the setup window's bar and one status
// text. Each stage maps onto a fixed band of the bar; the fraction never
// falls.
//
// Not thread-safe: the caller feeds it from one sequence (the main thread)
// and reads fraction() and status() after each note().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SandboxEngine/base/progress_event.h"

namespace halcyte {

class BrowserInstallProgress {
 public:
  // A console line longer than this (without its line break) is dropped
  // whole, so text without line breaks costs neither memory nor time.
  static constexpr std::size_t kMaxConsoleLineBytes = 16 * 1024;

  void note(const ProgressEvent& event);

  double fraction() const { return fraction_; }
  const std::string& status() const { return status_; }

 private:
  void noteHostMessage(const std::string& text);
  void noteConsole(std::string_view text);
  void noteGuestLine(std::string_view line);
  void appendToLine(std::string_view piece);
  void endLine();
  void propose(double candidate);

  double fraction_ = 0;
  std::string status_;
  std::int64_t expectedSteps_ = 0;
  std::int64_t completedSteps_ = 0;
  std::optional<double> tailBase_;  // the fraction at which personalisation began
  std::string consoleTrailing_;     // console text after the last line break
  bool discardingLine_ = false;     // the current console line grew past the cap
  bool afterCR_ = false;            // the last chunk ended in CR: a leading LF belongs to it
};

}  // namespace halcyte
