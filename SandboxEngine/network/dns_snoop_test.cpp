#include "SandboxEngine/network/dns_snoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "SandboxEngine/network/network_frames_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace test_frames;
using namespace std::chrono_literals;

constexpr std::uint32_t kAddress = ip(93, 184, 216, 34);
constexpr std::uint32_t kOther = ip(6, 6, 6, 6);

struct ParseCase {
  const char* what;
  Bytes message;
  std::vector<DNSAnswerRecord> expected;
};

Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes withQRClear(Bytes bytes) {
  bytes[2] &= 0x7F;
  return bytes;
}

// A response whose first answer's owner is a compression pointer to itself,
// followed by an A record owned by the question (a pointer to offset 12).
Bytes selfPointerThenValid() {
  Bytes message = dnsHeader(7, true, 1, 2);
  appendName(message, "example.com");
  append16(message, 1);
  append16(message, 1);
  std::size_t self = message.size();
  message.push_back(static_cast<std::uint8_t>(0xC0 | self >> 8));
  message.push_back(static_cast<std::uint8_t>(self));
  for (std::uint8_t byte : {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}) message.push_back(byte);
  for (std::uint8_t byte : {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4}) message.push_back(byte);
  append32(message, kAddress);
  return message;
}

// Two labels whose trailing pointers point at each other: the name would grow
// without end if reading did not stop.
Bytes pointerLoopBetweenLabels() {
  Bytes message = dnsHeader(7, true, 1, 1);
  appendName(message, "example.com");
  append16(message, 1);
  append16(message, 1);
  std::size_t first = message.size();
  std::size_t second = first + 6;
  for (std::uint8_t byte : {3, 97, 97, 97}) message.push_back(byte);
  message.push_back(static_cast<std::uint8_t>(0xC0 | second >> 8));
  message.push_back(static_cast<std::uint8_t>(second));
  for (std::uint8_t byte : {3, 98, 98, 98}) message.push_back(byte);
  message.push_back(static_cast<std::uint8_t>(0xC0 | first >> 8));
  message.push_back(static_cast<std::uint8_t>(first));
  for (std::uint8_t byte : {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}) message.push_back(byte);
  return message;
}

// The parser learns only A records on the question's CNAME chain and stops
// cleanly at every malformation.
TEST(DNSSnoopParse, LearnsOnlyTheQuestionsChainAndSurvivesMalformedMessages) {
  Bytes twoAnswers = dnsResponse(1, "example.com", {aRecord("example.com", kAddress), aRecord("example.com", kOther)});
  std::vector<ParseCase> cases = {
      {"A owned by the question", dnsResponse(1, "example.com", {aRecord("example.com", kAddress, 120)}),
       {{kAddress, "example.com", 120, true}}},
      {"CNAME chain", dnsResponse(1, "www.example.com",
                                  {cnameRecord("www.example.com", "edge.cdn.net"), aRecord("edge.cdn.net", kAddress)}),
       {{kAddress, "www.example.com", 300, true}, {kAddress, "edge.cdn.net", 300, false}}},
      {"two-step chain in reverse order",
       dnsResponse(1, "a.test", {aRecord("c.test", kAddress), cnameRecord("b.test", "c.test"), cnameRecord("a.test", "b.test")}),
       {{kAddress, "a.test", 300, true}, {kAddress, "c.test", 300, false}}},
      {"A owned by a name off the chain", dnsResponse(1, "example.com", {aRecord("bank.example", kOther)}), {}},
      {"CNAME loop ends", dnsResponse(1, "a.test", {cnameRecord("a.test", "b.test"), cnameRecord("b.test", "a.test"),
                                                    aRecord("b.test", kAddress)}),
       {{kAddress, "a.test", 300, true}, {kAddress, "b.test", 300, false}}},
      {"upper case is lowered", dnsResponse(1, "WWW.Example.COM", {aRecord("www.EXAMPLE.com", kAddress)}),
       {{kAddress, "www.example.com", 300, true}}},
      {"AAAA, CNAME and a 5-byte A add nothing",
       dnsResponse(1, "example.com", {{"example.com", 28, 300, Bytes(16, 1)}, cnameRecord("example.com", "x.test"),
                                      {"example.com", 1, 300, Bytes(5, 1)}}),
       {}},
      {"11 bytes", truncated(dnsResponse(1, "example.com", {aRecord("example.com", kAddress)}), 11), {}},
      {"a query", withQRClear(dnsResponse(1, "example.com", {aRecord("example.com", kAddress)})), {}},
      {"no answers", dnsResponse(1, "example.com", {}), {}},
      {"no question section", dnsResponse(1, "", {aRecord("example.com", kAddress)}), {}},
      {"second answer cut off", truncated(twoAnswers, twoAnswers.size() - 2), {{kAddress, "example.com", 300, true}}},
      {"question cut off", truncated(twoAnswers, 20), {}},
      {"self-pointing name, then a valid answer", selfPointerThenValid(), {{kAddress, "example.com", 60, true}}},
      {"pointer loop between labels", pointerLoopBetweenLabels(), {}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(DNSSnoop::parseResponse(c.message).records, c.expected) << c.what;
  }
}

TEST(DNSSnoopParse, ReadsTheQueryItAnswers) {
  auto query = DNSSnoop::parseQuery(dnsQuery(0x1234, "Example.com", 1));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->id, 0x1234);
  EXPECT_EQ(query->question, (DNSQuestion{"example.com", 1, 1}));
  EXPECT_FALSE(DNSSnoop::parseQuery(dnsResponse(1, "example.com", {})));
  EXPECT_FALSE(DNSSnoop::parseQuery(truncated(dnsQuery(1, "example.com"), 20)));
}

