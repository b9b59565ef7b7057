/*
 * Boots one VM with several GPU devices, shows its windows and optionally judges it by a guest
 * probe and an input check. define() validates the parsed options before it makes the environment,
 * then run() drives browse() as a single task on the main sequence. browse() claims the VM, starts
 * the upload and the checks as background tasks, polls until the windows, the VM or the time are
 * gone, and then collects the results. Its clean-up is shared by success and failure, and a stored
 * error is rethrown after it for run() to report.
 */
#include "halcyte/gpu-commands/multi_gpu_browser.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <limits>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/background_check.h"
#include "halcyte/gpu-commands/guest_probe_upload.h"
#include "halcyte/gpu-commands/multi_gpu_window_owner.h"

namespace halcyte {

namespace {

using Clock = MainExecutor::Clock;

// The upload is ended on each path, since awaitAcceptanceMarker stays suspended until then.
// Without a probe or a console nothing is typed, yet the upload does not count as cancelled.
Task<bool> uploadProbe(MainExecutor& executor, MainExecutor::Duration delay, CancellationToken cancel,
                       std::optional<std::string> probe, std::shared_ptr<ConsolePipes> console,
                       std::shared_ptr<ProbeUpload> upload) {
  auto slept = sleepFor(executor, delay, cancel);
  co_await slept;
  if (!cancel.isCancelled() && probe && console) {
    // An unreadable probe is skipped without a word; a required marker then fails the run.
    if (auto bytes = readFile(*probe)) (void)writeAll(console->inputWrite.get(), MultiGPUBrowser::uploadScript(*bytes));
  }
  upload->end(cancel.isCancelled());
  co_return true;
}

Task<bool> inputCheck(MainExecutor& executor, std::shared_ptr<SerialWaiter> waiter, MultiGPUWindowOwner* owner,
                      MainExecutor::Duration limit, CancellationToken cancel, std::FILE* out) {
  auto ready = awaitMarkerLine(executor, waiter, MultiGPUBrowser::fixturesMarker, limit, cancel);
  if (!co_await ready) co_return false;
  // A failed check becomes a printed line and a false result, so browse() can still collect the
  // other results before it fails the run. The raw owner pointer holds because browse() awaits
  // this task before destroying the owner.
  std::exception_ptr failure;
  try {
    auto checked = owner->checkInput();
    co_await checked;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  printLine(out, "[multi-GPU] host input check failed: " + errorDescription(failure));
  co_return false;
}

}  // namespace

std::string MultiGPUBrowser::uploadScript(const std::string& probe) {
  // The quoted delimiter stops the shell from expanding the body, and its underscores cannot occur
  // in Base64, so no data line ends the document early. base64Lines leaves its last line open,
  // hence the line feed before the closing delimiter.
  return "base64 -d > /tmp/multigpu-probe.py <<'HALCYTE_MULTIGPU_EOF'\n" + base64Lines(probe) +
         "\nHALCYTE_MULTIGPU_EOF\npython3 /tmp/multigpu-probe.py\n";
}

std::shared_ptr<MultiGPUBrowser::Options> MultiGPUBrowser::addOptions(CLI::App& command) {
  // CLI11 writes into these fields when it parses, after this function has returned, so they live
  // on the heap and the run closure keeps them alive.
  auto o = std::make_shared<Options>();
  command.add_option("--storage-dir", o->storageDir)->required();
  command.add_option("--seconds", o->seconds);
  command.add_option("--gpu-count", o->gpuCount);
  command.add_option("--memory-gb", o->memoryGB);
  command.add_option("--url", o->url);
  command.add_option("--guest-probe", o->guestProbe);
  command.add_flag("--allow-older-test-image", o->allowOlderTestImage);
  command.add_flag("--frame-trace", o->frameTrace);
  command.add_flag("--require-gpu-check", o->requireGPUCheck);
  command.add_flag("--input-check", o->inputCheck);
  return o;
}

SubcommandRun MultiGPUBrowser::define(CLI::App& command) {
  return define(command, GPUTestEnvironment::platform);
}

SubcommandRun MultiGPUBrowser::define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment) {
  auto options = addOptions(command);
  return [options, environment] {
    // Runs before the environment is made, so bad values are reported without a display or a Qt
    // application.
    validate(*options);
    auto made = environment(true);
    run(*options, made);
  };
}

void MultiGPUBrowser::validate(const Options& o) {
  if (o.seconds < 0 || o.seconds > 3600)
    throw CommandValidationError("Duration must be 0 (interactive) through 3600 seconds");
  if (o.gpuCount < 2 || o.gpuCount > 16 || o.memoryGB < 4 || o.memoryGB > 32)
    throw CommandValidationError("GPU count must be 2 through 16; memory must be 4 through 32 GiB");
  // An interactive run, with 0 seconds, is refused here too. The minimum of 30 leaves the marker
  // wait in browse() 25 seconds.
  if (o.requireGPUCheck && !(o.guestProbe && o.seconds >= 30))
    throw CommandValidationError("GPU acceptance needs a guest probe and at least 30 seconds");
}

void MultiGPUBrowser::run(const Options& options, GPUTestEnvironment& environment, Timings timings) {
  // This error leaves run() as it is; only failures inside the task are printed and turned into
  // CommandFailure.
  requireCapability(environment.gpuVMUnavailable);
  auto failure = runOnMainSequence(environment, browse(options, environment, timings));
  if (!failure) return;
  std::fprintf(environment.err, "Multi-GPU browser failed: %s\n", errorDescription(failure).c_str());
  std::fflush(environment.err);
  throw CommandFailure();
}

Task<void> MultiGPUBrowser::browse(Options o, GPUTestEnvironment& env, Timings timings) {
  MainExecutor& executor = *env.executor;
  std::FILE* out = env.out;

  // Process defaults, for this process only.
  nlohmann::json domain = env.defaults->argumentDomain();
  // Keys already in the argument domain are kept, apart from the two set below; anything but an
  // object is replaced.
  if (!domain.is_object()) domain = nlohmann::json::object();
  domain["vm.displayScale"] = 2;
  domain["vm.traceGPUFrames"] = o.frameTrace;
  env.defaults->setArgumentDomain(domain);

  VMConfig config;
  config.experimentalGPUCount = o.gpuCount;
  // Widened to 64 bits before multiplying, as 4 GiB is 4294967296 bytes and already exceeds 32
  // bits.
  config.memorySize = static_cast<std::uint64_t>(o.memoryGB) * 1073741824ull;
  config.enableGPU = config.enableMetalRenderer = config.enableWebGL = true;
  config.nativeChrome = false;
  config.nativeChromeInset = 0;
  // The leading space separates this from options already present; two GPUs append
  // halcyte.experimental_multigpu=2.
  config.extraKernelOptions += " halcyte.experimental_multigpu=" + std::to_string(o.gpuCount);
  config.homePage = o.url;

  VMPoolSettings settings;
  settings.storageDir = std::filesystem::path(o.storageDir);
  settings.isolatePeers = true;
  settings.requireImageVersion = !o.allowOlderTestImage;
  settings.experimentalGPU = true;
  settings.automaticallyReplenishes = true;
  auto pool = VMPool::create(config, settings, env.poolEnvironment());

  std::optional<WarmVM> warm;
  std::unique_ptr<MultiGPUWindowOwner> owner;
  CancellationToken stopping;      // ends the upload and the marker waits on the way out
  CancellationToken uploadCancel;  // the end of the monitoring loop: no upload after it
  CancellationToken::Registration quitRegistration = 0;
  std::shared_ptr<BackgroundCheck> acceptanceTask, uploadTask, inputTask;
  // C++ forbids co_await inside a catch handler, so the error is stored and the awaiting clean-up
  // follows the try block.
  std::exception_ptr failure;
  try {
    auto warming = pool->warmUp();
    co_await warming;
    auto claiming = pool->claim(ClaimRequest{config});
    warm = co_await claiming;
    if (!warm) throw CommandValidationError("VM claim failed");
    // From the claim on, the console's marker lines are recorded.
    warm->serialWaiter->startLineRecord();

    const auto sessions = warm->graphicsSessions();
    // The count matters as well as the backend: two virgl sessions out of three requested still
    // fail.
    bool allCustom = static_cast<std::int64_t>(sessions.size()) == o.gpuCount;
    for (auto& session : sessions) allCustom = allCustom && session->backendName() == "virgl";
    if (!allCustom)
      throw CommandValidationError(
          "All requested custom GPU devices must initialize; no software fallback in this experiment");

    warm->serialWaiter->setObserver([out](std::string_view chunk) {
      std::fputs("[multi-GPU guest] ", out);
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      std::fflush(out);
    });

    owner = std::make_unique<MultiGPUWindowOwner>(*warm, MultiGPUWindowOwner::Environment{executor, *env.defaults, out});
    owner->installMenu();
    owner->openWindows();
    // A quit request closes every window; the loop then ends as it would by hand.
    MultiGPUWindowOwner* windows = owner.get();
    // The handler posts, so the windows are touched on the main sequence. A post still queued when
    // clean-up begins sees stopping cancelled and leaves the raw pointer alone, since the owner is
    // destroyed later.
    quitRegistration = env.quit.onCancel([&executor, windows, stopping] {
      executor.post([windows, stopping] {
        if (!stopping.isCancelled()) windows->applicationShouldTerminate();
      });
    });

    // With 0 seconds the deadline is never reached, so closing the windows or stopping the VM ends
    // the loop.
    const auto deadline = o.seconds > 0 ? executor.now() + std::chrono::seconds(o.seconds) : Clock::time_point::max();

    auto upload = std::make_shared<ProbeUpload>();
    if (o.requireGPUCheck) {
      // A run of 60 seconds gives the marker 55, counted from the end of the upload. The floor of
      // 1 matters only when run() is called without validate().
      const auto limit = std::chrono::seconds(std::max<std::int64_t>(o.seconds - 5, 1));
      acceptanceTask = BackgroundCheck::start(
          awaitAcceptanceMarker(executor, warm->serialWaiter, upload, acceptanceMarker, limit, stopping));
    }
    uploadTask =
        BackgroundCheck::start(uploadProbe(executor, timings.uploadDelay, uploadCancel, o.guestProbe, warm->console, upload));
    if (o.inputCheck) {
      inputTask =
          BackgroundCheck::start(inputCheck(executor, warm->serialWaiter, owner.get(), timings.fixturesLimit, stopping, out));
    }

    auto lastReport = executor.now();
    while (!owner->windows().empty() && warm->vm->state() != VirtualMachineState::stopped &&
           executor.now() < deadline) {
      if (executor.now() - lastReport >= timings.statusInterval) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
          printLine(out, "[multi-GPU] device=" + std::to_string(i) +
                             " frames=" + std::to_string(sessions[i]->deliveredFrameCount()) +
                             " running=" + (sessions[i]->isRendererRunning() ? "true" : "false"));
          sessions[i]->logResourceUsage();
        }
        lastReport = executor.now();
      }
      // This sleep takes no token, so a closed window or a stopped VM is noticed at the next tick.
      auto ticked = sleepFor(executor, timings.tick);
      co_await ticked;
    }

