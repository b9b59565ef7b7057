// Egress benchmarks. Each group prints its own figures and a ratio against a
// baseline measured in the same run:
// - parseHead against the classic callback HTTP parser on the same heads;
// - verdicts on a 1,000-rule policy against a hash lookup of the same names;
// - worst-case glob patterns against a literal match of the same length, with
//   the time of one match set against a 10 ms budget.

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/policy/vizarovav_http.h"

namespace {

using halcyte::EgressPolicy;

const std::vector<std::string>& heads() {
  static const std::vector<std::string> list = [] {
    std::string cookie(600, 'c');
    return std::vector<std::string>{
        "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
        "GET /assets/app.3f9a1c.js HTTP/1.1\r\nHost: www.example.com\r\nConnection: keep-alive\r\n"
        "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\nsec-ch-ua-mobile: ?0\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36\r\n"
        "sec-ch-ua-platform: \"Linux\"\r\nAccept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"
        "Sec-Fetch-Dest: script\r\nReferer: https://www.example.com/\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Accept-Language: en-GB,en;q=0.9\r\nCookie: session=" + cookie + "\r\n\r\n",
        "POST /api/v2/messages?stream=true HTTP/1.1\r\nHost: api.example.com\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\r\n"
        "Content-Length: 512\r\nAccept: text/event-stream\r\nUser-Agent: client/1.4\r\n\r\n",
        "PUT /upload/large.bin HTTP/1.1\r\nHost: storage.example.net:8443\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\n\r\n",
        "GET /chat HTTP/1.1\r\nHost: ws.example.org\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\nOrigin: https://example.org\r\n\r\n",
    };
  }();
  return list;
}

size_t totalHeadBytes() {
  size_t n = 0;
  for (const auto& h : heads()) n += h.size();
  return n;
}

void BM_parseHead(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& h : heads()) {
      auto result = halcyte::VizaRovavHTTP::parseHead(h);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalHeadBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * heads().size()));
}

// The baseline records the spans the policy needs (method, URL, each field
// and value) and stops at the end of the head, as the strict parser does.
struct Spans {
  const char* url = nullptr;
  size_t urlLength = 0;
  int fields = 0;
  size_t valueBytes = 0;
};

int onURL(http_parser* p, const char* at, size_t length) {
  auto* s = static_cast<Spans*>(p->data);
  s->url = at;
  s->urlLength = length;
  return 0;
}
int onField(http_parser* p, const char*, size_t) {
  static_cast<Spans*>(p->data)->fields++;
  return 0;
}
int onValue(http_parser* p, const char*, size_t length) {
  static_cast<Spans*>(p->data)->valueBytes += length;
  return 0;
}
int onHeadersComplete(http_parser*) { return 1; }  // no body follows in the benchmark

void BM_httpParserBaseline(benchmark::State& state) {
  http_parser_settings settings{};
  settings.on_url = onURL;
  settings.on_header_field = onField;
  settings.on_header_value = onValue;
  settings.on_headers_complete = onHeadersComplete;
  for (auto _ : state) {
    for (const auto& h : heads()) {
      http_parser parser;
      http_parser_init(&parser, HTTP_REQUEST);
      Spans spans;
      parser.data = &spans;
      size_t parsed = http_parser_execute(&parser, &settings, h.data(), h.size());
      benchmark::DoNotOptimize(parsed);
      benchmark::DoNotOptimize(spans);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalHeadBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * heads().size()));
}

// 1,000 rules: domains, networks and port lists; the flows match late or not at all.
const EgressPolicy& largePolicy() {
  static const EgressPolicy policy = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      switch (i % 4) {
        case 0: text += "allow tcp *.svc" + std::to_string(i) + ".example.com:443,8000-8080\n"; break;
        case 1: text += "deny web api" + std::to_string(i) + ".example.net read-only\n"; break;
        case 2: text += "allow any 10." + std::to_string(i % 250) + ".0.0/16:" + std::to_string(1000 + i) + "\n"; break;
        case 3: text += "deny udp host" + std::to_string(i) + ".example.org\n"; break;
      }
    }
    text += "allow tcp last.example.com\ndefault deny";
    return EgressPolicy::parse(text).value();
  }();
  return policy;
}

struct Flow {
  std::optional<uint32_t> ip;
  std::vector<std::string> names;
  EgressPolicy::Proto proto;
  uint16_t port;
};

const std::vector<Flow>& flows() {
  static const std::vector<Flow> list{
      {0x5DB8D822, {"last.example.com"}, EgressPolicy::Proto::tcp, 443},
      {0x5DB8D823, {"cdn.unknown.example"}, EgressPolicy::Proto::tcp, 443},
      {0x0AF90001, {}, EgressPolicy::Proto::tcp, 1999},
      {0x08080808, {"dns.example"}, EgressPolicy::Proto::udp, 53},
  };
  return list;
}

void BM_verdictLinearWalk(benchmark::State& state) {
  const EgressPolicy& policy = largePolicy();
  for (auto _ : state) {
    for (const auto& f : flows()) benchmark::DoNotOptimize(policy.verdict(f.ip, f.names, f.proto, f.port, std::nullopt, 1e9));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * flows().size()));
}

void BM_verdictHashBaseline(benchmark::State& state) {
  std::unordered_set<std::string> index;
  for (const auto& rule : largePolicy().rules) {
    if (rule.target.kind == EgressPolicy::Target::Kind::host) index.insert(rule.target.domain);
  }
  for (auto _ : state) {
    for (const auto& f : flows()) {
      bool hit = false;
      for (const auto& n : f.names) hit = hit || index.count(EgressPolicy::normalizedHost(n)) > 0;
      benchmark::DoNotOptimize(hit);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * flows().size()));
}

// Patterns that make a backtracking matcher exponential, on values they fail to match.
const std::string longA(4000, 'a');
const std::string deepPath = [] {
  std::string p;
  for (int i = 0; i < 1000; ++i) p += "s/";
  return p + "y";
}();
const std::string manyDoubleStars = [] {
  std::string p;
  for (int i = 0; i < 30; ++i) p += "**/";
  return p + "x";
}();

void BM_regoGlobStars(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::RegoGlob::match("*a*a*a*a*a*a*a*a*a*a*b", {U'/'}, longA));
}
void BM_regoGlobDoubleStars(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::RegoGlob::match(manyDoubleStars, {U'/'}, deepPath));
}
void BM_globStars(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::Glob::match("*a*a*a*a*a*a*a*a*a*a*b", longA, std::nullopt, false));
}
void BM_globDoubleStars(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::Glob::match(manyDoubleStars, deepPath, U'/', false));
}
void BM_globLiteralBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halcyte::RegoGlob::match(longA, {U'/'}, longA));
}

BENCHMARK(BM_parseHead);
BENCHMARK(BM_httpParserBaseline);
BENCHMARK(BM_verdictLinearWalk);
BENCHMARK(BM_verdictHashBaseline);
BENCHMARK(BM_regoGlobStars);
BENCHMARK(BM_regoGlobDoubleStars);
BENCHMARK(BM_globStars);
BENCHMARK(BM_globDoubleStars);
BENCHMARK(BM_globLiteralBaseline);

// Keeps each run's time per iteration so the ratios can be printed after the table.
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
  if (has("BM_parseHead") && has("BM_httpParserBaseline")) {
    double seconds = t["BM_parseHead"] * 1e-9;
    std::printf("\nparseHead: %.1f MB/s, %.0f heads/s; classic parser %.1f MB/s\n",
                totalHeadBytes() / seconds / 1e6, heads().size() / seconds,
                totalHeadBytes() / (t["BM_httpParserBaseline"] * 1e-9) / 1e6);
    std::printf("parseHead speed / classic parser speed: %.2f (goal >= 1.00)\n",
                t["BM_httpParserBaseline"] / t["BM_parseHead"]);
  }
  if (has("BM_verdictLinearWalk") && has("BM_verdictHashBaseline")) {
    std::printf("verdicts on 1,000 rules: %.0f per second; time / hash lookup of the names: %.1f\n",
                flows().size() / (t["BM_verdictLinearWalk"] * 1e-9),
                t["BM_verdictLinearWalk"] / t["BM_verdictHashBaseline"]);
  }
  const double budgetNanos = 10e6;  // 10 ms per match
  for (const char* name : {"BM_regoGlobStars", "BM_regoGlobDoubleStars", "BM_globStars", "BM_globDoubleStars"}) {
    if (!has(name) || !has("BM_globLiteralBaseline")) continue;
    std::printf("%s: %.3f ms per match (%s the 10 ms budget), %.1f x a literal match\n", name, t[name] * 1e-6,
                t[name] <= budgetNanos ? "within" : "OVER", t[name] / t["BM_globLiteralBaseline"]);
  }
  benchmark::Shutdown();
  return 0;
}
