/*
 * Learns which names stand behind an IPv4 address by watching DNS traffic on port 53. An outbound
 * query is parsed and kept as pending; an inbound response counts only if it matches a pending,
 * unexpired query by server, port, id and question. Its A records, tied to the question through
 * CNAME answers, then go into a cache with an expiry per address. The pending table and the cache
 * each have their own mutex, and methods ending in Locked expect the caller to hold the cache's.
 */
#include "SandboxEngine/network/dns_snoop.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace halcyte {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::size_t kHeaderSize = 12;

std::uint16_t dnsSnoopBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t dnsSnoopBe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes), or 0.
std::size_t utf8SequenceLength(const std::uint8_t* p, std::size_t n) {
  std::uint8_t lead = p[0];
  std::size_t length;
  std::uint32_t minimum;
  // Bytes 0x80 to 0xC1 and above 0xF4 cannot start a well-formed sequence, so they fall through to
  // 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  } else {
    return 0;
  }
  if (length > n) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below the three-byte minimum, and F4 90 80 80 to 0x110000.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Appends a label as lower-case UTF-8, each invalid byte replaced by U+FFFD.
void appendLabel(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    std::uint8_t byte = p[i];
    if (byte < 0x80) {
      // Only ASCII letters are folded; other characters keep their case.
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++i;
    } else if (std::size_t length = utf8SequenceLength(p + i, n - i)) {
      out.append(reinterpret_cast<const char*>(p + i), length);  // SAFETY: a checked UTF-8 sequence
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips just the one bad byte, so a valid sequence right after it is still kept.
      ++i;
    }
  }
}

struct NameRead {
  std::string name;
  std::size_t next = 0;  // where the record continues after the name
};

// Reads a name as dotted text, following compression pointers. Malformed input gives no error: the
// labels read so far are returned, and callers must check `next` against the message size before
// reading on.
NameRead readName(std::span<const std::uint8_t> message, std::size_t position) {
  NameRead result;
  std::size_t returnPosition = 0;
  bool jumped = false;
  int pointers = 0;
  std::size_t wireLength = 0;
  // The pointer limit is what ends a loop of pointers; between pointers the position only moves
  // forward.
  while (position < message.size() && pointers < DNSSnoop::kMaxCompressionPointers) {
    std::uint8_t length = message[position];
    if (length == 0) {
      ++position;
      break;
    }
    if ((length & 0xC0) == 0xC0) {
      if (position + 1 >= message.size()) break;
      // The record goes on after the first pointer; later ones lie elsewhere in the message and
      // must not change that position.
      if (!jumped) {
        returnPosition = position + 2;
        jumped = true;
      }
      // The low 14 bits are an offset from the start of the message: C0 0C leads to position 12,
      // the first byte after the header.
      position = std::size_t{length & 0x3Fu} << 8 | message[position + 1];
      ++pointers;
      continue;
    }
    if (position + 1 + length > message.size()) break;
    wireLength += 1 + length;
    if (wireLength > DNSSnoop::kMaxNameWireLength) break;
    if (!result.name.empty()) result.name.push_back('.');
    appendLabel(result.name, message.data() + position + 1, length);
    position += 1 + length;
  }
  result.next = jumped ? returnPosition : position;
  return result;
}

struct Header {
  std::uint16_t id;
  bool response;
  std::uint16_t questions;
  std::uint16_t answers;
};

std::optional<Header> readHeader(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  return Header{dnsSnoopBe16(message, 0), (message[2] & 0x80) != 0, dnsSnoopBe16(message, 4), dnsSnoopBe16(message, 6)};
}

// Reads the question section from offset 12. Returns the position after it,
// or none when it runs past the end; `first` receives the first question.
std::optional<std::size_t> readQuestions(std::span<const std::uint8_t> message, std::uint16_t count,
                                         std::optional<DNSQuestion>& first) {
  std::size_t position = kHeaderSize;
  for (std::uint16_t i = 0; i < count; ++i) {
    NameRead name = readName(message, position);
    // Type and class take four bytes after the name. The check that follows covers both reads of
    // them below.
    position = name.next + 4;
    if (position > message.size()) return std::nullopt;
    // Later questions are read only to find where they end.
    if (i == 0) first = DNSQuestion{std::move(name.name), dnsSnoopBe16(message, name.next), dnsSnoopBe16(message, name.next + 2)};
  }
  return position;
}

}  // namespace

