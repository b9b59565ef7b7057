#include "SandboxEngine/trace/url_host.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(URLHost, ReadsTheHostWithoutUserInformationOrPort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.com/path?q=1#f", "example.com"},
      {"https://user:pw@Example.COM:8443/", "Example.COM"},
      {"http://a.test", "a.test"},
      {"http://a.test?x=@b.test", "a.test"},
      {"http://[::1]:8080/", "::1"},
      {"ws://10.0.0.1:9/", "10.0.0.1"},
      {"data:text/plain,hello", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"http://a b.test/", std::nullopt},
      {"http://a.test:80x/", std::nullopt},
      {"1http://a.test/", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(urlHost(url), host) << url;
}

TEST(URLReference, KeepsPathAndQueryAsWrittenAndRefusesWhatIsNotAURL) {
  struct Case {
    std::string text;
    bool parses;
    std::string path;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"https://a.test/a/b?x=1#f", true, "/a/b", "x=1"},
      {"https://a.test", true, "", std::nullopt},
      {"https://a.test/?", true, "/", ""},
      {"https://a.test/caf%C3%A9%20x", true, "/caf%C3%A9%20x", std::nullopt},
      {"https://a.test/über", true, "/über", std::nullopt},
      {"about:blank", true, "blank", std::nullopt},
      {"/relative/path?q", true, "/relative/path", "q"},
      {"", true, "", std::nullopt},
      {"not a url", false, "", std::nullopt},
      {"https://a.test/%zz", false, "", std::nullopt},
      {"https://a.test/%4", false, "", std::nullopt},
      {"https://a.test/a|b", false, "", std::nullopt},
      {"https://a.test/?q=[1]", false, "", std::nullopt},
      {"https://a.test/#a#b", false, "", std::nullopt},
      {"https://a.test:x/", false, "", std::nullopt},
      {"https://[::1/", false, "", std::nullopt},
      {"ht tp://a.test/", false, "", std::nullopt},
      {"1a:b", false, "", std::nullopt},
      {"https://a.test/\x7f", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = parseURLReference(c.text);
    ASSERT_EQ(parts.has_value(), c.parses) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->path, c.path) << c.text;
    EXPECT_EQ(parts->query, c.query) << c.text;
  }
}

}  // namespace
}  // namespace halcyte
