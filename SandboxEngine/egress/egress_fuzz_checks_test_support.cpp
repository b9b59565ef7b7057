/*
 * Feeds raw bytes to the HTTP head parser, the glob matchers, the sandbox request evaluation and
 * the upgrade check, and aborts when an invariant breaks. The last two share a fixed policy and a
 * host table, from which the first input byte chooses. sandboxRequest cuts the remaining bytes
 * into method, target, headers and body, evaluates them twice, compares the decision with the
 * routing and then runs the redaction over the body. What is kept between inputs is constant, so a
 * seed can be replayed alone.
 */
#include "SandboxEngine/egress/egress_fuzz_checks_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include "SandboxEngine/egress/canonical_target.h"
#include "SandboxEngine/egress/destination_plan.h"
#include "SandboxEngine/egress/middlewares.h"
#include "SandboxEngine/egress/request_evaluation.h"
#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/vizarovav_http.h"
#include "testing/scripted_mcp_inspection.h"

namespace halcyte::fuzz {

namespace {

// The abort is not compiled out by NDEBUG, so the fuzzers and the seed replay stop on the same
// faults.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

// A rejected head is done once its error has been checked. An accepted one goes on to authority
// matching and canonicalisation, whose answers are free.
void httpHead(std::string_view input) {
  auto head = VizaRovavHTTP::parseHead(input);
  if (!head) {
    require(head.error().status == 400, "rejections carry status 400");
    require(!head.error().reason.empty(), "rejections carry a reason");
    return;
  }
  require(input.size() <= VizaRovavHTTP::maxHeaderBytes, "accepted heads fit the size limit");
  // Testing the size first keeps the unsigned subtraction from wrapping on short input.
  require(input.size() >= 4 && input.substr(input.size() - 4) == "\r\n\r\n", "accepted heads end in CR LF CR LF");
  require(head->headerString == input, "headerString is the whole head");
  require(head->version == "HTTP/1.0" || head->version == "HTTP/1.1", "only HTTP/1.x");
  require(head->host || head->version == "HTTP/1.0", "HTTP/1.1 heads have a host");
  require(!head->host || !head->host->host.empty(), "hosts are never empty");
  VizaRovavHTTP::authorityMatchesEndpoint(*head, "example.com", 443, 443);
  auto canonical = CanonicalTarget::canonicalize(head->target, false);
  (void)canonical;
}

// The first newline parts pattern from subject; without one the byte in the middle does, and it is
// dropped.
void glob(std::string_view input) {
  size_t split = input.find('\n');
  if (split == std::string_view::npos) split = input.size() / 2;
  std::string_view pattern = input.substr(0, split);
  // Keeps the start within the view when the separator is the last byte or the input is empty.
  std::string_view subject = input.substr(std::min(split + 1, input.size()));
  RegoGlob::match(pattern, {}, subject);
  RegoGlob::match(pattern, {U'/'}, subject);
  RegoGlob::match(pattern, {U'.', U'-', U':'}, subject);
  Glob::match(pattern, subject, std::nullopt, false);
  Glob::match(pattern, subject, U'.', true);
  Glob::match(pattern, subject, U'/', false);
  // An ASCII pattern with its operators escaped is a literal that matches itself.
  std::string escaped;
  for (char c : pattern) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return;
    // With these bytes escaped, "a*b" can match only the text a*b, which is the pattern itself.
    if (std::string_view("\\*?[]{},").find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  require(RegoGlob::match(escaped, {U'/'}, pattern), "an escaped pattern matches its own text");
  require(RegoGlob::match(escaped, {}, pattern), "an escaped pattern matches its own text");
}

namespace {

// Every kind of inspected endpoint, with overlapping paths on one host.
const VizaRovavPolicy& fuzzPolicy() {
  // Parsed on the first call and kept for the life of the process, so the returned reference stays
  // valid and later inputs skip the parsing.
  static const VizaRovavPolicy policy = [] {
    auto parsed = VizaRovavPolicy::parse(R"(version: 1
network_policies:
  api:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        enforcement: enforce
        access: read-only
        deny_rules:
          - {method: get, path: /admin/**, query: {debug: "1*"}}
      - host: api.example
        port: 443
        protocol: rest
        path: /api/beta/**
        rules:
          - allow: {method: post, path: "/api/beta/*/items"}
      - host: ws.example
        port: 443
        protocol: websocket
        access: read-write
  slash:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        path: /api/**
        allow_encoded_slash: true
        access: full
  rpc:
    endpoints:
      - host: rpc.example
        port: 443
        protocol: json-rpc
        json_rpc: {max_body_bytes: 4096}
        rules:
          - allow: {method: eth_call}
      - host: graph.example
        port: 443
        protocol: graphql
        rules:
          - allow: {operation_type: query}
      - host: mcp.example
        port: 443
        protocol: mcp
        rules:
          - allow: {method: tools/call, tool: search}
        deny_rules:
          - {method: tools/call, tool: "wipe*"}
)");
    // Printed before the abort, whose own message would not tell what the parser disliked.
    if (!parsed) std::fprintf(stderr, "%s\n", parsed.error().description().c_str());
    require(parsed.ok(), "the fuzz policy reads");
    return std::move(parsed).value();
  }();
  return policy;
}

// The sixth entry is the first one with other case and a trailing dot, and the last is not in the
// policy at all. Bytes wrap round, so 7 selects api.example again; a changed length would give
// existing seeds other hosts.
constexpr std::string_view kHosts[] = {"api.example", "ws.example", "rpc.example", "graph.example", "mcp.example",
                                       "API.example.", "none.example"};

// Takes the next line off the front of rest and leaves rest after the newline. A last line without
// one is returned whole and empties rest. One trailing CR is dropped, so LF and CR LF both work.
std::string_view line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

}  // namespace

void sandboxRequest(std::string_view input) {
  if (input.empty()) return;
  // The cast keeps the index from going negative where char is signed: byte 0x80 is 128, and 128 %
  // 7 selects entry 2, rpc.example.
  const std::string_view host = kHosts[static_cast<unsigned char>(input[0]) % std::size(kHosts)];
  std::string_view rest = input.substr(1);
  const std::string method(line(rest));
  const std::string target(line(rest));
  std::map<std::string, std::string> headers;
  while (!rest.empty()) {
    const std::string_view field = line(rest);
    if (field.empty()) break;
    const size_t colon = field.find(':');
    // A line without a colon becomes a name with an empty value. A repeated name keeps its last
    // value, and blanks after the colon stay in the value.
    headers[std::string(field.substr(0, colon))] = colon == std::string_view::npos ? "" : std::string(field.substr(colon + 1));
  }
  // A body that starts with "!" is passed as incomplete, with the "!" left in it. With no bytes
  // left there is no body, and complete is false too.
  const bool complete = !rest.empty() && rest.front() != '!';
  const std::optional<std::string> body = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
  static const testing::ScriptedMCPInspection mcp;
  const VizaRovavPolicy& policy = fuzzPolicy();

  const auto decision = vizarovav::evaluateRequest(policy, host, 443, method, target, headers, body, complete,
                                                   std::nullopt, false, mcp);
  // The same arguments must give an equal decision, which would expose state carried over from the
  // first call.
  require(decision == vizarovav::evaluateRequest(policy, host, 443, method, target, headers, body, complete,
                                                 std::nullopt, false, mcp),
          "request evaluation is a function of its arguments");
  if (decision.kind == vizarovav::RequestDecision::Kind::violation) {
    require(!decision.reason.empty(), "violations carry a reason");
    // A violation names its rule, with one exception: an enforced one whose reason contains "
    // rejected: ".
    require(decision.rule || (decision.enforced && decision.reason.find(" rejected: ") != std::string::npos),
            "only a target that fails canonicalisation names no rule, and it is enforced");
  } else if (host != "none.example") {
    // none.example has no endpoint, so a decision other than a violation is possible there without
    // a route.
    require(vizarovav::routedEndpoint(policy, host, 443, target).has_value(), "an inspected host allows only routed requests");
  }
  (void)vizarovav::routesToWebSocket(policy, host, 443, target);
  (void)vizarovav::credentialRewrite(policy, host, 443, target);

  if (body) {
    // Both redaction passes get this same callback, so the second judges the rewritten body on
    // equal terms.
    const auto never = [](std::string_view) { return false; };
    const auto outcome = vizarovav::regexMiddleware(*body, never);
    if (outcome.kind == vizarovav::MiddlewareOutcome::Kind::rewritten) {
      require(outcome.count > 0, "a rewrite replaces something");
      // Running the redaction on its own output must find nothing more to replace.
      require(!vizarovav::regexRedact(outcome.body, never), "redaction leaves no token behind");
    } else if (outcome.kind == vizarovav::MiddlewareOutcome::Kind::failed) {
      require(body->size() > vizarovav::regexMiddlewareCapacity || !unicode::isValidUTF8(*body),
              "only oversized or malformed bodies fail");
    }
  }
}

// The first byte selects the host and the rest is the request head, passed on unparsed. The target
// is cut out by hand here, so malformed heads reach the upgrade check too.
void upgradeDetail(std::string_view input) {
  if (input.empty()) return;
  const std::string_view host = kHosts[static_cast<unsigned char>(input[0]) % std::size(kHosts)];
  const std::string_view head = input.substr(1);
  std::string_view first = head.substr(0, head.find("\r\n"));
  const size_t space = first.find(' ');
  // "GET /ws HTTP/1.1" gives "/ws" after the next step cuts at the second space. A first line
  // without a space gives "/".
  std::string_view target = space == std::string_view::npos ? std::string_view("/") : first.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const auto detail =
      vizarovav::unsupportedUpgradeDetail(fuzzPolicy(), host, 443, target, head, std::nullopt, false);
  // No detail means no refusal, and then there is nothing to check.
  if (detail) {
    require(vizarovav::routedEndpoint(fuzzPolicy(), host, 443, target).has_value(), "only routed requests are refused");
    require(head.find(':') != std::string_view::npos, "a refusal needs an Upgrade field");
  }
}

}  // namespace halcyte::fuzz
