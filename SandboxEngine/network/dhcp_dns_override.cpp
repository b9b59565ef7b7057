/*
 * Swaps the server list inside a DHCP reply by building a new frame around it. rewrite() first
 * proves that the frame is an IPv4 UDP reply from port 67 to 68 with the magic cookie, then walks
 * the options to number 6, and copies what lies before and after it around the new list. Lengths
 * are corrected before checksums, since the sums cover them. A failed check returns no frame, so
 * nothing half-rewritten gets out.
 */
#include "SandboxEngine/network/dhcp_dns_override.h"

#include <string>

#include "Platform/core/log.h"
#include "SandboxEngine/network/host_network_info.h"

namespace halcyte {

namespace {

// Offsets from the UDP header of a BOOTP message.
constexpr std::size_t kBootpOperation = 8;
constexpr std::size_t kYourAddress = 24;
// 8 bytes of UDP header plus the 236 fixed bytes of BOOTP; the options start 4 bytes later, after
// the cookie.
constexpr std::size_t kMagicCookie = 244;
constexpr std::size_t kOptions = 248;
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr std::uint8_t kOptionDNSServers = 6;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
// Each byte is widened to 32 unsigned bits first, because a byte promoted to int and shifted by 24
// could reach the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}
void putBE16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

std::string joined(const std::vector<std::uint32_t>& addresses) {
  std::string text;
  for (std::uint32_t address : addresses) {
    if (!text.empty()) text += ", ";
    text += HostNetworkInfo::formatIPv4(address);
  }
  return text;
}

}  // namespace

// Carries above 16 bits are folded back in until none is left, then the result is inverted: words
// FFFF and 0001 add up to 10000, fold to 0001 and give FFFE.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::uint64_t total = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) total += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
  if (i < bytes.size()) total += std::uint32_t{bytes[i]} << 8;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total);
}

DHCPDNSOverride::DHCPDNSOverride(std::vector<std::uint32_t> servers) : servers_(std::move(servers)) {
  if (servers_.size() > kMaxServers) {
    logLine("DNS", "Override DNS servers: keeping the first " + std::to_string(kMaxServers) + " of " +
                       std::to_string(servers_.size()));
    servers_.resize(kMaxServers);
  }
}

std::optional<std::vector<std::uint8_t>> DHCPDNSOverride::rewrite(std::span<const std::uint8_t> frame) const {
  // 282 is 14 Ethernet + 20 IPv4 + 8 UDP + 240 BOOTP bytes with the cookie. Beyond that size, the
  // fixed offsets read before the next size check are in range even with a 60-byte IPv4 header.
  if (servers_.empty() || frame.size() <= 282) return std::nullopt;
  if (be16(frame, 12) != 0x0800 || frame[23] != 17) return std::nullopt;
  // The low four bits count 32-bit words, so 0x45 means 5 * 4 = 20 bytes.
  const std::size_t headerLength = std::size_t{frame[14] & 0x0Fu} * 4;
  if (headerLength < 20) return std::nullopt;
  const std::size_t udp = 14 + headerLength;
  if (be16(frame, udp) != 67 || be16(frame, udp + 2) != 68) return std::nullopt;
  // Repeats the size check for the real header length: 262 is 14 + 248, so the cookie and at least
  // one option byte are present.
  if (frame.size() <= headerLength + 262 || frame[udp + kBootpOperation] != 2) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if (frame[udp + kMagicCookie + i] != kCookie[i]) return std::nullopt;
  }
  // The checksum covers the UDP length the header claims, so it must lie
  // inside the frame.
  const std::uint16_t udpLength = be16(frame, udp + 4);
  if (udpLength < 8 || udp + udpLength > frame.size()) return std::nullopt;

  std::size_t option = udp + kOptions;
  std::size_t oldLength = 0;
  // Pads (0) take one byte, other options take two plus their length. For 53 1 5 0 0 6 the
  // position goes 0, 3, 4, 5. Each pass moves forward, so the walk ends at option 6, the end mark
  // or the end of the frame.
  for (;;) {
    if (option >= frame.size()) return std::nullopt;
    std::uint8_t code = frame[option];
    if (code == 0) {
      ++option;
      continue;
    }
    if (code == 255 || option + 1 >= frame.size()) return std::nullopt;
    std::size_t length = frame[option + 1];
    if (code == kOptionDNSServers) {
      if (option + 2 + length > frame.size()) return std::nullopt;
      oldLength = length;
      break;
    }
    option += 2 + length;
  }

  // At most 4 * 63 = 252, which fits the length byte; 64 servers would wrap it to 0.
  const std::size_t newLength = 4 * servers_.size();
  const std::size_t rest = option + 2 + oldLength;
  // An option 6 in the Ethernet padding after the UDP datagram is not part of the reply.
  if (rest > udp + udpLength) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() - oldLength + newLength);
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(option));
  out.push_back(kOptionDNSServers);
  out.push_back(static_cast<std::uint8_t>(newLength));
  for (std::uint32_t server : servers_) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(server >> shift));
  }
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(rest), frame.end());

  // Signed, because the list may shrink: 12 old bytes and 4 new ones give -8.
  const auto delta = static_cast<std::int64_t>(newLength) - static_cast<std::int64_t>(oldLength);
  const auto newUdpLength = static_cast<std::uint16_t>(udpLength + delta);
  putBE16(out, 16, static_cast<std::uint16_t>(be16(frame, 16) + delta));
  putBE16(out, udp + 4, newUdpLength);

  // The checksum field lies inside the bytes being summed, so it has to be zero during the sum.
  // The same holds for the UDP checksum below.
  putBE16(out, 24, 0);
  putBE16(out, 24, internetChecksum(std::span(out).subspan(14, headerLength)));

  putBE16(out, udp + 6, 0);
  std::uint32_t pseudo = 0;
  // The pseudo-header is the source and destination addresses, protocol 17 and the new UDP length.
  for (std::size_t at : {26u, 28u, 30u, 32u}) pseudo += be16(out, at);
  pseudo += 17 + newUdpLength;
  std::uint16_t checksum = internetChecksum(std::span(out).subspan(udp, newUdpLength), pseudo);
  // In UDP over IPv4 a zero field means "no checksum", so a computed 0 is sent as FFFF, which is
  // equal in ones' complement.
  putBE16(out, udp + 6, checksum == 0 ? 0xFFFF : checksum);

  if (environmentSwitch("HALCYTE_DNS_DEBUG")) {
    std::vector<std::uint32_t> offered;
    // Reads the old servers from the untouched input; a trailing piece shorter than 4 bytes is
    // left out.
    for (std::size_t i = 0; i + 4 <= oldLength; i += 4) offered.push_back(be32(frame, option + 2 + i));
    logLine("DNS", "DHCP response from " + HostNetworkInfo::formatIPv4(be32(frame, 26)) + " for client " +
                       HostNetworkInfo::formatIPv4(be32(frame, udp + kYourAddress)) + ": DNS " + joined(offered) + " → " +
                       joined(servers_) + " (packet " + std::to_string(frame.size()) + "→" +
                       std::to_string(out.size()) + " bytes)");
  }
  return out;
}

}  // namespace halcyte
