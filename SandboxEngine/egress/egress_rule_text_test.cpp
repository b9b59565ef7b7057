/*
 * Feeds rule texts to the reader and compares the resulting policies, error messages and rewritten
 * texts with fixed expectations. Texts that must read mostly go through the helper parsed, while
 * the table of faults calls parse directly because it needs the error. Sweeps are tested with
 * whole texts going in and coming out. The last test builds random texts and checks that reading,
 * writing and the editor rows agree on one written form.
 */
#include <gtest/gtest.h>

#include <random>

#include "SandboxEngine/egress/egress_policy.h"

namespace halcyte {
namespace {

using P = EgressPolicy;

// Serves the texts that must read. A failure is recorded and a default policy returned, because
// gtest's fatal ASSERT macros work only in functions that return void.
P parsed(std::string_view text) {
  auto result = P::parse(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
  return result.ok() ? result.value() : P();
}

const char* kExample =
    "default deny # office egress\n"
    "allow tcp *.example.com:443,8000-8080\n"
    "allow web api.example.com methods read-only #@until=1700000000\n"
    "#@off deny udp 10.0.0.0/8\n"
    "allow any 192.168.1.10 #@until=stop";

// The worked example reads into the model and writes back in canonical form.
TEST(EgressRuleTextTest, ReadsAndWritesTheExample) {
  P policy = parsed(kExample);
  // An ASSERT, as the lines below index into the rules.
  ASSERT_EQ(policy.rules.size(), 4u);
  EXPECT_EQ(policy.defaultAction, P::DefaultAction::deny);
  EXPECT_EQ(policy.rules[0].target, P::Target::host("example.com", false));
  EXPECT_EQ(policy.rules[0].ports.ranges, (std::vector<P::PortRange>{{443, 443}, {8000, 8080}}));
  EXPECT_EQ(policy.rules[1].methods, std::optional<P::MethodSpec>(P::MethodSpec::readOnly()));
  EXPECT_EQ(policy.rules[1].expiresAt, std::optional<double>(1700000000));
  EXPECT_FALSE(policy.rules[2].enabled);
  EXPECT_EQ(policy.rules[2].target, P::Target::cidr(0x0A000000, 0xFF000000));
  EXPECT_TRUE(policy.rules[3].untilStop);
  // The default has moved to the end, and the comment and the optional word "methods" are gone.
  const std::string written =
      "allow tcp *.example.com:443,8000-8080\n"
      "allow web api.example.com read-only #@until=1700000000\n"
      "#@off deny udp 10.0.0.0/8\n"
      "allow any 192.168.1.10 #@until=stop\n"
      "default deny";
  EXPECT_EQ(policy.serialize(), written);
  EXPECT_EQ(parsed(written), policy);

  // The time equals the expiry, which already counts as expired. The rule is switched off and
  // loses its mark, while the stop rule stays because the last argument is false.
  EXPECT_EQ(P::sweeping(kExample, 1700000000, false),
            std::optional<std::string>("allow tcp *.example.com:443,8000-8080\n"
                                       "#@off allow web api.example.com read-only\n"
                                       "#@off deny udp 10.0.0.0/8\n"
                                       "allow any 192.168.1.10 #@until=stop\n"
                                       "default deny"));
  // Time 0 lies before the expiry, so only the stop rule changes.
  EXPECT_EQ(P::sweeping(kExample, 0, true),
            std::optional<std::string>("allow tcp *.example.com:443,8000-8080\n"
                                       "allow web api.example.com read-only #@until=1700000000\n"
                                       "#@off deny udp 10.0.0.0/8\n"
                                       "#@off allow any 192.168.1.10\n"
                                       "default deny"));
}

// Every reader message, on the line it belongs to (blank and comment lines count).
TEST(EgressRuleTextTest, ReportsEachFaultWithItsLine) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"default", 1, "expected 'default allow' or 'default deny'"},
      {"default deny now", 1, "expected 'default allow' or 'default deny'"},
      {"\n# note\ndefault maybe", 3, "expected 'default allow' or 'default deny'"},
      {"\n\n# c\npermit tcp example.com", 4, "unknown action 'permit' (allow / deny)"},
      {"Permit x", 1, "unknown action 'Permit' (allow / deny)"},
      {"allow", 1, "missing target host / IP / CIDR"},
      {"allow any", 1, "missing target host / IP / CIDR"},
      {"allow tcp example.com GET", 1, "HTTP methods apply only to 'web' rules"},
      {"allow web example.com methods", 1, "expected HTTP methods (e.g. GET,POST) or 'read-only'"},
      {"allow web example.com , ,", 1, "expected HTTP methods (e.g. GET,POST) or 'read-only'"},
      {"allow web example.com GET,PO5T", 1, "bad HTTP method 'PO5T'"},
      {"allow web example.com get,po-st", 1, "bad HTTP method 'PO-ST'"},
      {"allow tcp example.com:80-70", 1, "bad port '80-70'"},
      {"allow tcp example.com:1-2-3", 1, "bad port '1-2-3'"},
      {"allow tcp example.com:1--", 1, "bad port '1--'"},
      {"allow tcp example.com:65536", 1, "bad port '65536'"},
      {"allow tcp example.com:80,x", 1, "bad port 'x'"},
      {"allow tcp 10.0.0.0/33", 1, "bad CIDR '10.0.0.0/33'"},
      {"allow tcp 10.0.0.0/33:x", 1, "bad port 'x'"},
      {"allow tcp 10.0.0/8", 1, "bad CIDR '10.0.0/8'"},
      {"allow tcp 10.0.0.0/8/8", 1, "bad CIDR '10.0.0.0/8/8'"},
      {"allow tcp [::1]", 1, "bad port '1]'"},
      {"allow tcp ok\nallow tcp x:y\npermit z", 2, "bad port 'y'"},
  };
  for (const auto& c : cases) {
    auto result = P::parse(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), (P::ParseError{c.line, c.message})) << c.text;
  }
}

