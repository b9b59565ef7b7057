// How long the main thread is busy while a browser window opens on the
// loopback machine: from the request (GUIAppDelegate::openNewBrowser) to the
// shown session window with its bridges, the time spent inside the main
// sequence's tasks and timers, as a ratio to the whole open measured in the
// same run. The rest of the open is the VM's boot and the workers' waits,
// during which the loop is free for other windows. Goal: a small ratio, and
// no single task near the 500 ms a user notices.
//
//   main_thread_busy_bench [rounds, default 5]

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/loopback_machine.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/qt_key_window_source.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_installation_engine.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/memory_keychain.h"
#include "testing/pool_test_support.h"
#include "testing/recording_session_bridge_factory.h"
#include "testing/test_support.h"

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The main executor with a stopwatch on every task it runs on the main
// sequence: the busy time, and the longest single task.
class TimedExecutor final : public MainExecutor {
 public:
  void post(Task task) override { inner_.post(timed(std::move(task))); }
  TimerId startTimer(Duration delay, Task task) override { return inner_.startTimer(delay, timed(std::move(task))); }
  TimerId startRepeatingTimer(Duration interval, Task task) override {
    return inner_.startRepeatingTimer(interval, timed(std::move(task)));
  }
  void cancelTimer(TimerId id) override { inner_.cancelTimer(id); }
  Clock::time_point now() const override { return inner_.now(); }
  bool isMainThread() const override { return inner_.isMainThread(); }

  bool runUntil(const std::function<bool()>& done, Duration timeout) { return inner_.runUntil(done, timeout); }

  void reset() {
    busy_ = Clock::duration::zero();
    longest_ = Clock::duration::zero();
  }
  Clock::duration busy() const { return busy_; }
  Clock::duration longest() const { return longest_; }

 private:
  Task timed(Task task) {
    return [this, task = std::move(task)] {
      // A task that runs inside another (a nested loop) counts once.
      if (depth_++ > 0) {
        task();
        --depth_;
        return;
      }
      auto started = Clock::now();
      task();
      auto spent = Clock::now() - started;
      --depth_;
      busy_ += spent;
      longest_ = std::max(longest_, spent);
    };
  }

  AsioMainExecutor inner_;
  int depth_ = 0;
  Clock::duration busy_{};
  Clock::duration longest_{};
};

struct LowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

struct Bench {
  halcyte::testing::TempDir dir;
  TimedExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  halcyte::testing::FakeHostSettings host;
  halcyte::testing::MemoryKeychain keychain;
  MACAddressPool macPool{dir / "macs"};
  halcyte::testing::FakeAlertPresenter alerts;
  std::shared_ptr<halcyte::testing::RecordingSessionBridgeFactory> bridges =
      std::make_shared<halcyte::testing::RecordingSessionBridgeFactory>(executor, defaults);
  std::shared_ptr<AppState> state;
  std::shared_ptr<GUIAppDelegate> delegate;

  Bench() {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    halcyte::testing::writeBootableImage(dir.path());
    AppState::Environment env{executor, defaults, host, keychain};
    env.installer = std::make_shared<halcyte::testing::FakeInstallationEngine>();
    env.storageDir = dir / "storage";
    env.poolEnvironment = [this] {
      VMPoolEnvironment pool{executor, defaults, host, macPool, std::make_shared<halcyte::testing::FakeVMNetworkProvider>()};
      pool.makeMachine = [this](VirtualMachineConfiguration configuration)
          -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
        LoopbackMachineOptions options;
        options.guestProgram = halcyte::testing::guestSimulatorPath();
        options.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};
        options.socketRoot = dir.path();
        auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
        if (!machine) return fail(machine.error());
        return std::shared_ptr<VirtualMachine>(std::move(*machine));
      };
      pool.cloneDisk = halcyte::testing::emptyFileCloner();
      pool.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
      return pool;
    };
    state = AppState::create(std::move(env));
    executor.runUntil([&] { return state->profileManager().isReady(); }, 30s);

    GUIAppDelegate::Environment delegateEnv{executor, defaults, host, keychain, alerts};
    // The real session window, with its bridges on the loopback machine's socket device.
    delegateEnv.makeSession = [this](GUIAppDelegate::SessionRequest request) -> std::shared_ptr<BrowserSession> {
      BrowserSessionWindow::Environment window{executor, defaults, alerts, QtKeyWindowSource::shared(), {},
                                               std::make_shared<LowPowerOff>()};
      window.releaseVM = [pool = request.pool](WarmVM vm) -> Task<bool> {
        auto releasing = pool->releaseResources(std::move(vm));
        co_return co_await releasing;
      };
      window.bridgeFactory = bridges;
      return BrowserSessionWindow::create(window, {request.warmVM, request.config, request.profile});
    };
    delegateEnv.makeSetupWindow = [](std::shared_ptr<AppState>) { return std::make_unique<QWidget>(); };
    delegateEnv.makeStartingWindow = [] { return std::make_unique<QWidget>(); };
    delegate = GUIAppDelegate::create(state, std::move(delegateEnv));
    delegate->applicationDidFinishLaunching();
    executor.runUntil([&] { return state->poolReady() && !delegate->sessions().empty(); }, 60s);
    closeAll();
  }

  void closeAll() {
    bool done = false;
    spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { done = true; });
    executor.runUntil([&] { return done; }, 60s);
    executor.runUntil([&] { return delegate->sessions().empty(); }, 10s);
  }

  struct Open {
    double whole = 0, busy = 0, longest = 0;
  };

  // A window request until its session window is shown, then its close (not measured).
  Open windowOpen() {
    auto before = delegate->sessions().size();
    executor.reset();
    auto started = Clock::now();
    delegate->openNewBrowser(std::optional<std::string>());
    bool shown = executor.runUntil(
        [&] {
          if (delegate->sessions().size() <= before) return false;
          QMainWindow* window = delegate->sessions().back()->window();
          return window && window->isVisible();
        },
        60s);
    Open open{milliseconds(Clock::now() - started), milliseconds(executor.busy()), milliseconds(executor.longest())};
    if (!shown) std::fprintf(stderr, "main_thread_busy_bench: a window did not open within 60 s\n");
    closeAll();
    return open;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bench bench;

  std::vector<double> whole, busy, longest, ratios;
  for (int round = 0; round < rounds; ++round) {
    auto open = bench.windowOpen();
    whole.push_back(open.whole);
    busy.push_back(open.busy);
    longest.push_back(open.longest);
    ratios.push_back(open.busy / open.whole);
  }
  std::printf("main_thread_busy_bench: %d rounds, medians\n", rounds);
  std::printf("  whole open, request to shown window (baseline)  %8.1f ms\n", median(whole));
  std::printf("  main thread busy in tasks and timers            %8.1f ms  ratio %.3f\n", median(busy),
              median(ratios));
  std::printf("  longest single task                             %8.1f ms  ratio %.3f\n", median(longest),
              median(longest) / median(whole));
  return 0;
}
