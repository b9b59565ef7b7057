/*
 * Checks the rewriting of DHCP replies on frames built byte by byte. bootp() makes the message and
 * dhcpReply() wraps it as server-to-client UDP; the tests then compare the rewritten frame with
 * its input at fixed offsets. Checksums are verified by summing the finished frame instead of
 * calling the code under test. The cases cover a growing and a shrinking list, frames that must be
 * refused, and a list that is too long.
 */
#include "SandboxEngine/network/dhcp_dns_override.h"

#include <gtest/gtest.h>

#include "SandboxEngine/network/network_frames_test_support.h"

namespace halcyte {
namespace {

using namespace test_frames;

constexpr std::uint32_t kServer = ip(192, 168, 64, 1);
constexpr std::uint32_t kClient = ip(192, 168, 64, 2);

// A BOOTP message with the given options (the end option is not added).
Bytes bootp(std::uint8_t operation, const Bytes& options, bool cookie = true) {
  // 236 fixed bytes plus 4 for the cookie, which stay zero when `cookie` is false. The client
  // address goes to offset 16, where rewrite() reads it for its debug log.
  Bytes message(240);
  message[0] = operation;
  message[1] = 1;
  message[2] = 6;
  put32(message, 16, kClient);
  if (cookie) {
    message[236] = 99, message[237] = 130, message[238] = 83, message[239] = 99;
  }
  message.insert(message.end(), options.begin(), options.end());
  return message;
}

Bytes dhcpReply(const Bytes& options) { return udp(kServer, ip(255, 255, 255, 255), 67, 68, bootp(2, options)); }

// Verifies both checksums from first principles: a header whose sum with its
// checksum folds to 0xFFFF, and the same over the UDP pseudo-header.
void expectValidChecksums(const Bytes& frame) {
  std::size_t headerLength = (frame[14] & 0x0F) * 4u;
  EXPECT_EQ(onesSum(frame.data() + 14, headerLength), 0xFFFFu) << "IPv4 header checksum";
  std::size_t udpAt = 14 + headerLength;
  std::uint16_t udpLength = static_cast<std::uint16_t>(frame[udpAt + 4] << 8 | frame[udpAt + 5]);
  // The 8 bytes at 26 are both IPv4 addresses; protocol 17 and the UDP length complete the
  // pseudo-header.
  std::uint32_t pseudo = onesSum(frame.data() + 26, 8) + 17 + udpLength;
  // Zero would mean that the sender computed no checksum, and the sum below would then prove
  // nothing.
  EXPECT_NE(frame[udpAt + 6] << 8 | frame[udpAt + 7], 0) << "UDP checksum present";
  EXPECT_EQ(onesSum(frame.data() + udpAt, udpLength, pseudo), 0xFFFFu) << "UDP checksum";
}

std::uint16_t at16(const Bytes& frame, std::size_t at) { return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]); }