// Words, targets and ports that read, with what they read as.
TEST(EgressRuleTextTest, ReadsTargetsPortsAndMethods) {
  EXPECT_EQ(parsed("").defaultAction, P::DefaultAction::allow);
  EXPECT_TRUE(parsed("# only a comment\n\n").rules.empty());
  EXPECT_EQ(parsed("DEFAULT DENY").defaultAction, P::DefaultAction::deny);
  EXPECT_EQ(parsed("#@off default deny").defaultAction, P::DefaultAction::allow);
  EXPECT_EQ(parsed("allow example.com").rules[0].proto, P::Proto::any);
  EXPECT_EQ(parsed("deny any any").rules[0].target, P::Target::any());
  EXPECT_EQ(parsed("deny tcp *").rules[0].target, P::Target::any());
  EXPECT_EQ(parsed("allow web example.com get, post").rules[0].methods,
            std::optional<P::MethodSpec>(P::MethodSpec::list({"GET", "POST"})));
  EXPECT_EQ(parsed("allow web example.com GET POST").rules[0].methods,
            std::optional<P::MethodSpec>(P::MethodSpec::list({"GETPOST"})));
  EXPECT_TRUE(parsed("allow tcp example.com:").rules[0].ports.isAny());
  EXPECT_TRUE(parsed("allow tcp example.com:,").rules[0].ports.isAny());
  EXPECT_TRUE(parsed("allow tcp example.com:ANY").rules[0].ports.isAny());
  EXPECT_EQ(parsed("allow tcp example.com:-80").rules[0].ports.ranges, (std::vector<P::PortRange>{{80, 80}}));
  // The plus is read as a sign. The dash of "-0" is dropped by the range split, with nothing
  // standing before it, and 0 remains.
  EXPECT_EQ(parsed("allow tcp example.com:+80,-0").rules[0].ports.ranges, (std::vector<P::PortRange>{{80, 80}, {0, 0}}));
  EXPECT_EQ(parsed("allow tcp 10.0.0.0/8:443").rules[0].ports.ranges, (std::vector<P::PortRange>{{443, 443}}));
  // 010 is read as decimal 10 and not as octal 8.
  EXPECT_EQ(parsed("allow tcp 010.001.000.001").rules[0].target, P::Target::cidr(0x0A010001, 0xFFFFFFFF));
  // No octet can be 256, so the token falls through to a host name.
  EXPECT_EQ(parsed("allow tcp 10.0.0.256").rules[0].target, P::Target::host("10.0.0.256", true));
  EXPECT_EQ(parsed("allow tcp :443").rules[0].target, P::Target::host("", true));
  P upper = parsed("allow tcp Example.COM.");
  // Only the case is normalised on reading; the trailing dot stays and is ignored when names are
  // matched.
  EXPECT_EQ(upper.rules[0].target, P::Target::host("example.com.", true));
  EXPECT_EQ(upper.rules[0].text(), "allow tcp example.com.");
  P hostBits = parsed("allow tcp 10.1.2.3/24");
  // The last octet lies outside the /24 mask and is still kept.
  EXPECT_EQ(hostBits.rules[0].text(), "allow tcp 10.1.2.3/24");
  EXPECT_EQ(parsed("allow tcp 0.0.0.0/0").rules[0].text(), "allow tcp 0.0.0.0/0");
  // CR LF is one character: the whole text is one line, and CR is part of a token.
  EXPECT_EQ(P::parse("allow tcp a\r\nallow tcp b").error(), (P::ParseError{1, "HTTP methods apply only to 'web' rules"}));
}