    // The upload does not happen once the run is over; the checks' results
    // are awaited (the input task is not cut short).
    uploadCancel.cancel();
    // Both start as true, so a check that was not requested cannot fail the run.
    bool accepted = true, inputPassed = true;
    if (acceptanceTask) {
      auto awaited = acceptanceTask->result(executor);
      accepted = co_await awaited;
    }
    if (inputTask) {
      auto awaited = inputTask->result(executor);
      inputPassed = co_await awaited;
    }
    const bool passed = accepted && inputPassed;
    // Needs the windows, so it comes before closeAll(), and it is skipped once a requested check
    // has failed.
    if (passed && o.inputCheck) {
      auto lifecycle = owner->checkLifecycle();
      co_await lifecycle;
    }
    owner->closeAll();
    for (std::size_t i = 0; i < sessions.size(); ++i)
      printLine(out, "[multi-GPU] final device=" + std::to_string(i) +
                         " frames=" + std::to_string(sessions[i]->deliveredFrameCount()));
    // Thrown after the final frame counts are printed, so a rejected run reports them too.
    if (!passed) throw CommandValidationError("Multi-GPU guest acceptance failed");
  } catch (...) {
    failure = std::current_exception();
  }

  // Every way out: the windows close, the background tasks end, the VM is
  // retired and the pool shut down, so no clone, address or process is left.
  env.quit.removeHandler(quitRegistration);
  stopping.cancel();
  uploadCancel.cancel();
  if (owner) owner->closeAll();
  // The tasks use the console, the serial waiter and the owner, so all of them must end before the
  // VM is retired. On the normal path the acceptance and input results are awaited here a second
  // time.
  const std::vector<std::shared_ptr<BackgroundCheck>> tasks{acceptanceTask, uploadTask, inputTask};
  for (const auto& task : tasks) {
    if (!task) continue;
    auto ended = task->result(executor);
    co_await ended;
  }
  // Empty when warming or claiming failed; the pool is shut down even then.
  if (warm) {
    warm->serialWaiter->setObserver({});
    auto retiring = pool->retire(*warm);
    co_await retiring;
  }
  auto shutting = pool->shutdown();
  co_await shutting;
  owner.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halcyte
