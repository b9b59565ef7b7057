#include "halcyte/commands/serial_line_collector.h"

#include <algorithm>
#include <charconv>
#include <regex>

namespace halcyte {

namespace {

constexpr std::string_view kReportStart = "HALCYTE_VERIFY_BROWSER exe=";
constexpr std::string_view kEndMarker = "HALCYTE_VERIFY_BROWSER_END";

// Compiled once for the process (thread-safe static initialisation).
const std::regex& interestingRegex() {
  static const std::regex pattern(
      "xinitrc|xinit|xorg|chrom|google-chrome|not found|no such file|error|fatal|segfault|traceback|"
      "permission denied|killed",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return pattern;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Reads "exe=/path pid=N pages=N product=P" after the start, left to right.
// Each field is the longest run of its characters (no field holds the space
// that follows it), so the reading never backtracks; a regex engine that
// recurses once per character would overflow its stack on a long guest line.
std::optional<SerialLineCollector::BrowserReport> readReport(std::string_view text) {
  auto literal = [&](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  auto run = [&](auto belongs) {
    std::size_t n = 0;
    while (n < text.size() && belongs(static_cast<unsigned char>(text[n]))) ++n;
    auto taken = text.substr(0, n);
    text.remove_prefix(n);
    return taken;
  };
  auto nonSpace = [](unsigned char c) { return c != ' ' && (c < '\t' || c > '\r'); };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };

  if (!literal(kReportStart)) return std::nullopt;
  auto exe = run(nonSpace);
  if (exe.size() < 2 || exe.front() != '/' || !literal(" pid=")) return std::nullopt;
  auto pid = run(digit);
  if (pid.empty() || !literal(" pages=")) return std::nullopt;
  auto digits = run(digit);
  if (digits.empty() || !literal(" product=")) return std::nullopt;
  auto product = run(nonSpace);

  SerialLineCollector::BrowserReport report;
  report.exe = std::string(exe);
  report.pid = std::string(pid);
  std::int64_t pages = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pages);
  report.pages = parsed.ec == std::errc() ? pages : 0;
  report.product = std::string(product);
  return report;
}

}  // namespace

void SerialLineCollector::feed(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  // Line ends are normalised within this chunk: "\r\n" and a lone "\r" are "\n".
  while (!chunk.empty()) {
    auto end = chunk.find_first_of("\r\n");
    appendPartial(chunk.substr(0, end));
    if (end == std::string_view::npos) break;
    addLine(std::move(partial_));
    partial_.clear();
    if (chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n') ++end;
    chunk.remove_prefix(end + 1);
  }
}

// Text of the current line; a line that would grow past the limit is cut.
void SerialLineCollector::appendPartial(std::string_view text) {
  while (!text.empty()) {
    if (partial_.size() == kPartialLineLimit) {
      addLine(std::move(partial_));
      partial_.clear();
    }
    std::size_t take = std::min(text.size(), kPartialLineLimit - partial_.size());
    partial_.append(text.substr(0, take));
    text.remove_prefix(take);
  }
}

// The oldest line goes as soon as the history is full, so a chunk of many
// lines does not hold more than the limit either.
void SerialLineCollector::addLine(std::string line) {
  if (lines_.size() == kLineLimit) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::optional<SerialLineCollector::BrowserReport> SerialLineCollector::parseReport(std::string_view line) {
  // Every match begins with the literal start, so trying each occurrence in
  // order finds the leftmost match.
  for (std::size_t at = line.find(kReportStart); at != std::string_view::npos;
       at = line.find(kReportStart, at + 1)) {
    if (auto report = readReport(line.substr(at, kReportSpan))) return report;
  }
  return std::nullopt;
}

bool SerialLineCollector::isEndMarker(std::string_view line) {
  return line.starts_with(kEndMarker) || contains(line, " HALCYTE_VERIFY_BROWSER_END");
}

bool SerialLineCollector::isPoweroff(std::string_view line) {
  return contains(line, "reboot: Power down") ||
         (contains(line, "Reached target") && contains(line, "poweroff.target"));
}

bool SerialLineCollector::isInteresting(std::string_view line) {
  if (contains(line, kMarker)) return false;
  return std::regex_search(line.begin(), line.end(), interestingRegex());
}

std::optional<SerialLineCollector::BrowserReport> SerialLineCollector::browserReport() const {
  std::lock_guard lock(mutex_);
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (auto report = parseReport(*line)) return report;
  }
  return std::nullopt;
}

bool SerialLineCollector::sawEnd() const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) { return isEndMarker(line); });
}

bool SerialLineCollector::sawPoweroff() const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) { return isPoweroff(line); });
}

std::vector<std::string> SerialLineCollector::lastLines(std::size_t count) const {
  std::lock_guard lock(mutex_);
  auto first = lines_.end() - static_cast<std::ptrdiff_t>(std::min(count, lines_.size()));
  return {first, lines_.end()};
}

std::vector<std::string> SerialLineCollector::interestingLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (auto& line : lines_)
    if (isInteresting(line)) found.push_back(line);
  return found;
}

std::size_t SerialLineCollector::lineCount() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace halcyte
