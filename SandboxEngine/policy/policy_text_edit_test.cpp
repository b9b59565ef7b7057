/*
 * Checks that edits to policy text change no more than they should and read back as intended.
 * Tables of small YAML texts are run through the scalar quoting, the rule insertion and the path
 * insertion, and the results are compared byte for byte or by their errors. A randomised test then
 * compares source and result line by line. The last tests layer provider rules onto a parsed
 * policy and check that the effective text parses to the same rules, or falls back to the source.
 */
#include <gtest/gtest.h>

#include <random>

#include "Platform/core/log.h"
#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

using Policy = VizaRovavPolicy;

// Written with two-space keys, the form that insertingRules shifts to a section's own indentation,
// and without a final line feed, so the expected texts add it where needed.
const std::string kRule = "  added:\n    endpoints:\n      - {host: added.example.com, port: 443}";

TEST(PolicyTextEdit, yamlScalarQuotesOnlyWhatNeedsIt) {
  // The pairs cover each reason for quoting and the escapes. The NUL case passes an explicit
  // length of 4, because a plain literal would end at the zero byte. "true" stays plain, and the
  // accented letter shows that ordinary non-ASCII text is not escaped.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/local_lib/a.b", "/usr/local_lib/a.b"},
      {"true", "true"},
      {"", "\"\""},
      {"/a:b", "\"/a:b\""},
      {"/a,b", "\"/a,b\""},
      {"/a#b", "\"/a#b\""},
      {" /a", "\" /a\""},
      {"/a ", "\"/a \""},
      {"-a", "\"-a\""},
      {"?a", "\"?a\""},
      {"/a\\b\"c", "\"/a\\\\b\\\"c\""},
      {"/x\nnetwork_policies: {}", "\"/x\\nnetwork_policies: {}\""},
      {"/a\tb", "\"/a\\tb\""},
      {std::string("/a\0b", 4), "\"/a\\x00b\""},
      {"/a\rb\x7f", "\"/a\\x0Db\\x7F\""},
      {"/a\u0085b\u2028c\u2029", "\"/a\\x85b\\u2028c\\u2029\""},
      {"/caf\u00e9", "/caf\u00e9"},
  };
  for (const auto& [text, scalar] : cases) EXPECT_EQ(Policy::yamlScalar(text), scalar) << text;
}

TEST(PolicyTextEdit, insertingRulesIntoEachSectionForm) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  // In the four-space case the rule moves right by two columns but keeps its inner steps, so
  // "endpoints" ends at six spaces. The "blank lines only" source ends in three line feeds and the
  // result in two, since one is dropped.
  const std::vector<Case> cases{
      {"block section, rules before its trailing blank lines",
       "version: 1\nnetwork_policies:\n  web: # keep\n    endpoints:\n      - {host: a.com, port: 443}\n\n\n"
       "filesystem_policy:\n  read_write: [/dev/null]\n",
       "version: 1\nnetwork_policies:\n  web: # keep\n    endpoints:\n      - {host: a.com, port: 443}\n" + kRule +
           "\n\n\nfilesystem_policy:\n  read_write: [/dev/null]\n"},
      {"header with a comment", "version: 1\nnetwork_policies: # rules\n",
       "version: 1\nnetwork_policies: # rules\n" + kRule + "\n"},
      {"four-space children",
       "version: 1\nnetwork_policies:\n    web:\n        endpoints:\n            - {host: a.com, port: 443}\n",
       "version: 1\nnetwork_policies:\n    web:\n        endpoints:\n            - {host: a.com, port: 443}\n    "
       "added:\n"
       "      endpoints:\n        - {host: added.example.com, port: 443}\n"},
      {"only blank lines and comments", "version: 1\nnetwork_policies:\n\n# later\n\n",
       "version: 1\nnetwork_policies:\n\n# later\n" + kRule + "\n"},
      {"blank lines only", "version: 1\nnetwork_policies:\n\n\n", "version: 1\nnetwork_policies:\n" + kRule + "\n\n"},
      {"no section", "version: 1\n\n\n", "version: 1\n\nnetwork_policies:\n" + kRule + "\n"},
      {"no section, no final line feed", "version: 1", "version: 1\n\nnetwork_policies:\n" + kRule},
  };
  for (const auto& c : cases) {
    auto result = Policy::insertingRules(kRule, c.source);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().description();
    EXPECT_EQ(*result, c.expected) << c.name;
  }

  struct Fault {
    std::string source;
    Policy::ParseError error;
  };
  const std::vector<Fault> faults{
      {"version: 1\nnetwork_policies: {}\n",
       {2, "network_policies", "can't add a rule to a flow-style network_policies mapping"}},
      {"version: 1\n\nnetwork_policies: ~\n",
       {3, "network_policies", "can't add a rule to a flow-style network_policies mapping"}},
      {"version: 1\nnetwork_policies:\n  added:\n    endpoints: []\n", {3, "added", "duplicate key"}},
      {"version: 2\n", {1, "version", "must be 1"}},
  };
  for (const auto& f : faults) {
    auto result = Policy::insertingRules(kRule, f.source);
    ASSERT_FALSE(result.ok()) << f.source;
    // Compares line, path and message together, so a right message at a wrong place fails too.
    EXPECT_EQ(result.error(), f.error) << f.source;
  }
  // Provider keys stay reserved for author texts.
  auto reserved = Policy::insertingRules("  _provider_x:\n    endpoints: []", "version: 1\n");
  // The text itself would be well formed; it is the key prefix that makes the reader refuse it.
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().message, "rule keys starting with _provider_ are reserved");
}

