/*
 * Runs the image operations of one storage directory on background threads. Each public operation
 * packs its arguments into a closure and gives it to Shared::run, which starts a detached thread,
 * waits for the operation lock, does the work and reports the outcome. Shared also owns a second,
 * long-lived thread with an executor loop, on which the build machines and the manager's
 * coroutines run. The catalog refresh uses a thread of its own and skips the lock. Every such
 * thread holds a reference to Shared, so the state outlives the engine object while work is still
 * going on.
 */
#include "halcyte/app-state/linux_installation_engine.h"

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/task.h"
#include "Platform/http/http_client.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/image/browser_install_progress.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/image_install_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/image/vm_postinstall_runner.h"

namespace halcyte {

namespace fs = std::filesystem;

struct LinuxInstallationEngine::Shared : std::enable_shared_from_this<Shared> {
  Shared(fs::path storageDir, std::optional<fs::path> catalogSupportDir) : manager(std::move(storageDir)) {
    // With a support directory the engine owns a store of its own; without one it borrows the
    // process-wide store.
    if (catalogSupportDir) {
      ownStore = std::make_unique<ImageCatalogStore>(ImageDistribution::browser(), std::move(catalogSupportDir));
      store = ownStore.get();
    } else {
      store = &ImageCatalogStore::browser();
    }
    // Held by shared pointer because the constructor may return, dropping its own reference, while
    // the new thread is still inside set_value.
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    sequence = std::thread([this, ready] {
      AsioMainExecutor loop;
      // Set before the promise is fulfilled, so once the constructor's wait returns, every later
      // reader sees a valid pointer. The loop lives on this thread's stack and goes away when
      // run() returns.
      executor = &loop;
      ready->set_value();
      loop.run();
    });
    started.wait();
  }

  // Runs after the last operation released it, never on the sequence itself.
  // The stop is posted so that it also ends a loop that has not begun to run.
  ~Shared() {
    AsioMainExecutor* loop = executor;
    loop->post([loop] { loop->stop(); });
    sequence.join();
  }

  // Built anew for each operation, so that each carries its own token while all of them share the
  // one executor.
  BuildVMServices services(const CancellationToken& cancel) const {
    BuildVMServices services(*executor, qemuBuildMachines(*executor, UserDefaults::standard()));
    services.cancellation = cancel;
    return services;
  }

  // Runs `work` on a worker thread after the image operation before it, then
  // reports its end once everything it used is released.
  void run(CancellationToken cancel, Completion done, std::function<void(Shared&, const CancellationToken&)> work) {
    std::thread([self = shared_from_this(), cancel, done = std::move(done), work = std::move(work)]() mutable {
      std::exception_ptr error;
      {
        // The inner scope releases the lock before the reference to Shared is dropped below; that
        // reference may be the last, and the mutex lives in Shared.
        std::lock_guard<std::mutex> one(self->operationLock);
        try {
          // The token may have fired while this thread waited for the lock; the work is then never
          // started.
          if (cancel.isCancelled()) throw OperationCancelled();
          work(*self, cancel);
        } catch (...) {
          error = std::current_exception();
        }
      }
      // The closure holds the arguments and the progress callback. It and the reference to Shared
      // go before the completion runs, so a completion that follows the engine's destruction finds
      // the executor thread already joined.
      work = nullptr;
      self.reset();
      done(endedAs(error, cancel));
    }).detach();
  }

  // A stop that the token caused is the cancellation, whatever it threw.
  static std::exception_ptr endedAs(std::exception_ptr error, const CancellationToken& cancel) {
    // Success wins over a late cancellation: if the token fires after the work's last step, there
    // is no error and the operation still counts as done. If the token has fired and the work
    // threw, say, a network error, the result is InstallationCancelled.
    if (!error) return nullptr;
    if (cancel.isCancelled()) return std::make_exception_ptr(InstallationCancelled());
    try {
      std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
      return std::make_exception_ptr(InstallationCancelled());
    } catch (...) {
      return error;
    }
  }

  // Runs a Task operation of the manager on the sequence and waits for it.
  void await(std::function<Task<void>()> start) const {
    // Blocks the calling worker thread, so it must not be called on the sequence, which would then
    // wait for itself. The promise is shared because the waiter can wake and return while
    // set_value is still finishing on the other thread.
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto outcome = ended->get_future();
    // Capturing `start` by reference is sound because this function does not return before the
    // task has ended, which also keeps alive what `start` itself refers to.
    executor->post([&start, ended] {
      try {
        spawn(start(), [ended](std::exception_ptr error) { ended->set_value(error); });
      } catch (...) {
        // Catches a throw from starting the task, which would otherwise leave the promise unset
        // and the waiter blocked.
        ended->set_value(std::current_exception());
      }
    });
    if (auto error = outcome.get()) std::rethrow_exception(error);
  }

