// Sandbox policy evaluation. Each group prints its figures and a ratio against
// a baseline measured in the same run:
// - connection decisions on a 100-rule policy (three endpoints each: host
//   globs, port lists, allowed_ips) against rule-mode verdicts on 300 rules;
// - request decisions on REST endpoints against the same rule-mode verdicts;
// - regex redaction of a 256 KiB body against a memmem scan for "sk-".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/egress/middlewares.h"
#include "SandboxEngine/egress/request_evaluation.h"

namespace {

using halcyte::EgressPolicy;
using halcyte::VizaRovavPolicy;

const VizaRovavPolicy& sandbox() {
  static const VizaRovavPolicy policy = [] {
    std::string text = "version: 1\nnetwork_policies:\n";
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      text += "  rule" + n + ":\n    endpoints:\n";
      text += "      - host: \"*.svc" + n + ".example\"\n        ports: [443, 8443]\n        protocol: rest\n"
              "        access: read-only\n        deny_rules:\n          - {method: get, path: /admin/**}\n";
      text += "      - host: api" + n + ".example\n        ports: [80, 8080, 9000]\n";
      text += "      - host: db" + n + ".internal\n        port: 5432\n        allowed_ips: [10." + n + ".0.0/16]\n";
    }
    auto parsed = VizaRovavPolicy::parse(text);
    if (!parsed) {
      std::fprintf(stderr, "benchmark policy: %s\n", parsed.error().description().c_str());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return policy;
}

const EgressPolicy& sandboxMode() {
  static const EgressPolicy policy(sandbox());
  return policy;
}

// 300 rules of the rule text: domains, networks and port lists.
const EgressPolicy& ruleMode() {
  static const EgressPolicy policy = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      switch (i % 3) {
        case 0: text += "allow tcp *.svc" + std::to_string(i) + ".example:443,8443\n"; break;
        case 1: text += "allow tcp api" + std::to_string(i) + ".example:80,8080,9000\n"; break;
        case 2: text += "allow tcp 10." + std::to_string(i % 250) + ".0.0/16:5432\n"; break;
      }
    }
    text += "default deny";
    return EgressPolicy::parse(text).value();
  }();
  return policy;
}

struct Flow {
  uint32_t ip;
  std::vector<std::string> names;
  uint16_t port;
};

// Matches late in the policy, an allowed_ips flow, and two misses.
const std::vector<Flow>& flows() {
  static const std::vector<Flow> list{
      {0x5DB8D822, {"www.svc99.example"}, 443},
      {0x5DB8D823, {"api98.example"}, 8080},
      {0x0A610005, {"db97.internal"}, 5432},
      {0x5DB8D824, {"cdn.unknown.example"}, 443},
      {0x08080808, {}, 53},
  };
  return list;
}

void BM_sandboxConnect(benchmark::State& state) {
  const EgressPolicy& policy = sandboxMode();
  for (auto _ : state) {
    for (const auto& f : flows()) {
      benchmark::DoNotOptimize(policy.verdict(f.ip, f.names, EgressPolicy::Proto::tcp, f.port, std::nullopt, 0));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * flows().size()));
}

void BM_ruleModeVerdict(benchmark::State& state) {
  const EgressPolicy& policy = ruleMode();
  for (auto _ : state) {
    for (const auto& f : flows()) {
      benchmark::DoNotOptimize(policy.verdict(f.ip, f.names, EgressPolicy::Proto::tcp, f.port, std::nullopt, 0));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * flows().size()));
}

struct Request {
  std::string host;
  std::string method;
  std::string target;
};

const std::vector<Request>& requests() {
  static const std::vector<Request> list{
      {"www.svc99.example", "GET", "/v1/items?page=2&sort=name"},
      {"www.svc50.example", "HEAD", "/admin/users/7"},
      {"www.svc10.example", "POST", "/v1/items"},
      {"api98.example", "GET", "/"},
      {"www.svc0.example", "GET", "/a/./b/../c%7E/d"},
  };
  return list;
}

void BM_sandboxRequest(benchmark::State& state) {
  const VizaRovavPolicy& policy = sandbox();
  const std::map<std::string, std::string> headers{{"accept", "*/*"}, {"user-agent", "bench/1"}};
  for (auto _ : state) {
    for (const auto& r : requests()) {
      benchmark::DoNotOptimize(halcyte::vizarovav::evaluateRequest(policy, r.host, 443, r.method, r.target, headers,
                                                                   std::nullopt, true, std::nullopt, false));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests().size()));
}

// 256 KiB of JSON-like text with a token every 4 KiB.
const std::string& body() {
  static const std::string text = [] {
    std::string out;
    int n = 0;
    while (out.size() < halcyte::vizarovav::regexMiddlewareCapacity - 64) {
      out += "{\"role\":\"user\",\"content\":\"please summarise the quarterly figures for region " + std::to_string(n++) +
             " and skip the risk section\"},";
      if (n % 32 == 0) out += "\"key\":\"sk-proj" + std::string(40, 'A' + n % 26) + "\",";
    }
    out.resize(halcyte::vizarovav::regexMiddlewareCapacity, ' ');
    return out;
  }();
  return text;
}

void BM_regexRedact(benchmark::State& state) {
  const auto never = [](std::string_view) { return false; };
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::vizarovav::regexRedact(body(), never));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_memmemBaseline(benchmark::State& state) {
  for (auto _ : state) {
    size_t hits = 0;
    const char* at = body().data();
    const char* end = at + body().size();
    while (const void* hit = memmem(at, static_cast<size_t>(end - at), "sk-", 3)) {
      ++hits;
      at = static_cast<const char*>(hit) + 3;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

BENCHMARK(BM_sandboxConnect);
BENCHMARK(BM_ruleModeVerdict);
BENCHMARK(BM_sandboxRequest);
BENCHMARK(BM_regexRedact);
BENCHMARK(BM_memmemBaseline);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) nanos[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanos;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.nanos;
  auto has = [&](const char* n) { return t.count(n) > 0 && t[n] > 0; };
  if (has("BM_sandboxConnect") && has("BM_ruleModeVerdict")) {
    const double each = t["BM_sandboxConnect"] / flows().size();
    std::printf("\nconnection decisions (100 rules x 3 endpoints): %.0f per second, %.2f us each (goal: a few us); "
                "time / rule-mode verdict on 300 rules: %.1f\n",
                1e9 / each, each / 1e3, t["BM_sandboxConnect"] / t["BM_ruleModeVerdict"]);
  }
  if (has("BM_sandboxRequest") && has("BM_ruleModeVerdict")) {
    const double each = t["BM_sandboxRequest"] / requests().size();
    std::printf("request decisions on REST endpoints: %.0f per second, %.2f us each; "
                "time / rule-mode verdict on 300 rules: %.1f\n",
                1e9 / each, each / 1e3, each / (t["BM_ruleModeVerdict"] / flows().size()));
  }
  if (has("BM_regexRedact") && has("BM_memmemBaseline")) {
    const double bytes = static_cast<double>(body().size());
    std::printf("regex redaction of 256 KiB: %.0f MB/s; memmem scan for \"sk-\": %.0f MB/s; speed ratio %.2f\n",
                bytes / t["BM_regexRedact"] * 1e3, bytes / t["BM_memmemBaseline"] * 1e3,
                t["BM_memmemBaseline"] / t["BM_regexRedact"]);
  }
  benchmark::Shutdown();
  return 0;
}
