// Single values checked the same way wherever they occur: host patterns,
// ports, IPv4 addresses and ranges, and the `allowed_ips` filter.

#include <algorithm>

#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/policy/policy_reader.h"

namespace halcyte::vizarovav {
namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> policyReaderValuesSplit(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void Reader::validateHost(std::string_view host, const YamlNode* node, const std::string& path) {
  // A slash would make the host a URL or a range. A colon would mean a port, except in a bracketed
  // IPv6 address, which begins with "[".
  if (host.find('/') != std::string_view::npos ||
      (host.find(':') != std::string_view::npos && host.substr(0, 1) != "[")) {
    err(node, path, "host must be a hostname, IP address or wildcard pattern");
  }
  if (host.find('*') == std::string_view::npos) return;
  auto labels = policyReaderValuesSplit(host, '.');
  // "*.com" has two labels and is rejected, while "*.example.com" passes. The empty-label test
  // stops "*..com" from counting as three.
  if (labels.size() < 3 || std::any_of(labels.begin(), labels.end(), [](auto label) { return label.empty(); })) {
    err(node, path, "a wildcard host needs at least three DNS labels");
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    // The "**" test comes first because such a label also contains "*". The first label may mix
    // "*" with text, as in "api-*.example.com", but "a.b*.com" is rejected.
    if (label.find("**") != std::string_view::npos) {
      if (i != 0 || label != "**") err(node, path, "'**' is allowed only as the whole first label");
    } else if (i > 0 && label.find('*') != std::string_view::npos && label != "*") {
      err(node, path, "'*' in a later label must be the whole label");
    }
  }
}

std::uint16_t Reader::port(const YamlNode& node, const std::string& path) {
  std::int64_t value = integer(node, path);
  // The range is checked on the 64-bit value, before the cast: 65536 narrowed to 16 bits would
  // become 0.
  if (value < 1 || value > 65535) err(&node, path, "port must be 1-65535");
  return static_cast<std::uint16_t>(value);
}

std::optional<IPv4Range> Reader::parseIPv4Range(std::string_view text) {
  auto pieces = policyReaderValuesSplit(text, '/');
  if (pieces.size() > 2) return std::nullopt;
  auto address = parseIPv4(pieces[0]);
  if (!address) return std::nullopt;
  unsigned prefix = 32;
  if (pieces.size() == 2) {
    std::string_view digits = pieces[1];
    bool negative = false;
    // A sign is accepted, but a minus only with the value zero: "/+8" reads as 8, "/-0" as 0, and
    // "/-8" is refused below.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!allDigits(digits)) return std::nullopt;
    // Leading zeros are allowed; only the value counts.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // After the zeros are stripped, "/008" leaves "8" and "/000" leaves nothing, which reads as
    // prefix 0. Two digits at most keep the sum below from overflowing.
    if (digits.size() > 2) return std::nullopt;
    prefix = 0;
    for (char c : digits) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > 32 || (negative && prefix != 0)) return std::nullopt;
  }
  // Prefix 0 is a separate case because shifting a 32-bit value by 32 is undefined. Prefix 8
  // shifts by 24 and gives 0xFF000000.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return IPv4Range{*address & mask, mask};
}

std::vector<IPv4Range> Reader::filterAllowedIPs(const std::vector<std::string>& entries, const std::string& path) {
  std::vector<IPv4Range> ranges;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    // IPv6 forms are not modelled; they stay in the raw list only.
    if (entry.find(':') != std::string::npos) continue;
    auto range = parseIPv4Range(entry);
    if (!range) {
      warn(indexPath(path, i) + ": invalid IP address or CIDR '" + entry +
           "' \u2014 connections through this endpoint will be refused");
      continue;
    }
    const auto& blocked = blockedRanges();
    if (std::any_of(blocked.begin(), blocked.end(), [&](const IPv4Range& b) { return range->overlaps(b); })) {
      warn(indexPath(path, i) + ": '" + entry +
           "' overlaps a blocked range (loopback, link-local or unspecified) \u2014 connections through this "
           "endpoint will be refused");
      continue;
    }
    ranges.push_back(*range);
  }
  return ranges;
}

}  // namespace halcyte::vizarovav
