#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Platform/http/http_client.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"

namespace halcyte {
namespace {

using testing::HTTPTestServer;
using Response = HTTPTestServer::Response;

class CurlHTTPClientTest : public ::testing::Test {
 protected:
  HTTPError::Code failureCode(const HTTPRequest& request, const HTTPTransferHandlers& handlers = {}) {
    try {
      client_->perform(request, handlers);
    } catch (const HTTPError& error) {
      EXPECT_FALSE(error.description().empty());
      return error.code();
    }
    ADD_FAILURE() << "no error for " << request.url;
    return HTTPError::Code::failed;
  }

  HTTPTestServer server_;
  std::unique_ptr<HTTPClient> client_ = makeCurlHTTPClient();
};

// The basic exchange: what the caller set reaches the server, and what the
// server answered reaches the caller, including a non-2xx status.
TEST_F(CurlHTTPClientTest, SendsTheRequestAndReturnsStatusHeadersAndBody) {
  Response answer = Response::text(201, "created");
  answer.headers = {{"X-Answer", "42"}};
  server_.serve("/items", answer);

  HTTPRequest request;
  request.method = "POST";
  request.url = server_.url("/items?x=1");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  request.body = R"({"a":1})";
  request.noCache = true;
  HTTPResponse response = client_->perform(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "created");
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.contentLength(), 7);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/items?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_FALSE(seen[0].header("Accept"));  // none of libcurl's own
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));  // artifacts arrive exactly as stored

  request.method = "GET";
  request.body.clear();
  request.url = server_.url("/missing");
  EXPECT_EQ(client_->perform(request).status, 404);
}

// A streamed body arrives complete and in order, after the head, and is not
// also collected in memory.
TEST_F(CurlHTTPClientTest, StreamsTheBodyAfterTheHead) {
  constexpr std::uint64_t kSize = 8u << 20;
  Response big;
  big.source = HTTPTestServer::repeating('z', kSize);
  big.contentLength = kSize;
  server_.serve("/big", big);

  std::optional<std::int64_t> announced;
  std::uint64_t received = 0;
  bool allZ = true;
  std::int64_t lastProgress = 0;
  HTTPTransferHandlers handlers;
  handlers.onResponse = [&](const HTTPResponse& head) {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(received, 0u);
    announced = head.contentLength();
    return true;
  };
  handlers.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    allZ = allZ && chunk.find_first_not_of('z') == std::string_view::npos;
    return true;
  };
  handlers.onProgress = [&](const HTTPProgress& progress) {
    lastProgress = progress.received;
    return true;
  };
  HTTPRequest request;
  request.url = server_.url("/big");
  HTTPResponse response = client_->perform(request, handlers);

  EXPECT_EQ(announced, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(allZ);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(lastProgress, static_cast<std::int64_t>(kSize));

  // A scripted stream starts afresh for every request.
  received = 0;
  client_->perform(request, handlers);
  EXPECT_EQ(received, kSize);
}

// A handler that says stop ends an endless body promptly; one that throws
// has its own exception reach the caller.
TEST_F(CurlHTTPClientTest, HandlersCanStopTheTransfer) {
  Response endless;
  endless.source = HTTPTestServer::repeating('x');
  server_.serve("/endless", endless);
  HTTPRequest request;
  request.url = server_.url("/endless");

  std::uint64_t received = 0;
  HTTPTransferHandlers stopAtOneMiB;
  stopAtOneMiB.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    return received < (1u << 20);
  };
  EXPECT_EQ(failureCode(request, stopAtOneMiB), HTTPError::Code::stopped);

  HTTPTransferHandlers refuseHead;
  refuseHead.onResponse = [](const HTTPResponse&) { return false; };
  HTTPTransferHandlers throwing;
  throwing.onBody = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  EXPECT_EQ(failureCode(request, refuseHead), HTTPError::Code::stopped);
  EXPECT_THROW(client_->perform(request, throwing), std::runtime_error);

  // Collected bodies are capped.
  request.maxBodyBytes = 1u << 20;
  EXPECT_EQ(failureCode(request), HTTPError::Code::responseTooLarge);
}

