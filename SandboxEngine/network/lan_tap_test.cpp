/*
 * Checks LANTap's address parsing on its own and its traffic over a real kernel link. The fixture
 * opens a packet socket on v1 and the tap on v0, so a frame sent by one side crosses the veth pair
 * to the other. The tap's handler stores frames in a vector that the test body reads under the
 * same mutex. Both directions filter on one marker EtherType, so unrelated traffic cannot upset
 * the comparisons.
 */
#include "SandboxEngine/network/lan_tap.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "testing/network_namespace.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LANTapMAC, ParsesAndFormatsAddresses) {
  // A single digit stands for a whole byte, so "0" reads as 0x00, and letter case does not matter.
  EXPECT_EQ(LANTap::parseMAC("02:68:AB:cd:0:ff"), (LANTap::MACAddress{0x02, 0x68, 0xab, 0xcd, 0x00, 0xff}));
  // The empty piece between doubled colons is skipped: seven pieces, six bytes.
  EXPECT_EQ(LANTap::parseMAC("02::68:ab:cd:00:ff"), (LANTap::MACAddress{0x02, 0x68, 0xab, 0xcd, 0x00, 0xff}));
  for (const char* bad : {"02:68:ab:cd:00", "02:68:ab:cd:00:ff:11", "02:68:ab:cd:00:100", "02:68:ab:cd:00:zz", ""}) {
    EXPECT_FALSE(LANTap::parseMAC(bad)) << bad;
  }
  EXPECT_EQ(LANTap::macString(Bytes{0x02, 0x68, 0x0a, 0xbc, 0x00, 0xff}), "02:68:0a:bc:00:ff");
}

// A veth pair in a namespace of the test's own: the tap sits on v0, the
// test's raw socket on v1 plays the LAN.
class LANTapOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns.available()) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(netns.ip("link add v0 type veth peer name v1"));
    ASSERT_TRUE(netns.ip("link set v0 up"));
    ASSERT_TRUE(netns.ip("link set v1 up"));
    // A socket belongs to the network namespace it is created in, and interface names resolve
    // there too, so this socket and the tap are both made inside run().
    lan = netns.run([] {
      UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll address{};
      address.sll_family = AF_PACKET;
      address.sll_protocol = htons(ETH_P_ALL);
      address.sll_ifindex = static_cast<int>(::if_nametoindex("v1"));
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      return fd;
    });
    ASSERT_TRUE(lan.valid());
    tap = netns.run([this] {
      return LANTap::create("v0", [this](Bytes frame) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(frame));
      });
    });
    ASSERT_TRUE(tap);
  }

  // size must be at least 14: the two addresses and the marker overwrite the start of the
  // tag-filled buffer without a check.
  Bytes frameTo(const LANTap::MACAddress& destination, std::size_t size, std::uint8_t tag) {
    Bytes frame(size, tag);
    std::copy(destination.begin(), destination.end(), frame.begin());
    for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<std::uint8_t>(0x10 + i);
    frame[12] = 0x88, frame[13] = 0xb5;
    return frame;
  }
  // Frames from the tap as the LAN sees them (IPv6 chatter of the new links skipped).
  std::optional<Bytes> nextOnLAN() {
    Bytes buffer(2000);
    std::optional<Bytes> frame;
    // Each poll takes one frame off the socket and discards it unless it carries the marker; after
    // two seconds without one the result is empty.
    testing::waitUntil([&] {
      ssize_t n = ::recv(lan.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 14 && buffer[12] == 0x88 && buffer[13] == 0xb5) frame = Bytes(buffer.begin(), buffer.begin() + n);
      return frame.has_value();
    }, std::chrono::milliseconds(2000));
    return frame;
  }
  std::vector<Bytes> taggedReceived() {
    std::lock_guard lock(mutex);
    std::vector<Bytes> tagged;
    for (const Bytes& frame : received) {
      if (frame[12] == 0x88 && frame[13] == 0xb5) tagged.push_back(frame);
    }
    return tagged;
  }

  testing::NetworkNamespace netns;
  UniqueFd lan;
  std::unique_ptr<LANTap> tap;
  std::mutex mutex;
  std::vector<Bytes> received;
};

// Frames for the tap's own address and broadcasts reach the callback;
// frames for other stations do not.
TEST_F(LANTapOnVeth, DeliversFramesForItsAddressAndBroadcasts) {
  EXPECT_EQ(tap->macAddress()[0], 0x02);
  EXPECT_EQ(tap->macAddress()[1], 0x68);
  EXPECT_TRUE(tap->macString().starts_with("02:68:"));
  Bytes mine = frameTo(tap->macAddress(), 100, 1);
  Bytes broadcast = frameTo({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 80, 2);
  Bytes other = frameTo({0x02, 0, 0, 0, 0, 0x99}, 90, 3);
  // The foreign frame goes first: had the tap delivered it, it would stand ahead of the other two
  // and break the exact comparison below.
  for (const Bytes* frame : {&other, &mine, &broadcast}) {
    ASSERT_EQ(::send(lan.get(), frame->data(), frame->size(), 0), static_cast<ssize_t>(frame->size()));
  }
  ASSERT_TRUE(testing::waitUntil([&] { return taggedReceived().size() >= 2; }));
  EXPECT_EQ(taggedReceived(), (std::vector<Bytes>{mine, broadcast}));
}

// Short frames are padded with zeros to 60 bytes; longer ones go as they
// are; after stop() nothing is sent.
TEST_F(LANTapOnVeth, PadsShortFramesAndSendsNothingAfterStop) {
  // The tag 4 fills the payload, so the zeros expected from byte 42 on can only be padding.
  Bytes shortFrame = frameTo({0x02, 0, 0, 0, 0, 0x99}, 42, 4);
  tap->write(shortFrame);
  auto padded = nextOnLAN();
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 60u);
  EXPECT_TRUE(std::equal(shortFrame.begin(), shortFrame.end(), padded->begin()));
  EXPECT_TRUE(std::all_of(padded->begin() + 42, padded->end(), [](std::uint8_t b) { return b == 0; }));

  Bytes full = frameTo({0x02, 0, 0, 0, 0, 0x99}, 60, 5);
  tap->write(full);
  EXPECT_EQ(nextOnLAN(), full);

  tap->stop();
  tap->stop();
  tap->write(full);
  // Passing takes the full two-second wait, since silence is the expected result.
  EXPECT_FALSE(nextOnLAN());
}

}  // namespace
}  // namespace halcyte
