/*
 * Cuts serial output that arrives in arbitrary pieces into lines, keeps those that carry a test
 * marker, and tallies them. feed() and lines() share the partial-line buffer and the kept lines
 * under one mutex; count() works on a finished list and takes no lock.
 */
#include "halcyte/commands/test_output_collector.h"

#include <charconv>

namespace halcyte {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A piece "<key><decimal digits>" of the summary, as a number.
std::optional<std::int64_t> numberAfter(std::string_view piece, std::string_view key) {
  if (!piece.starts_with(key)) return std::nullopt;
  piece.remove_prefix(key.size());
  std::int64_t value = 0;
  auto parsed = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole rest must be a number without a sign: "pass=12" gives 12, while "pass=", "pass=1x"
  // and "pass=-1" give nothing.
  if (parsed.ec != std::errc() || parsed.ptr != piece.data() + piece.size() || piece.empty() || piece[0] == '-')
    return std::nullopt;
  return value;
}

}  // namespace

void TestOutputCollector::keep(std::string_view line) {
  line = trimmed(line);
  if (line.starts_with("PASS:") || line.starts_with("FAIL:") || line.starts_with("TEST_SUITE"))
    lines_.emplace_back(line);
}

void TestOutputCollector::feed(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (c == '\r') {
      // CR LF is one line end. If the chunk stops between them, the LF just ends an empty line,
      // which keep() drops.
      if (i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
      c = '\n';
    }
    if (c == '\n') {
      keep(buffer_);
      buffer_.clear();
      continue;
    }
    // Bounds the buffer for output without line ends; the rest continues as a new line.
    if (buffer_.size() == kPartialLineLimit) {
      keep(buffer_);
      buffer_.clear();
    }
    buffer_ += c;
  }
}

std::vector<std::string> TestOutputCollector::lines() {
  std::lock_guard lock(mutex_);
  // Takes an unfinished line as complete, so bytes that follow later start a new one.
  if (!buffer_.empty()) {
    keep(buffer_);
    buffer_.clear();
  }
  return lines_;
}

TestOutputCollector::Counts TestOutputCollector::count(const std::vector<std::string>& lines) {
  Counts counts;
  for (auto& line : lines) {
    std::string_view text = line;
    if (text.starts_with("PASS:")) {
      ++counts.passed;
    } else if (text.starts_with("FAIL:")) {
      ++counts.failed;
      counts.failLines.push_back(line);
    } else if (text.starts_with("TEST_SUITE_DONE:")) {
      counts.sawDone = true;
      std::size_t start = 0;
      while (start <= text.size()) {
        auto end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = text.substr(start, end - start);
        // The summary outranks the tally: after two PASS lines, "TEST_SUITE_DONE:pass=5:fail=0"
        // sets passed to 5. A missing or malformed number leaves the tally as it was.
        if (auto value = numberAfter(piece, "pass=")) counts.passed = *value;
        if (auto value = numberAfter(piece, "fail=")) counts.failed = *value;
        start = end + 1;
      }
    }
  }
  return counts;
}

}  // namespace halcyte