// Gives back as much as could be read: a message that is not a response yields only its id, and
// one without usable answers yields the question with no records.
DNSResponse DNSSnoop::parseResponse(std::span<const std::uint8_t> message) {
  DNSResponse response;
  auto header = readHeader(message);
  if (!header) return response;
  response.id = header->id;
  if (!header->response) return response;
  std::optional<DNSQuestion> question;
  auto position = readQuestions(message, header->questions, question);
  if (!position) return response;
  response.question = question;
  if (!question || question->name.empty() || header->answers == 0) return response;

  struct Answer {
    std::string owner;
    std::uint16_t type;
    std::uint32_t ttl;
    std::size_t rdata;
    std::uint16_t rdlength;
  };
  std::vector<Answer> answers;
  std::size_t at = *position;
  for (std::uint16_t i = 0; i < header->answers && at < message.size(); ++i) {
    NameRead owner = readName(message, at);
    std::size_t base = owner.next;
    // The ten bytes are type, class, TTL and data length. A record that is cut short ends the
    // loop, but those before it are kept.
    if (base + 10 > message.size()) break;
    std::uint16_t rdlength = dnsSnoopBe16(message, base + 8);
    std::size_t next = base + 10 + rdlength;
    if (next > message.size()) break;
    answers.push_back({std::move(owner.name), dnsSnoopBe16(message, base), dnsSnoopBe32(message, base + 4), base + 10, rdlength});
    at = next;
  }

  // The CNAME chain from the question: every name reachable through CNAME
  // answers, each answer followed at most once.
  std::unordered_multimap<std::string, std::string> aliases;
  for (const Answer& answer : answers) {
    if (answer.type == kTypeCNAME && answer.rdlength > 0) {
      // Reads from the whole message, not just the record's data, because the alias target may
      // itself use compression pointers.
      aliases.emplace(answer.owner, readName(message, answer.rdata).name);
    }
  }
  // The set also stops alias cycles: with a to b and b to a, the second visit to a is not inserted
  // and the queue runs empty.
  std::unordered_set<std::string> chain{question->name};
  std::deque<std::string> frontier{question->name};
  while (!frontier.empty()) {
    auto [begin, end] = aliases.equal_range(frontier.front());
    frontier.pop_front();
    for (auto it = begin; it != end; ++it) {
      if (!it->second.empty() && chain.insert(it->second).second) frontier.push_back(it->second);
    }
  }

  for (const Answer& answer : answers) {
    // The chain is complete before this pass, so the order of the answers in the message does not
    // matter.
    if (answer.type != kTypeA || answer.rdlength != 4 || !chain.count(answer.owner)) continue;
    std::uint32_t ip = dnsSnoopBe32(message, answer.rdata);
    // An address is recorded under the name asked for and, if different, under its owner: for www
    // with a CNAME to cdn, an A record of cdn gives www marked true and cdn marked false.
    response.records.push_back({ip, question->name, answer.ttl, true});
    if (answer.owner != question->name) response.records.push_back({ip, answer.owner, answer.ttl, false});
  }
  return response;
}

std::optional<DNSQuery> DNSSnoop::parseQuery(std::span<const std::uint8_t> message) {
  auto header = readHeader(message);
  // Responses are refused here, so they can never be stored as pending queries.
  if (!header || header->response || header->questions == 0) return std::nullopt;
  std::optional<DNSQuestion> question;
  if (!readQuestions(message, header->questions, question) || !question || question->name.empty()) {
    return std::nullopt;
  }
  return DNSQuery{header->id, std::move(*question)};
}

// --- DNSSnoopCache ---

