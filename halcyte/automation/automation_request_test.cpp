// Parsing of untrusted request bytes: the Content-Length rule, the request
// line, the body, admission, the bearer token and the trace query; and the
// fuzzer's seed corpus replayed.

#include "halcyte/automation/automation_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/test_support.h"

namespace halcyte {
namespace {

// Only "content-length: " with exactly one space, then digits a size can hold.
TEST(AutomationRequest, FindsTheDeclaredBodyLengthByTheExactRule) {
  struct Row {
    std::string head;
    std::optional<std::size_t> length;
  };
  const Row rows[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 7x", 7},
      {"POST / HTTP/1.1\r\nContent-Length:12", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length:  12", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: -1", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", std::nullopt},
      {"POST / HTTP/1.1", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(declaredContentLength(row.head), row.length) << row.head;

  EXPECT_EQ(bodyBytesStillToRead("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), 7u);
  EXPECT_EQ(bodyBytesStillToRead("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabc"), 0u);
  EXPECT_EQ(bodyBytesStillToRead("POST / HTTP/1.1\r\nContent-Length: 10\r\n"), 0u);  // head not complete
  EXPECT_EQ(bodyBytesStillToRead("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n\xff"), 0u);  // not UTF-8
}

// Method and path are the first two words; the body counts only as a JSON object.
TEST(AutomationRequest, ParsesTheRequestLineAndTheBody) {
  auto request = parseAutomationRequest("POST  /sessions   HTTP/1.1 extra\r\nHost: x\r\n\r\n{\"profile\":\"a\"}", 10);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/sessions");
  EXPECT_EQ(request->body, (nlohmann::json{{"profile", "a"}}));
  EXPECT_EQ(request->firstReadLength, 10u);
  EXPECT_TRUE(parseAutomationRequest("GET /x", 6));  // no version, no headers

  for (std::string body : {"[1,2]", "\"text\"", "{\"a\":", "42"}) {
    auto other = parseAutomationRequest("POST /sessions HTTP/1.1\r\n\r\n" + body, 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, nlohmann::json::object()) << body;
  }
  // The proxy forwards bytes: its requests keep no parsed body.
  auto proxied = parseAutomationRequest("POST /cdp/S/x HTTP/1.1\r\n\r\n{\"a\":1}", 0);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->body, nlohmann::json::object());

  for (std::string bad : {"", "GET", "GET\r\n/x HTTP/1.1", "   ", "GET /\xc3(", "\r\n\r\n"})
    EXPECT_FALSE(parseAutomationRequest(bad, bad.size())) << bad;

  // A body nests at most 64 levels; a deeper one is a bad request, however
  // small (brackets inside strings do not count).
  auto nested = [](int levels) {
    return "POST /sessions HTTP/1.1\r\n\r\n{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parseAutomationRequest(nested(64), 0));
  EXPECT_FALSE(parseAutomationRequest(nested(65), 0));
  EXPECT_FALSE(parseAutomationRequest(nested(20000), 0));
  EXPECT_TRUE(parseAutomationRequest("POST /sessions HTTP/1.1\r\n\r\n{\"a\":\"" + std::string(100, '[') + "\"}", 0));
}

// The Host rule: IP literals and localhost, with or without a port; nothing else.
TEST(AutomationRequest, AdmitsOnlyLocalHostNames) {
  for (std::string host : {"127.0.0.1", "127.0.0.1:9222", "10.0.0.5:80", "localhost", "LOCALHOST:1", "[::1]",
                           "[::1]:9222", "[fe80::1]:1", "127.0.0.1:"})
    EXPECT_TRUE(isAdmittedHost(host)) << host;
  for (std::string host : {"", "example.com", "localhost.example", "127.0.0.1.nip.io", "[::1", "::1", "[::1]x",
                           "127.1", "1.2.3.4:80:80", "localhost:abc", "[nothost]"})
    EXPECT_FALSE(isAdmittedHost(host)) << host;

  EXPECT_TRUE(isAdmitted("GET / HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(isAdmitted("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n"));
  EXPECT_FALSE(isAdmitted("GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1\r\n"));  // a "header" in the body
  EXPECT_FALSE(isAdmitted("GET / HTTP/1.1\r\n\r\n"));
}

// The token comes only from a Bearer Authorization header; comparison needs every byte.
TEST(AutomationRequest, ReadsTheBearerTokenAndComparesItWhole) {
  EXPECT_EQ(bearerToken("GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n"), "abc");
  EXPECT_EQ(bearerToken("GET / HTTP/1.1\r\nauthorization: bearer  abc \r\n\r\n"), "abc");
  EXPECT_FALSE(bearerToken("GET / HTTP/1.1\r\nAuthorization: Basic abc\r\n\r\n"));
  EXPECT_FALSE(bearerToken("GET / HTTP/1.1\r\nAuthorization: Bearer\r\n\r\n"));
  EXPECT_FALSE(bearerToken("GET / HTTP/1.1\r\n\r\n"));

  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
}

// Keys as sent, values percent-decoded (or kept when that fails), odd pieces dropped.
TEST(AutomationRequest, ParsesTheTraceQuery) {
  using Query = std::map<std::string, std::string>;
  EXPECT_EQ(parseTraceQuery("S/trace?hostname=a%20b&method=get&flag&x=1=2&status=2&status=4"),
            (Query{{"hostname", "a b"}, {"method", "get"}, {"status", "4"}}));
  EXPECT_EQ(parseTraceQuery("S/trace?q=a+b&bad=%zz&cut=%4&bytes=%ff&h%20k=v"),
            (Query{{"q", "a+b"}, {"bad", "%zz"}, {"cut", "%4"}, {"bytes", "%ff"}, {"h%20k", "v"}}));
  EXPECT_EQ(parseTraceQuery("S?a=1/trace?b=2"), (Query{{"b", "2"}}));  // after the last "?"
  EXPECT_EQ(parseTraceQuery("S/trace"), Query{});
  EXPECT_EQ(percentDecode("%E2%9C%93"), "✓");
}

// Every seed of the fuzzer's corpus goes through the parsers without a crash.
TEST(AutomationRequest, ReadsEveryCorpusSeed) {
  auto folder = testing::sourceDirectory() / "testing/corpus/automation_request";
  int seeds = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string text = bytes.str();
    (void)bodyBytesStillToRead(text);
    if (auto request = parseAutomationRequest(text, text.size())) {
      (void)isAdmitted(request->text);
      (void)bearerToken(request->text);
      (void)parseTraceQuery(request->path);
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 5);
}

}  // namespace
}  // namespace halcyte
