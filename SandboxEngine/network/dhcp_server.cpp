/*
 * Reads DHCP requests out of raw Ethernet frames, writes complete reply frames, and hands out
 * addresses from a pool. The frame functions keep no state and work on fixed offsets: parseRequest
 * looks at neither protocol nor port, so isDHCPClientFrame has to accept the frame first. A reply
 * is written into a zeroed buffer, and its checksums are computed only when the bytes they cover
 * are in place. The lease table keeps its lease map and its set of used addresses in step, and
 * asks the optional store only for a MAC that holds no lease.
 */
#include "SandboxEngine/network/dhcp_server.h"

#include <algorithm>
#include <cstring>

namespace halcyte {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kUDPHeader = 8;
constexpr std::size_t kDHCPFixedPart = 240;  // up to and including the magic cookie
// Leaves 60 bytes for options after the fixed part. buildDHCPReply fills 38 of them, so added
// options must fit in the other 22.
constexpr std::size_t kDHCPPart = 300;
constexpr std::uint8_t kMagicCookie[4] = {99, 130, 83, 99};
constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;

void putU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void putMAC(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t mac) {
  for (int i = 0; i < 6; ++i) bytes[at + i] = static_cast<std::uint8_t>(mac >> (40 - 8 * i));
}

std::uint64_t mac(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 6; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// Carries pile up in the upper 16 bits until fold() brings them back. Starting from 0, 65,537
// words of 0xFFFF just fit in the 32-bit sum.
std::uint32_t sumWords(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;  // odd length: the last byte is a high byte
  return sum;
}

// One pass can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 0x0001, and the result
// is 0xFFFE.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60. The caller must have at
// least 15 bytes.
std::size_t ipHeaderLength(std::span<const std::uint8_t> frame) { return std::size_t{frame[14] & 0x0Fu} * 4; }

}  // namespace

bool DHCPServer::isDHCPClientFrame(std::span<const std::uint8_t> frame) {
  // 42 is 14 + 20 + 8, the smallest frame with all three headers, so the fixed offsets read below
  // are in range.
  if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x00) return false;
  std::size_t headerLength = ipHeaderLength(frame);
  // IPv4 options push the UDP header back, so the size is tested again: a 60-byte header needs 82
  // bytes.
  if (headerLength < 20 || frame.size() < kEthernetHeader + headerLength + kUDPHeader) return false;
  if (frame[23] != 17) return false;
  std::size_t udp = kEthernetHeader + headerLength;
  return ((frame[udp + 2] << 8) | frame[udp + 3]) == kServerPort;
}

Result<DHCPRequest, DHCPParseError> DHCPServer::parseRequest(std::span<const std::uint8_t> frame) {
  if (frame.size() < 15) return fail(DHCPParseError::tooShort);
  std::size_t b = kEthernetHeader + ipHeaderLength(frame) + kUDPHeader;
  // From here on every fixed offset up to b + 239 can be read without another check.
  if (frame.size() < b + kDHCPFixedPart) return fail(DHCPParseError::tooShort);
  if (frame[b] != 1) return fail(DHCPParseError::notARequest);
  if (!std::equal(std::begin(kMagicCookie), std::end(kMagicCookie), frame.begin() + b + 236)) {
    return fail(DHCPParseError::badMagicCookie);
  }
  DHCPRequest request;
  request.xid = (std::uint32_t{frame[b + 4]} << 24) | (std::uint32_t{frame[b + 5]} << 16) |
                (std::uint32_t{frame[b + 6]} << 8) | frame[b + 7];
  request.broadcast = (frame[b + 10] & 0x80) != 0;
  request.clientMAC = mac(frame, b + 28);
  // Options: every read is checked against the frame's end, so an option
  // whose length runs past it ends the scan instead of reading beyond.
  std::size_t p = b + kDHCPFixedPart;
  // Both the code and the length byte must be present, so a single leftover byte ends the scan.
  while (p + 1 < frame.size()) {
    std::uint8_t code = frame[p];
    // Padding is one byte with no length, so it cannot take the general step below.
    if (code == 0) {
      ++p;
      continue;
    }
    if (code == 255) break;
    std::size_t length = frame[p + 1];
    // The loop condition covers only code and length, so the value byte needs its own check. A
    // later option 53 overwrites an earlier one.
    if (code == 53 && length != 0 && p + 2 < frame.size()) request.messageType = frame[p + 2];
    p += length + 2;
  }
  return request;
}

std::vector<std::uint8_t> DHCPServer::buildDHCPReply(std::uint8_t replyType, std::uint32_t xid, bool broadcast,
                                                     std::uint64_t clientMAC, std::uint32_t yourIP,
                                                     std::uint32_t serverIP, std::uint32_t mask, std::uint32_t lease,
                                                     int mtu) {
  // The zero fill supplies every field not written below, the two checksum fields before they are
  // computed, and the padding after the options.
  std::vector<std::uint8_t> frame(kReplyFrameSize, 0);
  // The same address goes into the IPv4 header and the UDP pseudo-header; if they differed, the
  // receiver would reject the checksum.
  const std::uint32_t destinationIP = broadcast ? 0xFFFFFFFF : yourIP;

  // Ethernet
  if (broadcast) {
    std::fill_n(frame.begin(), 6, 0xFF);
  } else {
    putMAC(frame, 0, clientMAC);
  }
  putMAC(frame, 6, kServerMAC);
  putU16(frame, 12, 0x0800);

  // IPv4
  constexpr std::size_t ip = kEthernetHeader;
  frame[ip] = 0x45;
  putU16(frame, ip + 2, 20 + kUDPHeader + kDHCPPart);
  frame[ip + 8] = 64;
  frame[ip + 9] = 17;
  putU32(frame, ip + 12, serverIP);
  putU32(frame, ip + 16, destinationIP);
  // The summed 20 bytes include the checksum field itself, which must still be zero here.
  putU16(frame, ip + 10, checksum(std::span(frame).subspan(ip, 20)));

  // DHCP
  constexpr std::size_t udp = ip + 20;
  constexpr std::size_t d = udp + kUDPHeader;
  frame[d] = 2;
  frame[d + 1] = 1;
  frame[d + 2] = 6;
  putU32(frame, d + 4, xid);
  if (broadcast) putU16(frame, d + 10, 0x8000);
  putU32(frame, d + 16, yourIP);
  putU32(frame, d + 20, serverIP);
  putMAC(frame, d + 28, clientMAC);
  std::copy(std::begin(kMagicCookie), std::end(kMagicCookie), frame.begin() + d + 236);
  std::size_t o = d + kDHCPFixedPart;
  // Writes a four-byte option and moves `o` six bytes on, to where the next option starts.
  auto option32 = [&](std::uint8_t code, std::uint32_t value) {
    frame[o] = code;
    frame[o + 1] = 4;
    putU32(frame, o + 2, value);
    o += 6;
  };
  frame[o++] = 53;
  frame[o++] = 1;
  frame[o++] = replyType;
  option32(54, serverIP);  // server identifier
  option32(51, lease);
  option32(1, mask);
  option32(3, serverIP);  // router
  option32(6, serverIP);  // DNS server
  frame[o++] = 26;
  frame[o++] = 2;
  // Clamping first keeps the narrowing cast lossless: 100 is sent as 576 (0x0240), 20000 as 9000.
  putU16(frame, o, static_cast<std::uint16_t>(std::clamp(mtu, kMinMTU, kMaxMTU)));
  o += 2;
  frame[o] = 255;

  // UDP, checksummed last over the finished payload.
  putU16(frame, udp, kServerPort);
  putU16(frame, udp + 2, kClientPort);
  putU16(frame, udp + 4, kUDPHeader + kDHCPPart);
  putU16(frame, udp + 6, udpChecksum(serverIP, destinationIP, std::span(frame).subspan(udp)));
  return frame;
}

std::uint16_t DHCPServer::checksum(std::span<const std::uint8_t> bytes) { return fold(sumWords(bytes, 0)); }

std::uint16_t DHCPServer::udpChecksum(std::uint32_t sourceIP, std::uint32_t destinationIP,
                                      std::span<const std::uint8_t> udp) {
  std::uint32_t sum = (sourceIP >> 16) + (sourceIP & 0xFFFF) + (destinationIP >> 16) + (destinationIP & 0xFFFF) +
                      17 + static_cast<std::uint32_t>(udp.size());
  std::uint16_t result = fold(sumWords(udp, sum));
  // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero needs the
  // other form.
  return result == 0 ? 0xFFFF : result;
}

// --- leases ---

void DHCPLeaseTable::configure(std::uint32_t gateway, std::uint32_t poolStart, std::uint32_t poolEnd) {
  gateway_ = gateway;
  poolStart_ = poolStart;
  poolEnd_ = poolEnd;
}

// Both pool ends are included, and the gateway may lie inside the pool without ever being handed
// out.
bool DHCPLeaseTable::isFree(std::uint32_t address) const {
  return address >= poolStart_ && address <= poolEnd_ && address != gateway_ && !used_.count(address) &&
         !reserved_.count(address);
}

std::optional<std::uint32_t> DHCPLeaseTable::leaseIP(std::uint64_t mac) {
  if (auto found = leases_.find(mac); found != leases_.end()) return found->second;
  auto take = [&](std::uint32_t address) {
    // Both containers change together: isFree looks only at used_, so a lease missing there could
    // be given out twice.
    leases_[mac] = address;
    used_.insert(address);
    return address;
  };
  if (store_) {
    // A remembered address that no longer fits is ignored; the scan decides
    // and its choice replaces the row.
    if (auto remembered = store_->ip(mac); remembered && isFree(*remembered)) return take(*remembered);
  }
  // The 64-bit counter lets the loop end when poolEnd_ is 0xFFFFFFFF; a 32-bit one would wrap to 0
  // and go on.
  for (std::uint64_t address = poolStart_; address <= poolEnd_; ++address) {
    auto candidate = static_cast<std::uint32_t>(address);
    if (!isFree(candidate)) continue;
    if (store_) store_->record(mac, candidate);
    return take(candidate);
  }
  return std::nullopt;
}

// The stored row stays, so the MAC gets the same address back later if it is still free. An
// unknown MAC changes nothing.
void DHCPLeaseTable::releaseLease(std::uint64_t mac) {
  if (auto found = leases_.find(mac); found != leases_.end()) {
    used_.erase(found->second);
    leases_.erase(found);
  }
}

void DHCPLeaseTable::forgetLeases(const std::set<std::uint64_t>& keep) {
  std::erase_if(leases_, [&](const auto& lease) { return !keep.count(lease.first); });
  // used_ is rebuilt from the surviving leases, which frees the addresses of the dropped ones.
  used_.clear();
  for (const auto& [mac, address] : leases_) used_.insert(address);
}

std::optional<std::uint32_t> DHCPLeaseTable::leasedIP(std::uint64_t mac) const {
  auto found = leases_.find(mac);
  if (found == leases_.end()) return std::nullopt;
  return found->second;
}

void DHCPLeaseTable::unreserveIPs(const std::set<std::uint32_t>& addresses) {
  for (auto address : addresses) reserved_.erase(address);
}

}  // namespace halcyte
