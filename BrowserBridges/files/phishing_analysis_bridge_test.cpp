/*
 * Plays both ends around the bridge: a guest on a fake socket sends JSON lines, a local HTTP
 * server stands in for the service, and the replies are compared as whole objects or by field.
 * Bridge work runs on the fake main executor, so the fixture's helpers pump it while they wait for
 * bytes. Timeouts and delays at the server pass in real time, whereas the request limit follows
 * the executor's clock, which tests move with advance. A last test, outside the fixture, checks
 * which base URL a new bridge picks.
 */
#include "BrowserBridges/files/phishing_analysis_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "BrowserBridges/files/blocking_transfers.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"
#include "testing/http_test_server.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using testing::sendAll;
using Response = testing::HTTPTestServer::Response;
using json = nlohmann::json;

// Member order matters here: bridge_ takes references to the members above it, so they are built
// before it and destroyed after it.
class PhishingAnalysisTest : public ::testing::Test {
 protected:
  // Connects in the body, when bridge_ has been constructed and is already listening.
  PhishingAnalysisTest() { guest_ = connect(); }

  // Runs inside the initializer of bridge_, so it may read only members declared above that one.
  // The 300 ms timeouts sit between the delays that must succeed (150 and 200 ms) and the one that
  // must fail (3000 ms).
  PhishingAnalysisBridge::Options options() {
    PhishingAnalysisBridge::Options o;
    o.serverBaseURL = server_.url("api/");
    o.http = http_.get();
    o.registerTimeout = std::chrono::milliseconds(300);
    o.analyzeTimeout = std::chrono::milliseconds(300);
    return o;
  }

  // On failure the expectations are recorded and an empty descriptor comes back, so the
  // constructor can still finish.
  UniqueFd connect() {
    auto guest = device_.connectFromGuest(PhishingAnalysisBridge::kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_.isConnected(); }));
    return guest ? std::move(*guest) : UniqueFd();
  }

  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed send.
  void send(const json& request) { ASSERT_TRUE(sendAll(guest_, request.dump() + "\n")); }

  // Collects at least count replies. It takes each complete line that has arrived, so the result
  // can be longer than asked, and on a timeout it is shorter and the expectation fails.
  std::vector<json> replies(std::size_t count) {
    std::vector<json> out;
    EXPECT_TRUE(pumpUntil(main_, [&] {
      // Bytes after the last line feed stay in buffer_ for the next round or the next call, so a
      // reply split across two reads is still parsed whole.
      buffer_ += testing::receive(guest_, SIZE_MAX, 2);
      for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n')) {
        out.push_back(json::parse(buffer_.substr(0, feed)));
        buffer_.erase(0, feed + 1);
      }
      return out.size() >= count;
    })) << "got " << out.size();
    return out;
  }

  // Gives a null value when no reply came; replies has recorded the failure by then. It takes the
  // first line received, so no earlier reply may be outstanding.
  json reply(const json& request) {
    send(request);
    auto got = replies(1);
    return got.empty() ? json() : got[0];
  }

  // Any byte at all counts as noise, even half a line. What it reads does not go into buffer_, so
  // a false result loses those bytes.
  bool quiet() {
    for (int i = 0; i < 20; ++i) {
      main_.runPending();
      if (!testing::receive(guest_, SIZE_MAX, 5).empty()) return false;
    }
    return true;
  }

  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  testing::HTTPTestServer server_;
  std::unique_ptr<HTTPClient> http_ = makeCurlHTTPClient();
  PhishingAnalysisBridge bridge_{device_, main_, options(), workers_};
  UniqueFd guest_;
  std::string buffer_;
};

// Every answer of the service to "analyze" and the reply the guest gets.
TEST_F(PhishingAnalysisTest, RelaysEachAnalysisAnswer) {
  // Ten times the 300 ms analyze timeout, so this case ends as a network error although the server
  // would have answered.
  auto slow = Response::text(200, R"({"verdict":"safe"})");
  slow.delayBeforeHead = std::chrono::milliseconds(3000);
  Response dropped;
  dropped.closeWithoutAnswer = true;
  // Eleven cases against a burst of ten: without the clock step that ends each round, the last one
  // would be answered busy. The expected objects leave out type and requestId, which the loop
  // adds, and since whole objects are compared an extra field in a reply fails too.
  const std::pair<Response, json> cases[] = {
      {Response::text(200, R"({"verdict":"phishing","confidence":0.93,"reason":"lookalike"})"),
       {{"verdict", "phishing"}, {"confidence", 0.93}, {"reason", "lookalike"}}},
      {Response::text(200, R"({"verdict":"safe"})"), {{"verdict", "safe"}, {"confidence", 0.0}, {"reason", ""}}},
      {Response::text(200, R"({"confidence":1})"), {{"verdict", "error"}, {"error", "invalid_server_response"}}},
      {Response::text(200, "not json"), {{"verdict", "error"}, {"error", "invalid_server_response"}}},
      {Response::text(401, R"({"verdict":"x"})"), {{"error", "invalid_token"}}},
      {Response::text(429, ""), {{"error", "token_limit"}, {"reason", "Daily limit reached."}}},
      {Response::text(429, R"({"reason":"Come back tomorrow."})"), {{"error", "token_limit"}, {"reason", "Come back tomorrow."}}},
      {Response::text(503, ""), {{"error", "degraded"}, {"reason", "Service in degraded mode."}}},
      {Response::text(500, "{}"), {{"verdict", "error"}, {"error", "server_error_500"}}},
      {dropped, {{"verdict", "error"}, {"error", "network_error"}}},
      {slow, {{"verdict", "error"}, {"error", "network_error"}}},
  };
  int n = 0;
  for (const auto& [response, expected] : cases) {
    server_.serve("/api/v1/analyze", response);
    std::string id = std::to_string(++n);
    json want = expected;
    want["type"] = "analysisResult";
    want["requestId"] = id;
    EXPECT_EQ(reply({{"type", "analyze"}, {"requestId", id}, {"payload", {{"domain", "a.example"}}}}), want)
        << response.body;
    main_.advance(std::chrono::seconds(1));  // the rate limit's refill
  }
}

// The request the service sees: the payload unchanged, JSON content type,
// and a bearer token only when the guest sent one.
TEST_F(PhishingAnalysisTest, ForwardsThePayloadAndToken) {
  server_.serve("/api/v1/analyze", Response::text(200, R"({"verdict":"safe"})"));
  json payload = {{"domain", "a.example"}, {"forms", {{{"action", "/login"}}}}, {"n", 3}};
  reply({{"type", "analyze"}, {"requestId", "1"}, {"payload", payload}, {"token", "t0k"}});
  reply({{"type", "analyze"}, {"requestId", "2"}, {"payload", payload}});
  reply({{"type", "analyze"}, {"requestId", "3"}, {"payload", payload}, {"token", ""}});
  // Each reply was awaited before the next request was sent, so the list is in request order.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(json::parse(requests[0].body), payload);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0k");
  EXPECT_FALSE(requests[1].header("Authorization"));
  // An empty token still counts as sent, so the header must be there. Comparing six characters
  // leaves open whether the space after the word survives the trip.
  EXPECT_EQ(requests[2].header("Authorization").value_or("?").substr(0, 6), "Bearer");
}

// Registration relays the challenge fields the service gave, as given, and
// solving relays the token or the service's own error.
TEST_F(PhishingAnalysisTest, RelaysRegistration) {
  // A missing challengeId or difficulty is left out of the reply rather than filled in, and the
  // unknown field extra is dropped.
  server_.serve("/api/v1/register", Response::text(200, R"({"challenge":"abc","extra":1})"));
  EXPECT_EQ(reply({{"type", "register"}, {"requestId", "r"}}),
            (json{{"type", "registerResult"}, {"requestId", "r"}, {"challenge", "abc"}}));
  server_.serve("/api/v1/register", Response::text(200, R"({"challenge":"abc","challengeId":"c1","difficulty":18})"));
  EXPECT_EQ(reply({{"type", "register"}, {"requestId", "r"}})["difficulty"], 18);
  EXPECT_EQ(server_.requests()[0].body, "{}");
  // A 200 whose body is an array is as much a server error as a 500.
  for (auto status : {500, 200}) {
    server_.serve("/api/v1/register", Response::text(status, status == 200 ? "[1]" : "{}"));
    EXPECT_EQ(reply({{"type", "register"}, {"requestId", "r"}})["error"], "server_error") << status;
  }

  // A service error is passed on when it is a string; a token of the wrong type or a body that is
  // not JSON becomes solve_failed.
  const std::pair<Response, json> solves[] = {
      {Response::text(200, R"({"token":"T"})"), {{"token", "T"}}},
      {Response::text(400, R"({"error":"bad_nonce"})"), {{"error", "bad_nonce"}}},
      {Response::text(200, R"({"token":5})"), {{"error", "solve_failed"}}},
      {Response::text(500, "oops"), {{"error", "solve_failed"}}},
  };
  for (const auto& [response, expected] : solves) {
    server_.serve("/api/v1/register/solve", response);
    json want = expected;
    want["type"] = "registerResult";
    want["requestId"] = "s";
    EXPECT_EQ(reply({{"type", "registerSolve"}, {"requestId", "s"}, {"challengeId", "c1"}, {"nonce", 42}}), want);
    main_.advance(std::chrono::seconds(1));
  }
  // A numeric challengeId and an absent nonce do not stop the request: both reach the service as
  // empty strings.
  reply({{"type", "registerSolve"}, {"requestId", "s"}, {"challengeId", 9}});
  auto requests = server_.requests();
  // Second from the end is the last request of the loop, where the nonce 42 must still be a
  // number.
  EXPECT_EQ(json::parse(requests[requests.size() - 2].body), (json{{"challengeId", "c1"}, {"nonce", 42}}));
  EXPECT_EQ(json::parse(requests.back().body), (json{{"challengeId", ""}, {"nonce", ""}}));
}

// Lines the relay refuses before any exchange: no reply without a string
// id, an error reply for the rest.
TEST_F(PhishingAnalysisTest, AnswersBadRequestsWithoutTheService) {
  // Five lines in one write: not JSON, not an object, no id, a numeric id, and an empty line.
  ASSERT_TRUE(sendAll(guest_, "not json\n[1]\n{\"type\":\"analyze\"}\n{\"type\":\"analyze\",\"requestId\":7}\n\n"));
  EXPECT_TRUE(quiet());
  EXPECT_EQ(reply({{"type", "analyze"}, {"requestId", "7"}}),
            (json{{"type", "analysisResult"}, {"requestId", "7"}, {"verdict", "error"}, {"error", "missing_payload"}}));
  EXPECT_EQ(reply({{"type", "Analyze"}, {"requestId", "8"}})["error"], "unknown_type");
  // The payload is present this time, so the switch alone explains the error.
  bridge_.enabled = false;
  EXPECT_EQ(reply({{"type", "analyze"}, {"requestId", "9"}, {"payload", json::object()}})["error"], "disabled");
  EXPECT_TRUE(server_.requests().empty());
}

// Replies go out as the exchanges finish, not in request order.
TEST_F(PhishingAnalysisTest, RepliesInCompletionOrder) {
  server_.serve("/api/v1/analyze", [](const testing::HTTPTestServer::Request& request) {
    auto answer = Response::text(200, R"({"verdict":"safe"})");
    if (json::parse(request.body)["slow"] == true) answer.delayBeforeHead = std::chrono::milliseconds(150);
    return answer;
  });
  // Both requests are in flight together; the 150 ms delay holds back the first one's answer but
  // stays under the timeout.
  send({{"type", "analyze"}, {"requestId", "first"}, {"payload", {{"slow", true}}}});
  send({{"type", "analyze"}, {"requestId", "second"}, {"payload", {{"slow", false}}}});
  auto got = replies(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["requestId"], "second");
  EXPECT_EQ(got[1]["requestId"], "first");
}

