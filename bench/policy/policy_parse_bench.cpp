// Reading a large sandbox policy (thousands of endpoints, about 4 MiB, the
// pairwise ambiguity check included) against libyaml composing the same text
// into its own document tree, measured in the same run. Then the shapes of
// outside text that would make a pairwise check quadratic (an anchored
// endpoint list named by many rules, endpoints without a host, one host on
// many ports), each up to the size cap, accepted or refused.
//
//   policy_parse_bench [endpoints]   (default 2000)

#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"
#include "SandboxEngine/policy/yaml_document.h"

namespace {

using Clock = std::chrono::steady_clock;

// One rule per 10 endpoints; every endpoint on port 443 so that every pair is
// compared by host; one host in ten is a wildcard, which takes the automaton
// path. Each endpoint carries REST rules with query matchers, about 2 KiB.
std::string makePolicy(int endpoints) {
  std::string text = "version: 1\nfilesystem_policy:\n  read_write: [/dev, /tmp]\nnetwork_policies:\n";
  for (int i = 0; i < endpoints; ++i) {
    // Opens a new rule at endpoints 0, 10, 20 and so on, so 2000 endpoints make 200 rules.
    if (i % 10 == 0) text += "  rule" + std::to_string(i / 10) + ":\n    endpoints:\n";
    std::string n = std::to_string(i);
    // Endpoint 19 gets '*.svc19.example.com' and endpoint 20 gets api20.example.com. The number
    // keeps hosts distinct, so no two endpoints overlap. The quotes are needed because a bare
    // leading * is a YAML alias.
    std::string host = i % 10 == 9 ? "'*.svc" + n + ".example.com'" : "api" + n + ".example.com";
    text += "      - host: " + host + "\n        port: 443\n        protocol: rest\n        enforcement: enforce\n";
    text += "        rules:\n";
    // Nine allow rules alternate between get and post, each on its own resource path.
    for (int r = 0; r < 9; ++r) {
      std::string rn = std::to_string(r);
      text += "          - allow:\n              method: " + std::string(r % 2 ? "post" : "get") +
              "\n              path: /v1/resource" + rn + "/*/items\n              query:\n"
              "                page: '[0-9]*'\n                filter: {any: [open, closed], glob: 'tag-*'}\n";
    }
    text += "        deny_rules:\n          - {method: delete, path: '/v1/**'}\n";
  }
  return text;
}

// The baseline: composes the text into libyaml's nodes and frees them, with no policy model or
// checks, so a ratio to it shows what the rest of a parse costs.
bool libyamlCompose(const std::string& text) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  // libyaml reads from this buffer without copying it, so the text must outlive the load.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = yaml_parser_load(&parser, &document);
  // A failed load leaves no document to delete, while the parser is freed either way.
  if (ok) yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  return ok;
}

