#include "SandboxEngine/network/network_healer.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "Platform/core/log.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Step = NetworkRepairRunner::Step;
using Action = NetworkHealer::Action;

// Records the steps it is asked to run and holds each until the test lets it go.
class FakeRepairRunner final : public NetworkRepairRunner {
 public:
  Result<void, std::string> run(Step step) override {
    std::unique_lock lock(mutex_);
    steps_.push_back(step);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > 0; });
    --released_;
    if (step == failing) return fail(std::string("exit status 1: passt: cannot bind"));
    return {};
  }
  void release(int count = 1) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  std::vector<Step> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::optional<Step> failing;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  int released_ = 0;
};

class NetworkHealerTest : public ::testing::Test {
 protected:
  std::function<void(bool)> into(std::optional<bool>& slot) {
    return [&slot](bool result) { slot = result; };
  }
  bool waitFor(const std::optional<bool>& slot) {
    return testing::waitUntil([&] {
      executor.runPending();
      return slot.has_value();
    });
  }
  bool waitForSteps(std::size_t count) {
    return testing::waitUntil([&] { return runner->steps().size() >= count; });
  }

  testing::FakeMainExecutor executor;
  std::shared_ptr<FakeRepairRunner> runner = std::make_shared<FakeRepairRunner>();
  NetworkHealer healer{executor, runner};
};

// Calls during a repair that performs their action share it: one run, one result for all.
TEST_F(NetworkHealerTest, ConcurrentCallsShareOneRepair) {
  std::optional<bool> first, second, third;
  healer.repair(Action::nat, into(first));
  ASSERT_TRUE(waitForSteps(1));
  healer.repair(Action::nat, into(second));
  healer.repair(Action::both, into(third));  // needs the DHCP reset the running repair does not do
  runner->release();
  ASSERT_TRUE(waitFor(first));
  ASSERT_TRUE(waitFor(second));
  EXPECT_TRUE(*first && *second);
  EXPECT_FALSE(third.has_value());
  runner->release(2);
  ASSERT_TRUE(waitFor(third));
  EXPECT_EQ(runner->steps(), (std::vector<Step>{Step::restartUplink, Step::resetDHCP, Step::restartUplink}));
}

// A dhcp request during a nat repair is not answered by it: its own DHCP
// reset runs next, and queued requests merge into one repair.
TEST_F(NetworkHealerTest, QueuesARequestTheRunningRepairDoesNotPerform) {
  std::optional<bool> nat, dhcp, dhcpAgain;
  healer.repair(Action::nat, into(nat));
  ASSERT_TRUE(waitForSteps(1));
  healer.repair(Action::dhcp, into(dhcp));
  healer.repair(Action::dhcp, into(dhcpAgain));
  runner->release();
  ASSERT_TRUE(waitFor(nat));
  EXPECT_FALSE(dhcp.has_value());
  runner->release();
  ASSERT_TRUE(waitFor(dhcp));
  ASSERT_TRUE(waitFor(dhcpAgain));
  EXPECT_EQ(runner->steps(), (std::vector<Step>{Step::restartUplink, Step::resetDHCP}));
}

// Each step's real outcome decides: a failed uplink restart after a good
// DHCP reset makes `both` fail, with the reason in the log.
TEST_F(NetworkHealerTest, ReportsTheRealOutcomeOfEveryStep) {
  LogCapture log;
  runner->failing = Step::restartUplink;
  runner->release(2);
  std::optional<bool> both;
  healer.repair(Action::both, into(both));
  ASSERT_TRUE(waitFor(both));
  EXPECT_FALSE(*both);
  EXPECT_EQ(runner->steps(), (std::vector<Step>{Step::resetDHCP, Step::restartUplink}));
  EXPECT_TRUE(log.contains("[NetworkHealer] uplink restart failed: exit status 1: passt: cannot bind"));
  EXPECT_FALSE(log.contains("repair succeeded"));

  // A repair after the previous one has finished runs afresh.
  runner->release();
  std::optional<bool> dhcp;
  healer.repair(Action::dhcp, into(dhcp));
  ASSERT_TRUE(waitFor(dhcp));
  EXPECT_TRUE(*dhcp);
  EXPECT_TRUE(log.contains("[NetworkHealer] repair succeeded (dhcp)"));
}

}  // namespace
}  // namespace halcyte
