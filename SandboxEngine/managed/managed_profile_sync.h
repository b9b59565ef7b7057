#pragma once

// The managed-profile sync: enrols this machine with an organisation's
// control plane and keeps the local store of managed profiles equal to what
// the control plane assigns, as far as each profile proves itself.
//
// For every enrolment (oldest first) a pass fetches the install's profiles
// and accepts one only when its manifest signature verifies with the
// install's signing key (pinned by the first profile accepted, and equal to
// the key the manifest names), the manifest carries the entry's own profile
// id and version, the version is not older than the stored one, no other
// enrolment holds that profile id, the sealed payload opens with the machine
// key, and every listed asset passes its name, size and SHA-256 test. A
// profile that fails is skipped with one "[ManagedProfileSync] skipping
// profile <id> — <reason>" line. Accepted profiles are saved, their mTLS leaf
// issued or renewed, and the install's other stored profiles removed with
// their leaf keys. An install the control plane reports revoked loses every
// profile and leaf key.
//
// Also here: the keychain item of each managed profile's mTLS leaf key
// (service "io.halcyte.app.managed-mtls", account "leaf-<lower-case uuid>",
// the PKCS #1 RSAPrivateKey DER) and the rule for asset file names that may be
// written into a profile's folder.
//
// Threads: the blocking operations (enroll, syncProfiles, issueMTLSLeaf) wait
// for the control plane and must never run on the main thread; the
// …InBackground forms run them one at a time on the sync's own worker thread
// ("io.halcyte.managed-sync") and report there. unenroll, destroyLocalState
// and hasValidLeafCert run on the caller's thread, blocking on the keychain;
// the main sequence unenrols with the form that takes an executor, whose
// work runs on the KeychainWorker. Both callbacks may fire on any thread.
//
// A pass and an unenrolment of one install never overlap: an unenrolment
// cuts the install's running pass short and waits for it to end before it
// deletes anything, and a pass checks after each control-plane answer that
// its install is still the enrolment it began with (no unenrolment under way,
// its record and token as they were), writing nothing more when it is not:
// another process may have unenrolled it and enrolled again under its id.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/core/worker_pool.h"
#include "Platform/crypto/rsa_private_key.h"
#include "Platform/http/http_client.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/install_identity_error.h"
#include "SandboxEngine/managed/install_identity_store.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/managed/managed_profile_client.h"
#include "SandboxEngine/managed/managed_profile_store.h"

namespace halcyte {

// A failure of the sync's own stores or keys (install records, keychain,
// profile folders, the leaf key): the lower error's user-facing text.
class ManagedSyncError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ManagedProfileSync {
 public:
  static constexpr const char* logTag = "ManagedProfileSync";
  static constexpr const char* mtlsKeychainService = "io.halcyte.app.managed-mtls";
  static constexpr std::size_t maxAssetFilenameCharacters = 255;
  // A leaf is renewed once it expires within this many seconds.
  static constexpr double leafRenewalMargin = 3600;
  static constexpr unsigned leafKeyBits = 2048;
  static constexpr const char* leafCommonNamePrefix = "halcyte-install-";
  static constexpr const char* serverURLEnvironmentVariable = "HALCYTE_MANAGED_URL";
  static constexpr const char* serverURLDefaultsKey = "managed.serverURL";

  // The opened sealed payload, {"assets": {"<name>": "<base64>", …}}: each
  // asset's name and Base64 text; none when it is not that object.
  static std::optional<std::map<std::string, std::string>> decodeAssetsEnvelope(const std::string& plaintext);

  struct Environment {
    Keychain& keychain;
    InstallIdentityStore& installs;
    ManagedProfileStore& store;
    HTTPClient& http = HTTPClient::shared();
    // Holds managed.serverURL; none: only the variable and the built-in URL count.
    UserDefaults* defaults = nullptr;
    // Drops a profile's cached trace-upload identity; none: nothing is cached.
    std::function<void(const UUID&)> purgeTraceIdentity;
    std::function<double()> now;  // none: the system clock
    // The process environment; none: getenv.
    std::function<std::optional<std::string>(const char* name)> environmentVariable;
  };