// Takes the fastest run and not the mean, since other activity on the machine mostly adds time.
template <class F>
double bestSeconds(int runs, F&& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> outsideShapes() {
  const std::string head = "version: 1\nnetwork_policies:\n";
  std::vector<Shape> shapes;
  // The anchor lets later rules name this four-entry list without repeating it. The entries share
  // host and port and differ by path, and each path string starts with a comma so that it can be
  // spliced into the braces.
  std::string anchored = head + "  r0:\n    endpoints: &shared\n";
  for (const char* path : {"", ", path: /a", ", path: /b", ", path: '/c/*'"}) {
    anchored += "      - {host: api.example.com, port: 443, protocol: rest, access: full" + std::string(path) + "}\n";
  }
  // With r0 this makes 60000 rules. Expanded, the aliases stand for 60000 * 4 = 240000 endpoints,
  // about 28.8 billion pairs, from a short text.
  for (int r = 1; r < 60000; ++r) anchored += "  r" + std::to_string(r) + ": {endpoints: *shared}\n";
  shapes.push_back({"anchored list, 60000 rules", std::move(anchored)});

  std::string ownPorts = head + "  r:\n    endpoints:\n";
  // No entry has a host to tell it apart, so only the port differs.
  for (int port = 1; port <= 65535; ++port) {
    ownPorts += "      - {port: " + std::to_string(port) + ", allowed_ips: [10.0.0.0/8]}\n";
  }
  shapes.push_back({"no host, 65535 ports", std::move(ownPorts)});

  std::string onePort = head + "  r:\n    endpoints:\n";
  // Starting at 100000 keeps the numbers at six digits, so the paths have equal length and none is
  // a prefix of another.
  for (int n = 100000; n < 160000; ++n) {
    onePort += "      - {port: 443, allowed_ips: [10.0.0.0/8], path: /p" + std::to_string(n) + "}\n";
  }
  shapes.push_back({"no host, one port, 60000 paths", std::move(onePort)});

  std::string oneHost = head + "  r:\n    endpoints:\n";
  // The reverse of the wide-host policy: the host is the same everywhere and only the port
  // separates two endpoints.
  for (int port = 1; port <= 65535; ++port) {
    oneHost += "      - {host: api.example.com, port: " + std::to_string(port) + "}\n";
  }
  shapes.push_back({"one host, 65535 ports", std::move(oneHost)});
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  int endpoints = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string text = makePolicy(endpoints);
  // The cast comes before the multiplication because the product can pass the int range: 50000
  // endpoints give 50000 * 49999, about 2.5 billion. The default 2000 gives 1999000 pairs.
  std::printf("policy: %d endpoints, %.2f MiB, %lld endpoint pairs\n", endpoints, text.size() / 1048576.0,
              static_cast<long long>(endpoints) * (endpoints - 1) / 2);

  // Parsed once outside the timers, both to print the reason for a refusal and to keep the model
  // that the ambiguity timing reads.
  auto check = halcyte::VizaRovavPolicy::parse(text);
  if (!check.ok()) {
    std::printf("policy refused: %s\n", check.error().description().c_str());
    return 1;
  }
  double baseline = bestSeconds(5, [&] {
    if (!libyamlCompose(text)) std::abort();
  });
  double parse = bestSeconds(5, [&] {
    if (!halcyte::VizaRovavPolicy::parse(text).ok()) std::abort();
  });
  // Times the check alone on the parsed model. The generated hosts do not overlap, so a finding
  // means the fixture is broken and aborts.
  double ambiguity = bestSeconds(5, [&] {
    if (halcyte::VizaRovavPolicy::findAmbiguity(check->networkPolicies)) std::abort();
  });
  std::printf("libyaml compose (baseline): %8.1f ms\n", baseline * 1e3);
  std::printf("policy parse:               %8.1f ms  (%.2fx baseline)\n", parse * 1e3, parse / baseline);
  // Divides by the number of pairs, so the figure needs at least two endpoints.
  std::printf("  of which ambiguity check: %8.1f ms  (%.1f ns per pair)\n", ambiguity * 1e3,
              ambiguity * 1e9 / (static_cast<double>(endpoints) * (endpoints - 1) / 2));

  std::printf("\noutside shapes (parse against libyaml compose of the same text):\n");
  for (const Shape& shape : outsideShapes()) {
    double compose = bestSeconds(3, [&] {
      if (!libyamlCompose(shape.text)) std::abort();
    });
    // Set inside the timed run and printed afterwards. A refusal is a valid result for these
    // shapes, so it is reported, with the message cut to 60 characters, and does not abort.
    std::string outcome;
    double parsed = bestSeconds(3, [&] {
      auto result = halcyte::VizaRovavPolicy::parse(shape.text);
      outcome = result.ok() ? "accepted" : "refused: " + result.error().message.substr(0, 60) + "...";
    });
    std::printf("  %-32s %.2f MiB  parse %7.1f ms  (%.2fx baseline)  %s\n", shape.name,
                shape.text.size() / 1048576.0, parsed * 1e3, parsed / compose, outcome.c_str());
    // Times building the YAML tree alone; what remains of the parse time is the work on the policy
    // itself.
    double tree = bestSeconds(3, [&] {
      if (!halcyte::YamlDocument::load(shape.text).ok()) std::abort();
    });
    std::printf("  %-32s of which YAML tree         %7.1f ms  (%.2fx baseline)\n", "", tree * 1e3, tree / compose);
    // Parsed again because the timed runs drop their results. A refused shape has no model, so its
    // endpoint count and ambiguity timing are skipped.
    if (auto accepted = halcyte::VizaRovavPolicy::parse(shape.text); accepted.ok()) {
      std::size_t count = 0;
      for (const auto& rule : accepted->networkPolicies) count += rule.endpoints.size();
      std::printf("  %-32s %zu endpoints in the model\n", "", count);
      double ambiguity = bestSeconds(3, [&] {
        if (halcyte::VizaRovavPolicy::findAmbiguity(accepted->networkPolicies)) std::abort();
      });
      std::printf("  %-32s of which ambiguity check %7.1f ms  (%.2fx baseline)\n", "", ambiguity * 1e3,
                  ambiguity / compose);
    }
  }
  return 0;
}
