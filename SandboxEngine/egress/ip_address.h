#pragma once

// IPv4 and IPv6 addresses and networks as the sandbox policy engine compares
// them: an address read from text (optionally bracketed, never with a zone),
// and a network that keeps the host bits it was written with.
//
// Pure values; every operation may run on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte::vizarovav {

class IPAddress {
 public:
  enum class Family { v4, v6 };

  static IPAddress v4(uint32_t address);
  static IPAddress v6(const std::array<uint8_t, 16>& bytes);
  // Surrounding horizontal space and one pair of brackets are removed; then
  // strict dotted decimal, else IPv6 text. Absent for anything else,
  // including a zone suffix.
  static std::optional<IPAddress> parse(std::string_view text);

  Family family() const { return family_; }
  uint32_t v4Value() const { return v4_; }  // v4 only
  // The 4 or 16 bytes of the address, most significant first.
  std::vector<uint8_t> bytes() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<uint32_t> mappedV4() const;
  // Dotted decimal, or the platform's IPv6 text; "?" when that fails.
  std::string description() const;

  // Family and payload: a v4 address never equals its IPv4-mapped form.
  bool operator==(const IPAddress& other) const;
  size_t hash() const;

 private:
  Family family_ = Family::v4;
  uint32_t v4_ = 0;
  std::array<uint8_t, 16> v6_{};
};

struct IPNet {
  IPAddress address;  // as written, host bits kept
  int prefix = 32;    // 0-32 for v4, 0-128 for v6

  // "address" (a single host) or "address/prefix" with a decimal prefix not
  // above the family's length; absent for anything else.
  static std::optional<IPNet> parse(std::string_view text);

  // The address with the host bits cleared.
  std::vector<uint8_t> networkAddress() const;
  // The highest address of the network.
  std::vector<uint8_t> broadcast() const;
  bool contains(const IPAddress& address) const;
  bool intersects(const IPNet& other) const;

  bool operator==(const IPNet&) const = default;
};

// `bytes` with every bit past `prefix` cleared.
std::vector<uint8_t> maskedBytes(std::vector<uint8_t> bytes, int prefix);

}  // namespace halcyte::vizarovav

template <>
struct std::hash<halcyte::vizarovav::IPAddress> {
  size_t operator()(const halcyte::vizarovav::IPAddress& address) const { return address.hash(); }
};
