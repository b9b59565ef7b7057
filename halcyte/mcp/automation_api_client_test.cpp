// The automation API client against the scripted HTTP server: the request it
// writes, and the failure object of every way an exchange can go wrong.

#include "halcyte/mcp/automation_api_client.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::HTTPTestServer;
using nlohmann::json;

std::string base(const HTTPTestServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// The head names the request target with its query, the host and port, a
// JSON type and length also without a body, the close, and the token.
TEST(AutomationAPIClientTest, WritesTheFixedHeadAndTheToken) {
  HTTPTestServer server;
  server.serve("/sessions/S/trace", HTTPTestServer::Response::text(200, R"({"count":0,"events":[]})"));
  server.serve("/sessions", HTTPTestServer::Response::text(201, R"({"id":"S"})"));
  APIClientOptions options;
  options.token = std::string(64, 'a');

  auto got = rawHTTP(base(server), "GET", "/sessions/S/trace?hostname=a%26b&limit=5", std::nullopt, options);
  EXPECT_EQ(got.json, json({{"count", 0}, {"events", json::array()}}));
  auto posted = rawHTTP(base(server), "POST", "/sessions", std::string(R"({"profile":"Work"})"));
  EXPECT_EQ(posted.json, json({{"id", "S"}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/sessions/S/trace?hostname=a%26b&limit=5");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(64, 'a'));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].body, R"({"profile":"Work"})");
  EXPECT_EQ(requests[1].header("Content-Length"), "18");
  EXPECT_FALSE(requests[1].header("Authorization"));  // no token, no header
}

// A status line other than 200 plays no part: the error body is the answer.
// A reply over many reads is parsed whole; an array, an empty body or one
// nested past what any answer needs is "Invalid JSON" with the bytes kept.
TEST(AutomationAPIClientTest, ParsesTheBodyWhateverTheStatus) {
  HTTPTestServer server;
  server.serve("/missing", HTTPTestServer::Response::text(404, R"({"error":"Session not found"})"));
  std::string large = R"({"data":")" + std::string(300000, 'x') + R"("})";
  server.serve("/large", HTTPTestServer::Response::text(200, large));
  server.serve("/array", HTTPTestServer::Response::text(200, "[1,2]"));
  server.serve("/empty", HTTPTestServer::Response::text(200, ""));
  const std::string deep = R"({"profiles":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  server.serve("/deep", HTTPTestServer::Response::text(200, deep));

  EXPECT_EQ(rawHTTP(base(server), "DELETE", "/missing", std::nullopt).json, json({{"error", "Session not found"}}));
  auto big = rawHTTP(base(server), "GET", "/large", std::nullopt);
  EXPECT_EQ(big.json["data"].get<std::string>().size(), 300000u);
  auto array = rawHTTP(base(server), "GET", "/array", std::nullopt);
  EXPECT_EQ(array.json, json({{"error", "Invalid JSON"}}));
  EXPECT_EQ(array.data, "[1,2]");
  auto empty = rawHTTP(base(server), "GET", "/empty", std::nullopt);
  EXPECT_EQ(empty.json, json({{"error", "Invalid JSON"}}));
  EXPECT_EQ(empty.data, "");
  auto refused = rawHTTP(base(server), "GET", "/deep", std::nullopt);
  EXPECT_EQ(refused.json, json({{"error", "Invalid JSON"}}));
  EXPECT_EQ(refused.data, deep);
}

// Every transport failure is an object with one fixed "error" text.
TEST(AutomationAPIClientTest, ReportsEachFailureAsAnErrorObject) {
  HTTPTestServer server;
  HTTPTestServer::Response silent;
  silent.closeWithoutAnswer = true;
  server.serve("/silent", silent);
  server.serve("/latin1", HTTPTestServer::Response::text(200, "{\"name\":\"caf\xe9\"}"));
  HTTPTestServer::Response stalled = HTTPTestServer::Response::text(200, "{}");
  stalled.delayBeforeHead = 5s;
  server.serve("/stalled", stalled);
  HTTPTestServer::Response endless;
  endless.source = HTTPTestServer::repeating('x');
  endless.omitContentLength = true;
  server.serve("/endless", endless);

  // A port nobody listens on: bind one and close it again.
  std::string deadPort;
  {
    HTTPTestServer gone;
    deadPort = "http://127.0.0.1:" + std::to_string(gone.port());
  }

  APIClientOptions quick;
  quick.timeLimit = 300ms;
  APIClientOptions capped;
  capped.maxResponse = 1024 * 1024;

  struct Case {
    std::string base, path;
    APIClientOptions options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", "/health", {}, "Invalid API URL"},          // no port
      {"http://127.0.0.1:70000", "/health", {}, "Invalid API URL"},    // port out of range
      {base(server), "/sessions/a b/trace", {}, "Invalid API URL"},    // a blank in the path
      {base(server), "/s\r\nX-Injected: 1", {}, "Invalid API URL"},    // a line break in the path
      {"http://localhost:9", "/health", {}, "Connect failed"},         // names are not resolved
      {deadPort, "/health", {}, "Connect failed"},
      {base(server), "/silent", {}, "Invalid HTTP response"},          // closed before answering
      {base(server), "/latin1", {}, "Invalid HTTP response"},          // not UTF-8
      {base(server), "/stalled", quick, "Invalid HTTP response"},      // past the time limit
      {base(server), "/endless", capped, "Invalid HTTP response"},     // past the response cap
  };
  for (const auto& c : cases) {
    auto got = rawHTTP(c.base, "GET", c.path, std::nullopt, c.options);
    EXPECT_EQ(got.json, json({{"error", c.error}})) << c.base << c.path;
    EXPECT_FALSE(got.data) << c.path;
  }
}

}  // namespace
}  // namespace halcyte
