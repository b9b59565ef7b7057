/*
 * Checks the reader's building blocks one at a time: scalars, lists, mappings, warnings, host
 * patterns, ports and address ranges. Most tests put a small YAML text through faultOf, which runs
 * one reader call on the root and turns a thrown ReaderFault into a value. They then compare the
 * fault's message, and often its line and path, or the value the call read. Larger sets of inputs
 * stand in tables where a null message or an empty optional marks the expected outcome. The
 * warning tests use a Reader object instead, since warnings gather in it.
 */
#include "SandboxEngine/policy/policy_reader.h"

#include <gtest/gtest.h>

#include <functional>

namespace halcyte::vizarovav {
namespace {

// Loads `text` and runs `read` on its root, giving the fault, if any.
std::optional<ParseError> faultOf(const std::string& text, const std::function<void(const YamlNode&)>& read) {
  // The document lives only inside this function, so a callback has to copy out what it wants to
  // keep and must not hold on to a node.
  auto document = YamlDocument::load(text);
  EXPECT_TRUE(document.ok()) << text;
  try {
    read(*document->root());
  } catch (const ReaderFault& fault) {
    // Only reader faults become a result; another exception leaves the function and fails the
    // test.
    return fault.error;
  }
  return std::nullopt;
}

// Gives the value of the first key, so in "k: 1" it is the node for 1. The root has to be a
// mapping with at least one entry.
const YamlNode& valueOf(const YamlNode& root) { return root.value(0); }

// The line and the path are each left out, with their colon, when they are missing or empty.
TEST(ParseError, describesLinePathAndMessage) {
  EXPECT_EQ((ParseError{3, "version", "must be 1"}).description(), "line 3: version: must be 1");
  EXPECT_EQ((ParseError{std::nullopt, "", "policy exceeds 4 MiB"}).description(), "policy exceeds 4 MiB");
  EXPECT_EQ((ParseError{std::nullopt, "network_policies", "x"}).description(), "network_policies: x");
  EXPECT_EQ((ParseError{1, "", "expected a mapping"}).description(), "line 1: expected a mapping");
}

// Integers and truth values must be plain scalars of the strict forms.
TEST(ReaderPrimitives, readIntegersAndTruthValuesStrictly) {
  // An empty optional means the text must be refused. The table holds both ends of the 64-bit
  // range and the first number above it, and shows that 01 is decimal 1 and that a sign needs
  // digits.
  struct Case {
    const char* value;
    std::optional<std::int64_t> integer;
  } integers[] = {
      {"1", 1},     {"01", 1},   {"+1", 1},        {"-42", -42},  {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},         {"9223372036854775808", std::nullopt},
      {"'1'", std::nullopt},     {"1.0", std::nullopt},           {"0x10", std::nullopt},
      {"1_000", std::nullopt},   {"\"\"", std::nullopt},          {"~", std::nullopt},
      {"[1]", std::nullopt},     {"+", std::nullopt},
  };
  for (const auto& c : integers) {
    std::int64_t read = 0;
    auto fault = faultOf(std::string("k: ") + c.value + "\n",
                         [&](const YamlNode& root) { read = Reader::integer(valueOf(root), "k"); });
    if (c.integer) {
      EXPECT_FALSE(fault) << c.value;
      EXPECT_EQ(read, *c.integer) << c.value;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the fault and must not run
      // without one.
      ASSERT_TRUE(fault) << c.value;
      EXPECT_EQ(fault->message, "expected an integer");
      EXPECT_EQ(fault->line, 1);
      EXPECT_EQ(fault->path, "k");
    }
  }

  // Upper and mixed case pass, but yes and on, which older YAML rules read as true, are refused,
  // as is quoted text.
  struct BoolCase {
    const char* value;
    std::optional<bool> truth;
  } bools[] = {{"true", true},           {"TRUE", true},          {"False", false},        {"'true'", std::nullopt},
               {"yes", std::nullopt},    {"on", std::nullopt},    {"1", std::nullopt},     {"~", std::nullopt}};
  for (const auto& c : bools) {
    bool read = false;
    auto fault = faultOf(std::string("k: ") + c.value + "\n",
                         [&](const YamlNode& root) { read = Reader::boolean(valueOf(root), "k"); });
    if (c.truth) {
      EXPECT_FALSE(fault) << c.value;
      EXPECT_EQ(read, *c.truth) << c.value;
    } else {
      ASSERT_TRUE(fault) << c.value;
      EXPECT_EQ(fault->message, "expected true or false");
    }
  }
}

// A plain null is an empty list but not a string; quoted it is the reverse.
TEST(ReaderPrimitives, distinguishPlainNullFromQuotedText) {
  // The empty string gives "k: " with nothing after it, which YAML reads as null.
  for (const char* value : {"~", "null", "", "NULL"}) {
    // The starting element shows that the call really assigned an empty list; with an empty vector
    // the check below would pass even if nothing had been stored.
    std::vector<std::string> read{"sentinel"};
    EXPECT_FALSE(faultOf(std::string("k: ") + value + "\n",
                         [&](const YamlNode& root) { read = Reader::strings(valueOf(root), "k"); }));
    EXPECT_TRUE(read.empty()) << value;
    auto fault = faultOf(std::string("k: ") + value + "\n", [](const YamlNode& root) { Reader::string(valueOf(root), "k"); });
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message, "expected a string");
  }
  auto quoted = faultOf("k: 'null'\n", [](const YamlNode& root) { Reader::sequence(valueOf(root), "k"); });
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->message, "expected a list");
  std::string text;
  EXPECT_FALSE(faultOf("k: ''\n", [&](const YamlNode& root) { text = Reader::string(valueOf(root), "k"); }));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(faultOf("k: 'null'\n", [&](const YamlNode& root) { text = Reader::string(valueOf(root), "k"); }));
  EXPECT_EQ(text, "null");
  // Only the usual spellings count as null, so this mixed case stays text. The loaded document is
  // a temporary that lasts to the end of the statement, long enough for the call.
  EXPECT_FALSE(Reader::isNull(*YamlDocument::load("nULL").value().root()));

