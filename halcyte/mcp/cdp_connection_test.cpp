// The DevTools WebSocket client against the scripted WebSocket server:
// framing both ways, replies however the stream splits them, failures of the
// handshake, the connection and the peer.

#include "halcyte/mcp/cdp_connection.h"
#include "halcyte/mcp/devtools_answer_fuzz_check_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/websocket_frame.h"
#include "testing/fuzz_corpus.h"
#include "testing/websocket_test_server.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::WebSocketTestServer;
using nlohmann::json;

std::string reply(std::int64_t id, const json& result) { return json{{"id", id}, {"result", result}}.dump(); }

// What send() fails with, or "" when it succeeds.
template <class Call>
std::string failureOf(Call call) {
  try {
    call();
  } catch (const MCPError& error) {
    return error.description();
  }
  return "";
}

class CDPConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<CDPConnection> connect(WebSocketTestServer& server, CDPConnection::Options options = {}) {
    if (options.sendTimeLimit == mcp::kDefaultSendTimeLimit) options.sendTimeLimit = 10s;
    auto connection = std::make_unique<CDPConnection>(server.url("/cdp/S/devtools/page/T"), options);
    connection->connect();
    return connection;
  }

  // Answers every request with {"echo": <its method>} under its id.
  static WebSocketTestServer::Responder echo() {
    return [](const std::string& text) {
      auto request = json::parse(text);
      return std::vector<std::string>{WebSocketTestServer::text(reply(request["id"], {{"echo", request["method"]}}))};
    };
  }
};