// Each way a peer can fail maps to its own error code.
TEST_F(CurlHTTPClientTest, ReportsEachTransportFailure) {
  Response hangUp;
  hangUp.closeWithoutAnswer = true;
  server_.serve("/hang-up", hangUp);
  Response shortBody = Response::text(200, "0123456789");
  shortBody.contentLength = 11;  // one byte more than it sends
  server_.serve("/short", shortBody);
  Response dying;
  dying.source = HTTPTestServer::repeating('d', 1 << 20);
  dying.contentLength = 1 << 20;
  dying.closeAfterBodyBytes = 4096;
  server_.serve("/dying", dying);
  Response slowHead = Response::text(200, "late");
  slowHead.delayBeforeHead = std::chrono::seconds(10);
  server_.serve("/slow", slowHead);

  std::string refusedURL;
  {
    HTTPTestServer closed;
    refusedURL = closed.baseURL();
  }

  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    HTTPError::Code expected;
  };
  const Case cases[] = {
      {server_.url("/hang-up"), {}, HTTPError::Code::connectionLost},
      {server_.url("/short"), {}, HTTPError::Code::connectionLost},
      {server_.url("/dying"), {}, HTTPError::Code::connectionLost},
      {server_.url("/slow"), std::chrono::milliseconds(300), HTTPError::Code::timedOut},
      {refusedURL, {}, HTTPError::Code::cannotConnect},
      {"not a url", {}, HTTPError::Code::invalidURL},
      {"gopher://127.0.0.1/", {}, HTTPError::Code::invalidURL},
  };
  for (const auto& c : cases) {
    HTTPRequest request;
    request.url = c.url;
    request.timeout = c.timeout;
    EXPECT_EQ(failureCode(request), c.expected) << c.url;
  }
}

// A body that stops moving fails after the stall limit even though the
// whole-transfer limit is far away.
TEST_F(CurlHTTPClientTest, StalledBodyTimesOut) {
  Response stalled;
  stalled.source = HTTPTestServer::repeating('s', 1 << 20);
  stalled.contentLength = 1 << 20;
  stalled.delayBetweenChunks = std::chrono::seconds(30);
  server_.serve("/stalled", stalled);
  HTTPRequest request;
  request.url = server_.url("/stalled");
  request.stallTimeout = std::chrono::seconds(1);
  request.timeout = std::chrono::seconds(60);
  EXPECT_EQ(failureCode(request), HTTPError::Code::timedOut);
}

// Redirects are followed between web URLs, but a server can never send the
// client to a local file.
TEST_F(CurlHTTPClientTest, FollowsRedirectsOnlyToWebURLs) {
  server_.serve("/new", Response::text(200, "moved here"));
  Response moved = Response::text(302, "");
  moved.headers = {{"Location", server_.url("/new")}};
  server_.serve("/old", moved);
  Response toFile = Response::text(302, "");
  toFile.headers = {{"Location", "file:///etc/passwd"}};
  server_.serve("/to-file", toFile);

  HTTPRequest request;
  request.url = server_.url("/old");
  HTTPResponse response = client_->perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "moved here");
  EXPECT_EQ(response.url, server_.url("/new"));

  request.url = server_.url("/to-file");
  EXPECT_EQ(failureCode(request), HTTPError::Code::redirectRefused);
}

// A request that allows only HTTPS targets follows a redirect between HTTPS
// addresses, and refuses one to plain HTTP before anything is sent there,
// naming the refused address.
TEST_F(CurlHTTPClientTest, AnHTTPSOnlyRequestRefusesARedirectToPlainHTTPUnsent) {
  const auto ca = testing::makeTestCA("Redirect CA");
  HTTPTestServer secure(HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), std::nullopt});
  secure.serve("/here", Response::text(200, "secure"));
  Response toSecure = Response::text(302, "");
  toSecure.headers = {{"Location", "/here"}};
  secure.serve("/to-secure", toSecure);
  server_.serve("/plain", Response::text(200, "plain"));
  Response toPlain = Response::text(302, "");
  toPlain.headers = {{"Location", server_.url("/plain")}};
  secure.serve("/to-plain", toPlain);

  HTTPRequest request;
  request.trustedCertificatesPEM = ca.certificatePEM;
  request.url = secure.url("/to-plain");
  EXPECT_EQ(client_->perform(request).body, "plain");  // the default follows it
  ASSERT_EQ(server_.requestCount("/plain"), 1u);

  request.redirectTargets = HTTPRequest::RedirectTargets::httpsOnly;
  request.url = secure.url("/to-secure");
  HTTPResponse response = client_->perform(request);
  EXPECT_EQ(response.body, "secure");
  EXPECT_EQ(response.url, secure.url("/here"));

  request.url = secure.url("/to-plain");
  try {
    client_->perform(request);
    ADD_FAILURE() << "the redirect to plain HTTP was followed";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.code(), HTTPError::Code::redirectRefused);
    EXPECT_EQ(error.detail(), server_.url("/plain"));
  }
  EXPECT_EQ(server_.requestCount("/plain"), 1u);
}

