#pragma once

// The switch's DHCP server: recognising a client frame, reading a request,
// choosing an address, and building the reply frame byte by byte (Ethernet,
// IPv4, UDP, DHCP with its options). Requests come from guests, so every read
// is bounded by the frame's length and a malformed request is simply refused.
//
// MACs are 64-bit integers holding the six bytes in wire order in the low 48
// bits; addresses are 32-bit integers, first octet most significant.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/network/dhcp_lease_store.h"

namespace halcyte {

enum class DHCPMessageType : std::uint8_t {
  discover = 1,
  offer = 2,
  request = 3,
  decline = 4,
  ack = 5,
  release = 7,
  inform = 8,
};

struct DHCPRequest {
  std::uint32_t xid = 0;
  bool broadcast = false;
  std::uint64_t clientMAC = 0;                 // chaddr
  std::optional<std::uint8_t> messageType;     // option 53, the last one with a value
};

enum class DHCPParseError {
  tooShort,        // less than the fixed 240-byte part
  notARequest,     // op is not BOOTREQUEST
  badMagicCookie,  // not 99.130.83.99
};

class DHCPServer {
 public:
  static constexpr std::uint32_t kLeaseSeconds = 86400;  // one day, told to the guest, not enforced
  static constexpr std::size_t kReplyFrameSize = 342;    // 14 + 20 + 8 + 300
  static constexpr int kMinMTU = 576;                    // smallest MTU an IPv4 host must accept
  static constexpr int kMaxMTU = 9000;                   // largest jumbo frame payload we advertise
  static constexpr std::uint64_t kServerMAC = 0x02686c637901;  // 02:68:6c:63:79:01

  DHCPServer() = delete;

  // IPv4, UDP, destination port 67, with the headers inside the frame.
  static bool isDHCPClientFrame(std::span<const std::uint8_t> frame);
  // Reads a client frame that passed isDHCPClientFrame.
  static Result<DHCPRequest, DHCPParseError> parseRequest(std::span<const std::uint8_t> frame);

  static std::vector<std::uint8_t> buildDHCPReply(std::uint8_t replyType, std::uint32_t xid, bool broadcast,
                                                  std::uint64_t clientMAC, std::uint32_t yourIP,
                                                  std::uint32_t serverIP, std::uint32_t mask, std::uint32_t lease,
                                                  int mtu);

  // The Internet checksum (RFC 1071).
  static std::uint16_t checksum(std::span<const std::uint8_t> bytes);
  // The UDP checksum with its pseudo-header; a computed 0 is sent as 0xFFFF.
  static std::uint16_t udpChecksum(std::uint32_t sourceIP, std::uint32_t destinationIP,
                                   std::span<const std::uint8_t> udp);
};

// The leases of one switch: a MAC's address, chosen on its first DISCOVER or
// REQUEST and kept until released, optionally remembered in a database.
// Not thread-safe: the switch calls it under its lock.
class DHCPLeaseTable {
 public:
  void configure(std::uint32_t gateway, std::uint32_t poolStart, std::uint32_t poolEnd);
  void setStore(std::unique_ptr<DHCPLeaseStore> store) { store_ = std::move(store); }
  DHCPLeaseStore* store() const { return store_.get(); }

  // The MAC's address: its lease, else its remembered address when still
  // free, else the lowest free address. Nothing when the pool is exhausted.
  std::optional<std::uint32_t> leaseIP(std::uint64_t mac);
  void releaseLease(std::uint64_t mac);
  // Forgets every lease but those of the MACs in `keep`; reservations and
  // the database stay.
  void forgetLeases(const std::set<std::uint64_t>& keep = {});
  std::optional<std::uint32_t> leasedIP(std::uint64_t mac) const;

  void reserveIPs(const std::set<std::uint32_t>& addresses) { reserved_.insert(addresses.begin(), addresses.end()); }
  void unreserveIPs(const std::set<std::uint32_t>& addresses);
  std::size_t size() const { return leases_.size(); }

 private:
  bool isFree(std::uint32_t address) const;

  std::uint32_t gateway_ = 0;
  std::uint32_t poolStart_ = 0;
  std::uint32_t poolEnd_ = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> leases_;
  std::set<std::uint32_t> used_;  // the addresses in leases_
  std::set<std::uint32_t> reserved_;
  std::unique_ptr<DHCPLeaseStore> store_;
};

}  // namespace halcyte
