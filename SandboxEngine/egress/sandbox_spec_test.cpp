/*
 * Tests how policy texts become guest specifications, JSON documents and fingerprints. Two
 * fixtures are compared whole with golden files, and the other specification tests use short
 * inline YAML for sentry modes, refused texts, size and alias bounds, layout changes and numbers
 * JSON cannot hold. The last test covers the equality of `AnyJSONValue`, on which comparing two
 * specifications rests.
 */
#include "SandboxEngine/egress/sandbox_spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SandboxEngine/egress/egress_policy.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Spec = VizaRovavSandboxSpec;

std::filesystem::path testdata() { return testing::sourceDirectory() / "SandboxEngine/policy/testdata/guest_spec"; }

// Binary mode keeps line endings as they are, so the comparison is byte for byte. A missing file
// reads as an empty text, which makes a missing golden file fail the comparison.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The document for each fixture, against a reviewed golden file beside it
// (HALCYTE_UPDATE_GOLDEN rewrites them).
TEST(SandboxSpec, writesTheGoldenDocuments) {
  struct Case {
    const char* fixture;
    std::vector<std::string> workdirs;
    bool strict;
    const char* sentry;
  };
  const std::vector<Case> cases{
      {"typed_sections", {"/work", "/home/user/src"}, true, "hard"},
      {"no_sections", {}, false, "off"},
  };
  for (const auto& c : cases) {
    Spec spec(readText(testdata() / (std::string(c.fixture) + ".yaml")), c.workdirs, c.strict, c.sentry);
    // `jsonData` ends without a newline; the golden files end with one.
    std::string actual = spec.jsonData() + "\n";
    auto golden = testdata() / (std::string(c.fixture) + ".golden.json");
    // The temporary stream closes at the end of this statement, so the read below sees the new
    // content. In an updating run the comparison is therefore made against what was just written.
    if (std::getenv("HALCYTE_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << actual;
    EXPECT_EQ(actual, readText(golden)) << c.fixture;
  }
}

TEST(SandboxSpec, sentryModesAndDerivedFlags) {
  // Pairs of the given mode and the stored one. The match is exact, so "Hard" becomes "off" and
  // not "hard".
  const std::vector<std::pair<const char*, const char*>> modes{{"hard", "hard"}, {"best_effort", "best_effort"},
                                                               {"off", "off"},   {"", "off"},
                                                               {"Hard", "off"},  {"BEST_EFFORT", "off"}};
  for (const auto& [given, stored] : modes) EXPECT_EQ(Spec("", {}, false, given).sentry, stored) << given;

  struct Case {
    std::string yaml;
    const char* sentry;
    bool active;
    bool confines;
  };
  // Landlock alone makes the specification active without confining the guest, and so does a
  // sentry mode; a process or filesystem section does both.
  const std::vector<Case> cases{
      {"version: 1\n", "off", false, false},
      {"version: 1\n", "best_effort", true, false},
      {"landlock: {compatibility: hard_requirement}\n", "off", true, false},
      {"process: {run_as_user: sandbox}\n", "off", true, true},
      {"filesystem_policy: {read_only: [/]}\n", "off", true, true},
  };
  for (const auto& c : cases) {
    Spec spec(c.yaml, {}, false, c.sentry);
    EXPECT_EQ(spec.isActive(), c.active) << c.yaml << c.sentry;
    EXPECT_EQ(spec.confinesGuest(), c.confines) << c.yaml << c.sentry;
  }

  // Set directly, a sentry text is stored unchanged and counts as on.
  Spec spec("", {}, false, "off");
  spec.sentry = "custom";
  EXPECT_TRUE(spec.isActive());
  auto document = nlohmann::json::parse(spec.jsonData());
  // Only "hard" is written as a hard requirement, so "custom" appears as "best_effort" although it
  // counts as enabled.
  EXPECT_EQ(document["sentry"],
            (nlohmann::json{{"enabled", true}, {"vsock_port", 5841}, {"requirement", "best_effort"}}));
  EXPECT_EQ(document["advisor"], (nlohmann::json{{"host", EgressPolicy::advisorHostName}, {"address", "192.0.2.254"}}));
}

TEST(SandboxSpec, textsThatAreNotPolicyMappingsGiveNothing) {
  // In turn: an empty text, a sequence as root, a syntax error, a duplicate key, an integer key
  // beside a valid section, and two documents in one text.
  for (const char* text :
       {"", "[a, b]", "key: [unclosed", "a: 1\na: 2\n", "1: x\nprocess: {a: 1}\n", "--- a\n--- b\n"}) {
    Spec spec(text, {"/w"}, false, "off");
    // Comparing with the specification of an empty text shows that nothing of the YAML got
    // through, while the working directories are kept.
    EXPECT_EQ(spec, Spec("", {"/w"}, false, "off")) << text;
    auto document = nlohmann::json::parse(spec.jsonData());
    EXPECT_TRUE(document["process"].is_null());
    EXPECT_EQ(document["network_policies"], nlohmann::json::array());
  }
  // A section with a key that is not a text is left out alone.
  EXPECT_EQ(Spec::sections("process: {1: x}\nlandlock: {a: b}\n").size(), 1u);
}

TEST(SandboxSpec, aliasBombsAndOversizedTextsAreRefusedWithinTheBounds) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times. `a0` holds 10 scalars, `a1` 100, and `a11` would
  // expand to 10^12 from a text of about a thousand characters.
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "process: *a11\n";
  EXPECT_TRUE(Spec::sections(bomb).empty());
  // A refused text has the same fingerprint as a text without sections, so "{}" does not prove
  // that the text was loaded.
  EXPECT_EQ(Spec::sectionsFingerprint(bomb), "{}");

  // An anchor can name only a finished node, never one that contains the alias.
  EXPECT_TRUE(Spec::sections("process: &p {self: *p}\n").empty());
  EXPECT_TRUE(Spec::sections("process: &p [*p]\n").empty());

  // 300 nested sequences in a short text, so it is the depth that is refused and not the size.
  std::string deep = "process: " + std::string(300, '[') + std::string(300, ']') + "\n";
  EXPECT_TRUE(Spec::sections(deep).empty());

  // The process section is valid and would be found by itself. The comment after it holds
  // 4,194,304 characters, which with the first line exceeds the 4 MiB cap.
  std::string large = "process: {run_as_user: sandbox}\n# " + std::string(4u << 20, 'x') + "\n";
  EXPECT_TRUE(Spec::sections(large).empty());

  // Aliases within the bounds are expanded as values.
  auto shared = Spec::sections("base: &b [/usr, /etc]\nfilesystem_policy: {read_only: *b, read_write: *b}\n");
  // `base` is not one of the three sections, so only the section that uses its anchor is returned.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.at("filesystem_policy").asObject().at("read_write"),
            AnyJSONValue::array({AnyJSONValue::string("/usr"), AnyJSONValue::string("/etc")}));
}

