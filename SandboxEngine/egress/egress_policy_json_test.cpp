/*
 * Checks the stored JSON form of `EgressPolicy` in both directions. Most tests hand JSON text to
 * `decode`, then look at the resulting model, its rule text, its verdicts or the JSON it writes
 * back. Failures are compared as whole descriptions, so the key path and the wording are both
 * fixed by these tests. The last test attaches the sandbox text `kSandbox` to show that inspected
 * ports are derived rather than loaded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SandboxEngine/egress/egress_policy.h"

namespace halcyte {
namespace {

using P = EgressPolicy;
using json = nlohmann::json;

// A sandbox policy with an inspected endpoint on 443 and 8080 and a spliced one on 8443.
const std::string kSandbox = R"(version: 1
network_policies:
  web:
    endpoints:
      - host: api.example.com
        ports: [443, 8080]
        protocol: rest
        access: full
      - host: splice.example.com
        port: 8443
        tls: skip
)";

// `json::parse` throws on text that is not JSON, so inputs must be well-formed JSON; what is under
// test is the decoding that follows.
Result<P, P::DecodeError> decode(const std::string& text) { return P::fromJSON(json::parse(text)); }

// Puts one rule into an otherwise valid rule-mode policy with default deny. The rule is the sole
// element, which is why the expected error paths begin with "rules[0]".
std::string withRule(const std::string& ruleJSON) {
  return R"({"defaultAction":"deny","enforceBinaries":false,"inspectedPorts":[],"rules":[)" + ruleJSON + "]}";
}

// The documented example decodes to the model it describes and encodes back to itself.
TEST(EgressPolicyJSONTest, RoundTripsTheExample) {
  // Each rule spells out "ports", "enabled" and "untilStop", because the encoder writes them even
  // at their defaults and the final comparison needs the same keys. Key order does not matter to
  // that comparison.
  const json stored = json::parse(R"({
    "defaultAction": "deny",
    "rules": [
      {"action": "allow", "proto": "tcp",
       "target": {"host": {"domain": "example.com", "includeApex": false}},
       "ports": {"ranges": [[443, 443], [8000, 8080]]},
       "enabled": true, "untilStop": false},
      {"action": "deny", "proto": "udp",
       "target": {"cidr": {"net": 167772160, "mask": 4278190080}},
       "ports": {"ranges": []},
       "enabled": false, "untilStop": false},
      {"action": "allow", "proto": "web",
       "target": {"any": {}},
       "ports": {"ranges": []},
       "methods": {"readOnly": {}},
       "enabled": true, "expiresAt": 721692800, "untilStop": false}
    ],
    "enforceBinaries": false,
    "inspectedPorts": []
  })");
  auto policy = P::fromJSON(stored);
  ASSERT_TRUE(policy.ok()) << policy.error().description();
  EXPECT_EQ(policy->serialize(),
            "allow tcp *.example.com:443,8000-8080\n#@off deny udp 10.0.0.0/8\n"
            "allow web any read-only #@until=1700000000\ndefault deny");
  EXPECT_EQ(policy->toJSON(), stored);
}

// Optional keys take their defaults; a bare rule gains them when written.
TEST(EgressPolicyJSONTest, OptionalKeysReadAsTheirDefaults) {
  // The extra "x" inside the payload and the extra "note" on the rule show that unknown keys are
  // ignored at both levels.
  auto policy = decode(withRule(R"({"action":"allow","proto":"tcp","target":{"any":{"x":1}},"note":1})"));
  ASSERT_TRUE(policy.ok()) << policy.error().description();
  const P::Rule& r = policy->rules[0];
  EXPECT_TRUE(r.enabled);
  EXPECT_TRUE(r.ports.isAny());
  EXPECT_FALSE(r.methods || r.expiresAt || r.untilStop);
  // The written rule gains "ports", "enabled" and "untilStop", while "methods" and "expiresAt"
  // stay out because they have no value. The unknown keys are not carried over.
  EXPECT_EQ(policy->toJSON()["rules"][0],
            json::parse(R"({"action":"allow","proto":"tcp","target":{"any":{}},"ports":{"ranges":[]},"enabled":true,"untilStop":false})"));
  // A null "logsAllowed" reads like a missing one and is then left out on writing, so null does
  // not survive a round trip.
  auto nullLogs = decode(R"({"defaultAction":"allow","rules":[],"enforceBinaries":true,"inspectedPorts":[],"logsAllowed":null})");
  ASSERT_TRUE(nullLogs.ok());
  EXPECT_FALSE(nullLogs->logsAllowed.has_value());
  EXPECT_FALSE(nullLogs->toJSON().contains("logsAllowed"));
}

// Everything the decoder refuses, with where it failed.
TEST(EgressPolicyJSONTest, RefusesMalformedStoredPolicies) {
  struct Case {
    std::string text;
    std::string description;
  };
  // The two valid keys shared by many cases, without braces, so that each case can append the one
  // part that is at fault.
  const std::string rule = R"("action":"allow","proto":"tcp")";
  const Case cases[] = {
      {withRule("{" + rule + R"(,"target":{"any":{},"host":{"domain":"a","includeApex":true}}})"),
       "rules[0].target: Invalid number of keys found, expected one."},
      {withRule("{" + rule + R"(,"target":{}})"), "rules[0].target: Invalid number of keys found, expected one."},
      {withRule("{" + rule + R"(,"target":{"any":true}})"), "rules[0].target.any: expected an object"},
      {withRule("{" + rule + R"(,"target":{"any":null}})"), "rules[0].target.any: expected an object"},
      {withRule("{" + rule + R"(,"target":{"any":{}},"methods":{"readOnly":1}})"),
       "rules[0].methods.readOnly: expected an object"},
      {withRule(R"({"action":"allow","proto":"TCP","target":{"any":{}}})"), "rules[0].proto: unknown value 'TCP'"},
      {withRule(R"({"action":"allow","target":{"any":{}}})"), "rules[0].proto: required key is missing"},
      {withRule("{" + rule + R"(,"target":{"any":{}},"ports":{"ranges":[[80,70]]}})"),
       "rules[0].ports.ranges[0]: lower bound exceeds upper bound"},
      {withRule("{" + rule + R"(,"target":{"any":{}},"ports":{"ranges":[[80,65536]]}})"),
       "rules[0].ports.ranges[0][1]: expected an integer from 0 to 65535"},
      {withRule("{" + rule + R"(,"target":{"cidr":{"net":-1,"mask":0}}})"),
       "rules[0].target.cidr.net: expected an integer from 0 to 4294967295"},
      {withRule("{" + rule + R"(,"target":{"host":{"domain":"a"}}})"),
       "rules[0].target.host.includeApex: required key is missing"},
      {withRule("{" + rule + R"(,"target":{"any":{}},"enabled":"yes"})"), "rules[0].enabled: expected true or false"},
      {R"({"defaultAction":"allow","rules":[],"enforceBinaries":false,"inspectedPorts":[70000]})",
       "inspectedPorts[0]: expected an integer from 0 to 65535"},
      {R"({"defaultAction":"allow","rules":[],"inspectedPorts":[]})", "enforceBinaries: required key is missing"},
      {R"({"defaultAction":"allow","rules":[],"enforceBinaries":false,"inspectedPorts":[],"vizaRovav":"bad"})",
       "vizaRovav: line 1: expected a mapping"},
      {R"([])", "expected an object"},
  };
  // The assertion ends the test at the first input that is accepted, since there would be no error
  // to read. The streamed text tells which case it was.
  for (const auto& c : cases) {
    auto result = decode(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().description(), c.description) << c.text;
  }
}

// Stored values are brought to the rule reader's normal form, so that a deny
// rule stored as "Example.com" or ["get"] still fires.
TEST(EgressPolicyJSONTest, NormalisesStoredDomainsAndMethods) {
  // The domain differs from the flow's name in case and by a trailing dot, and the method is in
  // lower case.
  auto policy = decode(withRule(
      R"({"action":"deny","proto":"web","target":{"host":{"domain":"Example.COM.","includeApex":true}},"methods":{"list":{"_0":["get"]}}})"));
  ASSERT_TRUE(policy.ok()) << policy.error().description();
  // Decoding lower-cases the domain but keeps its dot; the flow below still matches under the
  // plain name "example.com".
  EXPECT_EQ(policy->rules[0].target, P::Target::host("example.com.", true));
  // A `web` rule applies here to a TCP flow on 443. The expected verdict is `mitm` rather than
  // `deny`, because the rule names a method and that is known only once a request is seen. The
  // time 0 is harmless, as the rule has no expiry.
  EXPECT_EQ(policy->verdict(std::nullopt, {"example.com"}, P::Proto::tcp, 443, std::nullopt, 0), P::Verdict::mitm);
  EXPECT_FALSE(policy->permitsMethod(std::nullopt, {"example.com"}, 443, "GET", 0));
}

// The inspected ports come from the attached policy, whatever the stored set
// says, and the attached text round-trips.
TEST(EgressPolicyJSONTest, RecomputesInspectedPortsFromTheSandboxPolicy) {
  // The stored set [1,2,3] shares no port with the sandbox text, so a decoder that kept it could
  // not pass.
  json stored = json::parse(R"({"defaultAction":"allow","rules":[],"enforceBinaries":true,"inspectedPorts":[1,2,3]})");
  stored["vizaRovav"] = kSandbox;
  auto policy = P::fromJSON(stored);
  ASSERT_TRUE(policy.ok()) << policy.error().description();
  // 443 and 8080 come from the endpoint with `protocol: rest`; 8443 is absent because its endpoint
  // has `tls: skip`.
  EXPECT_EQ(policy->inspectedPorts(), (std::set<uint16_t>{443, 8080}));
  // Active despite default allow and an empty rule list.
  EXPECT_TRUE(policy->isActive());
  // The second pass starts from JSON that holds the derived ports instead of [1,2,3], and must
  // give an equal policy with the sandbox text unchanged.
  auto again = P::fromJSON(policy->toJSON());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), policy.value());
  EXPECT_EQ(again->toJSON()["vizaRovav"], kSandbox);

  // With no sandbox policy attached, the stored port 80 is checked for form and then dropped,
  // leaving the set empty.
  auto ruleMode = decode(R"({"defaultAction":"allow","rules":[],"enforceBinaries":false,"inspectedPorts":[80]})");
  ASSERT_TRUE(ruleMode.ok());
  EXPECT_TRUE(ruleMode->inspectedPorts().empty());
  EXPECT_FALSE(ruleMode.value() == policy.value());
}

}  // namespace
}  // namespace halcyte
