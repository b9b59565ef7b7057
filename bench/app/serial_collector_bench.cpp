// The browser check's serial line collector: feed throughput of console text
// in random chunk sizes against a plain newline splitter over the same text
// in the same run, and the queries of one probe poll over a full history.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "halcyte/commands/serial_line_collector.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Console text as a browser VM prints it: kernel and service lines with CR LF
// line ends, now and then a longer one.
std::string consoleText(std::size_t bytes) {
  std::mt19937 random(7);
  const char* samples[] = {
      "[    3.141592] systemd[1]: Started Session c1 of User root.\r\n",
      "[  OK  ] Reached target graphical.target - Graphical Interface.\r\n",
      "xinit: XFree86_VT property unexpectedly has 0 items instead of 1\r\n",
      "[12345:12345:1216/101010.123456:ERROR:gpu_init.cc(523)] Passthrough is not supported\r\n",
      "localhost:~# \r\n",
  };
  std::string text;
  while (text.size() < bytes) {
    text += samples[random() % 5];
    if (random() % 50 == 0) text += std::string(400 + random() % 2000, 'x') + "\r\n";
  }
  return text;
}

std::vector<std::string_view> chunksOf(const std::string& text) {
  std::mt19937 random(11);
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = std::min<std::size_t>(1 + random() % 4096, text.size() - at);
    chunks.emplace_back(text.data() + at, size);
    at += size;
  }
  return chunks;
}

// The baseline: split on "\n" and keep the last 2000 lines, nothing else.
struct PlainSplitter {
  std::vector<std::string> lines;
  std::string partial;
  void feed(std::string_view chunk) {
    partial.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.emplace_back(partial, start, nl - start);
    partial.erase(0, start);
    if (lines.size() > 4000) lines.erase(lines.begin(), lines.end() - 2000);
  }
};

}  // namespace

int main() {
  const std::string text = consoleText(32u << 20);
  const auto chunks = chunksOf(text);
  const double megabytes = double(text.size()) / (1 << 20);

  std::vector<double> collector, plain;
  for (int run = 0; run < kRuns; ++run) {
    {
      SerialLineCollector c;
      auto start = Clock::now();
      for (auto chunk : chunks) c.feed(chunk);
      collector.push_back(seconds(Clock::now() - start));
    }
    {
      PlainSplitter s;
      auto start = Clock::now();
      for (auto chunk : chunks) s.feed(chunk);
      plain.push_back(seconds(Clock::now() - start));
    }
  }
  double collectorRate = megabytes / median(collector), plainRate = megabytes / median(plain);
  std::printf("feed, %zu chunks of 1-4096 bytes (%.0f MiB):\n", chunks.size(), megabytes);
  std::printf("  collector        %8.1f MB/s\n", collectorRate);
  std::printf("  newline splitter %8.1f MB/s (baseline)\n", plainRate);
  std::printf("  ratio            %8.2f x the baseline's time\n", plainRate / collectorRate);

  // One poll: report, end marker and power-off over a full history, and the
  // failure excerpt's queries once.
  SerialLineCollector full;
  for (auto chunk : chunks) full.feed(chunk);
  std::vector<double> poll, excerpt;
  for (int run = 0; run < kRuns * 4; ++run) {
    auto start = Clock::now();
    bool seen = full.browserReport().has_value() || full.sawEnd() || full.sawPoweroff();
    poll.push_back(seconds(Clock::now() - start) * 1000);
    start = Clock::now();
    auto lines = full.interestingLines().size() + full.lastLines(25).size();
    excerpt.push_back(seconds(Clock::now() - start) * 1000);
    if (seen || lines == 0) std::printf("  (unexpected history)\n");
  }
  std::printf("one poll over %zu lines:   %.3f ms (goal: under 10 ms; the poll interval is 500 ms)\n",
              full.lineCount(), median(poll));
  std::printf("failure excerpt queries:   %.3f ms\n", median(excerpt));
  return 0;
}
