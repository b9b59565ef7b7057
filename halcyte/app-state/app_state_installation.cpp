// The base-image installation of the application state: the prebuilt image
// first, a local build when the download side fails, the previous bootable
// image kept when a reinstallation fails, and the progress the setup window
// shows (phase with status and fraction, named steps, console log).

#include <cmath>
#include <cstdio>

#include "Platform/core/log.h"
#include "SandboxEngine/image/trailing_percent.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/installation_console.h"
#include "halcyte/app-state/installation_task.h"

namespace halcyte {

namespace {

// Runs the installation as a coroutine whose waits on the engine resume through the main executor.
// Engine events are posted to that executor, where one handler per path turns them into phase,
// step and console changes. The task in initTask_ ties the parts together: its token is shared
// with the engine and checked after each wait, and its finish signal is what cancelInstallation
// waits for. A new run publishes its task before the coroutine starts.
constexpr const char* kAppStateInstallationTag = "AppState";
constexpr const char* kLocalBuildAnnouncement = "Prebuilt image unavailable — building locally instead.";

// A progress fraction the setup window can draw: within 0..1, none when it is not a number.
std::optional<double> drawableFraction(double fraction) {
  // Tested first because clamp would hand NaN back: comparisons with it are false. Infinities end
  // at 0 or 1.
  if (std::isnan(fraction)) return std::nullopt;
  return std::clamp(fraction, 0.0, 1.0);
}

}  // namespace

// The user defaults read once when the installation starts; the fallback uses them too.
struct AppState::InstallSettings {
  std::optional<std::string> keyboardLayout;
  std::optional<bool> naturalScrolling;
  // Used by the local build only, like the kernel options; the personalisation of the download
  // carries neither.
  std::optional<std::int64_t> displayScale;
  std::string extraKernelOptions;
};

void AppState::setInitTask(std::shared_ptr<InstallationTask> task) {
  if (initTask_ == task) return;
  initTask_ = std::move(task);
  notify(Property::initTask);
}

// A finished task stays in initTask_, so the pointer alone does not tell whether a run is active.
bool AppState::installationRunning() const { return initTask_ && !initTask_->finished(); }

void AppState::startInit() {
  setPhase(Phase::initializing("Preparing..."));
  setInitSteps({});
  setConsoleLog({});

  InstallSettings settings;
  settings.keyboardLayout = env_.defaults.stringValue("vm.keyboardLayout");
  settings.naturalScrolling = env_.defaults.boolValue("vm.naturalScrolling");
  settings.displayScale = env_.defaults.integerValue("vm.displayScale");
  settings.extraKernelOptions = AppSettingsKeys::stringValue(env_.defaults, AppSettingsKeys::kExtraKernelOptions);

  auto task = std::make_shared<InstallationTask>();
  // Set before spawn, which can run the coroutine up to its first wait, so that the run is already
  // visible and cancellable by then.
  setInitTask(task);
  spawn(installation(std::move(task), std::move(settings)));
}

Task<void> AppState::cancelInstallation() {
  // The local copy keeps this task alive and waited for even if initTask_ is replaced meanwhile.
  auto task = initTask_;
  if (!task || task->finished()) co_return;
  // This only asks the engine to stop. The wait below ends when installation() returns, which is
  // after the engine has reported its end.
  task->token.cancel();
  auto ended = awaitCallback(env_.executor, [task](std::function<void()> resume) {
    task->whenFinished(std::move(resume));
  });
  co_await ended;
}

Task<void> AppState::installation(std::shared_ptr<InstallationTask> task, InstallSettings settings) {
  // Marks the task finished on every way out; without it cancelInstallation would wait forever.
  // Declared first, it is destroyed after the other locals.
  InstallationTask::FinishOnExit finishing{task};
  // Held weakly across every wait: the state may go while the engine works.
  std::weak_ptr<AppState> weak = weak_from_this();
  // Members are copied out here because `this` may be gone after the first wait. The executor is
  // held only by reference and must outlive the run.
  MainExecutor& executor = env_.executor;
  std::shared_ptr<InstallationEngine> engine = env_.installer;
  CancellationToken token = task->token;
  // One mapper serves the whole run, so the overall fraction carries over from one event to the
  // next.
  std::shared_ptr<DownloadProgressMapper> mapper = engine->makeDownloadProgressMapper();

  // Engine threads report; each event is copied onto the main sequence and
  // dropped there once the state is gone or the installation was cancelled.
  InstallationEngine::Progress downloadProgress = [weak, &executor, mapper, token](const ProgressEvent& event) {
    executor.post([weak, mapper, token, event] {
      // Checked when the posted event runs, not when it is posted, so events still queued at the
      // moment of cancelling are dropped too.
      if (token.isCancelled()) return;
      if (auto self = weak.lock()) self->handleDownloadProgress(event, *mapper);
    });
  };
  InstallationEngine::Progress buildProgress = [weak, &executor, token](const ProgressEvent& event) {
    executor.post([weak, token, event] {
      if (token.isCancelled()) return;
      if (auto self = weak.lock()) self->handleProgress(event);
    });
  };

  ImagePersonalization personalization{settings.keyboardLayout, settings.naturalScrolling, std::nullopt};
  auto downloaded = awaitCallback<std::exception_ptr>(
      executor, [engine, personalization, token, downloadProgress](std::function<void(std::exception_ptr)> resume) {
        // A throw from the call itself becomes an ordinary result, handled after the wait like a
        // reported error.
        try {
          engine->downloadBaseImage(
              personalization, [](const PostinstallStep&) { return true; }, token, downloadProgress,
              [resume](std::exception_ptr error) { resume(error); });
        } catch (...) {
          resume(std::current_exception());
        }
      });
  std::exception_ptr error = co_await downloaded;
  // The token counts even if the engine succeeded: the canceller decides the next phase, and a
  // late success must not start a pool.
  if (token.isCancelled() || InstallationTask::isCancellation(error)) co_return;

  if (!error) {
    if (auto self = weak.lock()) {
      self->setPhase(Phase::warmingUp());
      self->startPool();
    }
    co_return;
  }

  // Other failures, such as a full disk, skip the build and go straight to the choice between
  // previous image and error.
  if (engine->isDownloadSideFailure(error)) {
    // Two events are needed: a message changes only the phase, console output only the log.
    buildProgress(ProgressEvent::message(kLocalBuildAnnouncement));
    buildProgress(ProgressEvent::consoleOutput(std::string(kLocalBuildAnnouncement) + "\n"));

    auto refreshed = awaitCallback<std::vector<PostinstallStep>>(
        executor, [engine](std::function<void(std::vector<PostinstallStep>)> resume) {
          try {
            engine->refreshCatalogSteps([resume](std::vector<PostinstallStep> steps) { resume(std::move(steps)); });
          } catch (...) {
            // A failed refresh yields no steps, so the build still runs, without them.
            resume({});
          }
        });
    std::vector<PostinstallStep> steps = co_await refreshed;
    if (token.isCancelled() || weak.expired()) co_return;

    LocalBuildRequest request;
    request.diskSizeMB = kLocalBuildDiskSizeMB;
    request.keyboardLayout = settings.keyboardLayout;
    request.naturalScrolling = settings.naturalScrolling;
    request.displayScale = settings.displayScale;
    request.extraKernelOptions = settings.extraKernelOptions;
    request.fossOnly = false;
    request.postinstallSteps = std::move(steps);
    auto built = awaitCallback<std::exception_ptr>(
        executor, [engine, request, token, buildProgress](std::function<void(std::exception_ptr)> resume) {
          try {
            engine->createBaseImage(request, token, buildProgress,
                                    [resume](std::exception_ptr error) { resume(error); });
          } catch (...) {
            resume(std::current_exception());
          }
        });
    // Replaces the download's error, so a message shown below describes the build's failure.
    error = co_await built;
    if (token.isCancelled() || InstallationTask::isCancellation(error)) co_return;
    if (!error) {
      if (auto self = weak.lock()) {
        self->setPhase(Phase::warmingUp());
        self->startPool();
      }
      co_return;
    }
  }

  auto self = weak.lock();
  if (!self) co_return;
  auto message = localizedMessage(error);
  // A first run shows its error even when a bootable image exists.
  if (self->installReason_ != InstallReason::firstRun && self->imageManager_.bootableImageExists()) {
    logErrorLine(kAppStateInstallationTag, "Halcyte: image install failed, keeping the previous image: " + message);
    // The note is kept whole: it explains why the old image is in use.
    self->consoleLog_ += "\nImage install failed (" + message + "); keeping the previous image.\n";
    // The line above bypasses appendConsole and its cap, so observers are notified here.
    self->notify(Property::consoleLog);
    self->setPhase(Phase::warmingUp());
    self->startPool();
    co_return;
  }
  self->setPhase(Phase::error(message));
}

void AppState::appendConsole(std::string_view text) {
  if (text.empty()) return;
  // Passing the limit cuts to the shorter keep length: 8150 characters plus 100 new ones leave the
  // last 3996 old and the 100 new, 4096 in all.
  consoleLog_ = appendingToConsoleLog(std::move(consoleLog_), text, kConsoleLogLimit, kConsoleLogKeep);
  notify(Property::consoleLog);
}

void AppState::markStepDone(const std::string& name) {
  // Searched from the end, so with Partition, Packages, Partition the third entry is marked. An
  // unknown name changes nothing.
  for (auto it = initSteps_.rbegin(); it != initSteps_.rend(); ++it) {
    if (it->name == name) {
      it->done = true;
      notify(Property::initSteps);
      return;
    }
  }
}

void AppState::handleDownloadProgress(const ProgressEvent& event, DownloadProgressMapper& mapper) {
  // Noted first, so the status and fraction read at the end already include this event.
  mapper.note(event);
  switch (event.kind) {
    case ProgressEvent::Kind::consoleOutput:
      appendConsole(event.text);
      break;
    case ProgressEvent::Kind::stepDone:
      markStepDone(event.text);
      break;
    case ProgressEvent::Kind::stepStart:
      initSteps_.push_back({UUID::random(), event.text, false});
      notify(Property::initSteps);
      break;
    default:
      break;
  }
  // The prebuilt path always shows a bar: the mapper's overall fraction.
  setPhase(Phase::initializing(mapper.status(), drawableFraction(mapper.fraction()).value_or(0)));
}

void AppState::handleProgress(const ProgressEvent& event) {
  switch (event.kind) {
    case ProgressEvent::Kind::message:
      // "Downloading kernel 42%" gives that text without the percentage and 0.42; "Ratio 42 %"
      // does not match and stays whole, without a fraction.
      if (auto fraction = trailingPercent(event.text)) {
        setPhase(Phase::initializing(strippingTrailingPercent(event.text), drawableFraction(*fraction)));
      } else {
        setPhase(Phase::initializing(event.text));
      }
      break;
    case ProgressEvent::Kind::stepStart:
      initSteps_.push_back({UUID::random(), event.text, false});
      notify(Property::initSteps);
      setPhase(Phase::initializing(event.text));
      break;
    case ProgressEvent::Kind::stepDone:
      markStepDone(event.text);
      setPhase(Phase::initializing(event.text));
      break;
    case ProgressEvent::Kind::download:
      // A total of zero or less means the size is unknown, so megabytes are shown instead of a
      // bar.
      if (event.totalBytes > 0) {
        // Converted before dividing, so 50 of 200 gives 0.25 rather than an integer 0; a negative
        // count is taken as 0.
        double fraction = double(std::max<std::int64_t>(event.bytesReceived, 0)) / double(event.totalBytes);
        setPhase(Phase::initializing("Downloading...", drawableFraction(fraction)));
      } else {
        char status[64];
        // Decimal megabytes, rounded when printed: 4,600,000 bytes show as 5 MB.
        double megabytes = double(std::max<std::int64_t>(event.bytesReceived, 0)) / 1'000'000.0;
        std::snprintf(status, sizeof status, "Downloaded %.0f MB", megabytes);
        setPhase(Phase::initializing(status));
      }
      break;
    case ProgressEvent::Kind::install:
      // NaN leaves no fraction here, whereas the download path shows 0.
      setPhase(Phase::initializing("Installing...", drawableFraction(event.fraction)));
      break;
    case ProgressEvent::Kind::consoleOutput:
      appendConsole(event.text);
      break;
  }
}

}  // namespace halcyte
