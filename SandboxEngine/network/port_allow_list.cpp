/*
 * Parses a comma-separated port list into ranges and expands them into a bitmap, so that a lookup
 * costs one shift and mask however long the list is. The ranges are kept beside the bitmap, in
 * input order and unmerged, for describing the list as text.
 */
#include "SandboxEngine/network/port_allow_list.h"

#include <charconv>

namespace halcyte {

namespace {

std::string_view portAllowListTrim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::optional<std::uint16_t> readPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "65536" overflows the 16-bit value and sets the error, while "80x"
  // parses as 80 but stops before the end.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<PortRange> PortAllowList::parsePortRanges(std::string_view text, std::vector<std::string>* skipped) {
  std::vector<PortRange> ranges;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = portAllowListTrim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // An empty piece, as in "80,,90", counts as read and is therefore not reported as skipped.
    bool read = piece.empty();
    // Splits at the first hyphen, so "1-2-3" leaves "2-3" as the upper end, which readPort()
    // refuses.
    if (std::size_t hyphen = piece.find('-'); hyphen != std::string_view::npos) {
      auto first = readPort(portAllowListTrim(piece.substr(0, hyphen)));
      auto last = readPort(portAllowListTrim(piece.substr(hyphen + 1)));
      if (first && last && *last >= *first) {
        ranges.push_back({*first, *last});
        read = true;
      }
    } else if (auto port = readPort(piece)) {
      ranges.push_back({*port, *port});
      read = true;
    }
    if (!read && skipped) skipped->emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ranges;
}

PortAllowList::PortAllowList(std::vector<PortRange> ranges) : ranges_(std::move(ranges)) {
  bits_.fill(0);
  for (const PortRange& range : ranges_) {
    // The counter is 32 bits wide because a 16-bit one would wrap after 65535 and never end the
    // loop. Port 8000 sets bit 0 of word 125.
    for (std::uint32_t port = range.first; port <= range.last; ++port) bits_[port >> 6] |= std::uint64_t{1} << (port & 63);
  }
}

std::string PortAllowList::describe() const {
  std::string text;
  for (const PortRange& range : ranges_) {
    if (!text.empty()) text += ", ";
    text += std::to_string(range.first);
    if (range.last != range.first) text += "-" + std::to_string(range.last);
  }
  return text;
}

}  // namespace halcyte
