/*
 * Exercises validate() by taking a configuration that passes and spoiling one thing at a time,
 * then checking that the right field is named. The fixture makes real files, sockets and a pipe in
 * SetUp(), because validate() asks the operating system about paths and descriptors. good() builds
 * each configuration from them, borrowing the descriptors the fixture owns. A separate test draws
 * random MAC addresses and checks the two lowest bits of their first byte.
 */
#include "Platform/vm/virtual_machine_configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "Platform/core/unique_fd.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Config = VirtualMachineConfiguration;

class ConfigurationValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "vmlinuz") << "kernel";
    std::ofstream(dir / "disk.img") << "disk";
    std::filesystem::create_directory(dir / "share");
    int pair[2];
    // A failed ASSERT in SetUp() keeps the test body from running, so no case sees a half-made
    // fixture. `pair` is reused, hence its descriptors go to their owners before the next call.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    datagram[0].reset(pair[0]);
    datagram[1].reset(pair[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    stream[0].reset(pair[0]);
    stream[1].reset(pair[1]);
    // pipe2 puts the read end in pair[0] and the write end in pair[1]; good() and the serial port
    // cases depend on that order.
    ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
    pipeEnds[0].reset(pair[0]);
    pipeEnds[1].reset(pair[1]);
  }

  // A session-like configuration that validates.
  Config good() const {
    Config c;
    c.cpuCount = 2;
    c.memorySize = 2ull << 30;
    c.bootLoader = Config::LinuxBootLoader{dir / "vmlinuz", std::nullopt, "console=hvc0"};
    c.blockDevices.push_back({dir / "disk.img", false, Config::DiskFormat::raw});
    c.networkDevices.push_back({Config::FileHandleNetworkAttachment{datagram[1].get()}, "02:68:6c:63:79:10"});
    c.directoryShares.push_back({"share", dir / "share", false});
    c.displays.push_back({1920, 1120, 0});
    c.serialPorts.push_back({pipeEnds[0].get(), pipeEnds[1].get()});
    c.socketDevice = true;
    c.gpuDevices.push_back({stream[0].get(), 2, nullptr});
    return c;
  }

  testing::TempDir dir;
  // These own the descriptors and must outlive the configurations, which hold bare numbers.
  UniqueFd datagram[2], stream[2], pipeEnds[2];
};

TEST_F(ConfigurationValidation, NamesTheFirstBadField) {
  // If the unspoiled configuration failed, the cases below would prove nothing.
  ASSERT_TRUE(good().validate());
  struct Case {
    const char* field;
    std::function<void(Config&)> spoil;
  };
  // Some fields come up several times because different checks report them. A case must spoil just
  // its own field, or an earlier check could answer first.
  const Case cases[] = {
      {"cpuCount", [](Config& c) { c.cpuCount = 0; }},
      {"cpuCount", [](Config& c) { c.cpuCount = 65; }},
      {"memorySize", [](Config& c) { c.memorySize = 32ull << 20; }},
      {"memorySize", [](Config& c) { c.memorySize = (1ull << 30) + 1; }},
      {"bootLoader.kernel", [&](Config& c) { c.bootLoader->kernel = dir / "missing"; }},
      {"bootLoader.kernel", [](Config& c) { c.bootLoader->kernel = "relative/vmlinuz"; }},
      {"bootLoader.initialRamdisk", [&](Config& c) { c.bootLoader->initialRamdisk = dir / "share"; }},
      {"bootLoader.commandLine", [](Config& c) { c.bootLoader->commandLine = "a\nb"; }},
      {"blockDevices[0].path", [&](Config& c) { c.blockDevices[0].path = dir / "missing.img"; }},
      {"networkDevices[0].attachment", [&](Config& c) {
         // An open socket of the wrong type, so the refusal comes from the type check and not from
         // isOpen().
         c.networkDevices[0].attachment = Config::FileHandleNetworkAttachment{stream[1].get()};
       }},
      {"networkDevices[0].attachment", [](Config& c) { c.networkDevices[0].attachment = Config::FileHandleNetworkAttachment{9999}; }},
      {"networkDevices[0].attachment", [&](Config& c) {
         c.networkDevices[0].attachment = Config::StreamNetworkAttachment{datagram[1].get()};
       }},
      {"networkDevices[0].attachment", [](Config& c) {
         // The comma already fails isValidTag(); the name is also longer than an interface name
         // may be.
         c.networkDevices[0].attachment = Config::BridgedNetworkAttachment{"eth0,script=/tmp/x"};
       }},
      {"networkDevices[0].macAddress", [](Config& c) { c.networkDevices[0].macAddress = "02:68:6c:63:79"; }},
      {"networkDevices[0].macAddress", [](Config& c) { c.networkDevices[0].macAddress = "01:00:5e:00:00:01"; }},
      {"directoryShares[0].tag", [](Config& c) { c.directoryShares[0].tag = "share,readonly=off"; }},
      {"directoryShares[1].tag", [&](Config& c) { c.directoryShares.push_back({"share", dir / "share", true}); }},
      {"directoryShares[0].hostPath", [&](Config& c) { c.directoryShares[0].hostPath = dir / "vmlinuz"; }},
      {"displays[0]", [](Config& c) { c.displays[0].height = 0; }},
      {"gpuDevices[0].descriptor", [&](Config& c) { c.gpuDevices[0].descriptor = datagram[0].get(); }},
      {"gpuDevices[0].descriptor", [](Config& c) { c.gpuDevices[0].descriptor = 9999; }},
      {"gpuDevices[0].scanoutCount", [](Config& c) { c.gpuDevices[0].scanoutCount = 0; }},
      {"gpuDevices[0].scanoutCount", [](Config& c) { c.gpuDevices[0].scanoutCount = 17; }},
      {"gpuDevices", [&](Config& c) { c.gpuDevices.assign(17, {stream[0].get(), 1, nullptr}); }},
      {"audio", [](Config& c) { c.audio = Config::Audio{false, false}; }},
      {"serialPorts[0].guestInput", [&](Config& c) { c.serialPorts[0].guestInput = pipeEnds[1].get(); }},
      {"serialPorts[0].guestOutput", [&](Config& c) { c.serialPorts[0].guestOutput = pipeEnds[0].get(); }},
  };
  for (const Case& c : cases) {
    Config config = good();
    c.spoil(config);
    auto result = config.validate();
    // Fatal, because error() below needs a failed result; it also ends the loop at the first case
    // that wrongly validates.
    ASSERT_FALSE(result) << c.field;
    EXPECT_EQ(result.error().field, c.field);
    EXPECT_NE(result.error().description().find(c.field), std::string::npos);
  }
}

TEST(ConfigurationMACAddress, RandomAddressesAreUnicastAndLocallyAdministered) {
  // An unmasked random byte would have the right two bits one time in four, so a single draw could
  // pass by luck.
  for (int i = 0; i < 32; ++i) {
    std::string mac = Config::randomMACAddress();
    ASSERT_TRUE(Config::isValidMACAddress(mac)) << mac;
    unsigned first = std::stoul(mac.substr(0, 2), nullptr, 16);
    EXPECT_EQ(first & 0x03, 0x02u) << mac;
  }
}

}  // namespace
}  // namespace halcyte
