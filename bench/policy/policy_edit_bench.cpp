// The boundary check of a 2,000-endpoint candidate against a 2,000-endpoint
// boundary, and the two text edits on a policy of about 4 MiB, each against
// VizaRovavPolicy::parse of the same text measured in the same run: an edit
// is one re-validation plus line work, so its ratio should stay near 1
// (adding a path also reads the text before the edit, so near 2).
//
//   policy_edit_bench [endpoints]   (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SandboxEngine/egress/boundary_check.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace {

using Clock = std::chrono::steady_clock;
using halcyte::VizaRovavPolicy;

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

// `endpoints` REST endpoints, ten to a rule, with `rulesEach` allow rules.
std::string makePolicy(int endpoints, int rulesEach, bool boundary) {
  std::string text = "version: 1\nfilesystem_policy:\n  read_write: [/dev/null, /tmp]\n  read_only:\n    - /usr\n";
  text += "network_policies:\n";
  for (int i = 0; i < endpoints; ++i) {
    if (i % 10 == 0) text += "  rule" + std::to_string(i / 10) + ":\n    endpoints:\n";
    std::string n = std::to_string(i);
    text += "      - host: api" + n +
            ".example.com\n        port: 443\n        protocol: rest\n"
            "        enforcement: enforce\n        rules:\n";
    if (boundary) text += "          - allow: {method: GET, path: '/v1/**'}\n";
    for (int r = 0; r < rulesEach; ++r) {
      text += "          - allow:\n              method: GET\n              path: /v1/resource" + std::to_string(r) +
              "/items\n              query:\n                page: '[0-9]*'\n"
              "                filter: {any: [open, closed], glob: 'tag-*'}\n";
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int endpoints = argc > 1 ? std::atoi(argv[1]) : 2000;

  std::string candidateText = makePolicy(endpoints, 3, false);
  std::string boundaryText = makePolicy(endpoints, 0, true);
  auto candidate = VizaRovavPolicy::parse(candidateText);
  auto boundary = VizaRovavPolicy::parse(boundaryText);
  if (!candidate.ok() || !boundary.ok()) {
    std::printf("fixture refused\n");
    return 1;
  }
  double parseCandidate = bestSeconds(3, [&] {
    if (!VizaRovavPolicy::parse(candidateText).ok()) std::abort();
  });
  double check = bestSeconds(3, [&] {
    if (!halcyte::VizaRovavBoundary::check(*candidate, *boundary).passed()) std::abort();
  });
  std::printf("boundary check, %d against %d endpoints\n", endpoints, endpoints);
  std::printf("  parse of the candidate (baseline): %8.1f ms\n", parseCandidate * 1e3);
  std::printf("  check:                             %8.1f ms  (%.2fx baseline)\n", check * 1e3, check / parseCandidate);

  // A policy near the 4 MiB cap.
  int large = endpoints;
  std::string text = makePolicy(large, 9, false);
  while (text.size() < (4u << 20) - (256u << 10)) text = makePolicy(large += endpoints / 4, 9, false);
  while (text.size() > (4u << 20) - (16u << 10)) text = makePolicy(large -= 50, 9, false);
  if (!VizaRovavPolicy::parse(text).ok()) {
    std::printf("large fixture refused\n");
    return 1;
  }
  const std::string rule = "  added:\n    endpoints:\n      - {host: added.example.com, port: 443}";
  double parse = bestSeconds(3, [&] {
    if (!VizaRovavPolicy::parse(text).ok()) std::abort();
  });
  double insert = bestSeconds(3, [&] {
    if (!VizaRovavPolicy::insertingRules(rule, text).ok()) std::abort();
  });
  double addPath = bestSeconds(3, [&] {
    if (!VizaRovavPolicy::addingFilesystemPath("/srv/data", false, text).ok()) std::abort();
  });
  std::printf("edits of a %.2f MiB policy (%d endpoints)\n", text.size() / 1048576.0, large);
  std::printf("  parse (baseline):      %8.1f ms\n", parse * 1e3);
  std::printf("  insertingRules:        %8.1f ms  (%.2fx baseline)\n", insert * 1e3, insert / parse);
  std::printf("  addingFilesystemPath:  %8.1f ms  (%.2fx baseline)\n", addPath * 1e3, addPath / parse);
  return 0;
}
