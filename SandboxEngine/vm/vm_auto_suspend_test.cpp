/*
 * Tests the suspend monitor against a fake clock, a fake window source and a machine that answers
 * inside the call. Time moves only through executor.advance(), which runs the 5-second checks that
 * fall due, so each test steps to just before or just past the threshold and then looks at the
 * pause and resume counters. The fixture's mode, lpm and frames fields feed the monitor and can be
 * changed midway through a test.
 */
#include "SandboxEngine/vm/vm_auto_suspend.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A machine whose pause and resume complete at once (or fail when told).
class PausableMachine final : public VirtualMachine {
 public:
  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override {
    // Counts attempts, so a refused pause is included, while state_ stays running and a retry
    // remains possible.
    ++pauses;
    if (failPause) return done(fail(VirtualMachineFailure{VirtualMachineError::controlFailed, "refused"}));
    state_ = VirtualMachineState::paused;
    done({});
  }
  void resume(Completion done) override {
    ++resumes;
    state_ = VirtualMachineState::running;
    done({});
  }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return nullptr; }

  int pauses = 0, resumes = 0;
  bool failPause = false;

 private:
  VirtualMachineState state_ = VirtualMachineState::running;
};

class FixedLowPowerMode final : public LowPowerMode {
 public:
  bool isEnabled() override { return on; }
  bool on = false;
};

struct AutoSuspend : ::testing::Test {
  testing::FakeMainExecutor executor;
  testing::FakeKeyWindowSource windows;
  std::shared_ptr<FixedLowPowerMode> lpm = std::make_shared<FixedLowPowerMode>();
  // The fixture owns the machine; the monitor keeps only a weak pointer and its checks do nothing
  // once the machine is gone.
  std::shared_ptr<PausableMachine> vm = std::make_shared<PausableMachine>();
  EnergyMode mode = EnergyMode::lowPower;
  std::uint64_t frames = 0;
  static constexpr KeyWindowSource::WindowId kWindow = 1, kOther = 2;

  std::shared_ptr<VMAutoSuspend> arm(bool microphone = false) {
    windows.open(kWindow);
    windows.open(kOther);
    // The lambdas read the fixture through this, so a new mode or frame count is seen at the next
    // check without arming again.
    return VMAutoSuspend::create({executor, windows, lpm, [this] { return mode; }, [this] { return frames; }}, vm,
                                 kWindow, microphone);
  }
};

TEST_F(AutoSuspend, PausesAfterAnUnbrokenIdleRunAndTrafficRestartsIt) {
  auto monitor = arm();
  executor.advance(170s);
  // The check at 175 s sees 201 frames and clears the run; the one at 180 s starts a new run. At
  // 350 s that run is 170 s long, too short, and at 360 s it reaches 180 s and the VM is paused.
  frames += 201;  // one busy check starts the idle period over
  executor.advance(5s);
  executor.advance(175s);
  EXPECT_EQ(vm->pauses, 0);
  executor.advance(10s);
  EXPECT_EQ(vm->pauses, 1);
  EXPECT_TRUE(monitor->isSuspended());
  monitor->stop();
  EXPECT_EQ(vm->resumes, 1);
  executor.advance(600s);
  EXPECT_EQ(vm->pauses, 1);  // no checks after stop
  EXPECT_EQ(windows.observerCount(), 0u);
}

TEST_F(AutoSuspend, TheGateFollowsModeAndBatterySaver) {
  struct Case {
    EnergyMode mode;
    bool lowPower;
    bool pauses;
  } cases[] = {
      {EnergyMode::highPower, false, false}, {EnergyMode::highPower, true, false},
      {EnergyMode::automatic, false, false}, {EnergyMode::automatic, true, true},
      {EnergyMode::lowPower, false, true},
  };
  for (auto c : cases) {
    // A new machine for each case starts the pause counter at zero.
    vm = std::make_shared<PausableMachine>();
    mode = c.mode;
    lpm->on = c.lowPower;
    auto monitor = arm();
    // Enough for a pause where the gate allows one: the run starts at the first check, 5 s in, and
    // is due at 185 s.
    executor.advance(200s);
    EXPECT_EQ(vm->pauses > 0, c.pauses) << rawValue(c.mode) << " lpm=" << c.lowPower;
    monitor->stop();
  }
}

TEST_F(AutoSuspend, FocusMediaAndModeChangesResume) {
  auto monitor = arm();
  executor.advance(185s);
  ASSERT_TRUE(monitor->isSuspended());
  windows.focus(kOther);  // not a watched window
  EXPECT_TRUE(monitor->isSuspended());
  windows.focus(kWindow);
  EXPECT_FALSE(monitor->isSuspended());
  EXPECT_EQ(vm->resumes, 1);

  // Here the run starts with the focus change itself, so 180 s would already do.
  windows.focus(std::nullopt);  // losing focus starts the idle period
  executor.advance(185s);
  ASSERT_TRUE(monitor->isSuspended());
  monitor->setWebcamStreaming(true);
  EXPECT_FALSE(monitor->isSuspended());
  monitor->setWebcamStreaming(false);
  executor.advance(185s);
  ASSERT_TRUE(monitor->isSuspended());
  mode = EnergyMode::highPower;
  // One check is enough to notice the new mode and resume the VM.
  executor.advance(5s);
  EXPECT_FALSE(monitor->isSuspended());
  monitor->resumeForAPIRequest();  // running: nothing to do
  // One resume each for focus, webcam and mode change; the API request adds none because the VM is
  // already running.
  EXPECT_EQ(vm->resumes, 3);
}

TEST_F(AutoSuspend, MicrophoneBlocksAndAFailedPauseIsRetried) {
  {
    LogCapture log;
    auto monitor = arm(/*microphone=*/true);
    executor.advance(400s);
    EXPECT_EQ(vm->pauses, 0);
    // Blocked messages report zero idle seconds, whatever time has passed.
    EXPECT_TRUE(log.contains("[VMAutoSuspend] blocked: media active, idle 0s / 180s"));
    monitor->stop();
  }
  vm->failPause = true;
  LogCapture log;
  auto monitor = arm();
  executor.advance(185s);  // the first idle check comes 5 s after arming
  EXPECT_EQ(vm->pauses, 1);
  EXPECT_TRUE(log.contains("[VMAutoSuspend] pause failed: "));
  executor.advance(5s);
  // The failed pause leaves the idle run in place, so the check at 190 s tries again at once
  // instead of waiting another 180 s.
  EXPECT_EQ(vm->pauses, 2);
  monitor->stop();
}

}  // namespace
}  // namespace halcyte