  LinuxImageManager manager;
  std::unique_ptr<ImageCatalogStore> ownStore;
  ImageCatalogStore* store = nullptr;
  std::mutex operationLock;  // one image operation at a time
  // Points into the stack of the sequence thread and is valid until the destructor stops the loop.
  AsioMainExecutor* executor = nullptr;
  std::thread sequence;
};

namespace {

// Calling an empty std::function throws, so a missing callback is replaced by one that ignores its
// events.
LinuxImageManager::Progress reporter(InstallationEngine::Progress progress) {
  if (progress) return progress;
  return [](const ProgressEvent&) {};
}

class BrowserDownloadProgressMapper final : public DownloadProgressMapper {
 public:
  void note(const ProgressEvent& event) override { progress_.note(event); }
  double fraction() const override { return progress_.fraction(); }
  std::string status() const override { return progress_.status(); }

 private:
  BrowserInstallProgress progress_;
};

}  // namespace

LinuxInstallationEngine::LinuxInstallationEngine(fs::path storageDir, std::optional<fs::path> catalogSupportDir)
    : shared_(std::make_shared<Shared>(std::move(storageDir), std::move(catalogSupportDir))) {}

// Drops just this object's reference. A running operation is neither cancelled nor waited for; its
// own thread then tears down the shared state when it ends.
LinuxInstallationEngine::~LinuxInstallationEngine() = default;

void LinuxInstallationEngine::downloadBaseImage(ImagePersonalization personalization,
                                                std::function<bool(const PostinstallStep&)> includeStep,
                                                CancellationToken cancel, Progress progress, Completion done) {
  shared_->run(cancel, std::move(done),
               [personalization = std::move(personalization), includeStep = std::move(includeStep),
                progress = reporter(std::move(progress))](Shared& shared, const CancellationToken& token) {
                 // The runner and the services are locals of the work, so they are destroyed
                 // before the completion is called.
                 VMPostinstallRunner runner(shared.manager, shared.services(token));
                 ImageInstallServices services(runner);
                 shared.manager.downloadBaseImage(*shared.store, personalization, includeStep, progress, services,
                                                  token);
               });
}

void LinuxInstallationEngine::createBaseImage(LocalBuildRequest request, CancellationToken cancel, Progress progress,
                                              Completion done) {
  shared_->run(cancel, std::move(done),
               [build = std::move(request), progress = reporter(std::move(progress))](Shared& shared,
                                                                                    const CancellationToken& token) {
                 shared.manager.createBaseImage(shared.services(token), build, progress);
               });
}

void LinuxInstallationEngine::applyPostinstallSteps(std::vector<PostinstallStep> steps, CancellationToken cancel,
                                                    Progress progress, Completion done) {
  shared_->run(cancel, std::move(done),
               [steps = std::move(steps), progress = reporter(std::move(progress))](Shared& shared,
                                                                                    const CancellationToken& token) {
                 // Checked inside the work, so an empty list still waits its turn and still ends
                 // as cancelled if the token fired before that; otherwise it succeeds without
                 // setting up any build services.
                 if (steps.empty()) return;
                 shared.manager.applyPostinstallSteps(shared.services(token), steps, progress);
               });
}

void LinuxInstallationEngine::buildProvisioner(CancellationToken cancel, Progress progress, Completion done) {
  shared_->run(cancel, std::move(done),
               [progress = reporter(std::move(progress))](Shared& shared, const CancellationToken& token) {
                 shared.manager.buildProvisioner(shared.services(token), progress);
               });
}

void LinuxInstallationEngine::verifyImageBoots(fs::path diskURL, fs::path kernelURL, fs::path initrdURL,
                                               double timeoutSeconds, CancellationToken cancel, Progress progress,
                                               Completion done) {
  shared_->run(cancel, std::move(done),
               [diskURL = std::move(diskURL), kernelURL = std::move(kernelURL), initrdURL = std::move(initrdURL),
                timeoutSeconds, progress = reporter(std::move(progress))](Shared& shared,
                                                                         const CancellationToken& token) {
                 BuildVMServices services = shared.services(token);
                 // The manager returns a task here instead of blocking, so it is run on the
                 // sequence while this thread waits. The services and paths captured by reference
                 // stay alive for that whole wait.
                 shared.await([&] {
                   return shared.manager.verifyImageBoots(services, diskURL, kernelURL, initrdURL, timeoutSeconds,
                                                          progress);
                 });
               });
}

void LinuxInstallationEngine::refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) {
  // The store locks itself, so a refresh does not wait for a running build.
  std::thread([shared = shared_, done = std::move(done)]() mutable {
    try {
      shared->store->refresh(std::nullopt, HTTPClient::shared());
    } catch (...) {
      // The cached catalog stays in effect.
    }
    // Read after a failed refresh as well as a successful one, so the caller gets an answer either
    // way.
    std::vector<PostinstallStep> steps = shared->store->effective().sortedSteps();
    // Released before the callback for the same reason as in run: the callback may follow the
    // engine's destruction.
    shared.reset();
    done(std::move(steps));
  }).detach();
}

std::unique_ptr<DownloadProgressMapper> LinuxInstallationEngine::makeDownloadProgressMapper() {
  return std::make_unique<BrowserDownloadProgressMapper>();
}

// Errors other than cancellations reach the completion as they were thrown, so the manager judges
// the very exception its operation raised.
bool LinuxInstallationEngine::isDownloadSideFailure(const std::exception_ptr& error) const {
  return LinuxImageManager::isDownloadSideFailure(error);
}

}  // namespace halcyte
