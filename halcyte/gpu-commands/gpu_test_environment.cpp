/*
 * Assembles the live collaborators of a GPU run around one Qt application and supplies the helpers
 * that drive the run. platform() puts the application, executor, signal handler, keychain and
 * alerts in one shared block, then fills the environment with closures and raw pointers into it;
 * the block travels along as owner. A command passes a probe to requireCapability, then hands its
 * task to runOnMainSequence, which turns Qt's loop through runUntil until the task reports its
 * end. Inside such a task, awaitMarkerLine waits for console output.
 */
#include "halcyte/gpu-commands/gpu_test_environment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include <QApplication>
#include <atomic>
#include <QEventLoop>
#include <QTimer>

#include "Platform/core/log.h"
#include "Platform/core/subprocess.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/vm/qemu_machine.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/linux_installation_engine.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/delegate/browser_session_factory.h"
#include "halcyte/delegate/launch.h"
#include "halcyte/delegate/quit_signals.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "halcyte/window-kit/qt_alert_presenter.h"
#include "halcyte/window-kit/qt_main_executor.h"

namespace halcyte {

namespace {

// Whether QEMU lists the vhost-user GPU device the paravirtual GPU needs.
bool qemuOffersVhostUserGPU() {
  struct utsname host {};
  ::uname(&host);
  // The machine name picks the emulator, so an x86_64 host runs qemu-system-x86_64. The "none"
  // machine lets QEMU list its devices without a guest.
  auto listed = runSubprocess(
      {std::string("qemu-system-") + host.machine, "-nodefaults", "-machine", "none", "-device", "help"}, {},
      std::chrono::seconds(10));
  // No result or a failing exit counts as no device. The quotes belong to the search, so a longer
  // name that merely starts alike does not match.
  return listed && listed->status.success() &&
         listed->standardOutput.find("\"vhost-user-gpu-pci\"") != std::string::npos;
}

std::optional<std::string> rendererMissing(const RendererLaunch& launch) {
  if (::access(launch.executable.c_str(), X_OK) != 0) return std::string("Embedded GPU renderer is missing");
  return std::nullopt;
}

// Members are destroyed in reverse order, so the signal handler and then the executor go while the
// application still exists.
struct GPUTestPlatformParts {
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<QtMainExecutor> executor;
  std::unique_ptr<QuitSignals> quitSignals;
  SecretServiceKeychain keychain;
  QtAlertPresenter alerts;
  // Qt keeps references to these, so they sit in the shared block and not on platform()'s stack.
  // The name takes seven letters and a terminator, 8 bytes.
  int argc = 1;
  char name[8] = "halcyte";
  char* argv[2] = {name, nullptr};
};

}  // namespace

GPUTestEnvironment GPUTestEnvironment::platform(bool windowed) {
  if (windowed) Launch::requireDisplay();
  QuitSignals::block();
  auto parts = std::make_shared<GPUTestPlatformParts>();
  if (windowed) {
    parts->application = std::make_unique<QApplication>(parts->argc, parts->argv);
    QGuiApplication::setDesktopFileName("halcyte");
    // The runs end the process; closing their last window only ends their loops.
    QGuiApplication::setQuitOnLastWindowClosed(false);
  } else {
    parts->application = std::make_unique<QCoreApplication>(parts->argc, parts->argv);
  }
  QCoreApplication::setApplicationName("Halcyte");
  parts->executor = std::make_unique<QtMainExecutor>();

  GPUTestEnvironment environment;
  environment.executor = parts->executor.get();
  environment.defaults = &UserDefaults::standard();
  environment.runUntil = [](const std::function<bool()>& done) {
    // done() is tested once before the loop starts, so finished work never enters it. After that
    // the timer tests it every 20 ms, which is also roughly the longest delay before a change is
    // noticed.
    QEventLoop loop;
    QTimer check;
    check.setInterval(20);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (done()) loop.quit();
    });
    check.start();
    if (!done()) loop.exec();
  };
  // The handler holds a copy of the token because the local environment is returned by value; this
  // relies on copies sharing one state.
  CancellationToken quit = environment.quit;
  parts->quitSignals = std::make_unique<QuitSignals>([quit](int signal) {
    logLine("GPU tests", std::string(::strsignal(signal)) + " received; cleaning up");
    quit.cancel();
  });
  const RendererLaunch launch = RendererLaunch::installed();
  environment.rendererUnavailable = [launch] { return rendererMissing(launch); };
  // The first reason found is the answer, and the test that starts a QEMU process comes last.
  environment.gpuVMUnavailable = [launch]() -> std::optional<std::string> {
    if (auto missing = rendererMissing(launch)) return missing;
    // QEMU realizes vhost-user-gpu-pci only with KVM.
    if (!QemuMachine::kvmUsable()) return std::string("KVM is not usable on this host");
    // Its consoles need an OpenGL display, which opens a render node.
    if (!QemuMachine::renderNodeAvailable()) return std::string("this host has no DRM render node for QEMU's OpenGL display");
    if (!qemuOffersVhostUserGPU()) return std::string("QEMU offers no vhost-user-gpu-pci device");
    return std::nullopt;
  };
  MainExecutor& executor = *parts->executor;
  environment.connectRenderer = [launch, &executor]() -> Result<GPURendererConnection, GPUError> {
    auto client = MacOS27RendererClient::connect(launch, executor);
    if (!client) return fail(client.error());
    std::shared_ptr<MacOS27RendererClient> shared = *client;
    return GPURendererConnection{
        [shared](std::vector<std::uint8_t> command, MacOS27RendererClient::Completion completion) {
          shared->execute(std::move(command), std::move(completion));
        },
        [shared] { shared->stop(); }};
  };
  UserDefaults& defaults = UserDefaults::standard();
  environment.poolEnvironment =
      AppState::platformEnvironment(executor, defaults, HostSettings::current(), parts->keychain).poolEnvironment;
  environment.keychain = &parts->keychain;
  environment.makeSession = browserSessionFactory(executor, defaults, parts->alerts);
  environment.makeEngine = [](const std::filesystem::path& storageDir) {
    return std::make_shared<LinuxInstallationEngine>(storageDir, std::nullopt);
  };
  environment.renderPickerPreview = [](const std::filesystem::path& path) {
    QtProfileEditorController::renderPickerPreview(path);
  };
  // The raw pointers and references handed out above stay valid while a copy of owner exists.
  environment.owner = parts;
  return environment;
}

