#pragma once

// DNS snooping: which host names a VM's lookups resolved to which IPv4
// addresses, so that a flow that carries only a destination address can be
// judged and reported by host name.
//
// Only answers to a lookup the VM itself made are learned. Each switch port
// owns a `DNSPortSnoop`: it remembers the queries the port sends (server,
// client port, transaction id, question) and accepts a response only when it
// answers one of them, from that server to that client port, with the same
// question. From a matching response only A records on the question's CNAME
// chain are learned, into the port's own cache, so neither a forged packet
// from port 53 nor another VM's lookups can bind an address to a name.
//
// Snooping only reads frames: it never changes, delays or drops one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace halcyte {

// One learned address-name pair. `query` is set for the name the lookup asked
// for, clear for the other names of its CNAME chain.
struct DNSAnswerRecord {
  std::uint32_t ip = 0;
  std::string name;  // lower case
  std::uint32_t ttl = 0;
  bool query = false;
  bool operator==(const DNSAnswerRecord&) const = default;
};

struct DNSQuestion {
  std::string name;  // lower case
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  bool operator==(const DNSQuestion&) const = default;
};

// A DNS response read as far as it could be.
struct DNSResponse {
  std::uint16_t id = 0;
  std::optional<DNSQuestion> question;  // the first question, when it was complete
  std::vector<DNSAnswerRecord> records;  // in the order their A records appear
};

// A DNS query: its transaction id and first question.
struct DNSQuery {
  std::uint16_t id = 0;
  DNSQuestion question;
};

// Parsers of DNS messages from guests and resolvers. They never fail: a
// malformed or truncated message yields what could be read before the fault.
struct DNSSnoop {
  // At most this many compression pointers are followed for one name, so that
  // pointer loops end.
  static constexpr int kMaxCompressionPointers = 64;
  // The longest name on the wire (RFC 1035); reading stops there, which also
  // bounds the text a pointer loop can produce.
  static constexpr std::size_t kMaxNameWireLength = 255;

  // The A records of a response (QR set) that lie on its first question's
  // CNAME chain: for each, a record for the question name and, when the A
  // record's owner is a different name of the chain, one for that owner. A
  // response without a complete question yields no records.
  static DNSResponse parseResponse(std::span<const std::uint8_t> message);

  // A query (QR clear) with at least one complete question, or none.
  static std::optional<DNSQuery> parseQuery(std::span<const std::uint8_t> message);
};

// The addresses learned from one port's lookups and the names of each, with
// a lifetime clamped to 60 s … 3600 s. Thread-safe: answers are recorded on
// the uplink's read queue while the egress stage looks up on the port's.
class DNSSnoopCache {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr std::chrono::seconds kMinTTL{60};
  static constexpr std::chrono::seconds kMaxTTL{3600};
  // Dead entries are pruned when a new address would take the map past this.
  static constexpr std::size_t kPruneThreshold = 8192;
  // Hard limits on what one guest's lookups can make the host keep: beyond
  // them the entry that expires first (or the oldest name) gives way.
  static constexpr std::size_t kMaxAddresses = 16384;
  static constexpr std::size_t kMaxNamesPerAddress = 64;

  void record(std::uint32_t ip, const std::string& name, std::uint32_t ttl, bool query, TimePoint now);

  // The names of a live address: asked-for names first, then by the latest
  // question, the latest answer and the text.
  std::vector<std::string> names(std::uint32_t ip, TimePoint now) const;
  // Only the asked-for names, in the same order.
  std::vector<std::string> queriedNames(std::uint32_t ip, TimePoint now) const;

  std::size_t addressCount() const;
  void clear();

 private:
  struct Name {
    bool query = false;
    TimePoint seen;
    std::optional<TimePoint> queriedAt;
  };
  struct Entry {
    std::map<std::string, Name> names;
    TimePoint expiry;
  };

  std::vector<std::string> sortedNamesLocked(const Entry& entry) const;
  void pruneLocked(TimePoint now);
  void evictOneLocked();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> map_;
};

// The snooping of one switch port. observeOutbound() sees the frames the VM
// sends (it notes DNS queries); observeInbound() sees the frames delivered to
// the VM (it learns from responses that answer a noted query).
class DNSPortSnoop {
 public:
  using TimePoint = DNSSnoopCache::TimePoint;

  // A query is answered within this time or forgotten (resolvers give up
  // after a few seconds and retry with a new transaction id).
  static constexpr std::chrono::seconds kQueryLifetime{30};
  // Outstanding queries remembered per port; the oldest gives way beyond it.
  static constexpr std::size_t kMaxPendingQueries = 256;

  void observeOutbound(std::span<const std::uint8_t> frame, TimePoint now);
  void observeInbound(std::span<const std::uint8_t> frame, TimePoint now);

  // With a resolver set, only lookups sent to it are noted and learned from:
  // a resolver the guest runs itself could answer anything. Setting one
  // forgets what was learned before, since it may have come from elsewhere.
  // None learns from every server again.
  void setTrustedResolver(std::optional<std::uint32_t> server);

  DNSSnoopCache& cache() { return cache_; }
  const DNSSnoopCache& cache() const { return cache_; }
  std::size_t pendingQueryCount() const;

 private:
  struct Key {
    std::uint32_t server;
    std::uint16_t clientPort;
    std::uint16_t id;
    auto operator<=>(const Key&) const = default;
  };
  struct Pending {
    DNSQuestion question;
    TimePoint expiry;
  };

  mutable std::mutex mutex_;
  std::map<Key, Pending> pending_;
  std::optional<std::uint32_t> trustedResolver_;
  DNSSnoopCache cache_;
};

// The UDP payload of an IPv4 frame and its addresses and ports, or none when
// the frame is not IPv4/UDP or too short.
struct UDPDatagramView {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::span<const std::uint8_t> payload;

  static std::optional<UDPDatagramView> parse(std::span<const std::uint8_t> frame);
};

}  // namespace halcyte
