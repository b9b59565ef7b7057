// Image maintenance of the application state: after start-up with an
// installed image, the post-install steps the signed catalog adds and the
// offer of a fresh image once the installed one is a month old; and the
// explicit rebuild, reset, file removal and disk usage.
//
// A rebuild or reset first cancels a running installation and waits until it
// and its engine work have ended, so that no file of the old run can land in
// the storage root after the new run started or the files were deleted.

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/installation_task.h"

namespace halcyte {

namespace {

constexpr const char* kAppStateMaintenanceTag = "AppState";
constexpr const char* kNeverAskKey = "imageRefresh.neverAsk";
constexpr const char* kLastPromptKey = "imageRefresh.lastPromptAt";

// Keeps the pool alive until its shutdown has finished.
Task<void> shutDownPool(std::shared_ptr<VMPool> pool) {
  auto stopping = pool->shutdown();
  co_await stopping;
}

std::string replacingPlaceholder(std::string format, const std::string& value) {
  auto at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

std::chrono::system_clock::time_point fromSeconds(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

double toSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The modification time of `file`; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modificationTime(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

// The maintenance task

void AppState::scheduleImageMaintenance() {
  if (!env_.imageCatalog) return;
  spawn(imageMaintenance(weak_from_this()), [](std::exception_ptr error) {
    if (error) logLine(kAppStateMaintenanceTag, "image maintenance failed: " + localizedMessage(error));
  });
}

Task<void> AppState::imageMaintenance(std::weak_ptr<AppState> weak) {
  std::shared_ptr<ImageCatalogSource> catalog;
  MainExecutor* executor = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return;
    catalog = self->env_.imageCatalog;
    executor = &self->env_.executor;
    self->imageManager_.migrateLegacyImageStateIfNeeded(catalog->baseline());
  }

  auto refreshing = awaitCallback<std::optional<ImageCatalog>>(
      *executor, [catalog](std::function<void(std::optional<ImageCatalog>)> resume) { catalog->refresh(resume); });
  std::optional<ImageCatalog> current = co_await refreshing;
  if (!current) current = catalog->remote();
  // Without a verified catalog nothing is offered in this run.
  if (!current) co_return;

  auto self = weak.lock();
  if (!self) co_return;
  std::vector<std::string> applied;
  if (auto state = self->imageManager_.loadImageState()) applied = state->appliedStepUUIDs;
  auto pending = current->pendingSteps(applied);
  if (!pending.empty()) {
    auto prompting = self->promptAndApplyPostinstallSteps(std::move(pending));
    co_await prompting;
    co_return;
  }
  self->maybePromptForImageRefresh();
}

// New post-install steps

Task<void> AppState::promptAndApplyPostinstallSteps(std::vector<PostinstallStep> steps) {
  if (!env_.alerts || steps.empty()) co_return;
  auto self = shared_from_this();

  std::string list;
  for (const auto& step : steps) {
    if (!list.empty()) list += "\n";
    list += "\u2022 " + step.description;
  }
  Alert alert;
  // "Title of the new-postinstall-steps consent prompt"
  alert.messageText = tr("New packages are recommended to be installed");
  // "Body of the new-postinstall-steps consent prompt (%@ = bullet list of packages)"
  alert.informativeText = replacingPlaceholder(
      tr("%@\n\nThey will be added to the browser base image (a few minutes). Sessions already open keep running."),
      list);
  // "Consent button of the new-postinstall-steps prompt", "Decline button of the new-postinstall-steps prompt"
  alert.buttons = {tr("Install"), tr("Not Now")};

  QWidget* window = env_.sheetWindow ? env_.sheetWindow() : nullptr;
  AlertPresenter* alerts = env_.alerts;
  auto answering = awaitCallback<AlertResponse>(
      env_.executor, [alerts, alert, window](std::function<void(AlertResponse)> resume) {
        alerts->beginSheet(alert, window, resume);
      });
  AlertResponse response = co_await answering;
  // Declined: nothing is recorded, so the steps are offered again next time.
  if (response.button != 0) co_return;
  // An installation started while the prompt was up owns the image now.
  if (self->installationRunning()) co_return;

  self->setInstallReason(InstallReason::update);
  self->setPhase(Phase::initializing("Installing packages..."));
  auto task = std::make_shared<InstallationTask>();
  self->setInitTask(task);
  auto applying = self->applyPostinstall(std::move(task), std::move(steps));
  co_await applying;
}

Task<void> AppState::applyPostinstall(std::shared_ptr<InstallationTask> task, std::vector<PostinstallStep> steps) {
  InstallationTask::FinishOnExit finishing{task};
  std::weak_ptr<AppState> weak = weak_from_this();
  MainExecutor& executor = env_.executor;
  std::shared_ptr<InstallationEngine> engine = env_.installer;
  CancellationToken token = task->token;

  InstallationEngine::Progress progress = [weak, &executor, token](const ProgressEvent& event) {
    executor.post([weak, token, event] {
      if (token.isCancelled()) return;
      if (auto self = weak.lock()) self->handleProgress(event);
    });
  };
  auto applied = awaitCallback<std::exception_ptr>(
      executor, [engine, steps, token, progress](std::function<void(std::exception_ptr)> resume) {
        try {
          engine->applyPostinstallSteps(steps, token, progress, [resume](std::exception_ptr error) { resume(error); });
        } catch (...) {
          resume(std::current_exception());
        }
      });
  std::exception_ptr error = co_await applied;
  if (token.isCancelled() || InstallationTask::isCancellation(error)) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  if (error) {
    self->setPhase(Phase::error(localizedMessage(error)));
    co_return;
  }
  self->setPhase(Phase::warmingUp());
  self->restartPool();
}

// The stale-image prompt

void AppState::maybePromptForImageRefresh() {
  if (!env_.alerts) return;
  if (env_.defaults.boolValue(kNeverAskKey).value_or(false)) return;
  auto now = env_.wallClock();
  if (auto text = env_.defaults.stringValue(kLastPromptKey)) {
    if (auto seconds = parseISO8601(*text)) {
      if (now - fromSeconds(*seconds) < kStaleImageInterval) return;
    }
  }
  // An unreadable time, or one in the future, never makes the image stale.
  auto modified = modificationTime(imageManager_.linuxDiskURL());
  if (!modified || now - *modified <= kStaleImageInterval) return;
  if (updateAlertActive_()) return;
  if (env_.alerts->modalWindowUp()) return;

  // Stored before the alert, so the pause holds whatever the answer.
  env_.defaults.set(kLastPromptKey, formatISO8601(toSeconds(now)));

  Alert alert;
  // "Title of the stale-base-image refresh prompt"
  alert.messageText = tr("Your browser image is over a month old");
  // "Body of the stale-base-image refresh prompt"
  alert.informativeText = tr(
      "A newer image with the latest security updates for Linux and the browser is available. Downloading it takes a "
      "few minutes; your profiles and their data are kept, and open sessions keep running.");
  // "Consent button of the stale-base-image refresh prompt", "Decline button of the stale-base-image refresh prompt"
  alert.buttons = {tr("Download Latest"), tr("Not Now")};
  // "Suppression checkbox of the stale-base-image refresh prompt"
  alert.suppressionTitle = tr("Never ask me again");
  auto response = env_.alerts->runModal(alert);
  if (response.suppressed) env_.defaults.set(kNeverAskKey, true);
  if (response.button != 0) return;

  // Open sessions keep their VMs; the old pool gives back what it holds in the background.
  setPoolReady(false);
  auto old = pool_;
  setPool(nullptr);
  if (old) spawn(shutDownPool(std::move(old)));
  setInstallReason(InstallReason::refresh);
  startInit();
}

// Rebuild and reset

void AppState::regenerateImage() {
  auto generation = ++maintenanceGeneration_;
  if (initTask_) initTask_->token.cancel();
  setInstallReason(InstallReason::rebuild);
  spawn(rebuildAfterCancelling(generation));
}

Task<void> AppState::rebuildAfterCancelling(std::uint64_t generation) {
  auto self = shared_from_this();
  auto cancelled = cancelInstallation();
  co_await cancelled;
  if (generation != maintenanceGeneration_) co_return;
  setInitTask(nullptr);
  if (onCloseAllSessions_) {
    auto closing = onCloseAllSessions_();
    co_await closing;
  }
  if (auto pool = pool_) {
    auto stopping = pool->shutdown();
    co_await stopping;
  }
  if (generation != maintenanceGeneration_) co_return;
  setPool(nullptr);
  setPoolReady(false);
  // An installation started meanwhile (a retry in the setup window) ends first too.
  while (installationRunning()) {
    auto again = cancelInstallation();
    co_await again;
    if (generation != maintenanceGeneration_) co_return;
  }
  setInstallReason(InstallReason::rebuild);
  startInit();
}

void AppState::resetBaseImage() {
  auto generation = ++maintenanceGeneration_;
  if (initTask_) initTask_->token.cancel();
  spawn(closeSessionsAndPool());
  spawn(resetAfterCancelling(generation));
}

Task<void> AppState::closeSessionsAndPool() {
  auto self = shared_from_this();
  if (onCloseAllSessions_) {
    auto closing = onCloseAllSessions_();
    co_await closing;
  }
  auto old = pool_;
  if (old) {
    auto stopping = old->shutdown();
    co_await stopping;
  }
  // A pool made since (a new installation) is not this task's to drop.
  if (pool_ == old) {
    setPool(nullptr);
    setPoolReady(false);
  }
}

Task<void> AppState::resetAfterCancelling(std::uint64_t generation) {
  auto self = shared_from_this();
  auto cancelled = cancelInstallation();
  co_await cancelled;
  if (generation != maintenanceGeneration_) co_return;
  setInitTask(nullptr);
  deleteImageFiles();
  setInitSteps({});
  setPhase(Phase::needsSetup());
}

// Files

void AppState::deleteImageFiles() {
  for (const char* name : {"linux-base.img", "vmlinuz", "initrd", "image-version", "image-state.json"}) {
    std::error_code ignored;
    std::filesystem::remove(storageDir_ / name, ignored);
  }
}

std::string AppState::diskUsage() const {
  std::uintmax_t total = 0;
  for (const char* name : {"linux-base.img", "vmlinuz", "initrd"}) {
    std::error_code error;
    auto size = std::filesystem::file_size(storageDir_ / name, error);
    if (!error) total += size;
  }
  if (total == 0) return tr("No base image");
  constexpr auto kMax = std::uintmax_t(std::numeric_limits<std::int64_t>::max());
  return ImageFetch::formatByteCount(std::int64_t(std::min(total, kMax)));
}

}  // namespace halcyte
