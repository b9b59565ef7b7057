#pragma once

// The managed-profile sync service as the application state drives it:
// enrolment with an organisation's control plane, the sync of every stored
// enrolment, local unenrolment and the completion hook. The enrolment records
// themselves are read through InstallIdentityStore.
//
// The operations return at once and work off the main sequence; `done` runs
// exactly once, on any thread. The completion hook may be called on any
// thread, after a full sync, an enrolment, an unenrolment or a reset of the
// local managed state.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/managed/managed_profile.h"

namespace halcyte {

class ManagedProfileSync;

class ManagedSyncService {
 public:
  // How one enrolment fared in a sync of every enrolment.
  struct InstallOutcome {
    std::string installId;
    std::exception_ptr error;  // none: its sync ran to its end
    bool revoked = false;      // its organisation revoked it: its profiles and record are gone
  };
  using Synced = std::function<void(std::exception_ptr error, std::vector<ManagedProfile> profiles,
                                    std::vector<InstallOutcome> installs)>;
  using Enrolled = std::function<void(std::exception_ptr error)>;

  virtual ~ManagedSyncService() = default;

  // The control plane used when an enrolment names none.
  virtual std::string defaultServerURL() const = 0;

  // Syncs every stored enrolment; answers every managed profile received
  // and how each enrolment fared (oldest first). Fails when there is no
  // enrolment (no outcomes then), and with the first sync error when some
  // enrolment failed; the profiles of the others come with it.
  virtual void syncProfiles(Synced done) = 0;

  // Redeems `code` at `serverURL` under `deviceName`, stores the enrolment
  // and syncs it.
  virtual void enroll(std::string code, std::string serverURL, std::string deviceName, Enrolled done) = 0;

  // Removes the enrolment and its profiles locally, blocking on the keychain
  // (not for the main sequence). Never fails.
  virtual void unenroll(const std::string& installId) = 0;
  // Removes the enrolment and its profiles locally without waiting on the
  // keychain: `done` runs once on `executor`'s main sequence, with none once
  // it is gone, else with the keychain's failure (a time-out among them),
  // the enrolment then left in place. By default unenroll(), then done.
  virtual void unenrollInBackground(MainExecutor& executor, const std::string& installId, Enrolled done) {
    (void)executor;
    unenroll(installId);
    done(nullptr);
  }

  // Replaces the completion hook (empty: none).
  virtual void setOnSyncComplete(std::function<void()> hook) = 0;

  // A service for builds without the control-plane client: syncs and
  // enrolments fail with a plain error saying so.
  static std::shared_ptr<ManagedSyncService> unavailable();
  // The service over the engine's sync: its operations run on the sync's
  // worker thread.
  static std::shared_ptr<ManagedSyncService> over(std::shared_ptr<ManagedProfileSync> sync);
};

}  // namespace halcyte
