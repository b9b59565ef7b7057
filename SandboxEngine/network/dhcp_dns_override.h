#pragma once

// Rewrites the DNS-servers option (6) of DHCP replies on their way to a VM so
// that they name the given servers instead of the ones the DHCP server
// offered, and repairs the IPv4 and UDP lengths and checksums. Used by the
// frame filter of build VMs, whose DNS servers come from a user setting.
//
// Stateless after construction; rewrite() may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halcyte {

class DHCPDNSOverride {
 public:
  // The option's length is one byte, so at most 63 four-byte addresses fit.
  static constexpr std::size_t kMaxServers = 63;

  // Keeps the first 63 servers of a longer list (with a log line).
  explicit DHCPDNSOverride(std::vector<std::uint32_t> servers);

  const std::vector<std::uint32_t>& servers() const { return servers_; }
  bool empty() const { return servers_.empty(); }

  // The rewritten frame, or none when `frame` is not a DHCP reply with an
  // option 6 that can be replaced (the caller then passes it on unchanged).
  // Never changes `frame`.
  std::optional<std::vector<std::uint8_t>> rewrite(std::span<const std::uint8_t> frame) const;

 private:
  std::vector<std::uint32_t> servers_;
};

// The Internet checksum (RFC 1071) of `bytes`, added to a running `sum`:
// 16-bit big-endian words, an odd last byte as the high byte of a word.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);

}  // namespace halcyte