std::exception_ptr runOnMainSequence(GPUTestEnvironment& environment, Task<void> work) {
  // Both locals are captured by reference, which holds because runUntil returns only after the end
  // callback has run. The error is stored before the flag that ends the loop.
  bool finished = false;
  std::exception_ptr failure;
  spawn(std::move(work), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
  });
  environment.runUntil([&] { return finished; });
  return failure;
}

Task<bool> awaitMarkerLine(MainExecutor& executor, std::shared_ptr<SerialWaiter> waiter, std::string marker,
                           MainExecutor::Duration timeout, CancellationToken cancel) {
  auto waited = awaitCallback<SerialWaiter::WaitResult>(
      executor, [&executor, waiter, marker, timeout, cancel](std::function<void(SerialWaiter::WaitResult)> resume) {
        // Whichever comes first resumes the task, once.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto finish = [once, resume](SerialWaiter::WaitResult result) {
          if (!once->exchange(true)) resume(result);
        };
        auto token = waiter->waitForLine(marker, timeout, finish);
        // The handler only posts, so the waiter is touched on the main sequence. Calling finish
        // here resumes the task even if cancelling the wait does not, and a cancelled wait then
        // reads as a timeout, hence false.
        cancel.onCancel([&executor, waiter, token, finish] {
          executor.post([waiter, token, finish] {
            waiter->cancel(token);
            finish(SerialWaiter::WaitResult::timedOut);
          });
        });
      });
  auto result = co_await waited;
  co_return result == SerialWaiter::WaitResult::found;
}

void requireCapability(const std::function<std::optional<std::string>()>& probe) {
  // An unset probe passes.
  if (!probe) return;
  if (auto reason = probe()) throw HostConditionError("Requires the GPU renderer: " + *reason);
}

}  // namespace halcyte