// A redirect to a target that is no web address at all is refused, and the
// error names that target as the server sent it, not the address that
// redirected.
TEST_F(CurlHTTPClientTest, ARefusedRedirectNamesItsTarget) {
  const auto ca = testing::makeTestCA("Redirect CA");
  HTTPTestServer secure(HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), std::nullopt});
  server_.serve("/plain", Response::text(200, "plain"));
  struct Case {
    std::string location;
    std::string named;
  };
  const Case cases[] = {
      {"data:text/plain,hello", "data:text/plain,hello"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {server_.url("/plain"), server_.url("/plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Response moved = Response::text(302, "");
    moved.headers = {{"Location", c.location}};
    secure.serve("/moved", moved);
    HTTPRequest request;
    request.trustedCertificatesPEM = ca.certificatePEM;
    request.redirectTargets = HTTPRequest::RedirectTargets::httpsOnly;
    request.url = secure.url("/moved");
    try {
      client_->perform(request);
      ADD_FAILURE() << "the redirect was followed";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.code(), HTTPError::Code::redirectRefused) << error.description();
      EXPECT_EQ(error.detail(), c.named);
    }
  }
  EXPECT_EQ(server_.requestCount("/plain"), 0u);
}

// Header text from a caller can never start a second header or request.
TEST_F(CurlHTTPClientTest, RefusesLineBreaksInHeaders) {
  HTTPRequest request;
  request.url = server_.url("/x");
  request.headers = {{"X-Name", "value\r\nX-Injected: 1"}};
  EXPECT_EQ(failureCode(request), HTTPError::Code::failed);
  EXPECT_EQ(server_.requests().size(), 0u);
}

// A pinned address is where the name goes, without resolving it: a name
// that can never resolve (.invalid) reaches the server, with its Host header.
TEST_F(CurlHTTPClientTest, PinnedAddressesReplaceResolving) {
  server_.serve("/pinned", Response::text(200, "here"));
  std::string port = std::to_string(server_.port());
  HTTPRequest request;
  request.url = "http://pinned.invalid:" + port + "/pinned";
  request.pinnedAddresses = {"pinned.invalid:" + port + ":127.0.0.1"};
  EXPECT_EQ(client_->perform(request).body, "here");
  EXPECT_EQ(server_.requests().back().header("Host"), "pinned.invalid:" + port);
}

// Mutual TLS: the server is trusted only through the pinned CA, and the
// request carries the client certificate held in memory.
TEST(CurlHTTPClientTLS, PresentsTheClientCertificateToAPinnedServer) {
  const auto ca = testing::makeTestCA("Test CA");
  const auto otherCA = testing::makeTestCA("Other CA");
  const auto client = testing::makeTestLeaf("profile-42", ca, /*forServer=*/false);
  HTTPTestServer server(HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), ca.certificatePEM});
  server.serve("/enrol", Response::text(200, "hello"));
  auto http = makeCurlHTTPClient();

  HTTPRequest request;
  request.url = server.url("/enrol");
  request.timeout = std::chrono::seconds(20);
  request.trustedCertificatesPEM = ca.certificatePEM;
  request.clientCertificate = ClientCertificate{client.certificatePEM, client.privateKeyPEM};
  HTTPResponse response = http->perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].clientCommonName, "profile-42");

  auto codeOf = [&](const HTTPRequest& attempt) {
    try {
      http->perform(attempt);
    } catch (const HTTPError& error) {
      return error.code();
    }
    return HTTPError::Code::failed;
  };
  HTTPRequest untrusted = request;
  untrusted.trustedCertificatesPEM = otherCA.certificatePEM;
  EXPECT_EQ(codeOf(untrusted), HTTPError::Code::secureConnectionFailed);
  HTTPRequest badKey = request;
  badKey.clientCertificate->privateKeyPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(codeOf(badKey), HTTPError::Code::clientCertificateRejected);
  HTTPRequest anonymous = request;
  anonymous.clientCertificate.reset();
  EXPECT_THROW(http->perform(anonymous), HTTPError);
  EXPECT_EQ(server.requests().size(), 1u);  // neither reached the server's handler
}

}  // namespace
}  // namespace halcyte
