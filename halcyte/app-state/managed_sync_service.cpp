/*
 * Two interchangeable services stand behind ManagedSyncService's factories: one answers syncs and
 * enrolments with a fixed error, the other forwards each call to a shared ManagedProfileSync. The
 * forwarding one keeps no state besides that pointer and mainly reshapes results, turning the
 * engine's report and keychain failures into the exception_ptr callbacks callers expect.
 */
#include "halcyte/app-state/managed_sync_service.h"

#include <cstdlib>
#include <stdexcept>

#include "SandboxEngine/managed/managed_profile_sync.h"

namespace halcyte {

namespace {

class UnavailableManagedSyncService final : public ManagedSyncService {
 public:
  std::string defaultServerURL() const override {
    const char* url = std::getenv("HALCYTE_MANAGED_URL");
    return url ? url : "";
  }
  // Calls `done` before returning, on the caller's own thread, so a caller must not hold a lock
  // that its callback also takes.
  void syncProfiles(Synced done) override { done(unavailableError(), {}, {}); }
  void enroll(std::string, std::string, std::string, Enrolled done) override { done(unavailableError()); }
  // Does nothing, so the inherited unenrollInBackground() calls this and then completes without an
  // error.
  void unenroll(const std::string&) override {}
  void setOnSyncComplete(std::function<void()>) override {}

 private:
  static std::exception_ptr unavailableError() {
    return std::make_exception_ptr(
        std::runtime_error("Managed profiles are not available in this build of Halcyte."));
  }
};

class EngineManagedSyncService final : public ManagedSyncService {
 public:
  explicit EngineManagedSyncService(std::shared_ptr<ManagedProfileSync> sync) : sync_(std::move(sync)) {}

  std::string defaultServerURL() const override { return sync_->defaultServerURL(); }
  void syncProfiles(Synced done) override {
    sync_->syncInBackground([done = std::move(done)](std::exception_ptr error, ManagedProfileSync::SyncReport report) {
      // An error here means there is no report to pass on, so both lists stay empty. Failures of
      // single enrolments arrive in the report instead: with two enrolments and one failed, `done`
      // gets firstError together with the profiles received and both outcomes.
      if (error) return done(error, {}, {});
      std::vector<InstallOutcome> installs;
      for (auto& install : report.installs) installs.push_back({install.installId, install.error, install.revoked});
      done(report.firstError, std::move(report.profiles), std::move(installs));
    });
  }
  void enroll(std::string code, std::string serverURL, std::string deviceName, Enrolled done) override {
    // Only the error is passed on; the engine's second result is dropped because Enrolled has no
    // place for it.
    sync_->enrollInBackground(std::move(code), std::move(serverURL), std::move(deviceName),
                              [done = std::move(done)](std::exception_ptr error, auto) { done(error); });
  }
  void unenroll(const std::string& installId) override { sync_->unenroll(installId); }
  void unenrollInBackground(MainExecutor& executor, const std::string& installId, Enrolled done) override {
    // The sync stays alive until the keychain has answered.
    sync_->unenroll(executor, installId, [sync = sync_, done = std::move(done)](Result<void, KeychainFailure> deleted) {
      // A null exception_ptr is how Enrolled signals success; a keychain failure is rewrapped
      // below as a ManagedSyncError carrying its description.
      if (deleted) return done(nullptr);
      done(std::make_exception_ptr(ManagedSyncError(deleted.error().description())));
    });
  }
  void setOnSyncComplete(std::function<void()> hook) override { sync_->setOnSyncComplete(std::move(hook)); }

 private:
  std::shared_ptr<ManagedProfileSync> sync_;
};

}  // namespace

std::shared_ptr<ManagedSyncService> ManagedSyncService::over(std::shared_ptr<ManagedProfileSync> sync) {
  return std::make_shared<EngineManagedSyncService>(std::move(sync));
}

std::shared_ptr<ManagedSyncService> ManagedSyncService::unavailable() {
  return std::make_shared<UnavailableManagedSyncService>();
}

}  // namespace halcyte
