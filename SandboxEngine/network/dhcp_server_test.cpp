/*
 * Checks the DHCP frame code byte by byte and the lease table address by address. Replies are
 * compared with literal bytes and with a second checksum routine, while request() builds the small
 * client frames that the parsing tests then damage one field at a time. The lease tests depend on
 * the order of their calls, since each leaseIP call takes an address that later calls must avoid.
 * Those that use a store open it in a temporary directory.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "SandboxEngine/network/dhcp_lease_store.h"
#include "SandboxEngine/network/dhcp_server.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent checksum: sums 16-bit words with carries folded at the end,
// written apart from the server's so a shared mistake cannot hide.
std::uint16_t referenceChecksum(const Bytes& bytes) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint16_t word = static_cast<std::uint16_t>(bytes[i] << 8);
    // An odd last byte counts as the high byte of a word padded with zero, as in the server's sum.
    if (i + 1 < bytes.size()) word |= bytes[i + 1];
    sum += word;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

constexpr std::uint64_t kClient = 0x525400123456;
constexpr std::uint32_t kServer = 0xC0A84101;  // 192.168.65.1
constexpr std::uint32_t kYours = 0xC0A84102;

TEST(DHCPServer, BuildsTheReplyByteByByteWithCorrectChecksums) {
  // The flag changes the Ethernet destination, the IPv4 destination and the DHCP flags field; all
  // else is expected to be the same in both rounds.
  for (bool broadcast : {false, true}) {
    SCOPED_TRACE(broadcast ? "broadcast" : "unicast");
    Bytes reply = DHCPServer::buildDHCPReply(2, 0xDEADBEEF, broadcast, kClient, kYours, kServer, 0xFFFFFF00, 86400, 1280);
    ASSERT_EQ(reply.size(), 342u);
    Bytes destination = broadcast ? Bytes(6, 0xFF) : Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), destination);
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 14), (Bytes{0x02, 0x68, 0x6c, 0x63, 0x79, 0x01, 0x08, 0x00}));
    // IPv4 header
    Bytes ip(reply.begin() + 14, reply.begin() + 34);
    EXPECT_EQ(ip[0], 0x45);
    // 328 is 20 + 8 + 300, the IPv4 total length without the 14-byte Ethernet header.
    EXPECT_EQ((ip[2] << 8) | ip[3], 328);
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(u32(ip, 12), kServer);
    std::uint32_t to = broadcast ? 0xFFFFFFFF : kYours;
    EXPECT_EQ(u32(ip, 16), to);
    EXPECT_EQ(referenceChecksum(ip), 0) << "a valid header sums to zero";
    // UDP with its pseudo-header
    EXPECT_EQ((reply[34] << 8) | reply[35], 67);
    EXPECT_EQ((reply[36] << 8) | reply[37], 68);
    EXPECT_EQ((reply[38] << 8) | reply[39], 308);
    // The pseudo-header is both addresses, a zero byte, protocol 17 and the UDP length, 308 or
    // 0x0134.
    Bytes pseudo = {ip[12], ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19], 0, 17, 308 >> 8, 308 & 0xFF};
    pseudo.insert(pseudo.end(), reply.begin() + 34, reply.end());
    // The data includes the checksum stored in the reply, so a correct one brings the folded sum
    // to 0xFFFF and its complement to 0.
    EXPECT_EQ(referenceChecksum(pseudo), 0);
    // DHCP fixed part
    std::size_t d = 42;
    EXPECT_EQ(Bytes(reply.begin() + d, reply.begin() + d + 3), (Bytes{2, 1, 6}));
    EXPECT_EQ(u32(reply, d + 4), 0xDEADBEEF);
    EXPECT_EQ((reply[d + 10] << 8) | reply[d + 11], broadcast ? 0x8000 : 0);
    // The client address field is never written by the builder and must keep its zero fill.
    EXPECT_EQ(u32(reply, d + 12), 0u);
    EXPECT_EQ(u32(reply, d + 16), kYours);
    EXPECT_EQ(u32(reply, d + 20), kServer);
    EXPECT_EQ(Bytes(reply.begin() + d + 28, reply.begin() + d + 34), (Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_EQ(Bytes(reply.begin() + d + 236, reply.begin() + d + 240), (Bytes{99, 130, 83, 99}));
    // Options in order, then zero fill
    Bytes options(reply.begin() + d + 240, reply.begin() + d + 240 + 38);
    // The lease of 86400 seconds is 0x00015180, and the MTU of 1280 is 0x0500. The lengths add up
    // to 3 + 5 × 6 + 4 + 1 = 38.
    Bytes expected = {53, 1, 2, 54, 4, 192, 168, 65, 1, 51, 4, 0, 1, 0x51, 0x80, 1, 4, 255, 255, 255, 0,
                      3, 4, 192, 168, 65, 1, 6, 4, 192, 168, 65, 1, 26, 2, 0x05, 0x00, 255};
    EXPECT_EQ(options, expected);
    for (std::size_t i = d + 240 + 38; i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
  }
}

TEST(DHCPServer, ChecksumsOddLengthsAndSendsAComputedZeroAsAllOnes) {
  // The words are 0x1234 and 0x5600, which sum to 0x6834, so both routines should return 0x97CB.
  Bytes odd = {0x12, 0x34, 0x56};
  EXPECT_EQ(DHCPServer::checksum(odd), referenceChecksum(odd));
  // A payload whose words bring the pseudo-header sum to 0xFFFF computes to 0.
  std::uint32_t sum = 0xFFFF - 17 - 2;  // pseudo-header with zero addresses
  // The payload is FF EC: 0xFFEC plus 0x13 for protocol and length gives 0xFFFF, whose complement
  // is 0.
  Bytes payload = {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
  EXPECT_EQ(DHCPServer::udpChecksum(0, 0, payload), 0xFFFF);
}

// Builds a client frame of 42 header bytes, the fixed part and the given options. A fixed part
// below 240 bytes gets no op or cookie, since writing the cookie would run past the buffer.
Bytes request(std::initializer_list<std::uint8_t> options, std::size_t fixedPart = 240) {
  Bytes frame(42 + fixedPart, 0);
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[23] = 17;
  frame[37] = 67;
  if (fixedPart >= 240) {
    frame[42] = 1;
    const std::uint8_t cookie[] = {99, 130, 83, 99};
    std::memcpy(frame.data() + 42 + 236, cookie, 4);
  }
  frame.insert(frame.end(), options);
  return frame;
}

TEST(DHCPServer, ReadsTheMessageTypeFromTheLastOption53AndRefusesMalformedRequests) {
  // Two pad bytes and a host name option stand around the first option 53, so the scan must step
  // over both kinds to reach the second one, with value 3.
  auto parsed = DHCPServer::parseRequest(request({0, 0, 53, 1, 1, 12, 2, 'h', 'i', 53, 1, 3, 255}));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->messageType, 3);

  struct Bad {
    const char* what;
    Bytes frame;
    std::optional<DHCPParseError> error;  // nothing: parsed, but without a type
  };
  Bytes wrongOp = request({53, 1, 1});
  wrongOp[42] = 2;
  Bytes wrongCookie = request({53, 1, 1});
  // Offset 239 is the last cookie byte, so this fails only if all four bytes are compared.
  wrongCookie[42 + 239] = 0;
  Bytes deepHeader = request({53, 1, 1});
  // The DHCP part would start at 14 + 60 + 8 = 82 and need 322 bytes, but the frame has 285.
  deepHeader[14] = 0x4F;  // a 60-byte IPv4 header moves the DHCP part past the end
  const Bad bad[] = {
      {"truncated fixed part", request({}, 200), DHCPParseError::tooShort},
      {"header length past the end", deepHeader, DHCPParseError::tooShort},
      {"a reply, not a request", wrongOp, DHCPParseError::notARequest},
      {"wrong magic cookie", wrongCookie, DHCPParseError::badMagicCookie},
      {"no option 53", request({255}), std::nullopt},
      {"option 53 of length 0", request({53, 0, 255}), std::nullopt},
      {"option 53 cut at the end", request({53, 1}), std::nullopt},
      {"an option running past the end", request({12, 200, 'x'}), std::nullopt},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto result = DHCPServer::parseRequest(c.frame);
    // The last four cases show that bad or absent options do not fail the parse; they only leave
    // the message type empty.
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_FALSE(result->messageType);
    }
  }
}

TEST(DHCPServer, RecognisesClientFramesByUDPDestinationPortOnly) {
  Bytes frame = request({53, 1, 1});
  EXPECT_TRUE(DHCPServer::isDHCPClientFrame(frame));
  Bytes other = frame;
  other[37] = 68;
  EXPECT_FALSE(DHCPServer::isDHCPClientFrame(other));
  // 41 bytes is one short of the smallest frame holding all three headers.
  EXPECT_FALSE(DHCPServer::isDHCPClientFrame(Bytes(frame.begin(), frame.begin() + 41)));
  Bytes tcp = frame;
  tcp[23] = 6;
  EXPECT_FALSE(DHCPServer::isDHCPClientFrame(tcp));
}

TEST(DHCPLeaseTable, LeasesUpwardSkipsReservedAndExhaustsAfter253) {
  DHCPLeaseTable table;
  table.configure(0xC0A84101, 0xC0A84102, 0xC0A841FE);
  table.reserveIPs({0xC0A84103});
  EXPECT_EQ(table.leaseIP(1), 0xC0A84102u);
  EXPECT_EQ(table.leaseIP(1), 0xC0A84102u) << "a lease is stable";
  EXPECT_EQ(table.leaseIP(2), 0xC0A84104u);
  table.unreserveIPs({0xC0A84103});
  // MAC 3 takes the address just unreserved, .3, and MACs 4 to 253 take .5 to .254, which fills
  // the pool.
  for (std::uint64_t mac = 3; mac <= 253; ++mac) ASSERT_TRUE(table.leaseIP(mac)) << mac;
  EXPECT_FALSE(table.leaseIP(254));
  table.releaseLease(1);
  // The released .2 is the only free address, so the scan has to find it again at the start of the
  // pool.
  EXPECT_EQ(table.leaseIP(254), 0xC0A84102u);
}

TEST(DHCPLeaseStore, KeepsTheMostRecentRowsUpToItsCapacity) {
  testing::TempDir dir;
  // The capacity is two rows, so the third record is expected to push out the oldest, MAC 1.
  auto store = DHCPLeaseStore::open(dir / "sub" / "leases.db", 2);
  ASSERT_TRUE(store);
  store->record(1, 10);
  store->record(2, 20);
  store->record(3, 30);
  EXPECT_FALSE(store->ip(1));
  EXPECT_EQ(store->ip(2), 20u);
  auto rows = store->all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::uint64_t, std::uint32_t>{2, 20}));
  EXPECT_EQ(rows[1], (std::pair<std::uint64_t, std::uint32_t>{3, 30}));
}

// A remembered address that is now taken must not be handed out twice.
TEST(DHCPLeaseTable, IgnoresARememberedAddressThatNoLongerFits) {
  testing::TempDir dir;
  DHCPLeaseTable table;
  table.configure(0xC0A84101, 0xC0A84102, 0xC0A841FE);
  auto store = DHCPLeaseStore::open(dir / "leases.db", 253);
  ASSERT_TRUE(store);
  store->record(7, 0xC0A84102);
  store->record(8, 0x0A000001);  // outside the pool
  table.setStore(std::move(store));
  // MAC 9 has no row, and the scan does not look at rows of other MACs, so it takes the address
  // remembered for MAC 7.
  EXPECT_EQ(table.leaseIP(9), 0xC0A84102u);
  EXPECT_EQ(table.leaseIP(7), 0xC0A84103u);
  EXPECT_EQ(table.leaseIP(8), 0xC0A84104u);
  // `store` was moved into the table, so the row must be read through table.store().
  EXPECT_EQ(table.store()->ip(8), 0xC0A84104u) << "the new address replaces the row";
}

}  // namespace
}  // namespace halcyte
