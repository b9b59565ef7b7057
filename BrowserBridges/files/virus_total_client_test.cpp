/*
 * Runs whole scans against a local TLS server with scripted answers, while a fake main executor
 * supplies both the callbacks' sequence and the clock. A test scripts the lookup and poll routes,
 * starts a scan, and lets runUntil alternate between running main-sequence work and advancing time
 * until the outcome arrives. The route handlers log each request's path and fake time in state
 * shared under one mutex, and the assertions read order, count and spacing from it. Routes must be
 * scripted before the scan that uses them. The last tests need no server: they compare the two
 * hash functions and replay the fuzz corpus.
 */
#include "BrowserBridges/files/virus_total_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "BrowserBridges/files/virus_total_reply_fuzz_check_test_support.h"
#include "testing/fake_main_executor.h"
#include "testing/fuzz_corpus.h"
#include "testing/http_test_server.h"
#include "testing/test_ca_http_client.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Kind = VirusTotalError::Kind;
using Status = VirusTotalResult::ScanStatus;
using Response = testing::HTTPTestServer::Response;

struct TLS {
  testing::TestCertificate ca = testing::makeTestCA("Scan Test CA");
  // The leaf is signed by ca, so it has to stay declared after it: members are initialised in
  // declaration order.
  testing::TestCertificate leaf = testing::makeTestLeaf("127.0.0.1", ca, true);
};
// Built on first use and shared by every test in the process, so the server's certificate and the
// client's trusted root come from the same authority.
const TLS& tls() {
  static const TLS material;
  return material;
}

// The counts go in unchanged, which lets a test pass fractions, negatives or an empty object. The
// date and link are fixed values that the known-file test expects back in the result.
std::string report(const nlohmann::json& stats) {
  return nlohmann::json{{"data",
                         {{"attributes", {{"last_analysis_stats", stats}, {"last_analysis_date", 1700000000}}},
                          {"links", {{"self", "https://vt.example/files/x"}}}}}}
      .dump();
}

// By default the counts give a clean verdict, five engines and no detection. The digest "feed"
// can't be a real SHA-256, so a test can tell a digest taken from the answer from one computed
// locally.
std::string analysis(const std::string& status, const nlohmann::json& stats = {{"malicious", 0}, {"harmless", 5}}) {
  return nlohmann::json{{"data", {{"attributes", {{"status", status}, {"stats", stats}}}}},
                        {"meta", {{"file_info", {{"sha256", "feed"}}}}}}
      .dump();
}

class VirusTotalClientTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string path;
    MainExecutor::Clock::time_point at;
  };

  VirusTotalClientTest() {
    server_.serve("/api/v3/files", [this](const testing::HTTPTestServer::Request& request) {
      record(request);
      // The id holds a slash and a question mark on purpose: the client must percent-encode it, or
      // the poll would miss the route serveAnalysis registers.
      return Response::text(200, R"({"data":{"type":"analysis","id":"an/1?x"}})");
    });
  }

  // Takes mutex_ itself, so a handler must not hold it when calling. The time is the fake clock's,
  // so gaps between entries measure simulated waiting, not how fast the test runs.
  void record(const testing::HTTPTestServer::Request& request) {
    std::lock_guard lock(mutex_);
    seen_.push_back({request.path, main_.now()});
  }

  // Scripts the lookup of `sha256`.
  void serveLookup(const std::string& sha256, Response response) {
    // Scripting the same digest again replaces the earlier answer; tests rely on that to change
    // what the service knows between scans. The response is captured by value because the handler
    // outlives this call.
    server_.serve("/api/v3/files/" + sha256, [this, response](const testing::HTTPTestServer::Request& request) {
      record(request);
      return response;
    });
  }

  // Scripts the analysis polls: the n-th poll gets answers[min(n, last)].
  void serveAnalysis(std::vector<std::string> answers) {
    server_.serve("/api/v3/analyses/an%2F1%3Fx", [this, answers](const testing::HTTPTestServer::Request& request) {
      record(request);
      // Locked only after record has returned, since std::mutex is not recursive and record takes
      // the same one.
      std::lock_guard lock(mutex_);
      // With three answers, polls 0, 1 and 2 get their own and poll 3 gets min(3, 2), the last
      // again. The list needs at least one entry. The counter belongs to the fixture, so it runs
      // on across scans unless a test resets it.
      std::size_t n = std::min(polls_++, answers.size() - 1);
      return Response::text(200, answers[n]);
    });
  }

  std::filesystem::path makeFile(const std::string& name, std::size_t size, char fill = 'v') {
    auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, fill);
    // Writes at most 1 MiB a turn: 32 MiB + 1 takes 32 full blocks and then a single byte. The
    // stream closes on return, so the file is complete before a caller hashes it.
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, block.size());
      out.write(block.data(), std::streamsize(n));
      left -= n;
    }
    return path;
  }

  // Runs a scan to its end, moving the fake clock whenever the client waits.
  VirusTotalClient::ScanOutcome scan(VirusTotalClient& client, const std::filesystem::path& file) {
    std::optional<VirusTotalClient::ScanOutcome> outcome;
    client.scanFile(file, [&](VirusTotalClient::ScanOutcome result) { outcome = std::move(result); });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
    // Turns a scan that never answered into an ordinary error, so the caller's assertion fails
    // with a description instead of reading an empty optional.
    if (!outcome) return fail(VirusTotalError::networkError("scan did not end"));
    return std::move(*outcome);
  }

  // Each round runs queued main-sequence work, then tests the condition, and only then moves time,
  // so the clock stops as soon as the condition holds. With no timer active the clock stands
  // still, leaving worker threads real time to finish. The 60000 ms limit is real time, not
  // simulated.
  bool runUntil(const std::function<bool()>& condition) {
    return testing::waitUntil(
        [&] {
          main_.runPending();
          if (condition()) return true;
          // Small steps keep the spacing checks sharp: a request due after 14 s would be seen
          // about 14 s later and fail, while a jump of 15 s or more would hide it.
          if (main_.activeTimerCount() > 0) main_.advance(std::chrono::seconds(1));
          return false;
        },
        std::chrono::milliseconds(60000));
  }

  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& s : seen_) out.push_back(s.path);
    return out;
  }

  // The client can't be copied, so this depends on the returned temporary being built directly in
  // the caller's variable. A new client also starts with its own request slots, free of waits
  // caused by an earlier one.
  VirusTotalClient makeClient() { return VirusTotalClient("k-123", main_, http_, server_.url("api/v3")); }

  testing::TempDir dir_;
  testing::FakeMainExecutor main_;
  testing::HTTPTestServer server_{testing::HTTPTestServer::TLSOptions{tls().leaf, std::nullopt}};
  testing::TestCAHTTPClient http_{tls().ca.certificatePEM};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::size_t polls_ = 0;
};

// A file the service knows is answered by its report alone, with the key.
TEST_F(VirusTotalClientTest, AnswersAKnownFileFromItsReport) {
  auto file = makeFile("known.bin", 1000);
  auto hash = VirusTotalClient::sha256OfFile(file);
  ASSERT_TRUE(hash);
  serveLookup(*hash, Response::text(200, report({{"malicious", 2}, {"suspicious", 1}, {"harmless", 60}, {"undetected", 7}})));
  auto client = makeClient();
  auto result = scan(client, file);
  ASSERT_TRUE(result) << result.error().description();
  // Malicious and suspicious both count as detections, 2 + 1 = 3, out of 2 + 1 + 60 + 7 = 70
  // engines.
  EXPECT_EQ(result->status, Status::threat(3, 70));
  EXPECT_EQ(result->sha256, *hash);
  EXPECT_EQ(result->scanDate, 1700000000.0);
  EXPECT_EQ(result->permalink, "https://vt.example/files/x");
  // A single request shows that a usable report ends the scan before any upload or poll.
  EXPECT_EQ(paths(), std::vector<std::string>{"/api/v3/files/" + *hash});
  EXPECT_EQ(server_.requests()[0].header("x-apikey"), "k-123");
}