TEST(PolicyTextEdit, addingFilesystemPathsInEachListForm) {
  // The sections below start directly with the children of filesystem_policy, so each case spells
  // out only the lines an edit may touch.
  const std::string head = "version: 1\nfilesystem_policy:\n";
  struct Case {
    const char* name;
    std::string section;
    std::string path;
    bool readWrite;
    std::string expected;
  };
  // The cases cover the three ways a path gets in: a new key line, an addition to a flow list and
  // a new block item. In the block case the comment between items is crossed, and the one after
  // the last item stays below the new path.
  const std::vector<Case> cases{
      {"missing key", "  read_write: [/dev/null]\n", "/srv/a b", false,
       "  read_only: [/srv/a b]\n  read_write: [/dev/null]\n"},
      {"empty flow list", "  read_only: []\n  read_write: [/dev/null]\n", "/srv", false,
       "  read_only: [/srv]\n  read_write: [/dev/null]\n"},
      {"flow list with a trailing comment", "  read_write:  [ /dev/null ,/tmp ]   # scratch\n", "/var/x:y", true,
       "  read_write: [/dev/null ,/tmp, \"/var/x:y\"]   # scratch\n"},
      {"block list, ahead of comments after it",
       "  read_write:\n      - /dev/null\n\n      # more\n      - /tmp\n  # trailing\n\n  include_workdir: true\n",
       "/srv", true,
       "  read_write:\n      - /dev/null\n\n      # more\n      - /tmp\n      - /srv\n  # trailing\n\n  "
       "include_workdir: true\n"},
      {"key without items", "  read_write: [/dev/null]\n  read_only:\n  # none yet\n", "/srv", false,
       "  read_write: [/dev/null]\n  read_only:\n    - /srv\n  # none yet\n"},
      {"brackets only in a comment", "  read_write: # see ] and [\n    - /dev/null\n", "/srv", true,
       "  read_write: # see ] and [\n    - /dev/null\n    - /srv\n"},
      {"a path with a line feed stays one path", "  read_write: [/dev/null]\n", "/x\nnetwork_policies: {}", true,
       "  read_write: [/dev/null, \"/x\\nnetwork_policies: {}\"]\n"},
      {"a path with a NUL", "  read_write: [/dev/null]\n", std::string("/a\0b", 4), false,
       "  read_only: [\"/a\\x00b\"]\n  read_write: [/dev/null]\n"},
      {"a path with a tab", "  read_write:\n    - /dev/null\n", "/a\tb", true,
       "  read_write:\n    - /dev/null\n    - \"/a\\tb\"\n"},
  };
  for (const auto& c : cases) {
    auto result = Policy::addingFilesystemPath(c.path, c.readWrite, head + c.section);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().description();
    EXPECT_EQ(*result, head + c.expected) << c.name;
    auto policy = Policy::parse(*result);
    ASSERT_TRUE(policy.ok());
    // The parsed list must end with the raw path, which shows that quotes and escapes undo
    // themselves when read. This matters most for the path with a line feed, which could otherwise
    // add a root key.
    const auto& list = c.readWrite ? policy->filesystem->readWrite : policy->filesystem->readOnly;
    EXPECT_EQ(list.back(), c.path) << c.name;
  }

  // Already listed, compared before quoting: the text comes back byte for byte.
  std::string listed = head + "  read_write: [\"/dev/null\", '/a:b']   \n";
  // The source uses single quotes where yamlScalar would write double ones, and has trailing
  // spaces. Both would change if the line were rewritten.
  EXPECT_EQ(Policy::addingFilesystemPath("/a:b", true, listed).value(), listed);
  // No final line feed stays none.
  EXPECT_EQ(Policy::addingFilesystemPath("/b", true, head + "  read_write: [/dev/null]").value(),
            head + "  read_write: [/dev/null, /b]");

  // Builds a list exactly at the limit: /dev/null plus /p1 to /p255 makes 256 paths, so one more
  // must be refused.
  std::string many = head + "  read_write: [/dev/null";
  for (int i = 1; i < 256; ++i) many += ", /p" + std::to_string(i);
  many += "]\n";
  struct Fault {
    const char* name;
    std::string path;
    bool readWrite;
    std::string text;
    std::string message;
  };
  // The missing section is found by the edit itself and the unknown field by the first parse. The
  // limits on count, length and form surface when the edited text is read. With "~" there are no
  // brackets, so an item is added below a scalar and the reader expects a list.
  const std::vector<Fault> faults{
      {"no section", "/a", false, "version: 1\n", "the policy has no filesystem_policy section"},
      {"invalid policy", "/a", false, "version: 1\nextra: 1\n", "unknown field"},
      {"257th path", "/a", false, many, "at most 256 paths"},
      {"root is never writable", "/", true, head + "  read_write: [/dev/null]\n", "read_write cannot contain /"},
      {"over 4096 bytes", "/" + std::string(4096, 'a'), false, head + "  read_write: [/dev/null]\n",
       "path exceeds 4096 bytes"},
      {"relative path", "a\nb", false, head + "  read_write: [/dev/null]\n", "path must be absolute"},
      {"block item under a scalar", "/a", false, head + "  read_write: [/dev/null]\n  read_only: ~\n",
       "expected a list"},
      {"flow brackets in a trailing comment", "/a", false,
       head + "  read_write: [/dev/null]\n  read_only: [/x] # see [docs]\n",
       "the edited policy would not list the path as given"},
  };
  for (const auto& f : faults) {
    auto result = Policy::addingFilesystemPath(f.path, f.readWrite, f.text);
    ASSERT_FALSE(result.ok()) << f.name;
    // Only the start of the message is compared, so a case may give just the beginning of a longer
    // message.
    EXPECT_EQ(result.error().message.substr(0, f.message.size()), f.message)
        << f.name << ": " << result.error().description();
  }
}

// Random edits of a commented policy: a successful edit parses, lists the
// path, and leaves every line the algorithm does not name as it was.
TEST(PolicyTextEdit, editsTouchOnlyTheLinesTheyName) {
  // The first source has a flow list with a comment and a block list followed by a comment, so
  // both forms are edited. The second has its items at the key's own indentation and no read_only,
  // which exercises the new key line.
  const std::vector<std::string> sources{
      "# policy\nversion: 1\nfilesystem_policy:\n  # lists\n  read_write: [/dev/null] # w\n\n  read_only:\n"
      "    - /usr\n    # end\n\nnetwork_policies:\n  web:\n    endpoints:\n      - {host: a.com, port: 443}\n\n",
      "version: 1\nfilesystem_policy:\n    read_write:\n    - /dev/null\n",
  };
  // Chosen to provoke quoting and escaping: YAML indicators, line breaks, a tab, brackets and
  // multi-byte characters.
  const std::vector<std::string> pieces{"a",  "b c", ":",      "#",      "\"", "\\", "\n",
                                        "\t", "-",   "\u2028", "\u00e9", "]",  "["};
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const std::string& source = sources[round % sources.size()];
    std::string path = "/";
    for (int n = std::uniform_int_distribution<int>(0, 5)(random); n > 0; --n) {
      path += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    bool readWrite = random() % 2;
    auto result = Policy::addingFilesystemPath(path, readWrite, source);
    // Refused edits are skipped, not counted as failures. Zero pieces leave the path "/", for
    // example, which read_write does not accept.
    if (!result.ok()) continue;
    auto policy = Policy::parse(*result);
    ASSERT_TRUE(policy.ok()) << *result;
    const auto& list = readWrite ? policy->filesystem->readWrite : policy->filesystem->readOnly;
    // The pieces cannot spell /dev/null or /usr, so the path is new to the list and must be its
    // last entry.
    EXPECT_EQ(list.back(), path);

    // Lines of the source missing from the result: at most the one key line
    // a flow edit rewrites; the result has at most one line the source lacks.
    std::vector<std::string> before, after;
    auto split = [](const std::string& text, std::vector<std::string>& lines) {
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
      // The rest after the last line feed is kept even when empty, so a lost or added final line
      // feed counts as a change.
      lines.push_back(text.substr(start));
    };
    split(source, before);
    split(*result, after);
    std::size_t i = 0, j = 0, changed = 0;
    // Walks both texts together. If the result is longer and its next line matches the current
    // source line, one line was inserted; otherwise the pair counts as a rewritten line.
    while (i < before.size() && j < after.size()) {
      if (before[i] == after[j]) {
        ++i, ++j;
      } else if (after.size() > before.size() && j + 1 < after.size() && before[i] == after[j + 1]) {
        ++j, ++changed;  // an inserted line
      } else {
        ++i, ++j, ++changed;  // a rewritten line
      }
    }
    changed += (before.size() - i) + (after.size() - j);
    // Exactly one, not at most one: the path was not listed before, so a successful edit has to
    // show somewhere.
    EXPECT_EQ(changed, 1u) << *result;
    EXPECT_LE(after.size(), before.size() + 1);
  }
}

// Parses the source and layers two providers on it, one with two endpoints on different ports and
// one with a wildcard host on two ports. They come out as two rules after the author's own.
Policy layered(const std::string& source) {
  auto policy = Policy::parse(source);
  EXPECT_TRUE(policy.ok()) << policy.error().description();
  using PE = Policy::ProviderEndpoint;
  return policy->withProviderLayer({{"GitHub", {PE("api.github.com", {443}), PE("140.82.112.6", {22})}},
                                    {"Other Org", {PE("*.other.example", {443, 8443})}}});
}

// The managed flag is not written to the text, so rules that are read back lack it and the layered
// ones must have it cleared before they are compared.
std::vector<Policy::NetworkRule> unmanaged(std::vector<Policy::NetworkRule> rules) {
  for (auto& rule : rules) {
    for (auto& endpoint : rule.endpoints) endpoint.managed = false;
  }
  return rules;
}

TEST(PolicyTextEdit, effectiveTextReadsAsTheProviderLayeredRules) {
  const std::string web = "  web:\n    endpoints:\n      - {host: a.com, port: 443}\n";
  struct Case {
    const char* name;
    std::string source;
    std::string expectedTail;  // the effective text ends with it
  };
  // The block section and the missing section take the insertion path. The flow and null sections
  // are refused there and go through the replacement, and the process section checks that the text
  // after the replaced lines survives.
  const std::vector<Case> cases{
      {"block section", "version: 1\nnetwork_policies:\n" + web + "\n# end\n", ""},
      {"flow section",
       "version: 1\nnetwork_policies: {web: {endpoints: [{host: a.com, port: 443}]}}\nprocess:\n  run_as_user: "
       "sandbox\n",
       "process:\n  run_as_user: sandbox\n"},
      {"null section", "version: 1\nnetwork_policies: ~\n", ""},
      {"no section", "version: 1\n", ""},
  };
  for (const auto& c : cases) {
    Policy policy = layered(c.source);
    std::string text = policy.effectiveYAML();
    // Provider keys must be allowed here, since the effective text contains keys with the reserved
    // prefix.
    auto reread = vizarovav::parsePolicy(text, vizarovav::ProviderKeys::allowed);
    ASSERT_TRUE(reread.ok()) << c.name << ": " << reread.error().description() << "\n" << text;
    EXPECT_EQ(reread->networkPolicies, unmanaged(policy.networkPolicies)) << c.name << "\n" << text;
    // The first and last occurrence coincide only if the header appears once.
    EXPECT_EQ(text.find("network_policies:"), text.rfind("network_policies:")) << c.name << ": one root key\n" << text;
    EXPECT_EQ(text.substr(text.size() - c.expectedTail.size()), c.expectedTail) << c.name;
  }

  // The block section keeps every author line and gains the rules in place.
  std::string source = "version: 1\nnetwork_policies:\n" + web + "\n# end\n";
  // Comments are not blank lines: the rules follow the section's last comment.
  Policy withProviders = layered(source);
  // Index 0 is the author's "web" rule, and 1 and 2 are the provider rules. The whole source comes
  // first because "# end" counts as part of the section.
  EXPECT_EQ(withProviders.effectiveYAML(), source + Policy::yaml(withProviders.networkPolicies[1], "  ") + "\n" +
                                               Policy::yaml(withProviders.networkPolicies[2], "  ") + "\n");

  // Without provider rules the text is the source exactly.
  auto plain = Policy::parse(source);
  EXPECT_EQ(plain->effectiveYAML(), source);
}

TEST(PolicyTextEdit, effectiveTextFallsBackToTheSourceNeverToAnInvalidText) {
  // The provider rule would be ambiguous with the author's endpoint.
  std::string source =
      "version: 1\nnetwork_policies:\n  web:\n    endpoints:\n      - {host: api.github.com, port: 443, tls: skip}\n";
  // Must exist before effectiveYAML runs, so that it catches the line logged there.
  LogCapture log;
  // The author's endpoint skips TLS for the host and port that the provider rule also names, so
  // the combined text does not read back as a policy. The section is already in block form, so no
  // replacement is tried.
  EXPECT_EQ(layered(source).effectiveYAML(), source);
  EXPECT_TRUE(log.contains("[VizaRovavPolicy] effective policy text is the source alone"));
}

}  // namespace
}  // namespace halcyte
