#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SandboxEngine/trace/cloud_trace_uploader.h"
#include "SandboxEngine/trace/trace_test_support.h"

namespace halcyte {
namespace {

using U = CloudTraceUploader;
using Level = CloudTracePolicy::Level;

TraceEvent event(std::string url = "https://shop.test/") { return TraceEvent("e-1", 1780000000.0, "POST", url); }

// Headers: the six secret names by any spelling, and any value over 8 KiB.
TEST(TraceRedaction, HidesSecretHeadersAndOversizeValues) {
  const std::string limit(8192, 'n');
  auto headers = U::redactHeaders(TraceEvent::Headers{{"Authorization", "Bearer abc"},
                                                      {"COOKIE", "sid=1"},
                                                      {"X-Api-Key", "k"},
                                                      {"x-AUTH-token", "t"},
                                                      {"Proxy-Authorization", "Basic x"},
                                                      {"Content-Type", "application/json"},
                                                      {"Accept", "*/*"},
                                                      {"X-Note", limit},
                                                      {"X-Long", limit + "n"}});
  ASSERT_TRUE(headers);
  const TraceEvent::Headers expected{{"Authorization", "***"}, {"COOKIE", "***"},        {"X-Api-Key", "***"},
                                     {"x-AUTH-token", "***"},  {"Proxy-Authorization", "***"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "*/*"},        {"X-Note", limit},        {"X-Long", "***"}};
  EXPECT_EQ(*headers, expected);
  EXPECT_FALSE(U::redactHeaders(std::nullopt));
  EXPECT_EQ(U::contentType(TraceEvent::Headers{{"CONTENT-TYPE", "Application/JSON; charset=UTF-8"}}),
            "application/json; charset=utf-8");
  EXPECT_FALSE(U::contentType(TraceEvent::Headers{{"Accept", "text/html"}}));
}

// URL-encoded text (bodies and query strings): pieces, order and names stay;
// only values under secret-looking names become "***".
TEST(TraceRedaction, RewritesOnlySecretValuesOfURLEncodedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a=1&api_key=xyz&b", "a=1&api_key=***&b"},
      {"a=1&&b=2", "a=1&&b=2"},                       // an empty piece stays
      {"pass%77ord=hunter2", "pass%77ord=***"},       // decoded to match, kept encoded
      {"pass%7word=x&%zz=1", "pass%7word=x&%zz=1"},   // bad escapes: the name is taken as written
      {"Access_Token=a=b", "Access_Token=***"},       // the value is everything after the first "="
      {"=secret&token", "=secret&token"},             // empty name; a bare name has no value
      {"user+password=x", "user+password=***"},       // "+" is not a space, but still contains the pattern
      {"pass%C3word=x", "pass%C3word=x"},             // decodes to invalid UTF-8: undecoded, no match
      {"to\xE2\x84\xAA" "en=1", "to\xE2\x84\xAA" "en=***"},  // KELVIN SIGN lower-cases to "k"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(U::redactURLEncoded(c.in), c.out) << c.in;
}

// Query strings of all four URLs go through the same rule; the path, the
// fragment and URLs without a query are left as they are.
TEST(TraceRedaction, HidesSecretQueryParametersOfEveryURL) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a.test/cb?code=1&state=2&access_token=abc#frag?token=x",
       "https://a.test/cb?code=1&state=2&access_token=***#frag?token=x"},
      {"https://a.test/reset?Reset_Token=abc&lang=en", "https://a.test/reset?Reset_Token=***&lang=en"},
      {"https://a.test/token/path", "https://a.test/token/path"},
      {"https://a.test/?", "https://a.test/?"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(U::redactURLQuery(c.in), c.out) << c.in;

  TraceEvent e = event("https://a.test/?pwd=1&q=2");
  e.documentUrl = "https://a.test/doc?session_token=9";
  e.frameUrl = "https://a.test/frame?apikey=3";
  e.redirectFrom = "https://a.test/login?password=4";
  e.errorText = "net::ERR_FAILED?token=5";  // not a URL: as captured
  U::redactSecrets(e);
  EXPECT_EQ(e.url, "https://a.test/?pwd=***&q=2");
  EXPECT_EQ(e.documentUrl, "https://a.test/doc?session_token=***");
  EXPECT_EQ(e.frameUrl, "https://a.test/frame?apikey=***");
  EXPECT_EQ(e.redirectFrom, "https://a.test/login?password=***");
  EXPECT_EQ(e.errorText, "net::ERR_FAILED?token=5");
}

// JSON: secret keys lose their whole value at any depth, arrays are walked,
// anything at depth 64 is replaced, and what does not parse is sent as it is.
TEST(TraceRedaction, RewritesJSONValuesUnderSecretKeys) {
  auto json = [](const std::string& text) { return nlohmann::json::parse(U::redactJSON(text)); };
  EXPECT_EQ(json(R"({"token":{"a":1},"n":5})"), nlohmann::json::parse(R"({"token":"***","n":5})"));
  EXPECT_EQ(json(R"([{"Secret":1,"x":"password"},{"Secret":[1]}])"),
            nlohmann::json::parse(R"([{"Secret":"***","x":"password"},{"Secret":"***"}])"));
  EXPECT_EQ(U::redactJSON(R"("bare")"), R"("bare")");
  EXPECT_EQ(U::redactJSON("42"), "42");
  EXPECT_EQ(U::redactJSON(R"({"token": )"), R"({"token": )");
  EXPECT_EQ(U::redactJSON("not json"), "not json");

  // 64 nested arrays: the innermost element sits at depth 64.
  std::string deep = std::string(64, '[') + "1" + std::string(64, ']');
  auto redacted = json(deep);
  const nlohmann::json* inner = &redacted;
  for (int depth = 0; depth < 63; ++depth) inner = &inner->at(0);
  EXPECT_EQ(inner->at(0), "***");
  EXPECT_EQ(json(R"({"a":[1,{"b":true}]})"), nlohmann::json::parse(R"({"a":[1,{"b":true}]})"));

  // Far past the depth limit: still parsed and redacted, shallow secrets included.
  std::string abyss = R"({"token":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(json(abyss)["token"], "***");
}

// The whole event: form fields, the body by its type and size, and at level
// full a JSON response body; the level filter drops what it must first.
TEST(TraceRedaction, RedactsAWholeEventAfterTheLevelFilter) {
  TraceEvent e = event();
  e.requestHeaders = TraceEvent::Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "c"}};
  e.responseHeaders = TraceEvent::Headers{{"Set-Cookie", "s"}, {"Content-Type", "application/vnd.api+json"}};
  e.postData = "user=ann&password=it%27s";
  e.responseBody = R"({"access_token":"abc","expires":3600})";
  e.responseBodyTruncated = false;
  e.formFields = std::vector<TraceEvent::FormFieldSnapshot>{
      {"pin", "PASSWORD", "1234"}, {"confirm_pwd", "text", "x"}, {"", "text", "keep"}, {"user", "text", "ann"}};

  TraceEvent basic = U::filter(e, Level::basic);
  EXPECT_FALSE(basic.requestHeaders || basic.responseHeaders || basic.postData || basic.responseBody ||
               basic.responseBodyTruncated || basic.formFields);
  TraceEvent headers = U::filter(e, Level::headers);
  EXPECT_EQ(headers.requestHeaders->at("Cookie"), "***");
  EXPECT_FALSE(headers.postData || headers.responseBody || headers.formFields);

  TraceEvent full = U::filter(e, Level::full);
  EXPECT_EQ(full.responseHeaders->at("Set-Cookie"), "***");
  EXPECT_EQ(full.postData, "user=ann&password=***");
  EXPECT_EQ(nlohmann::json::parse(*full.responseBody), nlohmann::json::parse(R"({"access_token":"***","expires":3600})"));
  const std::vector<std::string> values = {"***", "***", "keep", "ann"};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*full.formFields)[i].value, values[i]) << i;
  EXPECT_EQ((*full.formFields)[0].type, "PASSWORD");

  // Bodies by type and size.
  struct Case {
    const char* what;
    std::optional<std::string> type;
    std::string body;
    std::string expected;
  } cases[] = {
      {"JSON", "application/json", R"({"pwd":1})", R"({"pwd":"***"})"},
      {"text", "text/plain", "password=1", "password=1"},
      {"no type", std::nullopt, "password=1", "password=1"},
      {"broken JSON", "application/json", R"({"pwd":)", R"({"pwd":)"},
      {"over 256 KiB", "application/json", std::string(262145, ' '), "***"},
      {"at 256 KiB", "text/plain", std::string(262144, 'x'), std::string(262144, 'x')},
  };
  for (const auto& c : cases) {
    TraceEvent body = event();
    if (c.type) body.requestHeaders = TraceEvent::Headers{{"content-type", *c.type}};
    body.postData = c.body;
    U::redactSecrets(body);
    EXPECT_EQ(body.postData, c.expected) << c.what;
  }

  // Response bodies: JSON by the response's type (or its MIME type), others as captured.
  TraceEvent html = event();
  html.responseHeaders = TraceEvent::Headers{{"Content-Type", "text/html"}};
  html.responseBody = R"({"token":"t"})";
  U::redactSecrets(html);
  EXPECT_EQ(html.responseBody, R"({"token":"t"})");
  TraceEvent typed = event();
  typed.mimeType = "application/json";
  typed.responseBody = std::string(262145, ' ');
  U::redactSecrets(typed);
  EXPECT_EQ(typed.responseBody, "***");

  // Absent stays absent, empty stays empty.
  TraceEvent bare = event();
  bare.formFields = std::vector<TraceEvent::FormFieldSnapshot>{};
  U::redactSecrets(bare);
  EXPECT_TRUE(bare.formFields && bare.formFields->empty());
  EXPECT_FALSE(bare.requestHeaders || bare.postData);
}

}  // namespace
}  // namespace halcyte