  // How one install fared in a full sync.
  struct InstallOutcome {
    std::string installId;
    std::exception_ptr error;  // none: the pass ran to its end
    std::size_t profileCount = 0;
    bool revoked = false;  // its profiles, leaf keys, record and token were removed
  };
  struct SyncReport {
    std::vector<ManagedProfile> profiles;  // install by install, each in its response's order
    std::vector<InstallOutcome> installs;  // oldest enrolment first
    std::exception_ptr firstError;
    bool partial() const { return firstError && !profiles.empty(); }
  };

  using Completion = std::function<void(std::exception_ptr error, std::vector<ManagedProfile> profiles)>;
  using ReportCompletion = std::function<void(std::exception_ptr error, SyncReport report)>;

  explicit ManagedProfileSync(Environment environment);
  ~ManagedProfileSync();  // stop()
  ManagedProfileSync(const ManagedProfileSync&) = delete;
  ManagedProfileSync& operator=(const ManagedProfileSync&) = delete;

  // Cuts a running transfer short (within about a second) and waits for the
  // worker. Idempotent; nothing runs afterwards.
  void stop();

  // HALCYTE_MANAGED_URL when it is an absolute URL, else managed.serverURL
  // when it is one, else builtInServerURL. Read afresh each time.
  std::string defaultServerURL() const;
  // The build's control plane (CMake HALCYTE_MANAGED_DEFAULT_URL).
  static std::string builtInServerURL();

  // Fired after an operation that may have changed the stored profiles or installs.
  void setOnSyncComplete(std::function<void()> callback);
  // Fired with a profile's id once its new leaf certificate and key are in place.
  void setOnProfileMTLSRenewed(std::function<void(const UUID&)> callback);

  // Blocking (worker threads only). Each throws ManagedProfileClientError,
  // HTTPError or ManagedSyncError.
  //
  // Creates the machine key if needed, enrols, keeps the token and the
  // install record, then runs the install's first pass; a failing pass
  // leaves the enrolment in place.
  std::vector<ManagedProfile> enroll(const std::string& code, const std::string& serverURL,
                                     const std::string& deviceName);
  // Every install, one after another; a failed install keeps its stored
  // profiles. Throws notEnrolled without installs; otherwise never throws.
  SyncReport syncAll();
  // syncAll's profiles; throws the first error only when no install gave a profile.
  std::vector<ManagedProfile> syncProfiles();
  // One install's pass, with the completion callback.
  std::vector<ManagedProfile> syncProfiles(const std::string& installId);

  // On the worker thread; `done` runs there.
  void enrollInBackground(std::string code, std::string serverURL, std::string deviceName, Completion done);
  void syncInBackground(ReportCompletion done);

  // Local only: once the install's running pass has ended, its profiles
  // (trace identity, leaf key, folder), then its record and token. Blocks on
  // the keychain.
  void unenroll(const std::string& installId);
  // unenroll() for the main sequence, which never waits on the keychain: on
  // the KeychainWorker, once the install's running pass has ended, the leaf
  // keys of its profiles and then its token are deleted, and only once every
  // delete has succeeded is the unenrolment completed there: every profile
  // the store then lists for the install goes with its trace identity, leaf
  // key and folder, then the record. `done` runs once on `executor`'s main
  // sequence: success, or the keychain's failure (a time-out among them)
  // with the enrolment left in place; the deletes made before a failure
  // cost at most the leaves the next pass issues again. Deletes that timed
  // out and succeed later complete the unenrolment then, and the completion
  // hook fires. The sync must outlive the keychain call and its answers.
  void unenroll(MainExecutor& executor, const std::string& installId,
                std::function<void(Result<void, KeychainFailure>)> done);
  // Every managed profile, install, token and the machine key.
  void destroyLocalState();

  // True when the profile's cert.pem parses, its key item holds the key of
  // that certificate, and notAfter is strictly later than now + margin.
  bool hasValidLeafCert(const UUID& profileId, double marginSeconds) const;
  // A new RSA key, a request for "halcyte-install-<installId>", the control
  // plane's certificate; both PEMs written aside, the key stored, then both
  // moved into place. A failure leaves the leaf due for the next pass.
  void issueMTLSLeaf(const ManagedProfile& profile);

  static std::string mtlsKeychainAccount(const UUID& profileId);
  // "Halcyte managed mTLS key (serial <hex>)": the item's label. The Secret
  // Service keychain keys items by service and account only, so the label is
  // kept for the log and the key manager, not stored as an attribute.
  static std::string mtlsKeyLabel(const std::string& serialHex);