// The handshake's request line, Host line, key and version, and the API
// token, which the proxy checks before the guest is reached.
TEST_F(CDPConnectionTest, SendsTheOpeningRequestWithTokenAndChecksTheAcceptKey) {
  WebSocketTestServer server;
  CDPConnection::Options options;
  options.token = "secret";
  auto connection = connect(server, options);
  auto head = server.requestHead();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("GET /cdp/S/devtools/page/T HTTP/1.1\r\n"));
  EXPECT_NE(head->find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(head->find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(head->find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(head->find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos);
  EXPECT_TRUE(connection->isConnected());
}

// A 502 whose body mentions "101", a 101 with a wrong accept key and a close
// before any answer are not upgrades; a URL without a port is not a URL.
TEST_F(CDPConnectionTest, RefusesAnythingButARealUpgrade) {
  for (auto handshake : {WebSocketTestServer::Handshake::refuse, WebSocketTestServer::Handshake::wrongAcceptKey,
                         WebSocketTestServer::Handshake::close}) {
    WebSocketTestServer server(handshake);
    CDPConnection connection(server.url("/x"));
    EXPECT_EQ(failureOf([&] { connection.connect(); }), "CDP: WebSocket upgrade failed");
    EXPECT_FALSE(connection.isConnected());
  }
  CDPConnection noPort("ws://127.0.0.1/x");
  EXPECT_EQ(failureOf([&] { noPort.connect(); }), "CDP: Invalid CDP URL");
  CDPConnection injected("ws://127.0.0.1:1/x\r\nHost: evil");
  EXPECT_EQ(failureOf([&] { injected.connect(); }), "CDP: Invalid CDP URL");
}

// Payload lengths at the 7-, 16- and 64-bit boundaries, both ways: the
// client's header sizes, a fresh non-trivial mask per frame, the payload
// intact after unmasking, and replies of the same sizes read back whole.
TEST_F(CDPConnectionTest, FramesEveryLengthClassBothWays) {
  WebSocketTestServer server;
  server.setResponder([](const std::string& text) {
    auto request = json::parse(text);
    std::string filler = request["params"]["p"];
    return std::vector<std::string>{WebSocketTestServer::text(reply(request["id"], {{"p", filler}}))};
  });
  // The 3 MiB round trip takes seconds in a sanitizer build on a busy machine.
  CDPConnection::Options options;
  options.sendTimeLimit = 60s;
  auto connection = connect(server, options);
  std::set<std::array<std::uint8_t, 4>> keys;
  for (std::size_t size : {125u, 126u, 65535u, 65536u, 3u * 1024 * 1024}) {
    // A request whose serialised form is exactly `size` bytes.
    json probe{{"id", 0}, {"method", "M"}, {"params", {{"p", ""}}}};
    std::int64_t nextId = static_cast<std::int64_t>(keys.size()) + 1;
    probe["id"] = nextId;
    std::size_t base = probe.dump().size();
    std::string filler(size - base, 'x');
    json answer = connection->send("M", json{{"p", filler}});
    EXPECT_EQ(answer["p"], filler);
    auto frame = server.nextFrame();
    ASSERT_TRUE(frame);
    std::size_t expectedHeader = size < 126 ? 2 + 4 : size <= 65535 ? 4 + 4 : 10 + 4;
    EXPECT_EQ(frame->headerLength, expectedHeader) << size;
    EXPECT_TRUE(frame->masked);
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, 1);
    EXPECT_EQ(frame->payload.size(), size);
    EXPECT_EQ(json::parse(frame->payload)["params"]["p"], filler);
    keys.insert(frame->key);
  }
  EXPECT_EQ(keys.size(), 5u);  // one fresh key per frame
}

// Two replies in one write and one reply split over three writes are each
// handled once and whole; events, replies nobody waits for and non-JSON
// payloads in between are dropped.
TEST_F(CDPConnectionTest, HandlesRepliesMergedAndSplitAcrossReads) {
  WebSocketTestServer server;
  auto connection = connect(server);
  auto first = std::async(std::launch::async, [&] { return connection->send("A"); });
  ASSERT_TRUE(server.nextFrame());
  std::string noise = WebSocketTestServer::text(R"({"method":"Page.loadEventFired","params":{}})") +
                      WebSocketTestServer::text(reply(99, {})) + WebSocketTestServer::text("not json") +
                      WebSocketTestServer::frame(0x2, "[1]");
  ASSERT_TRUE(server.sendRaw(noise + WebSocketTestServer::text(reply(1, {{"n", 1}}))));
  EXPECT_EQ(first.get()["n"], 1);

  // Two calls in flight; both replies in one write.
  auto second = std::async(std::launch::async, [&] { return connection->send("B"); });
  auto third = std::async(std::launch::async, [&] { return connection->send("C"); });
  auto b = server.nextFrame();
  auto c = server.nextFrame();
  ASSERT_TRUE(b && c);
  auto answerTo = [](const auto& frame) {
    auto request = json::parse(frame->payload);
    return WebSocketTestServer::text(reply(request["id"], {{"m", request["method"]}}));
  };
  ASSERT_TRUE(server.sendRaw(answerTo(b) + answerTo(c)));
  EXPECT_EQ(second.get()["m"], "B");
  EXPECT_EQ(third.get()["m"], "C");

  // One reply over three writes.
  auto fourth = std::async(std::launch::async, [&] { return connection->send("D"); });
  ASSERT_TRUE(server.nextFrame());
  std::string split = WebSocketTestServer::text(reply(4, {{"n", 4}}));
  ASSERT_TRUE(server.sendRaw(split.substr(0, 1)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(server.sendRaw(split.substr(1, 5)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(server.sendRaw(split.substr(6)));
  EXPECT_EQ(fourth.get()["n"], 4);
  EXPECT_TRUE(connection->isConnected());
}

// A fragmented reply is put back together; a ping is answered with a pong
// carrying its payload, even one that came right behind the handshake.
TEST_F(CDPConnectionTest, ReassemblesFragmentsAndAnswersPings) {
  WebSocketTestServer server(WebSocketTestServer::Handshake::upgrade, WebSocketTestServer::frame(0x9, "hello"));
  auto connection = connect(server);
  auto pong = server.nextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "hello");
  EXPECT_TRUE(pong->masked);

  auto answer = std::async(std::launch::async, [&] { return connection->send("A"); });
  ASSERT_TRUE(server.nextFrame());
  std::string whole = reply(1, {{"parts", 3}});
  ASSERT_TRUE(server.sendRaw(WebSocketTestServer::frame(0x1, whole.substr(0, 4), false) +
                             WebSocketTestServer::frame(0x9, "mid") +
                             WebSocketTestServer::frame(0x0, whole.substr(4, 4), false) +
                             WebSocketTestServer::frame(0x0, whole.substr(8), true)));
  EXPECT_EQ(answer.get()["parts"], 3);
  auto midPong = server.nextFrame();
  ASSERT_TRUE(midPong);
  EXPECT_EQ(midPong->payload, "mid");
}

// An "error" object fails the call with its message, or "CDP error" without one.
TEST_F(CDPConnectionTest, TurnsErrorRepliesIntoFailures) {
  WebSocketTestServer server;
  server.setResponder([](const std::string& text) {
    auto request = json::parse(text);
    json error = request["method"] == "Named" ? json{{"code", -32000}, {"message", "No node"}} : json{{"code", 1}};
    return std::vector<std::string>{WebSocketTestServer::text(json{{"id", request["id"]}, {"error", error}}.dump())};
  });
  auto connection = connect(server);
  EXPECT_EQ(failureOf([&] { connection->send("Named"); }), "CDP: No node");
  EXPECT_EQ(failureOf([&] { connection->send("Bare"); }), "CDP: CDP error");
}

// evaluate(): a value, a thrown exception's description, and undefined.
TEST_F(CDPConnectionTest, EvaluatesByValue) {
  WebSocketTestServer server;
  server.setResponder([](const std::string& text) {
    auto request = json::parse(text);
    std::string expression = request["params"]["expression"];
    EXPECT_EQ(request["params"]["returnByValue"], true);
    EXPECT_EQ(request["params"]["awaitPromise"], true);
    EXPECT_EQ(request["params"]["replMode"], true);  // top-level await in the wait scripts
    json result;
    if (expression == "1 + 2") result = {{"result", {{"type", "number"}, {"value", 3}}}};
    if (expression == "boom()")
      result = {{"result", {{"type", "object"}}},
                {"exceptionDetails", {{"exception", {{"description", "ReferenceError: boom is not defined"}}}}}};
    if (expression == "undefined") result = {{"result", {{"type", "undefined"}}}};
    return std::vector<std::string>{WebSocketTestServer::text(reply(request["id"], result))};
  });
  auto connection = connect(server);
  EXPECT_EQ(connection->evaluate("1 + 2"), json(3));
  EXPECT_EQ(failureOf([&] { connection->evaluate("boom()"); }), "CDP: ReferenceError: boom is not defined");
  EXPECT_EQ(connection->evaluate("undefined"), std::nullopt);
}

// waitForLoad(15) sends Page.enable, then the promise with 15000 ms.
TEST_F(CDPConnectionTest, WaitsForLoadWithTheTimeoutInThePage) {
  WebSocketTestServer server;
  server.setResponder(echo());
  auto connection = connect(server);
  connection->waitForLoad(15);
  auto enable = server.nextFrame();
  auto wait = server.nextFrame();
  ASSERT_TRUE(enable && wait);
  EXPECT_EQ(json::parse(enable->payload)["method"], "Page.enable");
  std::string expression = json::parse(wait->payload)["params"]["expression"];
  EXPECT_NE(expression.find("setTimeout(r, 15000); })"), std::string::npos);
}

// A waiting call ends with "Disconnected" when disconnect() runs, with
// "Connection closed" when the peer closes, and with a time-out when the
// peer stays but never answers; afterwards calls fail "Not connected".
TEST_F(CDPConnectionTest, EndsWaitingCallsWhenTheConnectionEnds) {
  {
    WebSocketTestServer server;
    auto connection = connect(server);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { connection->send("A"); }); });
    ASSERT_TRUE(server.nextFrame());
    connection->disconnect();
    EXPECT_EQ(waiting.get(), "CDP: Disconnected");
    EXPECT_TRUE(server.clientClosed());
    EXPECT_EQ(failureOf([&] { connection->send("B"); }), "CDP: Not connected");
  }
  {
    WebSocketTestServer server;
    auto connection = connect(server);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { connection->send("A"); }); });
    ASSERT_TRUE(server.nextFrame());
    server.closeConnection();
    EXPECT_EQ(waiting.get(), "CDP: Connection closed");
    EXPECT_FALSE(connection->isConnected());
  }
  {
    WebSocketTestServer server;
    CDPConnection::Options options;
    options.sendTimeLimit = 200ms;
    auto connection = connect(server, options);
    EXPECT_EQ(failureOf([&] { connection->send("Slow"); }), "CDP: Timed out waiting for the reply to Slow");
    // The late reply finds nobody and is dropped; the connection goes on.
    ASSERT_TRUE(server.sendRaw(WebSocketTestServer::text(reply(1, {}))));
    server.setResponder(echo());
    EXPECT_EQ(connection->send("Next")["echo"], "Next");
  }
}