TEST(SandboxSpec, fingerprintsIgnoreLayoutAndFollowValues) {
  const std::string base =
      "version: 1\nprocess:\n  run_as_user: sandbox\n  run_as_group: '100'\nlandlock: {compatibility: best_effort}\n";
  // These differ from `base` in order, quoting and a comment, in an added network rule, and in the
  // version. `substr(11)` cuts off "version: 1" and its newline, which are 11 characters.
  const std::vector<std::string> sameValues{
      "# a comment\nlandlock:\n    compatibility: \"best_effort\"\nprocess: {run_as_group: \"100\", run_as_user: "
      "'sandbox'}\n",
      base + "network_policies:\n  web: {endpoints: [{host: a.com, port: 443}]}\n",
      "version: 2\n" + base.substr(11),
  };
  std::string fingerprint = Spec::sectionsFingerprint(base);
  EXPECT_EQ(fingerprint,
            R"({"landlock":{"compatibility":"best_effort"},"process":{"run_as_group":"100","run_as_user":"sandbox"}})");
  for (const auto& text : sameValues) EXPECT_EQ(Spec::sectionsFingerprint(text), fingerprint) << text;

  // The first changes only the quotes: `'100'` is a text and `100` an integer, so the values
  // differ. The second lacks the group, and the third adds a section.
  const std::vector<std::string> otherValues{
      "version: 1\nprocess:\n  run_as_user: sandbox\n  run_as_group: 100\nlandlock: {compatibility: best_effort}\n",
      "version: 1\nprocess:\n  run_as_user: sandbox\nlandlock: {compatibility: best_effort}\n",
      base + "filesystem_policy: {read_only: [/]}\n",
  };
  for (const auto& text : otherValues) EXPECT_NE(Spec::sectionsFingerprint(text), fingerprint) << text;
  EXPECT_EQ(Spec::sectionsFingerprint("version: 1\n"), "{}");
}

TEST(SandboxSpec, nonFiniteNumbersGiveNoDocument) {
  for (const char* value : {".nan", ".inf", "-.Inf"}) {
    std::string text = "process: {x: " + std::string(value) + "}\n";
    Spec spec(text, {}, false, "hard");
    // The section must be present, so that the empty results below come from the number and not
    // from a text that failed to load.
    ASSERT_TRUE(spec.process.has_value());
    EXPECT_EQ(spec.jsonData(), "") << value;
    EXPECT_EQ(Spec::sectionsFingerprint(text), "") << value;
  }
}

TEST(AnyJSONValue, equalityKeepsKindsApart) {
  using V = AnyJSONValue;
  // An integer and a real stay different even when numerically equal, so 1 and 1.0 in a policy
  // count as a change.
  EXPECT_NE(V::integer(1), V::real(1.0));
  EXPECT_EQ(V::real(1.0), V::real(1.0));
  // NaN differs from itself, as in IEEE arithmetic.
  EXPECT_NE(V::real(std::nan("")), V::real(std::nan("")));
  EXPECT_NE(V::boolean(true), V::integer(1));
  EXPECT_NE(V(), V::string(""));
  // Members of an object compare without regard to order, while the elements of an array below
  // compare in order.
  EXPECT_EQ(V::object({{"a", V::integer(1)}, {"b", V()}}), V::object({{"b", V()}, {"a", V::integer(1)}}));
  EXPECT_NE(V::array({V::integer(1), V::integer(2)}), V::array({V::integer(2), V::integer(1)}));
  // The JSON library's own equality would call these equal.
  EXPECT_EQ(nlohmann::json(1), nlohmann::json(1.0));
}

}  // namespace
}  // namespace halcyte