  // The PKCS #1 DER of the profile's leaf key; notFound without one.
  static Result<std::string, InstallIdentityError> readMTLSPrivateKey(Keychain& keychain, const UUID& profileId);
  // The leaf key; notFound without one, invalidKey when the bytes are no RSA key.
  static Result<RSAPrivateKey, InstallIdentityError> loadMTLSPrivateKey(Keychain& keychain, const UUID& profileId);
  // Replaces the item: deletes it, then adds the new key. keychainFailure
  // ("store mtls leaf") when adding fails; the earlier key is gone then, so a
  // certificate is never paired with a stale key.
  static Result<void, InstallIdentityError> storeMTLSPrivateKey(Keychain& keychain, const std::string& pkcs1DER,
                                                                const UUID& profileId, const std::string& serialHex);
  // Never fails.
  static void deleteMTLSPrivateKey(Keychain& keychain, const UUID& profileId);

  // Not empty, at most 255 user-perceived characters, no leading ".", and no
  // U+0000, "/" or "\".
  static bool isSafeAssetFilename(std::string_view name);

 private:
  // `revoked` (when given) says whether the control plane revoked the
  // install, whose profiles, leaf keys, record and token are then gone.
  std::vector<ManagedProfile> syncInstall(const std::string& installId, bool fireCallback, bool* revoked = nullptr);
  // A pass of one install, from its start to its end; refuses to start
  // (throws) while the install is being unenrolled.
  class PassScope {
   public:
    PassScope(ManagedProfileSync& sync, const std::string& installId);
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

   private:
    ManagedProfileSync& sync_;
    std::string installId_;
  };
  // An unenrolment of one install: marks it leaving (which cuts its running
  // pass short) and waits for its pass to end; unmarks it when destroyed.
  class LeavingScope {
   public:
    LeavingScope(ManagedProfileSync& sync, const std::string& installId);
    ~LeavingScope();
    LeavingScope(const LeavingScope&) = delete;
    LeavingScope& operator=(const LeavingScope&) = delete;

   private:
    ManagedProfileSync& sync_;
    std::string installId_;
  };
  bool isLeaving(const std::string& installId) const;
  // What a pass began with: the install's record, without the pin the pass
  // itself may set, and its token. An unenrolment followed by a new enrolment
  // under the same install id changes it.
  struct Enrolment {
    InstallIdentity record;
    std::string token;
    bool operator==(const Enrolment&) const = default;
  };
  // None when the install has no record or no token.
  std::optional<Enrolment> enrolmentOf(const std::string& installId) const;
  // Throws unless the install is still the enrolment `began`: called after
  // each control-plane answer, before the pass writes anything of it.
  void requireEnrolled(const std::string& installId, const Enrolment& began) const;
  // issueMTLSLeaf within a pass that began with `began`.
  void issueMTLSLeaf(const ManagedProfile& profile, const Enrolment& began);

  // Drops the profile's trace identity, leaf key and folder.
  void forgetProfile(const UUID& id);
  std::vector<UUID> profilesOf(const std::string& installId);
  // Every profile the store now lists for the install (the leaf keys of
  // `keysDeleted` are gone already), then its record. With the token gone.
  void completeUnenrolment(const std::string& installId, const std::vector<UUID>& keysDeleted);
  // `installId`: the install whose pass calls; an unenrolment of it cuts the call short.
  ManagedProfileClient clientFor(const std::string& serverURL, const std::string& installId = {}) const;
  double now() const;
  void fireSyncComplete();
  void fireMTLSRenewed(const UUID& id);

  Environment env_;
  std::atomic<bool> stopping_{false};
  // The installs with a pass running and those being unenrolled (with counts:
  // passes nest, unenrolments may repeat).
  mutable std::mutex installsMutex_;
  std::condition_variable passEnded_;
  std::map<std::string, int> passing_;
  std::map<std::string, int> leaving_;
  std::mutex callbackMutex_;
  std::function<void()> onSyncComplete_;
  std::function<void(const UUID&)> onProfileMTLSRenewed_;
  WorkerPool worker_{1};
  SerialQueue queue_{worker_, "io.halcyte.managed-sync"};
};

}  // namespace halcyte
