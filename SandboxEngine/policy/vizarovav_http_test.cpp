/*
 * Pins down how strict the HTTP head parser is, from raw bytes to either a parsed head or a
 * rejection with its exact reason and status. Most inputs are built by one helper, then parsed
 * through a second helper that expects success, or directly where a rejection is expected. The
 * endpoint test feeds heads parsed this way into the authority matching, so a parser regression
 * shows up there too. The tests share no state and may run in any order.
 */
#include "SandboxEngine/policy/vizarovav_http.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using H = VizaRovavHTTP;

// Ends the request line and each field with CR LF, then adds the blank line, so an empty list
// after "GET / HTTP/1.1" gives just that line and the terminator. Fields go in unchecked, which
// lets the tests build broken heads: an empty field after "Host: h" puts the terminator early and
// leaves one more CR LF behind it.
std::string head(std::string_view requestLine, std::initializer_list<std::string_view> fields) {
  std::string out(requestLine);
  out += "\r\n";
  for (auto f : fields) {
    out += f;
    out += "\r\n";
  }
  return out + "\r\n";
}

// A gtest ASSERT macro can't be used in a function that returns a value, so a rejection is
// recorded with EXPECT and an empty head comes back, letting the caller's own checks still run.
H::RequestHead accepted(const std::string& bytes) {
  auto result = H::parseHead(bytes);
  EXPECT_TRUE(result.ok()) << bytes << " -> " << (result.ok() ? "" : result.error().reason);
  return result.ok() ? result.value() : H::RequestHead{};
}

// Every rejection reason, each from the first defect of its head.
TEST(VizaRovavHTTPTest, RejectsEachDefectWithItsReason) {
  const std::string get = "GET / HTTP/1.1";
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The whole head is 16416 bytes: 16 for the request line, 9 for Host, 16389 for X and 2 for the
  // blank line. Cut to 16385 it is one byte over the limit and also has no terminator, so that row
  // shows the size check winning over the terminator check.
  std::string oversized = head(get, {"Host: h", "X: " + std::string(16384, 'a')});
  // 0xC3 0x28 lacks a continuation byte and 0xED 0xA0 0x80 would encode a surrogate, so neither is
  // valid UTF-8. The NUL row passes length 6 explicitly, because a plain literal would end at the
  // NUL. The twenty-digit Content-Length is above the largest unsigned 64-bit value,
  // 18446744073709551615.
  const Case cases[] = {
      {oversized.substr(0, 16385), "HTTP request headers exceed 16384 bytes"},
      {"\nGET / HTTP/1.1\r\n\r\n", "HTTP headers contain bare LF (line feed without carriage return)"},
      {"GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", "HTTP headers contain bare LF (line feed without carriage return)"},
      {head(get, {"Host: h", "X: \xC3\x28"}), "HTTP headers contain invalid UTF-8"},
      {head(get, {"Host: h", "X: \xED\xA0\x80"}), "HTTP headers contain invalid UTF-8"},
      {head(get, {"Host: h"}) + "abc", "HTTP request headers are missing the CRLF terminator"},
      {"GET / HTTP/1.1\r\nHost: h\r\n", "HTTP request headers are missing the CRLF terminator"},
      {"\r\n\r\n", "HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"},
      {head("GET  / HTTP/1.1", {"Host: h"}), "HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"},
      {head("GET / HTTP/1.1 ", {"Host: h"}), "HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"},
      {head("GET /", {"Host: h"}), "HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"},
      {head("GET\t/ HTTP/1.1", {"Host: h"}), "HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"},
      {head("G(T / HTTP/1.1", {"Host: h"}), "HTTP request method is not a valid HTTP token"},
      {head("GET /a\x7F HTTP/1.1", {"Host: h"}), "HTTP request target contains whitespace or a control byte"},
      {head("GET /a\x01 HTTP/1.1", {"Host: h"}), "HTTP request target contains whitespace or a control byte"},
      {head("GET / HTTP/2", {"Host: h"}), "Unsupported HTTP version: HTTP/2"},
      {head("GET / http/1.1", {"Host: h"}), "Unsupported HTTP version: http/1.1"},
      {head(get, {"Host: h", " folded"}), "HTTP request header continuation lines are not supported"},
      {head(get, {"Host: h", "NoColon"}), "HTTP request header field is missing ':'"},
      {head(get, {"Host: h", ""}), "HTTP request header field is missing ':'"},
      {head(get, {"Host: h", ": v"}), "HTTP request header field name is not a valid HTTP token"},
      {head(get, {"Host : h"}), "HTTP request header field contains whitespace before ':'"},
      {head(get, {"Host: h", "X\"Y: v"}), "HTTP request header field name is not a valid HTTP token"},
      {head(get, {"Host: h", "X: a\rb"}), "HTTP request header field value contains an invalid control byte"},
      {head(get, {"Host: h", std::string("X: a\0b", 6)}), "HTTP request header field value contains an invalid control byte"},
      {head(get, {"Host: h", "Connection: keep-alive,"}), "HTTP Connection header contains an invalid option token"},
      {head(get, {"Host: h", "Connection:"}), "HTTP Connection header contains an invalid option token"},
      {head(get, {"Host: h", "Transfer-Encoding: chunked,"}), "Request contains an empty Transfer-Encoding value"},
      {head(get, {"Host: h", "Transfer-Encoding:  "}), "Request contains an empty Transfer-Encoding value"},
      {head(get, {"Host: h", "Content-Length: +5"}), "Request contains invalid Content-Length value"},
      {head(get, {"Host: h", "Content-Length: 5 5"}), "Request contains invalid Content-Length value"},
      {head(get, {"Host: h", "Content-Length:"}), "Request contains invalid Content-Length value"},
      {head(get, {"Host: h", "Content-Length: 99999999999999999999"}), "Request contains invalid Content-Length value"},
      {head(get, {"Host: h", "Content-Length: 5", "Content-Length: 6"}),
       "Request contains multiple Content-Length headers with differing values (5 vs 6)"},
      {head(get, {"Host: h", "Connection: keep-alive, Transfer-Encoding"}),
       "HTTP Connection header nominates a request framing or routing field"},
      {head(get, {"Host: h", "Host: h"}), "HTTP request contains multiple Host headers"},
      {head(get, {"Host:"}), "HTTP request Host header contains an invalid authority"},
      {head(get, {"Host: h:99999"}), "HTTP request Host header contains an invalid authority"},
      {head(get, {}), "HTTP/1.1 request is missing a Host header"},
      {head("GET http://h/ HTTP/1.0", {}), "HTTP absolute-form request is missing a Host header"},
      {head("GET https://h/ HTTP/1.1", {"Host: h:80"}), "HTTP absolute-form request authority does not match the Host header"},
      {head("GET http://a/ HTTP/1.1", {"Host: b"}), "HTTP absolute-form request authority does not match the Host header"},
      {head(get, {"Host: h", "Transfer-Encoding: gzip", "Content-Length: 3"}),
       "Request contains both Transfer-Encoding and Content-Length headers"},
      {head(get, {"Host: h", "Content-Length: 3", "Transfer-Encoding: chunked"}),
       "Request contains both Transfer-Encoding and Content-Length headers"},
      {head(get, {"Host: h", "Transfer-Encoding: chunked, chunked"}), "Request contains an unsupported Transfer-Encoding sequence"},
      {head(get, {"Host: h", "Transfer-Encoding: gzip, chunked"}), "Request contains an unsupported Transfer-Encoding sequence"},
      {head(get, {"Host: h", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}),
       "Request contains an unsupported Transfer-Encoding sequence"},
  };
  for (const auto& c : cases) {
    auto result = H::parseHead(c.bytes);
    // This has to stop the test on an accepted head, since the next line reads the error.
    // Comparing the whole Rejection there checks the status 400 together with the reason.
    ASSERT_FALSE(result.ok()) << c.bytes;
    EXPECT_EQ(result.error(), H::Rejection(c.reason, 400)) << c.bytes;
  }
  // The size check runs first, even on a head that also holds a bare LF.
  EXPECT_EQ(H::parseHead("\n" + oversized.substr(0, 16384)).error().reason, "HTTP request headers exceed 16384 bytes");
}

