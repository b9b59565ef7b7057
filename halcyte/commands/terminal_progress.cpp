/*
 * Turns progress events into text on one stream, either as permanent lines or as a live line that
 * later events replace. handle() picks the form by event kind. Both forms share lastLineLength_,
 * the number of characters now on the live line, which tells how many blanks are needed to erase
 * what a shorter line would leave behind. Without a terminal the live form is dropped, but the
 * spinner still advances.
 */
#include "halcyte/commands/terminal_progress.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace halcyte {

namespace {

constexpr std::array<const char*, 10> spinnerChars = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// The engine promises 0..1; a download that receives more than announced, or a
// broken value, still draws a sane bar.
double clampFraction(double fraction) {
  // std::clamp would hand a NaN back, and converting that to int is undefined.
  if (std::isnan(fraction)) return 0;
  return std::clamp(fraction, 0.0, 1.0);
}

// Truncates rather than rounds, so 0.999 shows 99 and not 100.
int percent(double fraction) { return static_cast<int>(clampFraction(fraction) * 100); }

std::string megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) / 1'000'000.0);
  return text;
}

}  // namespace

TerminalProgress::TerminalProgress(std::FILE* stream) : stream_(stream), isTTY_(isatty(fileno(stream)) == 1) {}

std::string TerminalProgress::renderBar(double fraction, int width) {
  // Truncated too: 0.999 * 30 is 29.97 and fills 29 cells, leaving one empty until the work is
  // complete.
  int filled = static_cast<int>(clampFraction(fraction) * width);
  std::string bar = "[";
  for (int i = 0; i < width; ++i) bar += i < filled ? "█" : "░";
  return bar + "]";
}

std::size_t TerminalProgress::displayLength(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once status holds a failure, so one check after both opens covers them.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    ubrk_setUText(breaks, utext, &status);
    if (U_SUCCESS(status)) {
      ubrk_first(breaks);
      while (ubrk_next(breaks) != UBRK_DONE) ++count;
    }
  }
  // The iterator reads through the UText, so it is closed first.
  if (breaks) ubrk_close(breaks);
  if (utext) utext_close(utext);
  if (U_FAILURE(status)) {
    // Fall back to counting code points (lead bytes).
    count = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  }
  return count;
}

void TerminalProgress::handle(const ProgressEvent& event) {
  using Kind = ProgressEvent::Kind;
  switch (event.kind) {
    case Kind::message:
      permanentLine("  " + event.text);
      break;
    case Kind::stepStart:
      overwrite("  " + nextSpinnerFrame() + " " + event.text + "...");
      break;
    case Kind::stepDone:
      permanentLine("  ✔ " + event.text);
      break;
    case Kind::download: {
      auto received = event.bytesReceived;
      auto total = event.totalBytes;
      // Both counts at zero mean nothing has arrived yet. A total below 1 gives no usable size, so
      // the next branch shows the received amount without a bar.
      if (received == 0 && total == 0) {
        overwrite("  " + nextSpinnerFrame() + " Downloading Linux base image — connecting...");
      } else if (total < 1) {
        overwrite("  " + nextSpinnerFrame() + " " + megabytes(received) + " MB downloaded");
      } else {
        double fraction = static_cast<double>(received) / static_cast<double>(total);
        overwrite("  " + renderBar(fraction) + " " + std::to_string(percent(fraction)) + "%  " + megabytes(received) +
                  "/" + megabytes(total) + " MB");
      }
      break;
    }
    case Kind::install:
      overwrite("  " + renderBar(event.fraction) + " Installing: " + std::to_string(percent(event.fraction)) + "%");
      break;
    case Kind::consoleOutput:
      break;  // guest console text is not shown
  }
}

void TerminalProgress::finish() { finishLine(); }

std::string TerminalProgress::nextSpinnerFrame() { return spinnerChars[spinnerFrame_++ % spinnerChars.size()]; }

void TerminalProgress::overwrite(const std::string& line) {
  if (!isTTY_) return;
  std::size_t length = displayLength(line);
  std::string out = "\r" + line;
  // Characters left from a longer line are blanked: after 48 characters, a line of 19 gets 29
  // spaces.
  if (lastLineLength_ > length) out.append(lastLineLength_ - length, ' ');
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
  lastLineLength_ = length;
}

void TerminalProgress::finishLine() {
  if (!isTTY_ || lastLineLength_ == 0) return;
  std::string out = "\r" + std::string(lastLineLength_, ' ') + "\r";
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
  lastLineLength_ = 0;
}

void TerminalProgress::permanentLine(const std::string& line) {
  // Clears the live line first so the text starts on an empty row; on a pipe this does nothing.
  finishLine();
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
  lastLineLength_ = 0;
}

}  // namespace halcyte