// The annotation grammar: where "#@off" counts and which comments carry "until=".
TEST(EgressRuleTextTest, ReadsAnnotations) {
  EXPECT_TRUE(parsed("#@offline allow tcp x").rules.empty());
  P disabled = parsed("  #@off\tallow tcp x");
  ASSERT_EQ(disabled.rules.size(), 1u);
  EXPECT_FALSE(disabled.rules[0].enabled);
  EXPECT_FALSE(parsed("allow tcp x # until=5").rules[0].expiresAt.has_value());
  EXPECT_EQ(parsed("allow tcp x #@ UNTIL=5").rules[0].expiresAt, std::optional<double>(5));
  EXPECT_FALSE(parsed("allow tcp x #@until=abc").rules[0].expiresAt.has_value());
  EXPECT_FALSE(parsed("allow tcp x # note #@until=5").rules[0].expiresAt.has_value());
  // The first word gives 1000; the second is hexadecimal for 16 and replaces it.
  EXPECT_EQ(parsed("allow tcp x #@until=1e3 until=0x10").rules[0].expiresAt, std::optional<double>(16));
  // The blank ends the word, so the value is empty and the 5 stands alone as a word without
  // meaning.
  EXPECT_FALSE(parsed("allow tcp x #@until= 5").rules[0].expiresAt.has_value());
  EXPECT_TRUE(parsed("allow tcp x #@until=STOP").rules[0].untilStop);
}

// Sweeps report only real changes; a swept disabled rule loses its expiry.
TEST(EgressRuleTextTest, SweepsExpiredAndUntilStopRules) {
  EXPECT_FALSE(P::sweeping("allow tcp x\ndefault deny", 1e12, true).has_value());
  // The second line does not parse, so the sweep leaves the text alone although the expiry is long
  // past.
  EXPECT_FALSE(P::sweeping("allow tcp x #@until=5\npermit y", 1e12, true).has_value());
  EXPECT_FALSE(P::sweeping("allow tcp x #@until=5", 4, false).has_value());
  // Removing the expiry counts as a change even though the rule was already off, and the default
  // line is written although the input had none.
  EXPECT_EQ(P::sweeping("#@off allow tcp x #@until=5", 5, false),
            std::optional<std::string>("#@off allow tcp x\ndefault allow"));
  // The sum is 1091.2, which is rounded down to whole seconds.
  EXPECT_EQ(P::expiry(90.7, 1000.5), 1091);
  // A host that ends in CR would merge with the writer's line feed into one
  // CR LF character and the swept text would no longer read; it is left alone.
  EXPECT_FALSE(P::sweeping("allow tcp x\r #@until=5\nallow tcp y", 10, false).has_value());
  // A NaN expiry is never in force and never falls due; writing keeps it so.
  P nan = parsed("allow tcp x #@until=nan");
  EXPECT_FALSE(nan.rules[0].isEffective(0));
  EXPECT_FALSE(nan.disableExpired(1e18));
  EXPECT_EQ(nan.serialize(), "allow tcp x #@until=nan\ndefault allow");
  EXPECT_EQ(parsed("allow tcp x #@until=-inf").serialize(), "allow tcp x #@until=-inf\ndefault allow");
  // 1e300 does not fit into 64 bits and is clamped to the largest int64_t.
  EXPECT_EQ(parsed("allow tcp x #@until=1e300").serialize(), "allow tcp x #@until=9223372036854775807\ndefault allow");
}

