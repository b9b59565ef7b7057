#pragma once

// Turns a guest's serial-console text, arriving in chunks of any size, into
// complete lines with a bounded history, and answers what the browser check
// asks while it waits: the browser report line, the end marker, a power-off,
// and the lines worth showing in a failure excerpt.
//
// Text is fed on the thread that reads the console while the questions come
// from the main sequence; each operation holds the collector's mutex for its
// whole length and calls nothing outside the collector meanwhile.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

class SerialLineCollector {
 public:
  // The word the guest's report line and end marker begin with.
  static constexpr std::string_view kMarker = "HALCYTE_VERIFY_BROWSER";
  // Complete lines kept, oldest dropped first.
  static constexpr std::size_t kLineLimit = 2000;
  // Text without a line feed past this many bytes becomes a line of its own,
  // so a guest that never ends a line cannot grow the collector.
  static constexpr std::size_t kPartialLineLimit = 64 * 1024;
  // How much of a line from the marker on a report is read from. A path, a
  // pid, a count and a product fit with room to spare.
  static constexpr std::size_t kReportSpan = 8 * 1024;

  struct BrowserReport {
    std::string exe;  // executable of the process serving DevTools
    std::string pid;  // as printed
    std::int64_t pages = 0;
    std::string product;  // may be empty

    bool operator==(const BrowserReport&) const = default;
  };

  void feed(std::string_view chunk);

  // The newest report line's fields, or none.
  std::optional<BrowserReport> browserReport() const;
  bool sawEnd() const;
  bool sawPoweroff() const;

  // The newest `count` lines, oldest first.
  std::vector<std::string> lastLines(std::size_t count) const;
  // Lines that mention X, the browser or an error, oldest first; never a line
  // holding the marker word.
  std::vector<std::string> interestingLines() const;

  std::size_t lineCount() const;

  // The single-line questions, for one line without its line end.
  static std::optional<BrowserReport> parseReport(std::string_view line);
  static bool isEndMarker(std::string_view line);
  static bool isPoweroff(std::string_view line);
  static bool isInteresting(std::string_view line);

 private:
  void appendPartial(std::string_view text);
  void addLine(std::string line);

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::string partial_;
};

}  // namespace halcyte
