#pragma once

// The port allow-list of a VM: which TCP and UDP destination ports its frames
// may reach, as a 65,536-bit set built once from the list's text and then
// only read. The text is a comma-separated list of ports and ranges, such as
// "80, 443, 8000-8100".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

class PortAllowList {
 public:
  // The ranges of the text, in its order. Pieces are separated by ",",
  // trimmed, and are either one decimal port (a leading "+" allowed) or
  // "first-last" with first <= last; every other non-empty piece is skipped
  // and, when `skipped` is given, added to it (trimmed) for the caller's log.
  static std::vector<PortRange> parsePortRanges(std::string_view text, std::vector<std::string>* skipped = nullptr);

  // A list that allows nothing (every TCP/UDP port refused).
  PortAllowList() { bits_.fill(0); }
  explicit PortAllowList(std::vector<PortRange> ranges);

  bool allows(std::uint16_t port) const { return (bits_[port >> 6] >> (port & 63)) & 1; }
  const std::vector<PortRange>& ranges() const { return ranges_; }

  // "80, 443, 8000-8100"
  std::string describe() const;

 private:
  std::vector<PortRange> ranges_;
  // Port p is bit (p mod 64), least significant first, of word (p div 64).
  std::array<std::uint64_t, 1024> bits_;
};

}  // namespace halcyte