// A verdict is answered while every transfer thread is held by file work
// and more of it waits: the relays' requests have threads of their own.
TEST_F(PhishingAnalysisTest, AnswersWhileFileWorkHoldsEveryTransferThread) {
  server_.serve("/api/v1/analyze", Response::text(200, R"({"verdict":"safe"})"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared ownership, because jobs still queued when the test body returns go on to use the
  // counter.
  auto running = std::make_shared<std::atomic<unsigned>>(0);
  // Twice as many jobs as threads: the first half block on the future and the rest wait in the
  // queue.
  for (unsigned i = 0; i < 2 * kBlockingTransferThreads; ++i) {
    runBlockingTransfer([released, running] {
      ++*running;
      released.wait();
    });
  }
  // The count cannot pass the number of threads before the release, so equality means that each of
  // them is held.
  EXPECT_TRUE(pumpUntil(main_, [&] { return *running == kBlockingTransferThreads; }));
  json got = reply({{"type", "analyze"}, {"requestId", "v"}, {"payload", {{"domain", "a.example"}}}});
  release.set_value();
  EXPECT_EQ(got, (json{{"type", "analysisResult"}, {"requestId", "v"}, {"verdict", "safe"}, {"confidence", 0.0}, {"reason", ""}}));
}

// A flood is cut down: a fifth request while four are in flight, and any
// request past the burst until the clock refills it, is answered "busy".
TEST_F(PhishingAnalysisTest, AnswersTheExcessBusy) {
  auto held = Response::text(200, R"({"verdict":"safe"})");
  held.delayBeforeHead = std::chrono::milliseconds(200);
  server_.serve("/api/v1/analyze", held);
  for (int i = 0; i < 5; ++i) send({{"type", "analyze"}, {"requestId", std::to_string(i)}, {"payload", json::object()}});
  auto first = replies(1);
  // Id 4 is the fifth request. Its refusal comes first because the other four are held for 200 ms.
  EXPECT_EQ(first[0], (json{{"type", "analysisResult"}, {"requestId", "4"}, {"verdict", "error"}, {"error", "busy"}}));
  // Waits for the held four, so that the in-flight limit plays no part in the count below.
  replies(4);

  server_.serve("/api/v1/analyze", Response::text(200, R"({"verdict":"safe"})"));
  server_.serve("/api/v1/register", Response::text(200, "{}"));
  // Ten tokens less four leave six for eight requests, so two are refused. The fifth request above
  // must not have cost a token, or three would be.
  int busy = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = reply({{"type", "register"}, {"requestId", "b"}});
    if (r.value("error", "") == "busy") ++busy;
  }
  EXPECT_EQ(busy, 2) << "ten in a burst, four of them used above";
  main_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(reply({{"type", "register"}, {"requestId", "c"}}).contains("error"));
}

// More than 256 KiB without a line feed disconnects the guest.
TEST_F(PhishingAnalysisTest, DisconnectsAGuestOverTheBufferCap) {
  // One byte over the cap, with no line feed. The result of the send is not checked, as the bridge
  // may close before the last byte is taken.
  sendAll(guest_, std::string(PhishingAnalysisBridge::kMaxPendingBytes + 1, ' '));
  ASSERT_TRUE(pumpUntil(main_, [&] { return !bridge_.isConnected(); }));
  EXPECT_TRUE(testing::peerClosed(guest_));
}

// The base URL: the given one, else the user default when it is a URL,
// else the built-in one.
TEST(PhishingAnalysisBaseURL, ChoosesTheServer) {
  testing::FakeMainExecutor main;
  testing::FakeSocketDevice device;
  UserDefaults defaults{std::filesystem::path()};
  // The base URL is settled at construction, so each check builds a new bridge after changing the
  // default. The bridge is a temporary that dies with its statement, which frees the port for the
  // next one.
  auto make = [&](std::optional<std::string> given) {
    PhishingAnalysisBridge::Options o;
    o.serverBaseURL = given;
    o.defaults = &defaults;
    return std::make_unique<PhishingAnalysisBridge>(device, main, o);
  };
  EXPECT_EQ(make(std::nullopt)->serverBaseURL(), PhishingAnalysisBridge::defaultServerBaseURL());
  EXPECT_EQ(PhishingAnalysisBridge::defaultServerBaseURL().rfind("https://", 0), 0u);
  // Plain text, a scheme other than http or https, and a bare path.
  for (const char* bad : {"not a url", "ftp://x.example/api", "/api"}) {
    defaults.set(PhishingAnalysisBridge::serverURLKey, bad);
    EXPECT_EQ(make(std::nullopt)->serverBaseURL(), PhishingAnalysisBridge::defaultServerBaseURL()) << bad;
  }
  defaults.set(PhishingAnalysisBridge::serverURLKey, "https://pa.example/api");
  EXPECT_EQ(make(std::nullopt)->serverBaseURL(), "https://pa.example/api");
  // The user default is still set here, so this also shows that the given URL wins over it.
  EXPECT_EQ(make("http://127.0.0.1:9/x")->serverBaseURL(), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace halcyte