// Each answer to the lookup and what the scan makes of it: engine counts
// under other keys, reports without a usable verdict, broken bodies and the
// statuses that are not a 200.
TEST_F(VirusTotalClientTest, MapsLookupAnswers) {
  auto file = makeFile("f.bin", 10);
  auto hash = *VirusTotalClient::sha256OfFile(file);
  // A set status means a verdict is expected and error is ignored; otherwise the scan must fail
  // with exactly that error.
  struct Case {
    Response response;
    std::optional<Status> status;
    VirusTotalError error;
  };
  // One unusable count spoils the whole report: 1.5 or -1 beside three harmless results still
  // gives no verdict, and so does INT64_MAX + 1, a total beyond 64-bit signed range. The 100000
  // open brackets check that deep nesting ends as a malformed answer. A 401 here is uploadFailed,
  // whereas the key check maps the same status to invalidAPIKey.
  const Case cases[] = {
      {Response::text(200, report({{"harmless", 3}, {"undetected", 4}})), Status::of(Status::Kind::clean), {}},
      {Response::text(200, report(nlohmann::json::object())), {}, VirusTotalError::analysisError("No engine reported a result")},
      {Response::text(200, R"({"data":{"attributes":{}}})"), {}, VirusTotalError::analysisError("No engine reported a result")},
      {Response::text(200, report({{"malicious", 1.5}, {"harmless", 3}})), {}, VirusTotalError::analysisError("No engine reported a result")},
      {Response::text(200, report({{"malicious", -1}, {"harmless", 3}})), {}, VirusTotalError::analysisError("No engine reported a result")},
      {Response::text(200, report({{"a", INT64_MAX}, {"b", 1}})), {}, VirusTotalError::analysisError("No engine reported a result")},
      {Response::text(200, R"({"data":[]})"), {}, VirusTotalError::analysisError("Invalid file report response")},
      {Response::text(200, "<html>"), {}, VirusTotalError::of(Kind::malformedResponse)},
      {Response::text(200, std::string(100000, '[')), {}, VirusTotalError::of(Kind::malformedResponse)},
      {Response::text(401, ""), {}, VirusTotalError::uploadFailed(401)},
      {Response::text(429, ""), {}, VirusTotalError::of(Kind::rateLimited)},
      {Response::text(500, "{}"), {}, VirusTotalError::uploadFailed(500)},
      {Response::text(302, ""), {}, VirusTotalError::uploadFailed(302)},
  };
  for (const auto& c : cases) {
    serveLookup(hash, c.response);
    // A client per case avoids the 15 s spacing that a shared one would impose between lookups.
    auto client = makeClient();
    auto result = scan(client, file);
    if (c.status) {
      ASSERT_TRUE(result) << c.response.body;
      EXPECT_EQ(result->status, *c.status) << c.response.body;
    } else {
      ASSERT_FALSE(result) << c.response.body;
      EXPECT_EQ(result.error(), c.error) << c.response.body << ": " << result.error().description();
    }
  }
  // None of these answers may lead to an upload; the tests that do upload script a 404 for the
  // lookup.
  EXPECT_EQ(server_.requestCount("/api/v3/files"), 0u);
}