// Growing and shrinking the option moves the later options intact and fixes
// lengths and checksums (the incoming replies carry no UDP checksum).
TEST(DHCPDNSOverride, ReplacesTheServersAndRepairsTheHeaders) {
  // Option 51 holds 0x00015180 = 86400 and option 26 holds 0x0500 = 1280, followed by the end
  // mark. Distinct bytes make a shifted or damaged tail show up.
  const Bytes after = {51, 4, 0, 1, 81, 128, 26, 2, 5, 0, 255};
  struct Case {
    const char* what;
    Bytes dnsOption;
    std::vector<std::uint32_t> servers;
    // Four bytes for each server gained or lost: 8 - 4 = 4 and 4 - 12 = -8.
    long growth;
  };
  const std::vector<Case> cases = {
      {"one to two", {6, 4, 192, 168, 64, 1}, {ip(1, 1, 1, 1), ip(9, 9, 9, 9)}, 4},
      {"three to one", {6, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {ip(1, 1, 1, 1)}, -8},
  };
  for (const Case& c : cases) {
    // The pads have no length byte, so a walk that treated them as ordinary options would miss
    // option 6.
    Bytes options = {53, 1, 5, 0, 0};  // message type, then two pads
    options.insert(options.end(), c.dnsOption.begin(), c.dnsOption.end());
    options.insert(options.end(), after.begin(), after.end());
    Bytes frame = dhcpReply(options);
    Bytes original = frame;

    auto rewritten = DHCPDNSOverride(c.servers).rewrite(frame);
    ASSERT_TRUE(rewritten) << c.what;
    EXPECT_EQ(frame, original) << "input untouched";
    const Bytes& out = *rewritten;
    EXPECT_EQ(static_cast<long>(out.size()) - static_cast<long>(frame.size()), c.growth) << c.what;
    // Offset 16 is the IPv4 total length, and 38 = 14 + 20 + 4 is the UDP length; both must change
    // by the same amount as the frame.
    EXPECT_EQ(at16(out, 16) - at16(frame, 16), c.growth) << c.what;
    EXPECT_EQ(at16(out, 38) - at16(frame, 38), c.growth) << c.what;
    expectValidChecksums(out);

    // Ethernet, IPv4, UDP and BOOTP with cookie come to 282; the five option bytes in front put
    // option 6 at 287.
    std::size_t option = 14 + 20 + 8 + 240 + 5;
    // The first 16 bytes end just before the total length, the first field that may differ. The
    // next check starts at 42, where the BOOTP message begins, past the repaired headers.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, frame.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 42, out.begin() + static_cast<long>(option), frame.begin() + 42))
        << "the BOOTP fields and the options before, pads included";
    EXPECT_EQ(out[option], 6);
    EXPECT_EQ(out[option + 1], 4 * c.servers.size());
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(at16(out, option + 2 + 4 * i), c.servers[i] >> 16);
      EXPECT_EQ(at16(out, option + 4 + 4 * i), c.servers[i] & 0xFFFF);
    }
    EXPECT_TRUE(std::equal(after.begin(), after.end(), out.end() - static_cast<long>(after.size())))
        << "later options unchanged";
  }
}

TEST(DHCPDNSOverride, PassesEveryOtherFrameUnchanged) {
  DHCPDNSOverride override({ip(1, 1, 1, 1)});
  Bytes dns = {6, 4, 8, 8, 8, 8, 255};
  // Option 6 claims 40 bytes but only 4 follow.
  Bytes lengthPastEnd = dhcpReply({53, 1, 5, 6, 40, 8, 8, 8, 8});
  Bytes short282 = dhcpReply(dns);
  // Cut right after the cookie, so no option byte is left; this is the largest size that the first
  // check refuses.
  short282.resize(282);
  // The port case keeps operation 2 and the operation case keeps the right ports, so each one
  // tests its own condition.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no option 6", dhcpReply({53, 1, 5, 3, 4, 1, 2, 3, 4, 255})},
      {"end before option 6", dhcpReply({53, 1, 5, 255, 6, 4, 8, 8, 8, 8})},
      {"a request from 68 to 67", udp(kClient, kServer, 68, 67, bootp(2, dns))},
      {"a BOOTP request", udp(kServer, kClient, 67, 68, bootp(1, dns))},
      {"no magic cookie", udp(kServer, kClient, 67, 68, bootp(2, dns, false))},
      {"282 bytes", short282},
      {"option 6 past the end", lengthPastEnd},
      {"not IPv4", ipv6Udp(Bytes(16, 0xff), 68)},
  };
  for (const auto& [what, frame] : cases) EXPECT_FALSE(override.rewrite(frame)) << what;
}

// A list longer than the one-byte option length is cut to 63 servers, so the
// length byte never wraps.
TEST(DHCPDNSOverride, KeepsAtMostSixtyThreeServers) {
  std::vector<std::uint32_t> servers(70, ip(1, 1, 1, 1));
  DHCPDNSOverride override(servers);
  EXPECT_EQ(override.servers().size(), 63u);
  auto out = override.rewrite(dhcpReply({6, 4, 8, 8, 8, 8, 255}));
  ASSERT_TRUE(out);
  // Option 6 comes first here, so its length byte is at 283, and 63 * 4 = 252.
  EXPECT_EQ((*out)[14 + 20 + 8 + 240 + 1], 252);
  expectValidChecksums(*out);
}

}  // namespace
}  // namespace halcyte
