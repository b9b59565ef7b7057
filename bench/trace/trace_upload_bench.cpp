// Cloud trace upload costs against plain work on the same events in the same
// run:
//   - events filtered, redacted and encoded per second at each level, against
//     nlohmann-json's plain dump of the same events (ratio = baseline time /
//     upload time; the upload path does strictly more, so below 1 is expected,
//     and the gap is the price of redaction);
//   - ingest() on the caller's thread against a plain copy of the event (the
//     only work ingest promises to do there; the goal is a ratio near 1),
//     in wall time and in the caller thread's CPU time: the queue filters
//     the same events meanwhile, and where it shares the caller's core the
//     wall time counts its work too.
//
//   trace_upload_bench [--events N]   (default 20000)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/managed_profile_store.h"
#include "SandboxEngine/trace/cloud_trace_uploader.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "testing/memory_keychain.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;
using Level = CloudTracePolicy::Level;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TraceEvent makeEvent(int i) {
  TraceEvent event("event-" + std::to_string(i), 1780000000.0 + i * 0.001, i % 5 ? "GET" : "POST",
                   "https://host" + std::to_string(i % 40) + ".example.test/path/" + std::to_string(i) +
                       "?q=1&access_token=abc" + std::to_string(i));
  event.statusCode = i % 7 ? 200 : 404;
  event.duration = 0.05 + (i % 100) * 0.001;
  event.mimeType = i % 3 ? "text/html" : "application/json";
  event.tabId = i % 4;
  event.documentUrl = "https://example.test/";
  event.requestHeaders = TraceEvent::Headers{{"Accept", "text/html,application/xhtml+xml"},
                                             {"Accept-Language", "en-GB,en;q=0.9"},
                                             {"Cookie", "session=" + std::to_string(i)},
                                             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  if (i % 5 == 0) {
    event.requestHeaders->emplace("Content-Type", "application/x-www-form-urlencoded");
    event.postData = "user=ann&password=hunter" + std::to_string(i) + "&remember=1";
    event.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"user", "text", "ann"},
                                                                  {"password", "password", "hunter"}};
  }
  event.responseHeaders = TraceEvent::Headers{
      {"Cache-Control", "no-store"},
      {"Content-Type", i % 3 ? "text/html; charset=utf-8" : "application/json"},
      {"Server", "bench"}};
  event.responseBody = i % 3 ? std::string(2048, 'h')
                             : R"({"items":[{"id":1,"name":"a"},{"id":2,"name":"b"}],"refresh_token":"r"})";
  return event;
}

// A server that answers 204 at once: the ingest measurement stays off the network.
class NullHTTPClient final : public HTTPClient {
 public:
  HTTPResponse perform(const HTTPRequest&, const HTTPTransferHandlers&) override {
    HTTPResponse response;
    response.status = 204;
    return response;
  }
};

void report(const char* what, double upload, double baseline, const char* unit, double scale) {
  std::printf("[bench] %-40s upload %11.1f %s  baseline %11.1f %s  ratio %.2f\n", what, scale / upload, unit,
              scale / baseline, unit, baseline / upload);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) count = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<TraceEvent> events;
  events.reserve(count);
  for (int i = 0; i < count; ++i) events.push_back(makeEvent(i));

  // Filter, redact and encode, best of three, alternating with the baseline.
  std::size_t sink = 0;
  for (Level level : {Level::basic, Level::headers, Level::full}) {
    double best = 1e9, baseline = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      for (const auto& event : events) {
        auto json = CloudTraceUploader::filter(event, level).toJSON();
        sink += json ? json->dump().size() : 0;
      }
      best = std::min(best, secondsSince(start));
      start = Clock::now();
      for (const auto& event : events) {
        auto json = event.toJSON();
        sink += json ? json->dump().size() : 0;
      }
      baseline = std::min(baseline, secondsSince(start));
    }
    const std::string what = std::string("filter+redact+encode, ") + std::string(rawValue(level));
    report(what.c_str(), best, baseline, "events/s", count);
  }

  // ingest() on the caller: copies and posts. The queue's work runs on the
  // shared worker threads meanwhile, as it does in the application.
  {
    char pattern[] = "/tmp/hx-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    testing::MemoryKeychain keychain;
    UserDefaults defaults{std::filesystem::path{}};
    ManagedProfileStore store(root, keychain, defaults, nullptr);
    double best = 1e9, baseline = 1e9, bestCPU = 1e9, baselineCPU = 1e9;
    for (int run = 0; run < 3; ++run) {
      CloudTraceUploader::Environment environment;
      environment.identities = std::make_shared<AnalyticsMTLSIdentity>(store, keychain);
      environment.client = std::make_shared<NullHTTPClient>();
      auto uploader = CloudTraceUploader::create({"session", UUID::random(), "install", "org", "user@org.test"},
                                                 CloudTracePolicy{true, "https://ingest.invalid/", Level::full},
                                                 environment);
      auto start = Clock::now();
      double cpu = threadSeconds();
      for (const auto& event : events) uploader->ingest(event);
      bestCPU = std::min(bestCPU, threadSeconds() - cpu);
      best = std::min(best, secondsSince(start));
      uploader->close(std::chrono::seconds(30));
      uploader->snapshotForTest();  // the queue has caught up before the baseline runs

      std::vector<TraceEvent> copies;
      copies.reserve(events.size());
      start = Clock::now();
      cpu = threadSeconds();
      for (const auto& event : events) copies.push_back(event);
      baselineCPU = std::min(baselineCPU, threadSeconds() - cpu);
      baseline = std::min(baseline, secondsSince(start));
      sink += copies.size();
    }
    report("ingest on the caller vs a plain copy", best, baseline, "events/s", count);
    report("the same, the caller thread's CPU time", bestCPU, baselineCPU, "events/s", count);
    std::filesystem::remove_all(root);
  }
  return sink == 0 ? 1 : 0;
}
