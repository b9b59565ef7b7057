/*
 * Turns text into IPv4 or IPv6 values and does network arithmetic on them. An IPv4 address is held
 * as a host-order integer and an IPv6 address as sixteen bytes in network order; bytes() brings
 * both to a vector with the most significant byte first. Masking, containment and overlap work on
 * those vectors, so one piece of code serves both families once the families are known to agree.
 */
#include "SandboxEngine/egress/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {

IPAddress IPAddress::v4(uint32_t address) {
  IPAddress a;
  a.family_ = Family::v4;
  a.v4_ = address;
  return a;
}

IPAddress IPAddress::v6(const std::array<uint8_t, 16>& bytes) {
  IPAddress a;
  a.family_ = Family::v6;
  a.v6_ = bytes;
  return a;
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  std::string_view trimmed = unicode::trimHorizontalSpace(text);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  // inet_pton reads up to the first NUL: text with one inside is no address.
  if (trimmed.empty() || trimmed.size() > 64 || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(trimmed);
  in_addr v4addr{};
  if (inet_pton(AF_INET, z.c_str(), &v4addr) == 1) return v4(ntohl(v4addr.s_addr));
  in6_addr v6addr{};
  if (inet_pton(AF_INET6, z.c_str(), &v6addr) == 1) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6addr.s6_addr, 16);
    return v6(bytes);
  }
  return std::nullopt;
}

std::vector<uint8_t> IPAddress::bytes() const {
  if (family_ == Family::v4) {
    return {static_cast<uint8_t>(v4_ >> 24), static_cast<uint8_t>(v4_ >> 16), static_cast<uint8_t>(v4_ >> 8),
            static_cast<uint8_t>(v4_)};
  }
  return {v6_.begin(), v6_.end()};
}

std::optional<uint32_t> IPAddress::mappedV4() const {
  if (family_ != Family::v6) return std::nullopt;
  if (!std::all_of(v6_.begin(), v6_.begin() + 10, [](uint8_t b) { return b == 0; })) return std::nullopt;
  if (v6_[10] != 0xFF || v6_[11] != 0xFF) return std::nullopt;
  return (uint32_t(v6_[12]) << 24) | (uint32_t(v6_[13]) << 16) | (uint32_t(v6_[14]) << 8) | uint32_t(v6_[15]);
}

std::string IPAddress::description() const {
  if (family_ == Family::v4) return ipv4String(v4_);
  char buffer[INET6_ADDRSTRLEN] = {};
  in6_addr address{};
  std::memcpy(address.s6_addr, v6_.data(), 16);
  if (inet_ntop(AF_INET6, &address, buffer, sizeof buffer) == nullptr) return "?";
  return buffer;
}

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) return false;
  return family_ == Family::v4 ? v4_ == other.v4_ : v6_ == other.v6_;
}

size_t IPAddress::hash() const {
  if (family_ == Family::v4) return std::hash<uint32_t>()(v4_);
  size_t h = 0x9E3779B97F4A7C15ull;
  for (uint8_t b : v6_) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// At byte i, `bits` is how much of the prefix is left. With prefix 20, bytes 0 and 1 have 20 and
// 12 left and stay whole, byte 2 has 4 and is masked with 0xF0, and byte 3 has -4 and becomes 0.
std::vector<uint8_t> maskedBytes(std::vector<uint8_t> bytes, int prefix) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int bits = prefix - 8 * static_cast<int>(i);
    if (bits >= 8) continue;
    bytes[i] = bits <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF << (8 - bits)));
  }
  return bytes;
}

std::optional<IPNet> IPNet::parse(std::string_view text) {
  const size_t slash = text.find('/');
  auto address = IPAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  const int full = address->family() == IPAddress::Family::v4 ? 32 : 128;
  if (slash == std::string_view::npos) return IPNet{*address, full};
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    // Checking after each digit keeps a long run of digits from overflowing the int. Leading zeros
    // pass, so "/024" means 24.
    if (prefix > full) return std::nullopt;
  }
  return IPNet{*address, prefix};
}

std::vector<uint8_t> IPNet::networkAddress() const { return maskedBytes(address.bytes(), prefix); }

std::vector<uint8_t> IPNet::broadcast() const {
  std::vector<uint8_t> bytes = address.bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int bits = prefix - 8 * static_cast<int>(i);
    if (bits >= 8) continue;
    // The mirror of maskedBytes: with prefix 20, byte 2 has 4 bits left and gets 0x0F set, and
    // byte 3 becomes 0xFF.
    bytes[i] = bits <= 0 ? 0xFF : static_cast<uint8_t>(bytes[i] | (0xFF >> bits));
  }
  return bytes;
}

bool IPNet::contains(const IPAddress& other) const {
  if (other.family() != address.family()) return false;
  // Both sides are masked because `address` may still carry the host bits it was written with.
  return maskedBytes(other.bytes(), prefix) == networkAddress();
}

bool IPNet::intersects(const IPNet& other) const {
  const auto network = networkAddress();
  const auto otherNetwork = other.networkAddress();
  if (network.size() != otherNetwork.size()) return false;
  // With equal lengths, comparing the vectors byte by byte is comparing numbers. Two ranges are
  // apart only when one ends before the other begins.
  return !(other.broadcast() < network || broadcast() < otherNetwork);
}

}  // namespace halcyte::vizarovav