void DNSSnoopCache::record(std::uint32_t ip, const std::string& name, std::uint32_t ttl, bool query, TimePoint now) {
  // The clamp keeps a TTL of 0 from expiring at once and a huge one from holding the entry too
  // long.
  auto lifetime = std::clamp<std::chrono::seconds>(std::chrono::seconds(ttl), kMinTTL, kMaxTTL);
  TimePoint expiry = now + lifetime;
  Name fresh{query, now, query ? std::optional<TimePoint>(now) : std::nullopt};

  std::lock_guard lock(mutex_);
  auto it = map_.find(ip);
  // Names are added only to a live entry. An expired one is replaced below, so its old names do
  // not come back with the new expiry.
  if (it != map_.end() && it->second.expiry > now) {
    Entry& entry = it->second;
    auto existing = entry.names.find(name);
    if (existing == entry.names.end()) {
      // A full entry gives up the name seen longest ago, so one address cannot gather names
      // without limit.
      if (entry.names.size() >= kMaxNamesPerAddress) {
        auto oldest = std::min_element(entry.names.begin(), entry.names.end(),
                                       [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
        entry.names.erase(oldest);
      }
      entry.names.emplace(name, fresh);
    } else {
      // The query mark is only ever set: seeing the name later as an alias updates `seen` but
      // leaves the mark.
      if (query) {
        existing->second.query = true;
        existing->second.queriedAt = now;
      }
      existing->second.seen = now;
    }
    // All names of an address share one expiry, and a shorter TTL never brings it forward.
    entry.expiry = std::max(entry.expiry, expiry);
    return;
  }
  Entry entry;
  entry.names.emplace(name, fresh);
  entry.expiry = expiry;
  bool added = it == map_.end();
  if (added) {
    map_.emplace(ip, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  // Only a new address makes the map grow. Expired entries go first, and live ones are evicted
  // only while the map is still above its limit.
  if (added && map_.size() > kPruneThreshold) {
    pruneLocked(now);
    while (map_.size() > kMaxAddresses) evictOneLocked();
  }
}

void DNSSnoopCache::pruneLocked(TimePoint now) {
  std::erase_if(map_, [now](const auto& item) { return item.second.expiry <= now; });
}

// Removes the entry closest to expiry, with a scan over the whole map for each call.
void DNSSnoopCache::evictOneLocked() {
  auto first = std::min_element(map_.begin(), map_.end(),
                                [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
  if (first != map_.end()) map_.erase(first);
}

std::vector<std::string> DNSSnoopCache::sortedNamesLocked(const Entry& entry) const {
  // The pointers refer into `entry`, so the lock must be held until the names are copied out.
  std::vector<std::pair<const std::string*, const Name*>> items;
  items.reserve(entry.names.size());
  for (const auto& [text, name] : entry.names) items.emplace_back(&text, &name);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const Name& x = *a.second;
    const Name& y = *b.second;
    // Queried names come first, then the latest query, then the latest sighting; the text breaks
    // ties, so the order is the same on each call.
    if (x.query != y.query) return x.query;
    TimePoint xq = x.queriedAt.value_or(TimePoint::min());
    TimePoint yq = y.queriedAt.value_or(TimePoint::min());
    if (xq != yq) return xq > yq;
    if (x.seen != y.seen) return x.seen > y.seen;
    return *a.first < *b.first;
  });
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(*item.first);
  return names;
}

std::vector<std::string> DNSSnoopCache::names(std::uint32_t ip, TimePoint now) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(ip);
  if (it == map_.end() || it->second.expiry <= now) return {};
  return sortedNamesLocked(it->second);
}

std::vector<std::string> DNSSnoopCache::queriedNames(std::uint32_t ip, TimePoint now) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(ip);
  if (it == map_.end() || it->second.expiry <= now) return {};
  std::vector<std::string> names = sortedNamesLocked(it->second);
  // The names were copied from this same entry under the same lock, so at() finds each of them.
  std::erase_if(names, [&](const std::string& name) { return !it->second.names.at(name).query; });
  return names;
}

std::size_t DNSSnoopCache::addressCount() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void DNSSnoopCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

// --- DNSPortSnoop ---

void DNSPortSnoop::observeOutbound(std::span<const std::uint8_t> frame, TimePoint now) {
  auto datagram = UDPDatagramView::parse(frame);
  if (!datagram || datagram->destinationPort != 53) return;
  auto query = DNSSnoop::parseQuery(datagram->payload);
  if (!query) return;
  // Built from the side of the query: observeInbound makes the same key from the response's source
  // address and destination port.
  Key key{datagram->destination, datagram->sourcePort, query->id};

  std::lock_guard lock(mutex_);
  if (trustedResolver_ && datagram->destination != *trustedResolver_) return;
  // Room is made only for a new key. Expired queries go first; if none has expired, the one
  // closest to expiry is dropped.
  if (pending_.size() >= kMaxPendingQueries && !pending_.count(key)) {
    std::erase_if(pending_, [now](const auto& item) { return item.second.expiry <= now; });
    if (pending_.size() >= kMaxPendingQueries) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
        return a.second.expiry < b.second.expiry;
      });
      pending_.erase(oldest);
    }
  }
  // A repeated query with the same key replaces the question and starts its lifetime again.
  pending_[key] = Pending{std::move(query->question), now + kQueryLifetime};
}

void DNSPortSnoop::observeInbound(std::span<const std::uint8_t> frame, TimePoint now) {
  auto datagram = UDPDatagramView::parse(frame);
  if (!datagram || datagram->sourcePort != 53) return;
  // Cheap test first: only a response (QR set) can teach anything.
  if (datagram->payload.size() < kHeaderSize || (datagram->payload[2] & 0x80) == 0) return;
  std::uint16_t id = dnsSnoopBe16(datagram->payload, 0);
  Key key{datagram->source, datagram->destinationPort, id};
  {
    std::lock_guard lock(mutex_);
    // Responses nobody asked for stop here, before the costly parse, which then runs without the
    // lock.
    if (!pending_.count(key)) return;
  }
  DNSResponse response = DNSSnoop::parseResponse(datagram->payload);
  {
    std::lock_guard lock(mutex_);
    // Looked up again because another thread may have removed or replaced the query while the lock
    // was free.
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    if (trustedResolver_ && key.server != *trustedResolver_) return;
    bool live = it->second.expiry > now;
    bool answers = response.question && *response.question == it->second.question;
    if (!live) {
      pending_.erase(it);
      return;
    }
    // A response for another question does not consume the query: the real
    // answer may still be on its way.
    if (!answers) return;
    // The query is used up by its first matching response, so a duplicate finds no key and is
    // ignored.
    pending_.erase(it);
  }
  for (const DNSAnswerRecord& record : response.records) {
    cache_.record(record.ip, record.name, record.ttl, record.query, now);
  }
}

// A new resolver drops queries pending at other servers and everything cached so far. Clearing the
// setting accepts all servers again and keeps both, and setting the same value changes nothing.
void DNSPortSnoop::setTrustedResolver(std::optional<std::uint32_t> server) {
  std::lock_guard lock(mutex_);
  if (server == trustedResolver_) return;
  trustedResolver_ = server;
  if (!server) return;
  std::erase_if(pending_, [&](const auto& item) { return item.first.server != *server; });
  cache_.clear();
}

std::size_t DNSPortSnoop::pendingQueryCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::optional<UDPDatagramView> UDPDatagramView::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < 42) return std::nullopt;
  if (dnsSnoopBe16(frame, 12) != 0x0800) return std::nullopt;
  std::size_t headerLength = std::size_t{frame[14] & 0x0Fu} * 4;
  if (headerLength < 20 || frame[23] != 17) return std::nullopt;
  // The UDP header starts after any IPv4 options, so its eight bytes are checked apart from the
  // 42-byte minimum.
  std::size_t udp = 14 + headerLength;
  if (frame.size() < udp + 8) return std::nullopt;
  UDPDatagramView view;
  view.source = dnsSnoopBe32(frame, 26);
  view.destination = dnsSnoopBe32(frame, 30);
  view.sourcePort = dnsSnoopBe16(frame, udp);
  view.destinationPort = dnsSnoopBe16(frame, udp + 2);
  // The payload is a view into `frame`, not a copy, and must not outlive it.
  view.payload = frame.subspan(udp + 8);
  return view;
}

}  // namespace halcyte