// Heads that pass, with what they read as.
TEST(VizaRovavHTTPTest, AcceptsStrictHeads) {
  std::string exact = head("GET / HTTP/1.1", {"Host: h", "X: "});
  // The unpadded head is 32 bytes, so 16352 bytes of 'a' go in. The last four bytes are the CR LF
  // of X and the blank line; inserting before them lengthens the value of X and keeps the
  // terminator intact.
  exact.insert(exact.size() - 4, std::string(16384 - exact.size(), 'a'));
  ASSERT_EQ(exact.size(), 16384u);
  accepted(exact);

  // The method and the host keep their case as sent, and a value may hold valid UTF-8 and a tab.
  // The last check of this group expects the header text back byte for byte.
  H::RequestHead lower = accepted(head("get /p?q HTTP/1.1", {"Host: Example.COM:8080", "X-Note: caf\xC3\xA9\t"}));
  EXPECT_EQ(lower.method, "get");
  EXPECT_EQ(lower.target, "/p?q");
  EXPECT_EQ(lower.host, (H::Authority{"Example.COM", 8080}));
  EXPECT_EQ(lower.bodyLength, H::BodyLength::none());
  EXPECT_EQ(lower.headerString, head("get /p?q HTTP/1.1", {"Host: Example.COM:8080", "X-Note: caf\xC3\xA9\t"}));

  // HTTP/1.0 may omit Host, while the same head with HTTP/1.1 is a rejection in the table above.
  H::RequestHead old = accepted(head("GET / HTTP/1.0", {}));
  EXPECT_FALSE(old.host.has_value());
  EXPECT_EQ(old.version, "HTTP/1.0");

  // Repeated lengths are compared as numbers, so 5 and 05 agree, whereas 5 and 6 are rejected.
  EXPECT_EQ(accepted(head("POST / HTTP/1.1", {"Host: h", "Content-Length: 5", "Content-Length: 05"})).bodyLength,
            H::BodyLength::contentLength(5));
  EXPECT_EQ(accepted(head("POST / HTTP/1.1", {"Host: h", "Transfer-Encoding: Chunked"})).bodyLength, H::BodyLength::chunked());
  // Case, one trailing dot and the default port of http are evened out: "H." without a port agrees
  // with "h:80".
  accepted(head("GET http://H./x HTTP/1.1", {"Host: h:80"}));
  accepted(head("GET ftp://h/x HTTP/1.1", {"Host: h"}));
  accepted(head("GET http:///x HTTP/1.1", {"Host: h"}));  // no authority: not absolute-form
  accepted(head("GET / HTTP/1.1", {"Host: h", "Connection: keep-alive, Upgrade"}));
}