// An unknown file is uploaded as multipart form data, with the name escaped
// so that it cannot break out of its header, then polled 15 s apart until
// the analysis is completed; no two requests start within 15 s.
TEST_F(VirusTotalClientTest, UploadsAnUnknownFileAndPollsItsAnalysis) {
  auto file = makeFile("a\"b\\c\r\nContent-Type: x\x01.txt", 3, 'z');
  auto hash = *VirusTotalClient::sha256OfFile(file);
  serveLookup(hash, Response::text(404, R"({"error":{"code":"NotFoundError"}})"));
  serveAnalysis({analysis("queued"), analysis("in-progress"), analysis("completed", {{"malicious", 1}, {"harmless", 9}})});
  auto client = makeClient();
  auto result = scan(client, file);
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->status, Status::threat(1, 10));
  // The digest comes from the finished analysis, not from the hash computed for the lookup.
  EXPECT_EQ(result->sha256, "feed");
  const std::string poll = "/api/v3/analyses/an%2F1%3Fx";
  EXPECT_EQ(paths(), (std::vector<std::string>{"/api/v3/files/" + hash, "/api/v3/files", poll, poll, poll}));
  // Five requests give four gaps, so the last poll starts at least 60 s of fake time after the
  // lookup.
  for (std::size_t i = 1; i < seen_.size(); ++i) EXPECT_GE(seen_[i].at - seen_[i - 1].at, std::chrono::seconds(15));

  auto upload = server_.requests()[1];
  EXPECT_EQ(upload.method, "POST");
  auto contentType = upload.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  // The boundary is read back from the header because the client picks it; the body below must be
  // framed with the same one.
  std::string boundary = contentType.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 36u);
  // Compared byte for byte. The quote and backslash gain a backslash each, while CR, LF and the
  // 0x01 byte vanish, so the would-be second header stays inside the quoted name. The closing
  // delimiter carries two extra dashes.
  EXPECT_EQ(upload.body, "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\cContent-Type: x.txt\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\nzzz\r\n--" + boundary + "--\r\n");
}

// Exactly the upload limit is uploaded; one byte more is not read, and ends
// as too large, unless the service already knows the file.
TEST_F(VirusTotalClientTest, UploadsUpToTheLimitOnly) {
  auto atLimit = makeFile("limit.bin", VirusTotalClient::kMaxUploadBytes, 'a');
  auto over = makeFile("over.bin", VirusTotalClient::kMaxUploadBytes + 1, 'b');
  serveLookup(*VirusTotalClient::sha256OfFile(atLimit), Response::text(404, ""));
  serveLookup(*VirusTotalClient::sha256OfFile(over), Response::text(404, ""));
  serveAnalysis({analysis("completed")});
  auto client = makeClient();
  auto uploaded = scan(client, atLimit);
  ASSERT_TRUE(uploaded) << uploaded.error().description();
  EXPECT_EQ(uploaded->status, Status::of(Status::Kind::clean));
  // The limit applies to the file's bytes alone, so the body with its multipart framing may exceed
  // it.
  EXPECT_GT(server_.requests()[1].body.size(), VirusTotalClient::kMaxUploadBytes);

  auto tooLarge = scan(client, over);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), VirusTotalError::fileTooLarge(32));
  EXPECT_EQ(tooLarge.error().description(),
            "File too large for VirusTotal upload (32 MB). Hash lookup returned no results.");
  // The one upload is the first file's; the oversized one stopped after its lookup.
  EXPECT_EQ(server_.requestCount("/api/v3/files"), 1u);

  // The lookup comes before the size check, so a known file gets its verdict whatever its size.
  serveLookup(*VirusTotalClient::sha256OfFile(over), Response::text(200, report({{"harmless", 1}})));
  auto known = scan(client, over);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->status, Status::of(Status::Kind::clean));
}

// An analysis that never finishes ends as pending after 21 polls, twenty
// 15 s pauses apart; a completed analysis without engine results is no
// verdict, and a status the client does not know keeps it polling.
TEST_F(VirusTotalClientTest, EndsUnfinishedAndEmptyAnalyses) {
  auto file = makeFile("slow.bin", 5);
  serveLookup(*VirusTotalClient::sha256OfFile(file), Response::text(404, ""));
  serveAnalysis({analysis("queued"), analysis("weird"), analysis("queued")});
  auto client = makeClient();
  auto start = main_.now();
  auto result = scan(client, file);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, Status::of(Status::Kind::pending));
  EXPECT_EQ(server_.requestCount("/api/v3/analyses/an%2F1%3Fx"), 21u);
  // One lookup, one upload and 21 polls make 23 requests and 22 gaps; the assertion asks for at
  // least 21 of them, 315 s. Reaching the poll limit is a successful result with status pending,
  // not an error.
  EXPECT_GE(main_.now() - start, std::chrono::seconds(15 * 21));

  polls_ = 0;
  // The analysis is completed, but its counts add up to zero engines, so it must not pass as
  // clean.
  serveAnalysis({analysis("completed", {{"malicious", 0}})});
  auto empty = scan(client, file);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::analysisError);
  serveAnalysis({R"({"data":{"id":"x"}})"});
  auto invalid = scan(client, file);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), VirusTotalError::analysisError("Invalid analysis response"));
}

