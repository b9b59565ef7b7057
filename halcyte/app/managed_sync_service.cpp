/*
 * Supplies a sync service that reports each sync and enrolment as failed through the caller's
 * callback rather than by throwing.
 */
#include "halcyte/app/managed_sync_service.h"

#include <cstdlib>
#include <stdexcept>

namespace halcyte {

namespace {

class UnavailableManagedSyncService final : public ManagedSyncService {
 public:
  std::string defaultServerURL() const override {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* url = std::getenv("HALCYTE_MANAGED_URL");
    return url ? url : "";
  }
  // Runs `done` before returning, so a caller must be ready for its callback inside the call.
  void syncProfiles(Synced done) override { done(unavailableError(), {}); }
  void enroll(std::string, std::string, std::string, Enrolled done) override { done(unavailableError()); }
  void unenroll(const std::string&) override {}
  void setOnSyncComplete(std::function<void()>) override {}

 private:
  static std::exception_ptr unavailableError() {
    return std::make_exception_ptr(
        std::runtime_error("Managed profiles are not available in this build of Halcyte."));
  }
};

}  // namespace

std::shared_ptr<ManagedSyncService> ManagedSyncService::unavailable() {
  return std::make_shared<UnavailableManagedSyncService>();
}

}  // namespace halcyte
