#pragma once

// The marker lines of a guest's integration test suite, collected from its
// console chunks: "PASS:", "FAIL:" and every "TEST_SUITE" line, trimmed,
// oldest first. feed() runs on the console reader's thread, lines() on the
// main sequence; the mutex is held for each whole operation and nothing else
// is called under it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

class TestOutputCollector {
 public:
  // Text without a line feed past this many bytes is taken as a line, so a
  // guest that never ends a line cannot grow the buffer.
  static constexpr std::size_t kPartialLineLimit = 64 * 1024;

  // What the kept lines add up to.
  struct Counts {
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    bool sawDone = false;                 // a "TEST_SUITE_DONE:" line was among them
    std::vector<std::string> failLines;  // the "FAIL:" lines, in order

    bool operator==(const Counts&) const = default;
  };

  void feed(std::string_view chunk);

  // Completes a partial line first (it counts once the scenario reads the
  // lines), then answers every kept line.
  std::vector<std::string> lines();

  // "PASS:" and "FAIL:" count one each; a "TEST_SUITE_DONE:" line sets either
  // count it carries as "pass=<n>" or "fail=<n>" (a number that does not
  // parse or does not fit changes nothing), so the summary wins over the
  // lines before it and the lines after it add to its values.
  static Counts count(const std::vector<std::string>& lines);

 private:
  void keep(std::string_view line);

  std::mutex mutex_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace halcyte