// A body that never ends is cut off at the response cap; an unreadable file
// never reaches the network.
TEST_F(VirusTotalClientTest, FailsOnEndlessBodiesAndUnreadableFiles) {
  auto file = makeFile("e.bin", 5);
  Response endless;
  // Spaces are valid padding before JSON, so only the size cap can end this body. The cut-off
  // surfaces as a network error, not as a malformed answer.
  endless.source = testing::HTTPTestServer::repeating(' ');
  serveLookup(*VirusTotalClient::sha256OfFile(file), endless);
  auto client = makeClient();
  auto result = scan(client, file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::networkError);

  auto missing = scan(client, dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::fileUnreadable);
  // The one request is the endless lookup; the missing file fails while being hashed, before there
  // is a digest to look up.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The key check's answers, and an empty key refused before any request.
TEST_F(VirusTotalClientTest, ValidatesKeys) {
  // The constructor throws for an empty key, while validateAPIKey reports the same condition
  // through its callback, as checked at the end of this test.
  EXPECT_THROW(VirusTotalClient("", main_, http_, server_.url("api/v3")), VirusTotalError);
  const std::pair<int, std::optional<VirusTotalError>> cases[] = {
      {200, std::nullopt},
      {401, VirusTotalError::of(Kind::invalidAPIKey)},
      {403, VirusTotalError::of(Kind::invalidAPIKey)},
      {429, VirusTotalError::of(Kind::rateLimited)},
      {500, VirusTotalError::uploadFailed(500)},
  };
  auto check = [&](const std::string& key) {
    std::optional<Result<void, VirusTotalError>> outcome;
    VirusTotalClient::validateAPIKey(key, main_, [&](Result<void, VirusTotalError> r) { outcome = r; }, http_,
                                     server_.url("api/v3"));
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(fail(VirusTotalError{}));
  };
  for (const auto& [status, error] : cases) {
    server_.serve("/api/v3/users/me", Response::text(status, "{}"));
    auto outcome = check("key");
    if (!error) EXPECT_TRUE(outcome) << status;
    else {
      ASSERT_FALSE(outcome) << status;
      EXPECT_EQ(outcome.error(), *error) << status;
    }
  }
  EXPECT_EQ(VirusTotalError::uploadFailed(500).description(), "VirusTotal upload failed with status code 500.");
  std::size_t before = server_.requests().size();
  auto empty = check("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::missingAPIKey);
  EXPECT_EQ(server_.requests().size(), before);
}

// The streamed hash equals the one-shot hash, over pieces of any size.
TEST(VirusTotalHash, StreamsTheSameDigest) {
  // The well-known digest of "abc" pins the algorithm and the lower-case hex form; without it, the
  // comparison below would pass even if both functions were wrong in the same way.
  EXPECT_EQ(VirusTotalClient::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TempDir dir;
  std::string bytes;
  // The odd 17 bytes keep the length from being a multiple of a power-of-two piece size, so the
  // last read is a partial one.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) bytes.push_back(char(i * 7));
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // it is hashed.
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  // A failed read yields "?", which can't equal a hex digest, so it fails the comparison.
  EXPECT_EQ(VirusTotalClient::sha256OfFile(dir / "f").valueOr("?"), VirusTotalClient::sha256(bytes));
}

// The reply fuzzer's seeds (reports, analyses, uploads, hostile counts) keep its checks.
TEST(VirusTotalReplyFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("virus_total_reply");
  for (const auto& input : inputs) fuzz::virusTotalReply(input);
  // Guards against a missing or nearly empty corpus, with which the loop would pass without
  // checking much.
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte
