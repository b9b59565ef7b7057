/*
 * Checks which middlewares a host selects and how key-like tokens are redacted from a body. The
 * selection test goes through policy text, while the redaction tests call regexMiddleware and
 * regexRedact directly with bodies at the edges of token length, encoding and capacity.
 */
#include "SandboxEngine/egress/middlewares.h"

#include <gtest/gtest.h>

#include "SandboxEngine/egress/sandbox_policy_test_support.h"

namespace halcyte {
namespace {

using namespace vizarovav;

TEST(MiddlewaresTest, SelectsMiddlewaresByHost) {
  // `late` is written first but has order 9, and `early` has order 1. The expected "early,late"
  // shows that the stored order, which middlewares() keeps, is not the written one.
  const auto policy = testing::sandboxPolicy(R"(  r:
    endpoints:
      - host: api.example.com
        port: 443
)", R"(network_middlewares:
  late:
    middleware: vizarovav/regex
    order: 9
    endpoints:
      include: ["*.example.com"]
      exclude: [api.example.com]
  early:
    middleware: vizarovav/regex
    order: 1
    endpoints:
      include: ["*.example.com", example.com]
)");
  auto keys = [&](const std::string& host) {
    std::string out;
    for (const auto& m : middlewares(policy, host)) out += (out.empty() ? "" : ",") + m.key;
    return out;
  };
  EXPECT_EQ(keys("API.Example.com"), "early");
  EXPECT_EQ(keys("www.example.com"), "early,late");
  EXPECT_EQ(keys("example.com"), "early");
  // The trailing dot is not dropped before matching, so this spelling of the name selects nothing.
  EXPECT_EQ(keys("example.com."), "");
  EXPECT_EQ(keys("other.test"), "");
}

TEST(MiddlewaresTest, RedactsTokens) {
  const std::string sixteen = "abcdefghijklmnop";
  const auto never = [](std::string_view) { return false; };
  struct Case {
    std::string body;
    MiddlewareOutcome expected;
  };
  // The second body has a tail of fifteen bytes, one too few. In "sk-sk-" the second prefix
  // consists of token bytes and so joins the tail of the first match, giving one replacement. The
  // invalid bodies cover a stray byte, an encoded surrogate and an overlong form.
  const Case cases[] = {
      {"key=sk-" + sixteen + "&x", MiddlewareOutcome::rewritten("key=[REDACTED]&x", 1)},
      {"key=sk-" + sixteen.substr(1), MiddlewareOutcome::unchanged()},
      {"sk-" + sixteen + "0123_-XYZ tail", MiddlewareOutcome::rewritten("[REDACTED] tail", 1)},
      {"sk-sk-" + sixteen, MiddlewareOutcome::rewritten("[REDACTED]", 1)},
      {"ssk-" + sixteen + "!sk-" + sixteen, MiddlewareOutcome::rewritten("s[REDACTED]![REDACTED]", 2)},
      {"SK-" + sixteen, MiddlewareOutcome::unchanged()},
      {"\xC3\xA9sk-" + sixteen + "\xC3\xA9", MiddlewareOutcome::rewritten("\xC3\xA9[REDACTED]\xC3\xA9", 1)},
      {"", MiddlewareOutcome::unchanged()},
      {"sk-", MiddlewareOutcome::unchanged()},
      {std::string("\xFF", 1), MiddlewareOutcome::failed("vizarovav/regex requires UTF-8 request bodies")},
      {"\xED\xA0\x80", MiddlewareOutcome::failed("vizarovav/regex requires UTF-8 request bodies")},
      {"\xC0\xAF", MiddlewareOutcome::failed("vizarovav/regex requires UTF-8 request bodies")},
      {std::string(262145, 'a'), MiddlewareOutcome::failed("request_body_over_capacity")},
  };
  for (const auto& c : cases) EXPECT_EQ(regexMiddleware(c.body, never), c.expected) << c.body.substr(0, 40);

  // The token takes 19 bytes, 3 for "sk-" and 16 for the tail, so the body is exactly 262144 bytes
  // long, the largest size still processed.
  std::string exact(262144 - 19, ' ');
  exact += "sk-" + sixteen;
  EXPECT_EQ(regexMiddleware(exact, never).kind, MiddlewareOutcome::Kind::rewritten);
  EXPECT_FALSE(regexRedact(std::string(262145, 'a'), never));
}

// `keep` sees each token, last first, and decides which stay.
TEST(MiddlewaresTest, KeepsTheTokensTheCallerNames) {
  const std::string first = "sk-KEEPKEEPKEEPKEEP1", second = "sk-dropdropdropdrop2";
  std::vector<std::string> seen;
  auto result = regexRedact(first + " " + second, [&](std::string_view token) {
    seen.emplace_back(token);
    return token == first;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, first + " [REDACTED]");
  EXPECT_EQ(result->second, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{second, first}));
  // When the only token is kept the count stays 0, so the outcome is unchanged and not a rewrite
  // to the same text.
  EXPECT_EQ(regexMiddleware(first, [](std::string_view) { return true; }), MiddlewareOutcome::unchanged());
}

}  // namespace
}  // namespace halcyte
