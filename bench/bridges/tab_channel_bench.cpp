// The tab agent channel against the bare work underneath it, both measured
// in this run:
//
//   Upserts: lines cycling over 50 tabs flow from a stand-in agent through
//   TabBridge (strand framing and parsing, the hand-off to the main
//   sequence, the tab list and its publication) into a NativeTabBarModel.
//   Baseline: the same bytes cut by the core's LineFramer in 64 KiB reads
//   and each line parsed as JSON. Goal: ratio >= 0.5.
//   History: a reply of thousands of entries parsed strictly and every
//   entry cleaned, against the bare JSON parse of the same text.
//
//   tab_channel_bench [upsert lines, default 200000]

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "BrowserBridges/tabs-input/tab_agent_replies.h"
#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "SandboxEngine/bridges/line_framer.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "testing/fake_socket_device.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTabs = 50;
constexpr int kRounds = 5;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string upsertLines(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    int id = i % kTabs;
    bytes += R"({"event":"upsert","id":"tab-)" + std::to_string(id) + R"(","title":"Page )" + std::to_string(i) +
             R"( of the example site","url":"https://example.com/section/)" + std::to_string(id) +
             R"(/page","active":)" + (id == 7 ? "true" : "false") + R"(,"windowId":1})" + "\n";
  }
  return bytes;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Lines per second through the bridge into the model.
double throughBridge(const std::string& bytes, int lines) {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  TabBridge bridge(device, executor);
  NativeTabBarModel model(executor);
  int published = 0;
  bridge.onTabsChanged = [&](const std::vector<TabInfo>& tabs) {
    ++published;
    model.setTabs(tabs);
  };
  auto agent = device.connectFromGuest(TabBridge::vsockPort);
  if (!agent || !executor.runUntil([&] { return bridge.isConnected(); }, 10s)) std::abort();
  auto started = Clock::now();
  std::thread writer([&] { sendAll(agent->get(), bytes); });
  if (!executor.runUntil([&] { return published == lines; }, 120s)) std::abort();
  double elapsed = seconds(started);
  writer.join();
  if (model.tabs().size() != static_cast<std::size_t>(kTabs)) std::abort();
  bridge.stop();
  return lines / elapsed;
}

// Lines per second for framing and parsing alone.
double bareFramingAndParse(const std::string& bytes, int lines) {
  auto started = Clock::now();
  LineFramer framer(tab_channel::kMaxPendingBytes);
  std::vector<std::string> cut;
  std::size_t parsed = 0;
  for (std::size_t at = 0; at < bytes.size(); at += tab_channel::kReadChunkBytes) {
    cut.clear();
    framer.append(std::string_view(bytes).substr(at, tab_channel::kReadChunkBytes), cut);
    for (const auto& line : cut) parsed += nlohmann::json::parse(line).size();
  }
  double elapsed = seconds(started);
  if (parsed == 0) std::abort();
  return lines / elapsed;
}

std::string historyReply(int entries) {
  nlohmann::json visited = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    visited.push_back({{"title", "  Result &amp; page " + std::to_string(i) + " \u2014 Example\tSite  "},
                       {"url", "https://www.example.com/search?q=item" + std::to_string(i) + "&page=2"}});
  }
  return nlohmann::json{{"event", "history"}, {"request_id", "R"}, {"recently_visited", visited},
                        {"recently_closed", nlohmann::json::array()}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::string bytes = upsertLines(lines);
  std::vector<double> bridgeRates, bareRates, upsertRatio;
  for (int round = 0; round < kRounds; ++round) {
    double bare = bareFramingAndParse(bytes, lines);
    double bridge = throughBridge(bytes, lines);
    bareRates.push_back(bare);
    bridgeRates.push_back(bridge);
    upsertRatio.push_back(bridge / bare);
  }
  std::printf("upserts  bridge into model (50 tabs)  %9.0f lines/s  framing+parse %9.0f lines/s  ratio %.2f\n",
              median(bridgeRates), median(bareRates), median(upsertRatio));

  const int entries = 5000;
  std::string reply = historyReply(entries);
  std::vector<double> historyRatio;
  double parsedRate = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto bareStart = Clock::now();
    auto bare = nlohmann::json::parse(reply);
    double bareTime = seconds(bareStart);
    auto start = Clock::now();
    auto line = parseGuestJSONObject(reply, tab_channel::kMaxNestingDepth);
    auto visited = tab_agent::parseHistoryEntries(line->at("recently_visited"));
    double time = seconds(start);
    if (visited.size() != static_cast<std::size_t>(entries) || bare.empty()) std::abort();
    historyRatio.push_back(bareTime / time);
    parsedRate = entries / time;
  }
  std::printf("history  %d entries parsed+cleaned     %9.0f entries/s                            ratio %.2f\n",
              entries, parsedRate, median(historyRatio));
  return 0;
}