// Writing then reading gives the same policy, up to the documented losses.
TEST(EgressRuleTextTest, SerializeThenParseRoundTrips) {
  const char* texts[] = {
      "allow web *.a.example:80,443 GET,post\ndeny tcp 10.0.0.0/8\ndefault deny",
      "#@off allow udp 192.168.0.0/16:53 #@until=-12\ndeny web any read-only #@until=stop",
      "allow any 1.2.3.4:1-65535\nallow web x methods read-only",
  };
  for (const char* text : texts) {
    P once = parsed(text);
    // Equality holds here because the texts use whole seconds and no rule has both marks; the
    // cases after the loop show what is lost otherwise.
    EXPECT_EQ(parsed(once.serialize()), once) << text;
    EXPECT_EQ(parsed(once.serialize()).serialize(), once.serialize());
  }
  P both = parsed("allow tcp x #@until=7 until=stop");
  EXPECT_EQ(both.serialize(), "allow tcp x #@until=stop\ndefault allow");
  // -0.5 is rounded down and not towards zero, so the written time is earlier and never later.
  P fraction = parsed("allow tcp x #@until=-0.5");
  EXPECT_EQ(fraction.serialize(), "allow tcp x #@until=-1\ndefault allow");
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// Random rule texts: whatever reads, its written form reads back to the same
// policy and writes the same text again; nothing crashes on stray bytes.
TEST(EgressRuleTextTest, WrittenFormIsAFixedPointOfReading) {
  // A mix of valid words, odd spellings and stray bytes. The length is given for the NUL, since a
  // string built from the literal alone would be empty.
  const std::vector<std::string> pieces = {
      "allow", "deny", "DENY", "default", "tcp", "udp", "web", "any", "example.com", "*.example.com", "Ex.COM.",
      "10.0.0.0/8", "010.1.2.3", "1.2.3.4/0", "*", "x:80", "y:80-90,443", "z:-1", "GET,post", "read-only", "methods",
      "#@off", "#@until=5", "#@until=stop", "# c", "\t", "  ", "\xC3\xA9", std::string("\0", 1), "\xFF",
  };
  // The standard fixes the output of mt19937, so the same seed yields the same texts in each run
  // and a failure can be repeated.
  std::mt19937 random(11);
  int read = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    size_t lines = 1 + random() % 4;
    for (size_t l = 0; l < lines; ++l) {
      size_t words = random() % 6;
      for (size_t w = 0; w < words; ++w) text += pieces[random() % pieces.size()] + " ";
      text += "\n";
    }
    auto once = EgressPolicy::parse(text);
    if (!once) continue;
    ++read;
    const std::string written = once->serialize();
    auto again = EgressPolicy::parse(written);
    // Makes control and non-ASCII bytes visible in the failure message.
    auto shown = [](std::string t) {
      std::string out;
      for (unsigned char c : t) out += c < 0x20 || c >= 0x7F ? "\\x" + std::to_string(c) : std::string(1, char(c));
      return out;
    };
    ASSERT_TRUE(again.ok()) << shown(text) << "\n->\n" << shown(written) << "\n: " << again.error().message;
    EXPECT_EQ(again->serialize(), written) << text;
    // The way through the editor rows must lead to the same text: rules to cells, cells to rule
    // text, and that text read again.
    EXPECT_EQ(EgressPolicy::parse(EgressPolicy::pfText(once->editRows(), once->defaultAction == EgressPolicy::DefaultAction::allow))
                  ->serialize(),
              written)
        << text;
  }
  // Guards against a hollow pass: if hardly a text could be read, the loop would have checked next
  // to nothing.
  EXPECT_GT(read, 300);
}

}  // namespace
}  // namespace halcyte
