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

}  // namespace
}  // namespace halcyte