// Every seed of the fuzzer's corpus parses without a crash (the fuzzer itself
// runs only in the clang build).
TEST(DNSSnoopParse, ReplaysTheFuzzCorpus) {
  auto folder = testing::sourceDirectory() / "testing/corpus/dns_response";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    (void)DNSSnoop::parseResponse(bytes);
    (void)DNSSnoop::parseQuery(bytes);
    ++seeds;
  }
  EXPECT_GT(seeds, 3u);
}

class DNSSnoopCacheTest : public ::testing::Test {
 protected:
  DNSSnoopCache cache;
  DNSSnoopCache::TimePoint t0 = DNSSnoopCache::TimePoint{} + 1000h;
};

// Lifetimes are clamped: TTL 0 lives 60 s and 86400 lives an hour; an entry
// is dead at its exact expiry and the next answer replaces it whole.
TEST_F(DNSSnoopCacheTest, ClampsLifetimesAndReplacesDeadEntries) {
  cache.record(kAddress, "short.test", 0, true, t0);
  EXPECT_EQ(cache.names(kAddress, t0 + 59s), std::vector<std::string>{"short.test"});
  EXPECT_TRUE(cache.names(kAddress, t0 + 60s).empty());

  cache.record(kAddress, "new.test", 86400, true, t0 + 60s);
  EXPECT_EQ(cache.names(kAddress, t0 + 60s), std::vector<std::string>{"new.test"});
  EXPECT_EQ(cache.names(kAddress, t0 + 60s + 3599s).size(), 1u);
  EXPECT_TRUE(cache.names(kAddress, t0 + 60s + 3600s).empty());
}

// A short answer for a live address never shortens its lifetime.
TEST_F(DNSSnoopCacheTest, NeverShortensALiveEntry) {
  cache.record(kAddress, "a.test", 3600, true, t0);
  cache.record(kAddress, "a.test", 60, true, t0 + 10s);
  EXPECT_FALSE(cache.names(kAddress, t0 + 3599s).empty());
}

// Asked-for names come first (latest question first), then the others by
// latest answer, then by text; queriedNames keeps only the asked-for ones.
TEST_F(DNSSnoopCacheTest, OrdersNamesByQuestionThenRecency) {
  cache.record(kAddress, "edge.cdn.net", 300, false, t0);
  cache.record(kAddress, "old.test", 300, true, t0);
  cache.record(kAddress, "zeta.cdn.net", 300, false, t0 + 1s);
  cache.record(kAddress, "alpha.cdn.net", 300, false, t0 + 1s);
  cache.record(kAddress, "new.test", 300, true, t0 + 2s);
  EXPECT_EQ(cache.names(kAddress, t0 + 3s),
            (std::vector<std::string>{"new.test", "old.test", "alpha.cdn.net", "zeta.cdn.net", "edge.cdn.net"}));
  EXPECT_EQ(cache.queriedNames(kAddress, t0 + 3s), (std::vector<std::string>{"new.test", "old.test"}));
  // A later question for a name seen only as an alias promotes it.
  cache.record(kAddress, "edge.cdn.net", 300, true, t0 + 4s);
  EXPECT_EQ(cache.queriedNames(kAddress, t0 + 5s), (std::vector<std::string>{"edge.cdn.net", "new.test", "old.test"}));
}

// One guest's lookups cannot make the host keep an unbounded list of names.
TEST_F(DNSSnoopCacheTest, BoundsTheNamesOfOneAddress) {
  for (std::size_t i = 0; i < DNSSnoopCache::kMaxNamesPerAddress + 10; ++i) {
    cache.record(kAddress, "n" + std::to_string(i) + ".test", 300, true, t0 + std::chrono::seconds(i));
  }
  auto names = cache.names(kAddress, t0 + 100s);
  EXPECT_EQ(names.size(), DNSSnoopCache::kMaxNamesPerAddress);
  EXPECT_EQ(names.front(), "n73.test");
}

class DNSPortSnoopTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kGuest = ip(192, 168, 64, 2);
  static constexpr std::uint32_t kResolver = ip(192, 168, 64, 1);

  void query(std::uint16_t id, const std::string& name, std::uint16_t port = 40000) {
    snoop.observeOutbound(udp(kGuest, kResolver, port, 53, dnsQuery(id, name)), now);
  }
  void answer(const Bytes& message, std::uint32_t server = kResolver, std::uint16_t port = 40000) {
    snoop.observeInbound(udp(server, kGuest, 53, port, message), now);
  }
  std::vector<std::string> namesOf(std::uint32_t address) { return snoop.cache().names(address, now); }

  DNSPortSnoop snoop;
  DNSPortSnoop::TimePoint now = DNSPortSnoop::TimePoint{} + 1000h;
};

// Forged answers teach nothing: only a response that answers a query this
// port made (server, client port, transaction id and question) is learned,
// and only once.
TEST_F(DNSPortSnoopTest, LearnsOnlyAnswersToItsOwnQueries) {
  Bytes good = dnsResponse(0x42, "example.com", {aRecord("example.com", kAddress)});
  Bytes forged = dnsResponse(0x42, "example.com", {aRecord("example.com", kOther)});

  answer(forged);  // unsolicited
  EXPECT_TRUE(namesOf(kOther).empty());

  query(0x42, "example.com");
  answer(dnsResponse(0x43, "example.com", {aRecord("example.com", kOther)}));     // wrong id
  answer(forged, ip(8, 8, 4, 4));                                                 // wrong server
  answer(forged, kResolver, 40001);                                               // wrong client port
  answer(dnsResponse(0x42, "bank.example", {aRecord("bank.example", kOther)}));   // wrong question
  EXPECT_TRUE(namesOf(kOther).empty());

  answer(good);
  EXPECT_EQ(namesOf(kAddress), std::vector<std::string>{"example.com"});
  answer(forged);  // a replay after the query was answered
  EXPECT_TRUE(namesOf(kOther).empty());
  EXPECT_EQ(snoop.pendingQueryCount(), 0u);
}

TEST_F(DNSPortSnoopTest, ForgetsQueriesThatWereNotAnsweredInTime) {
  query(7, "example.com");
  now += DNSPortSnoop::kQueryLifetime;
  answer(dnsResponse(7, "example.com", {aRecord("example.com", kAddress)}));
  EXPECT_TRUE(namesOf(kAddress).empty());
}

// A guest flooding queries keeps at most the pending-query limit.
TEST_F(DNSPortSnoopTest, BoundsPendingQueries) {
  for (int i = 0; i < 1000; ++i) query(static_cast<std::uint16_t>(i), "flood.test");
  EXPECT_EQ(snoop.pendingQueryCount(), DNSPortSnoop::kMaxPendingQueries);
  answer(dnsResponse(999, "flood.test", {aRecord("flood.test", kAddress)}));
  EXPECT_EQ(namesOf(kAddress), std::vector<std::string>{"flood.test"});
}

// With a trusted resolver, lookups elsewhere teach nothing, and what was
// learned before from any server is forgotten.
TEST_F(DNSPortSnoopTest, LearnsOnlyFromTheTrustedResolverOnceOneIsSet) {
  constexpr std::uint32_t kGuestsOwn = ip(203, 0, 113, 53);
  auto lookup = [&](std::uint32_t server, std::uint16_t id, std::uint32_t address) {
    snoop.observeOutbound(udp(kGuest, server, 40000, 53, dnsQuery(id, "example.com")), now);
    answer(dnsResponse(id, "example.com", {aRecord("example.com", address)}), server);
  };
  lookup(kGuestsOwn, 1, kOther);
  snoop.observeOutbound(udp(kGuest, kGuestsOwn, 40000, 53, dnsQuery(2, "example.com")), now);  // still pending
  EXPECT_EQ(namesOf(kOther), std::vector<std::string>{"example.com"});

  snoop.setTrustedResolver(kResolver);
  EXPECT_TRUE(namesOf(kOther).empty());
  answer(dnsResponse(2, "example.com", {aRecord("example.com", kOther)}), kGuestsOwn);
  lookup(kGuestsOwn, 3, kOther);
  EXPECT_TRUE(namesOf(kOther).empty());
  EXPECT_EQ(snoop.pendingQueryCount(), 0u);
  lookup(kResolver, 4, kAddress);
  EXPECT_EQ(namesOf(kAddress), std::vector<std::string>{"example.com"});

  snoop.setTrustedResolver(kResolver);  // unchanged: nothing forgotten
  EXPECT_EQ(namesOf(kAddress), std::vector<std::string>{"example.com"});
  snoop.setTrustedResolver(std::nullopt);
  lookup(kGuestsOwn, 5, kOther);
  EXPECT_EQ(namesOf(kOther), std::vector<std::string>{"example.com"});
}

}  // namespace
}  // namespace halcyte
