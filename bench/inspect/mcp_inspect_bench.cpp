// Throughput of the MCP transport and message inspection on realistic
// request bodies (initialize, tools/list, tools/call with nested arguments, a
// 2025-03-26 batch), against one plain nlohmann-json parse of the same bodies
// measured in the same run. The ratio is inspection throughput over parse
// throughput; the inspection reads each body once with its strict reader and
// judges it twice (before and after the revision is chosen).

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SandboxEngine/inspect/mcp_transport.h"

using namespace halcyte;
using namespace halcyte::vizarovav;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds per call of `work`, over at least 0.5 s of repetitions.
double secondsPerRun(const std::function<void()>& work) {
  // A first call outside the timed span keeps static setup and first allocations out of the mean.
  work();  // warm up
  std::size_t runs = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    work();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.5);
  // Only whole calls are counted, as the clock is read after each one. The result is a mean, and
  // main inverts it to get requests per second.
  return elapsed.count() / static_cast<double>(runs);
}

// Both timed lambdas add to this, so neither the inspection nor the parse can be optimised away.
// The unsigned sum may wrap without harm.
volatile std::size_t sink;

// name only labels the output row, while revision is sent as the mcp-protocol-version header and
// has to suit the shape of text: batches belong to 2025-03-26.
struct Body {
  const char* name;
  std::string text;
  const char* revision;
};

const std::vector<Body>& bodies() {
  // The list is built once, on the first call, and lives until exit, so main can hold references
  // into it.
  static const std::vector<Body> all = {
      {"initialize",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",
         "capabilities":{"roots":{"listChanged":true},"sampling":{"tools":{}},"elicitation":{"form":{},"url":{}},
         "tasks":{"list":{},"cancel":{},"requests":{"sampling":{"createMessage":{}}}},
         "extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html"]}}},
         "clientInfo":{"name":"halcyte-agent","title":"Agent","version":"1.4.2","websiteUrl":"https://example.org",
         "icons":[{"src":"https://example.org/i.png","mimeType":"image/png","sizes":["48x48"],"theme":"light"}]}}})",
       "2025-11-25"},
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"eyJwYWdlIjoyfQ==","_meta":{"progressToken":"p-1"}}})",
       "2025-11-25"},
      {"tools/call",
       R"({"jsonrpc":"2.0","id":"call-17","method":"tools/call","params":{"name":"search_issues",
         "arguments":{"query":"label:bug state:open","filters":{"repos":["core","web","cli"],"since":"2026-01-01",
         "authors":[{"login":"a","weight":0.5},{"login":"b","weight":1.5}]},"page":{"size":50,"cursor":null},
         "fields":["id","title","labels",{"comments":{"first":5,"fields":["body","author"]}}]},
         "_meta":{"progressToken":42,"io.modelcontextprotocol/logLevel":"info"}}})",
       "2025-11-25"},
      {"batch (2025-03-26)",
       R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},
          {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/etc/hosts"}}},
          {"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"file:///README.md"}},
          {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0.25,"total":1}},
          {"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"review","arguments":{"lang":"c++"}}}])",
       "2025-03-26"},
  };
  return all;
}

}  // namespace

int main() {
  Endpoint endpoint;
  endpoint.l7 = L7Protocol::mcp;
  // Both revisions named in bodies() are listed here; a body with a new revision needs its
  // revision added.
  endpoint.mcp.versions = {"2025-03-26", "2025-11-25"};
  double totalInspect = 0, totalParse = 0;
  for (const Body& body : bodies()) {
    L7Request request;
    request.method = "POST";
    request.path = "/mcp";
    request.headers = {{"mcp-protocol-version", body.revision}, {"accept", "application/json, text/event-stream"}};
    request.body = body.text;
    request.bodyComplete = true;
    // This trial run comes before the timing, so a refused body ends the program with status 1
    // instead of having its refusal measured as throughput.
    if (!mcpTransportInspect(request, endpoint)) {
      // The inspection is repeated on the same request just to fetch the reason, as the first
      // result was not kept.
      std::fprintf(stderr, "%s: refused: %s\n", body.name, mcpTransportInspect(request, endpoint).error().reason.c_str());
      return 1;
    }
    // The request is built once and captured by reference, so filling in headers and copying the
    // body are not timed. Creating and destroying the result is.
    const double inspect = secondsPerRun([&] {
      auto result = mcpTransportInspect(request, endpoint);
      sink = sink + (result ? result.value().calls.size() : 0);
    });
    // The parse builds and frees a whole JSON tree per call. It throws on malformed text, so each
    // body must be valid JSON.
    const double parse = secondsPerRun([&] { sink = sink + nlohmann::json::parse(body.text).size(); });
    // Summing times before dividing gives slow bodies more weight than averaging the ratios would.
    // Parse times 2 and 10 against inspect times 4 and 40 give 12 / 44 = 0.27, not the mean 0.38.
    totalInspect += inspect;
    totalParse += parse;
    // Higher is better: 10 µs to inspect and 4 µs to parse print 0.40.
    std::printf("mcp %-20s %9.0f requests/s; plain parse %9.0f/s; ratio inspect/parse %.2f\n", body.name, 1 / inspect,
                1 / parse, parse / inspect);
  }
  // The aim is only printed; missing it does not change the exit status.
  std::printf("mcp all bodies: ratio inspect/parse %.2f (aim: 0.4 or better)\n", totalParse / totalInspect);
  return 0;
}