// A close frame ends the connection (answered with its status code), and so
// do a frame above the cap (before its payload arrives), a masked server
// frame and a reserved opcode.
TEST_F(CDPConnectionTest, EndsTheConnectionOnCloseOversizeAndProtocolErrors) {
  const std::string closeFrame = WebSocketTestServer::frame(0x8, std::string("\x03\xe8", 2) + "bye");
  std::string oversize = WebSocketTestServer::frame(0x1, std::string(2048, 'x'));
  std::string huge = std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);  // 2^63 - 1 bytes announced
  std::string masked = std::string("\x81\x82\x01\x02\x03\x04", 6) + "ab";
  std::string reserved = WebSocketTestServer::frame(0x3, "x");
  for (const auto& bytes : {closeFrame, oversize, huge, masked, reserved}) {
    WebSocketTestServer server;
    CDPConnection::Options options;
    options.maxMessage = 1024;
    auto connection = connect(server, options);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { connection->send("A"); }); });
    ASSERT_TRUE(server.nextFrame());
    ASSERT_TRUE(server.sendRaw(bytes));
    EXPECT_EQ(waiting.get(), "CDP: Connection closed");
    EXPECT_FALSE(connection->isConnected());
    if (bytes == closeFrame) {
      auto answer = server.nextFrame();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->opcode, 0x8);
      EXPECT_EQ(answer->payload, std::string("\x03\xe8", 2));
    }
  }
}

TEST(WebSocketFrameTest, AcceptKeyOfTheProtocolsExample) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_TRUE(isWebSocketUpgradeAnswer(head, "dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(isWebSocketUpgradeAnswer("HTTP/1.1 1010 X" + head.substr(16), "dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(isWebSocketUpgradeAnswer("HTTP/1.0 101 OK\r\n\r\n", "dGhlIHNhbXBsZSBub25jZQ=="));
}

// The DevTools answer fuzzer's seeds (replies, events, target lists and
// /json/version answers, good and hostile) keep its checks.
TEST(DevToolsAnswerFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("devtools_answer");
  for (const auto& input : inputs) fuzz::devtoolsAnswer(input);
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte
