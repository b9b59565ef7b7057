// What typed address-field text becomes.

#include "halcyte/session/navigation_text.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(NormalizeNavigation, TurnsEachKindOfTypedTextIntoAnAddress) {
  const std::string search(webSearchAddress());
  const std::pair<std::string, std::string> rows[] = {
      {"", "about:blank"},
      {" \t\n ", "about:blank"},
      {"  example.com\n", "https://example.com"},             // a bare host name
      {"docs.example.org/a?b=c", "https://docs.example.org/a?b=c"},
      {"https://example.com/x", "https://example.com/x"},
      {"http://example.com", "http://example.com"},
      {"chrome://settings", "chrome://settings"},
      {"data:text/html,<b>hi</b>", "data:text/html,<b>hi</b>"},
      {"about:version", "about:version"},
      {"file:///tmp/a.html", "file:///tmp/a.html"},
      {"HTTPS://EXAMPLE.COM", "https://HTTPS://EXAMPLE.COM"},  // the prefix test is case-sensitive
      {"localhost", search + "localhost"},                     // a single word is a search
      {"what is 2.5 kg", search + "what%20is%202.5%20kg"},      // a space makes it a search
      {"c++ & co=1#x", search + "c%2B%2B%20%26%20co%3D1%23x"},  // the query value stays one value
      {"caf\xc3\xa9", search + "caf%C3%A9"},
  };
  for (const auto& [typed, expected] : rows) EXPECT_EQ(normalizeNavigation(typed), expected) << typed;
}

TEST(NormalizeNavigation, SearchesAnHttpsAddressWhosePathIsSearchAndKeyQ) {
  std::string_view address = webSearchAddress();
  EXPECT_TRUE(address.starts_with("https://"));
  EXPECT_TRUE(address.ends_with("/search?q="));
}

}  // namespace
}  // namespace halcyte
