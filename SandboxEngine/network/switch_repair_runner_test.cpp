/*
 * Runs a NetworkHealer against a real VMNetSwitch whose uplinks are fakes, then checks the leases,
 * the port count and how many uplinks were made. The fixture attaches two ports, so each test
 * begins with two uplinks made. Results arrive by callback, and the fixture pumps the fake
 * executor until one does.
 */
#include "SandboxEngine/network/switch_repair_runner.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_uplink.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Action = NetworkHealer::Action;

constexpr VMNetSwitch::MAC kFirst = 0x020000000001, kSecond = 0x020000000002;

// A healer repairing a switch with two attached ports.
class SwitchRepairTest : public ::testing::Test {
 protected:
  SwitchRepairTest() {
    VMNetSwitch::Environment environment;
    environment.makeUplink = uplink.factory();
    // Reporting no host networks keeps the subnet choice independent of the networks on the
    // machine running the test.
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    // Must come before the first attachPort, which starts the switch; configure changes nothing
    // after that.
    vmSwitch->configure(true, false, std::nullopt);
    for (auto mac : {kFirst, kSecond}) EXPECT_TRUE(vmSwitch->attachPort(mac));
    healer = std::make_unique<NetworkHealer>(executor, std::make_shared<SwitchRepairRunner>(*vmSwitch));
  }

  std::optional<bool> repair(Action action) {
    // Stays empty until the callback runs, and an empty result equals neither true nor false in
    // the tests' comparisons.
    std::optional<bool> result;
    healer->repair(action, [&](bool repaired) { result = repaired; });
    testing::waitUntil([&] {
      executor.runPending();
      return result.has_value();
    });
    return result;
  }

  // Members are destroyed in reverse order: the healer goes before the switch its runner refers
  // to, and the switch detaches its ports while the fake uplink and the defaults still exist.
  testing::FakeUplink uplink;
  UserDefaults defaults{""};
  std::unique_ptr<VMNetSwitch> vmSwitch;
  testing::FakeMainExecutor executor;
  std::unique_ptr<NetworkHealer> healer;
};

// The DHCP step keeps the address of every attached port, so no guest can be
// offered an address another attached guest still uses.
TEST_F(SwitchRepairTest, RepairsBothKeepingAttachedLeasesAndRestartingEveryUplink) {
  auto first = vmSwitch->leasedIP("02:00:00:00:00:01");
  auto second = vmSwitch->leasedIP("02:00:00:00:00:02");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(repair(Action::both), true);
  EXPECT_EQ(vmSwitch->leasedIP("02:00:00:00:00:01"), first);
  EXPECT_EQ(vmSwitch->leasedIP("02:00:00:00:00:02"), second);
  // Two uplinks from the attaches plus one replacement for each port.
  EXPECT_EQ(uplink.madeCount(), 4u);
  EXPECT_EQ(vmSwitch->portCount(), 2u);
}

TEST_F(SwitchRepairTest, EachActionRunsOnlyItsOwnStep) {
  EXPECT_EQ(repair(Action::dhcp), true);
  EXPECT_EQ(uplink.madeCount(), 2u) << "a DHCP repair restarted the uplinks";
  ASSERT_TRUE(vmSwitch->attachPort(0x020000000003));
  EXPECT_EQ(repair(Action::nat), true);
  // Two from the fixture, one for the third port, then three replacements: 2 + 1 + 3 = 6.
  EXPECT_EQ(uplink.madeCount(), 6u);
  EXPECT_TRUE(vmSwitch->leasedIP("02:00:00:00:00:03")) << "an uplink repair forgot a lease";
}

TEST_F(SwitchRepairTest, AFailedUplinkRestartFailsTheRepairAndSaysWhy) {
  LogCapture log;
  uplink.failStart = true;
  EXPECT_EQ(repair(Action::nat), false);
  EXPECT_TRUE(log.contains("[NetworkHealer] uplink restart failed: port 0: refused by the test"));
  // A failed start returns before the old uplink is swapped out, so the ports stay attached.
  EXPECT_EQ(vmSwitch->portCount(), 2u);
}

}  // namespace
}  // namespace halcyte
