// Opening a browser window on the loopback machine: from the request
// (GUIAppDelegate::openNewBrowser) to the shown window, against the VM
// pool's claim alone, measured in the same run. Every window boots its own
// VM, so the claim dominates both; the ratio shows what the delegate's own
// stages (configuration, profile disk, claim task, session registration)
// add on top of it. A persistent profile adds its disk's first creation.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/loopback_machine.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_browser_session.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_installation_engine.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/memory_keychain.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one app state and one delegate on a single executor and reuses them for all rounds. Each
// measurement starts an asynchronous operation, then runs the executor on the calling thread until
// a flag or a count shows that it has finished. A round times a bare claim, a window without a
// profile and a window with a new persistent profile. The untimed clean-up after each one matters:
// windowOpen recognises its own window partly by the delegate's session list no longer being
// empty.
constexpr int kRounds = 5;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. Five values give index 5 / 2 = 2, the third
// smallest; an even count would give the upper of the two middle values. The vector must not be
// empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Members are destroyed in reverse order: the delegate and the state go first, while the executor,
// settings and fakes handed to them still exist, and the temporary directory goes last.
struct Bench {
  halcyte::testing::TempDir dir;
  AsioMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  halcyte::testing::FakeHostSettings host;
  halcyte::testing::MemoryKeychain keychain;
  MACAddressPool macPool{dir / "macs"};
  halcyte::testing::FakeAlertPresenter alerts;
  halcyte::testing::FakeBrowserSession::Factory sessions{executor};
  std::shared_ptr<AppState> state;
  std::shared_ptr<GUIAppDelegate> delegate;

  Bench() {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    halcyte::testing::writeBootableImage(dir.path());
    AppState::Environment env{executor, defaults, host, keychain};
    env.installer = std::make_shared<halcyte::testing::FakeInstallationEngine>();
    env.storageDir = dir / "storage";
    // This lambda and makeMachine inside it both keep this, so the Bench must stay at one address
    // while the state can call them.
    env.poolEnvironment = [this] {
      VMPoolEnvironment pool{executor, defaults, host, macPool, std::make_shared<halcyte::testing::FakeVMNetworkProvider>()};
      pool.makeMachine = [this](VirtualMachineConfiguration configuration)
          -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
        LoopbackMachineOptions options;
        options.guestProgram = halcyte::testing::guestSimulatorPath();
        // The alias pairs the boot script's path with the commands to run in its place.
        options.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};
        options.socketRoot = dir.path();
        auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
        // A failed creation travels back to the pool as a Result instead of ending the benchmark
        // here.
        if (!machine) return fail(machine.error());
        return std::shared_ptr<VirtualMachine>(std::move(*machine));
      };
      pool.cloneDisk = halcyte::testing::emptyFileCloner();
      // 100ull << 30 is 107,374,182,400 bytes (100 GiB) whatever the path, so the host's real free
      // space does not matter. The ull suffix is needed because the product does not fit an int.
      pool.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
      return pool;
    };
    state = AppState::create(std::move(env));
    // The profile manager is ready before the delegate is built on the same state.
    executor.runUntil([&] { return state->profileManager().isReady(); }, 30s);

    GUIAppDelegate::Environment delegateEnv{executor, defaults, host, keychain, alerts};
    delegateEnv.makeSession = sessions.factory();
    // A QWidget needs an existing QApplication, which is why main constructs the application
    // before the Bench.
    delegateEnv.makeSetupWindow = [](std::shared_ptr<AppState>) { return std::make_unique<QWidget>(); };
    delegateEnv.makeStartingWindow = [] { return std::make_unique<QWidget>(); };
    delegate = GUIAppDelegate::create(state, std::move(delegateEnv));
    delegate->applicationDidFinishLaunching();
    // Launching opens a session by itself. It is awaited together with the pool, then closed, so
    // that the first measurement starts with no session.
    executor.runUntil([&] { return state->poolReady() && !delegate->sessions().empty(); }, 30s);
    closeAll();
  }

  void closeAll() {
    bool done = false;
    // The handler ignores the exception, so a close that throws still ends the wait.
    spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { done = true; });
    executor.runUntil([&] { return done; }, 30s);
  }

  // The pool's claim of a dedicated VM, then its retirement (not timed).
  double claimAlone() {
    auto pool = state->pool();
    std::optional<WarmVM> vm;
    bool done = false;
    // The clock starts before buildBaseConfig, so the baseline includes building the
    // configuration.
    auto started = Clock::now();
    spawn(pool->claim(ClaimRequest{state->buildBaseConfig()}), [&](std::optional<std::optional<WarmVM>> value,
                                                                   std::exception_ptr) {
      // The outer optional tells whether the claim returned at all, the inner one whether it
      // brought a VM. With either empty, vm stays empty and the retirement is skipped.
      if (value) vm = *value;
      done = true;
    });
    executor.runUntil([&] { return done; }, 60s);
    double ms = milliseconds(Clock::now() - started);
    if (vm) {
      bool retired = false;
      spawn(pool->retire(*vm), [&](std::exception_ptr) { retired = true; });
      executor.runUntil([&] { return retired; }, 60s);
    }
    return ms;
  }

  // A window request until its session is shown, then its clean-up (not timed).
  double windowOpen(const std::optional<Profile>& profile) {
    auto before = sessions.made.size();
    auto started = Clock::now();
    if (profile) {
      delegate->openNewBrowser(*profile);
    } else {
      delegate->openNewBrowser(std::optional<std::string>());
    }
    // The larger count shows that the factory built a session for this request; the second
    // condition waits until the delegate lists it too.
    executor.runUntil([&] { return sessions.made.size() > before && !delegate->sessions().empty(); }, 60s);
    double ms = milliseconds(Clock::now() - started);
    closeAll();
    return ms;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first. The
  // offscreen plugin needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  Bench bench;

  std::vector<double> claims, plain, persistent;
  // The three cases alternate within a round, so slow drift in the machine's load touches them
  // all.
  for (int round = 0; round < kRounds; ++round) {
    claims.push_back(bench.claimAlone());
    plain.push_back(bench.windowOpen(std::nullopt));
    // Each round creates its own profile, so the window timed is the first one for that profile.
    ProfileSettings settings;
    settings.persistent = true;
    auto profile = bench.state->profileManager().createProfile("Bench " + std::to_string(round), "", std::nullopt,
                                                               settings);
    persistent.push_back(bench.windowOpen(profile));
  }
  double baseline = median(claims);
  std::printf("window_open_bench: %d rounds, medians\n", kRounds);
  std::printf("  claim alone (baseline)            %8.1f ms\n", baseline);
  // A claim median of 200 ms and a window median of 230 ms print ratio 1.150 and +30.0 ms; %+
  // shows the sign, so a faster window would read as negative.
  std::printf("  window without profile            %8.1f ms  ratio %.3f  delegate adds %+.1f ms\n", median(plain),
              median(plain) / baseline, median(plain) - baseline);
  std::printf("  persistent profile, first window  %8.1f ms  ratio %.3f  delegate adds %+.1f ms\n",
              median(persistent), median(persistent) / baseline, median(persistent) - baseline);
  return 0;
}