// Only heads that end in CR LF CR LF are ever accepted, whatever is cut off.
TEST(VizaRovavHTTPTest, AcceptsOnlyHeadsEndingInTheTerminator) {
  const std::string full = head("POST /a HTTP/1.1", {"Host: h", "Content-Length: 3", "Accept: */*"});
  // Tries each proper prefix, from the empty string up to the head that lacks just its final LF.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_FALSE(H::parseHead(full.substr(0, cut)).ok()) << cut;
  }
  EXPECT_TRUE(H::parseHead(full).ok());
}

TEST(VizaRovavHTTPTest, ReadsAuthorities) {
  // The part before "@" is dropped, and brackets around an IPv6 address are not kept in the host.
  EXPECT_EQ(H::Authority::parse("user@h:8080"), (H::Authority{"h", 8080}));
  EXPECT_EQ(H::Authority::parse("[::1]:443"), (H::Authority{"::1", 443}));
  EXPECT_EQ(H::Authority::parse("h:"), (H::Authority{"h", std::nullopt}));
  EXPECT_EQ(H::Authority::parse("h:00080"), (H::Authority{"h", 80}));
  // Without brackets the last colon splits host from port, so "::1" reads as host ":" and port 1.
  EXPECT_EQ(H::Authority::parse("::1"), (H::Authority{":", 1}));
  // 65536 is the first number too large for a 16-bit port. "u@" and "[]:80" fail because no host
  // is left once the user part or the brackets are gone.
  for (const char* bad : {"[::1]x", "[::1", "h:65536", "h:8a", ":80", "", "a/b", "a b", "u@", "[]:80"}) {
    EXPECT_FALSE(H::Authority::parse(bad).has_value()) << bad;
  }
  // Outer spaces and both trailing dots go and the letters become lower case, but the no-break
  // space inside the name (0xC2 0xA0) stays.
  EXPECT_EQ((H::Authority{" Ex\xC2\xA0.COM.. ", std::nullopt}).normalizedHost(), "ex\xC2\xA0.com");
  EXPECT_EQ(H::absoluteForm("wss://u@h:1/x"), std::make_optional(std::make_pair(std::string("wss"), H::Authority{"h", 1})));
  EXPECT_FALSE(H::absoluteForm("/x").has_value());
  // A URI scheme must begin with a letter.
  EXPECT_FALSE(H::absoluteForm("1http://h/").has_value());
  EXPECT_EQ(H::defaultPort("HTTPS"), std::optional<uint16_t>(443));
  EXPECT_FALSE(H::defaultPort("ftp").has_value());
}

TEST(VizaRovavHTTPTest, MatchesEndpointsByAuthority) {
  auto wss = accepted(head("GET wss://h:8443/x HTTP/1.1", {"Host: h:8443"}));
  // Brackets around the endpoint host are ignored, so "[h]" matches "h". The port 8443 written in
  // the request is what counts, not the 443 given last.
  EXPECT_TRUE(H::authorityMatchesEndpoint(wss, "[h]", 8443, 443));
  EXPECT_FALSE(H::authorityMatchesEndpoint(wss, "h", 443, 443));
  auto ftp = accepted(head("GET ftp://h:21/ HTTP/1.1", {"Host: h:21"}));
  // Host and port agree here, yet an absolute-form target with the ftp scheme must not match.
  EXPECT_FALSE(H::authorityMatchesEndpoint(ftp, "h", 21, 21));
  auto origin = accepted(head("GET / HTTP/1.1", {"Host: API.example.com."}));
  // With no port in the request, the last argument stands in for it: 443 meets the endpoint's 443,
  // while 80 in the next check does not.
  EXPECT_TRUE(H::authorityMatchesEndpoint(origin, "api.example.com", 443, 443));
  EXPECT_FALSE(H::authorityMatchesEndpoint(origin, "api.example.com", 443, 80));
  // A head without any authority has nothing to contradict the endpoint, so it matches whatever
  // host and ports are given.
  EXPECT_TRUE(H::authorityMatchesEndpoint(accepted(head("GET / HTTP/1.0", {})), "any", 1, 2));
}

}  // namespace
}  // namespace halcyte
