/*
 * Checks the client at two levels: endpointURL() and extractManifestBytes() are called directly,
 * while the endpoint calls go over HTTP to a test server owned by the fixture. Such a test first
 * registers an answer for a path, then makes the call, then looks at the decoded record or at the
 * request the server saw. Failures are compared as text through clientFailure(), so rewording an
 * error message breaks these tests. The last test replays stored fuzzer inputs.
 */
#include "SandboxEngine/managed/managed_profile_client.h"

#include <gtest/gtest.h>

#include <set>

#include "SandboxEngine/managed/control_plane_reply_fuzz_check_test_support.h"
#include "testing/fuzz_corpus.h"
#include "testing/http_test_server.h"

namespace halcyte {
namespace {

using testing::HTTPTestServer;
using Response = HTTPTestServer::Response;
using Kind = ManagedProfileClientError::Kind;

// items() refers to the value it is called on, so the parsed document is kept in a named local; on
// a temporary it would dangle. Returning a set makes comparisons independent of key order.
std::set<std::string> keysOf(const std::string& body) {
  std::set<std::string> keys;
  const auto json = nlohmann::json::parse(body);
  for (const auto& [key, value] : json.items()) keys.insert(key);
  return keys;
}

// The error a call fails with (ManagedProfileClientError or HTTPError), as text.
template <class F>
std::string clientFailure(F&& call) {
  // Other exception types pass through and fail the test by themselves. The prefix keeps an
  // HTTPError apart from the client's own error, and "no error" lets a table row expect success.
  try {
    call();
  } catch (const ManagedProfileClientError& error) {
    return error.description();
  } catch (const HTTPError& error) {
    return "HTTPError: " + error.description();
  }
  return "no error";
}

// Tests edit this text by position and search: an insert after the opening brace, a replacement at
// the first "3,", and one of the six characters of "Acme" with its quotes. Changing the literal
// means rechecking those edits. Its line breaks and unsorted keys give the sorted, compact output
// something to differ from.
const char* kManifest = R"({"profileId":"6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41","version":3,"name":"Acme",
  "settings":{"isolateFromLAN":true},"assets":[{"filename":"logo.png","sizeBytes":3,"sha256":"ab"}],
  "mtls":{"enabled":true},"signingKey":{"id":"k1","publicKeyPem":"PEM"},"publishedAt":"2026-01-01T00:00:00Z"})";

// Wraps a manifest in a list entry. The client only requires the signature, key and sealed payload
// to be strings, so they need not verify or open. The id defaults to the one in kManifest, so two
// calls make two entries of one id.
std::string entry(const std::string& manifest, const std::string& id = "6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41") {
  return R"({"profileId":")" + id + R"(","version":3,"manifest":)" + manifest +
         R"(,"signatureB64":"c2ln","signingKeyPublicPem":"PEM","sealedPayloadB64":"Ym94"})";
}

// endpointURL() sends nothing, so these hosts need not exist. The rows cover bases with and
// without a trailing slash, a query that must stay behind the path, and an install id holding
// characters of URL syntax: "a b?#%" becomes "a%20b%3F%23%25" while the slashes around it stay.
TEST(ManagedProfileClientURL, AppendsEachPathBelowTheBaseWithOneSlash) {
  struct Case {
    std::string base, path, expected;
  } cases[] = {
      {"https://cp.acme.test", "v1/enroll", "https://cp.acme.test/v1/enroll"},
      {"https://cp.acme.test/", "v1/enroll", "https://cp.acme.test/v1/enroll"},
      {"https://cp.acme.test/api", "v1/enroll", "https://cp.acme.test/api/v1/enroll"},
      {"https://cp.acme.test/api/", "v1/enroll", "https://cp.acme.test/api/v1/enroll"},
      {"https://cp.acme.test:8443/api?tenant=a", "v1/enroll", "https://cp.acme.test:8443/api/v1/enroll?tenant=a"},
      {"https://cp.acme.test/api", "v1/installs/a b?#%/profiles", "https://cp.acme.test/api/v1/installs/a%20b%3F%23%25/profiles"},
      {"http://127.0.0.1:8080/api", "v1/enroll", "http://127.0.0.1:8080/api/v1/enroll"},
      {"http://localhost/api", "v1/enroll", "http://localhost/api/v1/enroll"},
      {"http://[::1]:81", "v1/enroll", "http://[::1]:81/v1/enroll"},
  };
  for (const auto& c : cases) EXPECT_EQ(ManagedProfileClient(c.base).endpointURL(c.path), c.expected) << c.base;
}