  // An element's fault names the element's line and index.
  auto element = faultOf("k:\n  - a\n  - [b]\n", [](const YamlNode& root) { Reader::strings(valueOf(root), "k"); });
  ASSERT_TRUE(element);
  EXPECT_EQ(element->line, 3);
  EXPECT_EQ(element->path, "k[1]");
}

// The key-type test runs over the whole mapping before the allowed-key test,
// and an unknown key is reported at its value's line.
TEST(ReaderPrimitives, checkMappingKeysInTheirOrder) {
  const std::vector<std::string_view> allowed{"a"};
  auto keyType = faultOf("x: 1\n? [k]\n: 2\n", [&](const YamlNode& root) { Reader::mapping(root, "", allowed); });
  ASSERT_TRUE(keyType);
  EXPECT_EQ(keyType->message, "keys must be strings");
  EXPECT_EQ(keyType->line, 2);

  auto unknown = faultOf("a: 1\nx:\n  - 1\ny: 2\n", [&](const YamlNode& root) { Reader::mapping(root, "top", allowed); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message, "unknown field");
  EXPECT_EQ(unknown->path, "top.x");
  EXPECT_EQ(unknown->line, 3);

  auto notMapping = faultOf("- a\n", [&](const YamlNode& root) { Reader::mapping(root, "", allowed); });
  ASSERT_TRUE(notMapping);
  EXPECT_EQ(notMapping->message, "expected a mapping");

  // Keys of equal text that the YAML reader let pass: the later value wins.
  const std::vector<std::string_view> one{"1"};
  std::string value;
  // The plain 1 and the quoted '1' differ for YAML but have the same text, so both land on one
  // field. The value is copied into a string while the document still exists.
  EXPECT_FALSE(faultOf("1: first\n'1': second\n", [&](const YamlNode& root) {
    value = Reader::string(*Reader::mapping(root, "", one).get("1"), "1");
  }));
  EXPECT_EQ(value, "second");
}

// The second "b" is dropped and does not move the first. The replay of warnings for shared
// endpoints counts on this order.
TEST(ReaderPrimitives, keepWarningsOnceInOrderOfFirstIssue) {
  Reader reader;
  reader.warn("b");
  reader.warn("a");
  reader.warn("b");
  EXPECT_EQ(reader.warnings(), (std::vector<std::string>{"b", "a"}));
}

TEST(HostPatterns, acceptAndRefuseAsTheWildcardRulesSay) {
  // The refused cases come in groups: no address with a prefix and no bare IPv6, too few labels,
  // '**' elsewhere than as the first label, and a partial '*' after the first label. "*.example."
  // shows that the empty label after a final dot does not count towards three.
  struct Case {
    const char* host;
    const char* message;  // null: accepted
  } cases[] = {
      {"localhost", nullptr},
      {"my_host", nullptr},
      {"[::1]", nullptr},
      {"*.example.com", nullptr},
      {"**.example.com", nullptr},
      {"api-*.example.com", nullptr},
      {"api.*.example.com", nullptr},
      {"10.0.0.1/24", "host must be a hostname, IP address or wildcard pattern"},
      {"::1", "host must be a hostname, IP address or wildcard pattern"},
      {"*.com", "a wildcard host needs at least three DNS labels"},
      {"*.example.", "a wildcard host needs at least three DNS labels"},
      {"a**.example.com", "'**' is allowed only as the whole first label"},
      {"api.**.com", "'**' is allowed only as the whole first label"},
      {"api.x*.example.com", "'*' in a later label must be the whole label"},
  };
  for (const auto& c : cases) {
    // The host under test is passed as text; the small document only supplies a node, so that the
    // fault has a line to report.
    auto fault = faultOf("h: x\n", [&](const YamlNode& root) { Reader::validateHost(c.host, &valueOf(root), "p.host"); });
    if (!c.message) {
      EXPECT_FALSE(fault) << c.host;
      continue;
    }
    ASSERT_TRUE(fault) << c.host;
    EXPECT_EQ(fault->message, c.message) << c.host;
    EXPECT_EQ(fault->path, "p.host");
    EXPECT_EQ(fault->line, 1);
  }
}

TEST(Ports, readOneTo65535) {
  // The numbers sit on both sides of each limit. Quoted and null values fail earlier, as no
  // integer at all, and so carry the other message.
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {{"1", nullptr},
               {"65535", nullptr},
               {"0", "port must be 1-65535"},
               {"65536", "port must be 1-65535"},
               {"-1", "port must be 1-65535"},
               {"'443'", "expected an integer"},
               {"~", "expected an integer"}};
  for (const auto& c : cases) {
    auto fault = faultOf(std::string("p: ") + c.value + "\n", [](const YamlNode& root) { Reader::port(valueOf(root), "p"); });
    if (!c.message) {
      EXPECT_FALSE(fault) << c.value;
    } else {
      ASSERT_TRUE(fault) << c.value;
      EXPECT_EQ(fault->message, c.message) << c.value;
    }
  }
}

TEST(IPv4Ranges, readCanonicalAddressesAndPrefixes) {
  struct Case {
    const char* text;
    std::optional<IPv4Range> range;
  } cases[] = {
      {"1.2.3.4", IPv4Range{0x01020304, 0xFFFFFFFF}},
      {"10.1.2.3/8", IPv4Range{0x0A000000, 0xFF000000}},
      {"1.2.3.4/+8", IPv4Range{0x01000000, 0xFF000000}},
      {"0.0.0.0/0", IPv4Range{0, 0}},
      {"1.2.3.4/-0", IPv4Range{0, 0}},
      {"1.2.3.4/032", IPv4Range{0x01020304, 0xFFFFFFFF}},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/8/8", std::nullopt},
      {"1.2.3.4/-8", std::nullopt},
      {"010.1.2.3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Reader::parseIPv4Range(c.text), c.range) << c.text;
}

// IPv6 entries are skipped silently; malformed and blocked entries are
// dropped with a warning naming their index.
TEST(IPv4Ranges, filterAllowedEntries) {
  Reader reader;
  auto ranges = reader.filterAllowedIPs({"10.0.0.0/8", "fd00::/8", "bogus", "127.0.0.0/24", "169.254.1.0/24",
                                         "0.0.0.0/0", "10.0.0.0/8"},
                                        "e.allowed_ips");
  EXPECT_EQ(ranges, (std::vector<IPv4Range>{{0x0A000000, 0xFF000000}, {0x0A000000, 0xFF000000}}));
  const std::string blocked =
      "' overlaps a blocked range (loopback, link-local or unspecified) \u2014 connections through this endpoint will "
      "be refused";
  // The indexes 2 to 5 are positions in the list as given, not among the entries that were kept,
  // and nothing is said about the IPv6 entry at 1.
  EXPECT_EQ(reader.warnings(),
            (std::vector<std::string>{
                "e.allowed_ips[2]: invalid IP address or CIDR 'bogus' \u2014 connections through this endpoint will be "
                "refused",
                "e.allowed_ips[3]: '127.0.0.0/24" + blocked,
                "e.allowed_ips[4]: '169.254.1.0/24" + blocked,
                "e.allowed_ips[5]: '0.0.0.0/0" + blocked,
            }));
}

}  // namespace
}  // namespace halcyte::vizarovav
