/*
 * Builds network packets as byte vectors from the inside out. A UDP, TCP or ICMP builder lays out
 * its own segment and passes it to ipv4(), which adds a 20-byte header and places both behind the
 * 14 bytes from ethernet(); ARP and IPv6 frames start from ethernet() directly. The DNS builders
 * return a bare message, which a caller wraps by passing it as the payload of udp(). Multi-byte
 * numbers go out high byte first.
 */
#pragma once

// Frame and DNS-message builders for the network tests and benchmarks. The
// frames are well formed (IPv4 header checksum set) unless a test cuts them.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace halcyte::test_frames {

using Bytes = std::vector<std::uint8_t>;

// The first octet lands in the top byte, so ip(192, 168, 64, 2) is 0xC0A84002.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Overwrites bytes that must already exist, since indexing does not grow the vector; the append
// functions are for messages built up from empty.
inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
inline void append16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}
inline void append32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
}

// Ones'-complement sum of 16-bit words, folded (not complemented).
inline std::uint32_t onesSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  // A lone last byte counts as the high half of a word padded with zero: 01 02 03 sums as 0x0102 +
  // 0x0300 = 0x0402. To continue from an earlier sum, the earlier piece must have had an even
  // length, or the words would not line up.
  if (length % 2) sum += std::uint32_t{data[length - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// MAC addresses sit in the low 48 bits, first wire byte highest, so this one is sent as 02 68 6c
// 63 00 42.
constexpr std::uint64_t kVMMac = 0x02686c630042;
constexpr std::uint64_t kPeerMac = 0x02686c630001;
constexpr std::uint64_t kBroadcastMac = 0xffffffffffff;

inline Bytes ethernet(std::uint16_t etherType, std::uint64_t destination = kPeerMac, std::uint64_t source = kVMMac) {
  Bytes frame(14);
  for (int i = 0; i < 6; ++i) {
    frame[i] = static_cast<std::uint8_t>(destination >> (40 - 8 * i));
    frame[6 + i] = static_cast<std::uint8_t>(source >> (40 - 8 * i));
  }
  put16(frame, 12, etherType);
  return frame;
}

// An IPv4 frame whose header carries `protocol` and whose payload follows.
inline Bytes ipv4(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol, const Bytes& payload,
                  std::uint64_t destinationMac = kPeerMac) {
  Bytes frame = ethernet(0x0800, destinationMac);
  Bytes header(20);
  header[0] = 0x45;
  put16(header, 2, static_cast<std::uint16_t>(20 + payload.size()));
  header[8] = 64;
  header[9] = protocol;
  put32(header, 12, source);
  put32(header, 16, destination);
  // Computed last, while bytes 10 and 11 are still zero: a field changed after this would no
  // longer match the checksum. The sum is already folded to 16 bits, so the cast drops only the
  // high bits set by the complement.
  put16(header, 10, static_cast<std::uint16_t>(~onesSum(header.data(), 20)));
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

inline Bytes udp(std::uint32_t source, std::uint32_t destination, std::uint16_t sourcePort,
                 std::uint16_t destinationPort, const Bytes& payload = {}, std::uint64_t destinationMac = kPeerMac) {
  Bytes segment;
  append16(segment, sourcePort);
  append16(segment, destinationPort);
  // The length counts the 8-byte header too, so an empty payload gives 8; the zero checksum after
  // it means none was computed.
  append16(segment, static_cast<std::uint16_t>(8 + payload.size()));
  append16(segment, 0);
  segment.insert(segment.end(), payload.begin(), payload.end());
  return ipv4(source, destination, 17, segment, destinationMac);
}

// A TCP segment with the flags, sequence and acknowledgement numbers given
// (checksum left 0: nothing on the host side checks it).
inline Bytes tcpSegment(std::uint32_t source, std::uint32_t destination, std::uint16_t sourcePort,
                        std::uint16_t destinationPort, std::uint8_t flags, std::uint32_t sequence = 0,
                        std::uint32_t acknowledgement = 0, const Bytes& payload = {},
                        std::uint64_t destinationMac = kPeerMac) {
  Bytes segment(20);
  put16(segment, 0, sourcePort);
  put16(segment, 2, destinationPort);
  put32(segment, 4, sequence);
  put32(segment, 8, acknowledgement);
  segment[12] = 0x50;
  segment[13] = flags;
  put16(segment, 14, 0xFFFF);
  segment.insert(segment.end(), payload.begin(), payload.end());
  return ipv4(source, destination, 6, segment, destinationMac);
}

inline Bytes tcp(std::uint32_t source, std::uint32_t destination, std::uint16_t sourcePort,
                 std::uint16_t destinationPort) {
  return tcpSegment(source, destination, sourcePort, destinationPort, 0x02);  // SYN
}

inline Bytes icmp(std::uint32_t source, std::uint32_t destination) {
  return ipv4(source, destination, 1, Bytes{8, 0, 0, 0, 0, 1, 0, 1});
}

inline Bytes arpRequest(std::uint32_t sender, std::uint32_t target) {
  Bytes frame = ethernet(0x0806, kBroadcastMac);
  // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), address lengths 6 and 4, operation 1
  // (request).
  Bytes body{0, 1, 8, 0, 6, 4, 0, 1};
  for (int i = 0; i < 6; ++i) body.push_back(static_cast<std::uint8_t>(kVMMac >> (40 - 8 * i)));
  append32(body, sender);
  for (int i = 0; i < 6; ++i) body.push_back(0);
  append32(body, target);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// An IPv6 frame with a UDP payload to `destinationPort`; `destination` is 16 bytes.
inline Bytes ipv6Udp(const Bytes& destination, std::uint16_t destinationPort, std::uint64_t destinationMac = kPeerMac) {
  Bytes frame = ethernet(0x86DD, destinationMac);
  Bytes header(40);
  header[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the header itself and counts only the 8 bytes of
  // UDP.
  put16(header, 4, 8);
  header[6] = 17;
  header[7] = 64;
  header[8] = 0xfe, header[9] = 0x80, header[23] = 0x42;  // fe80::42
  // The copy is bounded by the source: 16 bytes fill the header exactly from 24 to 39, and more
  // would run past its end.
  std::copy(destination.begin(), destination.end(), header.begin() + 24);
  frame.insert(frame.end(), header.begin(), header.end());
  Bytes segment(8);
  put16(segment, 0, 40000);
  put16(segment, 2, destinationPort);
  put16(segment, 4, 8);
  frame.insert(frame.end(), segment.begin(), segment.end());
  return frame;
}

// --- DNS messages ---

inline void appendName(Bytes& message, const std::string& name) {
  // Each label is written after its length and a zero byte ends the name: example.com becomes 7
  // example 3 com 0, and an empty name is the single zero. A label may have at most 63 characters,
  // as the two top bits of a length byte mark a compression pointer.
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    message.push_back(static_cast<std::uint8_t>(dot - start));
    message.insert(message.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  message.push_back(0);
}

inline Bytes dnsHeader(std::uint16_t id, bool response, std::uint16_t questions, std::uint16_t answers) {
  Bytes message;
  append16(message, id);
  // 0x8180 marks a response with recursion desired and available and no error; 0x0100 is a query
  // with recursion desired.
  append16(message, response ? 0x8180 : 0x0100);
  append16(message, questions);
  append16(message, answers);
  append16(message, 0);
  append16(message, 0);
  return message;
}

inline Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1) {
  Bytes message = dnsHeader(id, false, 1, 0);
  appendName(message, name);
  append16(message, type);
  append16(message, 1);
  return message;
}

struct DNSAnswer {
  std::string owner;
  std::uint16_t type = 1;  // A
  std::uint32_t ttl = 300;
  Bytes data;  // four address bytes for A; a wire name for CNAME
};

inline DNSAnswer aRecord(const std::string& owner, std::uint32_t address, std::uint32_t ttl = 300) {
  Bytes data;
  append32(data, address);
  return {owner, 1, ttl, data};
}

inline DNSAnswer cnameRecord(const std::string& owner, const std::string& target, std::uint32_t ttl = 300) {
  Bytes data;
  appendName(data, target);
  return {owner, 5, ttl, data};
}

// An empty question leaves out the question section and sets its count to 0. Otherwise the
// question asks for type A, even when the answers hold a CNAME.
inline Bytes dnsResponse(std::uint16_t id, const std::string& question, std::initializer_list<DNSAnswer> answers) {
  Bytes message = dnsHeader(id, true, question.empty() ? 0 : 1, static_cast<std::uint16_t>(answers.size()));
  if (!question.empty()) {
    appendName(message, question);
    append16(message, 1);
    append16(message, 1);
  }
  for (const DNSAnswer& answer : answers) {
    appendName(message, answer.owner);
    append16(message, answer.type);
    append16(message, 1);
    append32(message, answer.ttl);
    append16(message, static_cast<std::uint16_t>(answer.data.size()));
    message.insert(message.end(), answer.data.begin(), answer.data.end());
  }
  return message;
}

}  // namespace halcyte::test_frames