TEST(ManagedProfileClientURL, RefusesPlainHTTPOffThisMachineAndOtherSchemes) {
  struct Case {
    std::string base, error;
  } cases[] = {
      {"http://cp.acme.test/api", "The control-plane server must be an https:// address: http://cp.acme.test/api"},
      {"http://10.0.0.1/api", "The control-plane server must be an https:// address: http://10.0.0.1/api"},
      {"ftp://cp.acme.test/api", "HTTPError: The address is not a valid URL."},
      {"not a url", "HTTPError: The address is not a valid URL."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientFailure([&] { ManagedProfileClient(c.base).endpointURL("v1/enroll"); }), c.error) << c.base;
}

class ManagedProfileClientTest : public ::testing::Test {
 protected:
  // The clock is fixed at 1000.0, so a certificate date that falls back to it can be compared
  // exactly. The base has the path "api", which is why the served paths start with /api.
  ManagedProfileClient client() { return ManagedProfileClient(server.url("api"), HTTPClient::shared(), [] { return 1000.0; }); }
  // Gives the first request seen for the path, even if there were more. ADD_FAILURE does not stop
  // the test, so an empty request is returned and the checks after it still run.
  HTTPTestServer::Request only(const std::string& path) {
    for (const auto& request : server.requests())
      if (request.path == path) return request;
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
  HTTPTestServer server;
};

// Exactly the headers and bodies of the wire format, and nothing of the HTTP layer's own.
TEST_F(ManagedProfileClientTest, SendsExactlyTheHeadersAndBodiesOfEachEndpoint) {
  server.serve("/api/v1/enroll", Response::text(201, R"({"installId":"i-1","installToken":"t","orgSlug":"acme",
    "userId":"u","userEmail":"u@acme.test","app":null})"));
  server.serve("/api/v1/installs/i-1/heartbeat", Response::text(200, R"({"profiles":[{"profileId":"p","version":2}],"revoked":false})"));
  server.serve("/api/v1/installs/i-1/cert", Response::text(200, R"({"certPem":"C","caCertPem":"CA","serialHex":"0f",
    "notBefore":"2026-01-01T00:00:00.5Z","notAfter":"2026-02-01T00:00:00Z"})"));
  server.serve("/api/v1/installs/i-1/profiles", Response::text(200, R"({"profiles":[],"revoked":false})"));

  auto enrolled = client().enroll("six-word-code", std::string(64, 'a'), "laptop");
  EXPECT_EQ(enrolled.installId, "i-1");
  EXPECT_FALSE(enrolled.app);
  auto request = only("/api/v1/enroll");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(keysOf(request.body), (std::set<std::string>{"code", "installPubkeyHex", "deviceName"}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_FALSE(request.header("Accept"));
  client().enroll("c", std::string(64, 'a'), "laptop", "cli");
  // only() would find the first enrolment again, so the second is read as the newest request; its
  // fourth key is app.
  EXPECT_EQ(keysOf(server.requests().back().body).size(), 4u);

  auto beat = client().heartbeat("i-1", "tok");
  EXPECT_EQ(beat.profiles.at(0).version, 2);
  request = only("/api/v1/installs/i-1/heartbeat");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");

  auto cert = client().signCSR("i-1", "tok", std::nullopt, "CSR");
  EXPECT_EQ(keysOf(only("/api/v1/installs/i-1/cert").body), std::set<std::string>{"csrPem"});
  EXPECT_EQ(cert.notBefore, 1767225600.5);
  EXPECT_EQ(cert.notAfter, 1000.0);  // no fraction: the time of decoding

  client().fetchProfiles("i-1", "tok");
  request = only("/api/v1/installs/i-1/profiles");
  EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(request.body.empty());
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_FALSE(request.header("Accept"));
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

// An empty 204 passes the status check and then fails as a body that is not JSON. A fault of the
// root value has an empty path, which is shown as "document".
TEST_F(ManagedProfileClientTest, JudgesTheStatusAndDecodesNothingPartial) {
  struct Case {
    const char* name;
    Response answer;
    std::string error;
  } cases[] = {
      {"401 with a JSON body", Response::text(401, R"({"error":"bad code"})"), R"(HTTP 401: {"error":"bad code"})"},
      {"500 with a body that is not UTF-8", Response::text(500, "\xff\xfe"), "HTTP 500: "},
      {"an empty 204", Response::text(204, ""), "The control plane's answer could not be read (the answer is not JSON)"},
      {"no userEmail", Response::text(200, R"({"installId":"i","installToken":"t","orgSlug":"o","userId":"u"})"),
       "The control plane's answer could not be read (userEmail: required member is missing)"},
      {"a number for a text", Response::text(200, R"({"installId":7,"installToken":"t","orgSlug":"o","userId":"u","userEmail":"e"})"),
       "The control plane's answer could not be read (installId: value of the wrong type)"},
      {"a top-level array", Response::text(200, "[]"),
       "The control plane's answer could not be read (document: value of the wrong type)"},
  };
  for (auto& c : cases) {
    // Each row serves its answer on the same path, so the call has to see the newest one.
    server.serve("/api/v1/enroll", c.answer);
    EXPECT_EQ(clientFailure([&] { client().enroll("c", "k", "d"); }), c.error) << c.name;
  }
  // This answer leaves out app altogether, where the header test sends it as null; both decode.
  server.serve("/api/v1/enroll", Response::text(201, R"({"installId":"i","installToken":"t","orgSlug":"o","userId":"u","userEmail":"e"})"));
  EXPECT_EQ(client().enroll("c", "k", "d").installId, "i");
}

TEST_F(ManagedProfileClientTest, DecodesProfileListsStrictlyAndKeepsEveryManifestMember) {
  std::string withExtra = std::string(kManifest).insert(1, R"("zeta":{"b":1,"a":[true]},)");
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {"unknown manifest members", R"({"profiles":[)" + entry(withExtra) + R"(],"revoked":false})", ""},
      {"no revoked", R"({"profiles":[]})", "The control plane's answer could not be read (revoked: required member is missing)"},
      {"no signingKeyPublicPem",
       R"({"profiles":[{"profileId":"p","version":1,"manifest":)" + std::string(kManifest) +
           R"(,"signatureB64":"s","sealedPayloadB64":"b"}],"revoked":false})",
       "The control plane's answer could not be read (profiles.0.signingKeyPublicPem: required member is missing)"},
      {"manifest without mtls",
       R"({"profiles":[)" + entry(R"({"profileId":"p","version":1,"name":"n","settings":{},"assets":[],"signingKey":{"id":"k","publicKeyPem":"P"},"publishedAt":"x"})") + R"(],"revoked":false})",
       "The control plane's answer could not be read (profiles.0.manifest.mtls: required member is missing)"},
      {"a version as text", R"({"profiles":[)" + entry(std::string(kManifest).replace(std::string(kManifest).find("3,"), 1, "\"3\"")) + R"(],"revoked":false})",
       "The control plane's answer could not be read (profiles.0.manifest.version: value of the wrong type)"},
  };
  for (auto& c : cases) {
    server.serve("/api/v1/installs/i/profiles", Response::text(200, c.body));
    EXPECT_EQ(clientFailure([&] { client().fetchProfiles("i", "t"); }), c.error.empty() ? "no error" : c.error) << c.name;
  }

  // Two entries of one id: one entry's signature would be checked over the
  // other's manifest, so the answer is refused.
  std::string later = std::string(kManifest).replace(std::string(kManifest).find("\"Acme\""), 6, "\"Later\"");
  server.serve("/api/v1/installs/i/profiles",
               Response::text(200, R"({"profiles":[)" + entry(withExtra) + "," + entry(later) + R"(],"revoked":true})"));
  EXPECT_NE(clientFailure([&] { client().fetchProfiles("i", "t"); }).find("is listed more than once"), std::string::npos);

  // One entry: listed, its manifest in the map, every member kept, sorted and compact.
  server.serve("/api/v1/installs/i/profiles",
               Response::text(200, R"({"profiles":[)" + entry(later) + R"(],"revoked":true})"));
  auto [list, raw] = client().fetchProfiles("i", "t");
  ASSERT_EQ(list.profiles.size(), 1u);
  EXPECT_TRUE(list.revoked);
  EXPECT_FALSE(list.profiles[0].manifest.mtls.cnTemplate);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw.begin()->second.find(R"("name":"Later")"), std::string::npos);

  // An answer nested deeper than 64 levels is refused before it is parsed.
  server.serve("/api/v1/installs/i/profiles",
               Response::text(200, R"({"revoked":false,"profiles":[],"x":)" + std::string(64, '[') + std::string(64, ']') + "}"));
  // The outer object is one level, so 64 arrays make 65 and are refused, while the 63 of the next
  // answer make exactly 64 and pass.
  EXPECT_EQ(clientFailure([&] { client().fetchProfiles("i", "t"); }),
            "The control plane's answer could not be read (the answer nests deeper than 64 levels)");
  server.serve("/api/v1/installs/i/profiles",
               Response::text(200, R"({"revoked":false,"profiles":[],"x":)" + std::string(63, '[') + std::string(63, ']') + "}"));
  EXPECT_EQ(clientFailure([&] { client().fetchProfiles("i", "t"); }), "no error");

  // This body has no `revoked`: the raw extraction does not need the typed record to decode.
  auto extra = ManagedProfileClient::extractManifestBytes(R"({"profiles":[)" + entry(withExtra) + "]}");
  // The first 42 characters end right after "sha256". The source has profileId ahead of assets and
  // sizeBytes ahead of sha256, so this prefix shows the sorting at both levels.
  EXPECT_EQ(extra.begin()->second.substr(0, 42), R"({"assets":[{"filename":"logo.png","sha256")");
  EXPECT_NE(extra.begin()->second.find(R"("zeta":{"a":[true],"b":1})"), std::string::npos);
  EXPECT_EQ(clientFailure([] { ManagedProfileClient::extractManifestBytes(R"({"profiles":[1]})"); }),
            "Could not open sealed profile payload");
}

// The bearer token stays with the control plane's host: a redirect elsewhere
// is followed without it.
TEST_F(ManagedProfileClientTest, ARedirectToAnotherHostNeverCarriesTheToken) {
  HTTPTestServer elsewhere;
  elsewhere.serve("/list", Response::text(200, R"({"profiles":[],"revoked":false})"));
  Response moved = Response::text(307, "");
  moved.headers = {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/list"}};
  server.serve("/api/v1/installs/i/profiles", moved);

  // This returns without throwing only if the second server's list was decoded, so the redirect
  // was followed; the checks below then look at the token on each side.
  client().fetchProfiles("i", "secret-token");
  EXPECT_EQ(only("/api/v1/installs/i/profiles").header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST_F(ManagedProfileClientTest, AnEndlessBodyEndsAtTheCap) {
  Response endless;
  endless.source = HTTPTestServer::repeating(' ');
  // Without a Content-Length the size is not known in advance, so the limit has to act while the
  // body is being read: 32 << 20 is 33,554,432 bytes. The failure is an HTTPError because it ends
  // perform() before the status or body is judged.
  endless.omitContentLength = true;
  server.serve("/api/v1/installs/i/profiles", endless);
  EXPECT_EQ(clientFailure([&] { client().fetchProfiles("i", "t"); }), "HTTPError: The server's response is too large.");
}

// The reply fuzzer's seeds (every answer, manifests, envelopes, nesting past
// the limit) keep its checks.
TEST(ControlPlaneReplyFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("control_plane_reply");
  for (const auto& input : inputs) fuzz::controlPlaneReply(input);
  // A loop over an empty corpus would pass without checking anything, so at least six seeds are
  // demanded.
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte
