/*
 * Keeps the locally stored managed profiles in step with the control plane that issued them.
 * Enrolling stores a token and a record for an install and then runs its first pass; a pass
 * fetches the install's profiles, verifies and opens them, saves what it accepts and removes
 * stored profiles that it did not keep. Passes and unenrolments of one install exclude each other
 * through two counters under a shared mutex, held by scope objects. A pass also compares the
 * enrolment it began with against the stored one after the fetch. The trace identity, leaf key and
 * stored profile of an id are removed together.
 */
#include "SandboxEngine/managed/managed_profile_sync.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/core/outside_json.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/url.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/managed/managed_bundle_crypto.h"
#include "SandboxEngine/matching/unicode_text.h"

#ifndef HALCYTE_MANAGED_DEFAULT_URL
// A build that defines this macro itself replaces the address; it is the last one tried, after the
// environment and the stored defaults.
#define HALCYTE_MANAGED_DEFAULT_URL "https://manage.halcyte.app/api"
#endif

namespace halcyte {

// Returns the asset texts by name, still base64; syncInstall decodes them when it checks sizes and
// hashes. One value that is not a string rejects the whole envelope, so a partly read one is never
// returned. An empty "assets" object is valid and gives an empty map, not nullopt.
std::optional<std::map<std::string, std::string>> ManagedProfileSync::decodeAssetsEnvelope(const std::string& plaintext) {
  // An object of asset texts: two levels; deeper is not an envelope.
  auto json = parseOutsideJSON(plaintext, 8);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto assets = json.find("assets");
  if (assets == json.end() || !assets->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : assets->items()) {
    if (!value.is_string()) return std::nullopt;
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

namespace {

void logSkip(const std::string& profileId, const std::string& ending) {
  logLine(ManagedProfileSync::logTag, "skipping profile " + profileId + " \u2014 " + ending);
}

bool isURL(const std::optional<std::string>& text) { return text && !text->empty() && isAbsoluteURL(*text); }

}  // namespace

ManagedProfileSync::ManagedProfileSync(Environment environment) : env_(std::move(environment)) {}

ManagedProfileSync::~ManagedProfileSync() { stop(); }

// The flag is set before the worker is stopped, so a client from clientFor whose check is asked
// meanwhile already gets false.
void ManagedProfileSync::stop() {
  stopping_ = true;
  worker_.stop();
}

std::string ManagedProfileSync::builtInServerURL() { return HALCYTE_MANAGED_DEFAULT_URL; }

// Takes the first absolute URL from the environment, then the defaults; an unset, empty or
// relative value falls through to the next source. When an environment lookup is injected, the
// process environment is not read, even if the lookup finds nothing.
std::string ManagedProfileSync::defaultServerURL() const {
  std::optional<std::string> variable;
  if (env_.environmentVariable) {
    variable = env_.environmentVariable(serverURLEnvironmentVariable);
  } else if (const char* value = std::getenv(serverURLEnvironmentVariable)) {
    variable = value;
  }
  if (isURL(variable)) return *variable;
  if (env_.defaults) {
    auto stored = env_.defaults->stringValue(serverURLDefaultsKey);
    if (isURL(stored)) return *stored;
  }
  return builtInServerURL();
}

void ManagedProfileSync::setOnSyncComplete(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onSyncComplete_ = std::move(callback);
}

void ManagedProfileSync::setOnProfileMTLSRenewed(std::function<void(const UUID&)> callback) {
  std::lock_guard lock(callbackMutex_);
  onProfileMTLSRenewed_ = std::move(callback);
}

// The callback is copied under the lock and called after it is released, so it may set a new
// callback without blocking on the same mutex. One replaced meanwhile can still run once from its
// copy. It runs on the thread that finished the work.
void ManagedProfileSync::fireSyncComplete() {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onSyncComplete_;
  }
  if (callback) callback();
}

void ManagedProfileSync::fireMTLSRenewed(const UUID& id) {
  std::function<void(const UUID&)> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onProfileMTLSRenewed_;
  }
  if (callback) callback(id);
}

double ManagedProfileSync::now() const { return env_.now ? env_.now() : currentTimeSeconds(); }

// The last argument is a check that turns false once stop() was called or the install is being
// unenrolled. Enrolling passes no install id, as none is known yet, so only stop() counts there.
// Both lambdas hold this object's pointer, so the client must not outlive it.
ManagedProfileClient ManagedProfileSync::clientFor(const std::string& serverURL, const std::string& installId) const {
  return ManagedProfileClient(serverURL, env_.http, [this] { return now(); }, [this, installId] {
    return !stopping_.load() && (installId.empty() || !isLeaving(installId));
  });
}

namespace {

ManagedSyncError unenrolledDuringPass(const std::string& installId) {
  return ManagedSyncError("Install " + installId + " was unenrolled during its sync; nothing more of it was stored");
}

}  // namespace

// Registers a running pass, or throws if the install is being unenrolled. The check and the count
// happen under one lock, so an unenrolment either sees this pass and waits, or was there first and
// refuses it. The throw comes before the count because a constructor that throws gets no
// destructor call to undo it.
ManagedProfileSync::PassScope::PassScope(ManagedProfileSync& sync, const std::string& installId)
    : sync_(sync), installId_(installId) {
  std::lock_guard lock(sync_.installsMutex_);
  if (sync_.leaving_.contains(installId_)) throw unenrolledDuringPass(installId_);
  ++sync_.passing_[installId_];
}

ManagedProfileSync::PassScope::~PassScope() {
  std::lock_guard lock(sync_.installsMutex_);
  // Passes of one install can overlap: with two running the count goes 2, 1, 0, and only at 0 does
  // the entry go, which is what LeavingScope waits for.
  if (--sync_.passing_[installId_] == 0) sync_.passing_.erase(installId_);
  // Waiters may be waiting for different installs, so all are woken and each checks its own id.
  sync_.passEnded_.notify_all();
}

// Marks the install as leaving first and waits for its passes second. In the other order new
// passes could keep starting and the wait might not end. A thread that holds a PassScope for the
// same install must not open this scope, since it would wait for itself.
ManagedProfileSync::LeavingScope::LeavingScope(ManagedProfileSync& sync, const std::string& installId)
    : sync_(sync), installId_(installId) {
  std::unique_lock lock(sync_.installsMutex_);
  ++sync_.leaving_[installId_];
  sync_.passEnded_.wait(lock, [this] { return !sync_.passing_.contains(installId_); });
}

ManagedProfileSync::LeavingScope::~LeavingScope() {
  std::lock_guard lock(sync_.installsMutex_);
  // Counted, not a plain flag: when two unenrolments of one install overlap, the first to finish
  // must not let passes in while the second still works.
  if (--sync_.leaving_[installId_] == 0) sync_.leaving_.erase(installId_);
}

bool ManagedProfileSync::isLeaving(const std::string& installId) const {
  std::lock_guard lock(installsMutex_);
  return leaving_.contains(installId);
}

// Record and token together make an enrolment; with either missing there is none.
std::optional<ManagedProfileSync::Enrolment> ManagedProfileSync::enrolmentOf(const std::string& installId) const {
  auto record = env_.installs.load(installId);
  auto token = env_.installs.loadInstallToken(installId);
  if (!record || !token) return std::nullopt;
  // A pass can pin the signing key itself. Left in the snapshot, the key would make the enrolment
  // look changed to a comparison made after the pin.
  record->pinnedSigningKey.reset();
  return Enrolment{std::move(*record), std::move(*token)};
}

void ManagedProfileSync::requireEnrolled(const std::string& installId, const Enrolment& began) const {
  // The record is the last of an enrolment to go, also when another process
  // unenrols; one that enrols again under the same id writes a new token and record.
  if (isLeaving(installId) || enrolmentOf(installId) != began) throw unenrolledDuringPass(installId);
}

// Stores the token, then the record, then runs the first pass. If that pass throws, the error
// reaches the caller but the enrolment stays stored, so a later sync can pick it up.
std::vector<ManagedProfile> ManagedProfileSync::enroll(const std::string& code, const std::string& serverURL,
                                                       const std::string& deviceName) {
  auto machineKey = env_.installs.ensureX25519Key();
  if (!machineKey) throw ManagedSyncError(machineKey.error().description());

  auto answer = clientFor(serverURL).enroll(code, machineKey->publicKeyHex(), deviceName);

  // An install id that another control plane issued stays that enrolment's:
  // its token, record and profiles are not taken over.
  if (auto existing = env_.installs.load(answer.installId); existing && existing->serverURL != serverURL) {
    logLine(logTag, "refused install " + answer.installId + " from " + serverURL + ": already enrolled with " +
                        existing->serverURL);
    throw ManagedSyncError("The control plane issued install id " + answer.installId +
                           ", which is already enrolled with " + existing->serverURL +
                           ". Unenroll that enrollment first.");
  }
  // Enrolling again with the same control plane can return an install id already in use here. The
  // old token is read before it is overwritten, so that a failed save of the record can put it
  // back.
  const std::optional<std::string> previousToken = env_.installs.loadInstallToken(answer.installId);
  if (auto stored = env_.installs.storeInstallToken(answer.installToken, answer.installId); !stored)
    throw ManagedSyncError(stored.error().description());
  InstallIdentity record;
  record.installId = answer.installId;
  record.orgSlug = answer.orgSlug;
  record.userId = answer.userId;
  record.userEmail = answer.userEmail;
  record.serverURL = serverURL;
  record.enrolledAt = now();
  record.deviceName = deviceName;
  if (auto saved = env_.installs.save(record); !saved) {
    // No token without its record: put back the one this install had, or
    // remove it (remove() leaves a record of another install alone).
    if (previousToken) {
      (void)env_.installs.storeInstallToken(*previousToken, answer.installId);
    } else {
      env_.installs.remove(answer.installId);
    }
    throw ManagedSyncError(saved.error().description());
  }
  logLine(logTag, "enrolled install " + answer.installId + " (" + answer.orgSlug + ")");

  return syncInstall(answer.installId, true);
}

// Syncs the installs one after another; a failure is noted in that install's outcome and the next
// one still runs. Passes are told not to fire the callback, so it fires once at the end. With no
// installs this throws before any callback.
ManagedProfileSync::SyncReport ManagedProfileSync::syncAll() {
  auto installs = env_.installs.loadAll();
  if (installs.empty()) throw ManagedProfileClientError::notEnrolled();
  SyncReport report;
  for (const auto& install : installs) {
    InstallOutcome outcome{install.installId};
    try {
      // The pointer lets a revoked install be told apart from one that merely has no profiles, as
      // both return an empty list.
      auto profiles = syncInstall(install.installId, false, &outcome.revoked);
      outcome.profileCount = profiles.size();
      for (auto& profile : profiles) report.profiles.push_back(std::move(profile));
    } catch (const std::exception& error) {
      outcome.error = std::current_exception();
      if (!report.firstError) report.firstError = outcome.error;
      logLine(logTag, "install " + install.installId + " failed to sync: " + error.what());
    } catch (...) {
      outcome.error = std::current_exception();
      if (!report.firstError) report.firstError = outcome.error;
    }
    report.installs.push_back(std::move(outcome));
  }
  fireSyncComplete();
  return report;
}

std::vector<ManagedProfile> ManagedProfileSync::syncProfiles() {
  SyncReport report = syncAll();
  // An error is raised only when nothing at all was accepted. With one install failing and another
  // giving 3 profiles, the caller gets the 3; if the other gives none, the first error is thrown.
  if (report.firstError && report.profiles.empty()) std::rethrow_exception(report.firstError);
  return std::move(report.profiles);
}

std::vector<ManagedProfile> ManagedProfileSync::syncProfiles(const std::string& installId) {
  return syncInstall(installId, true);
}

void ManagedProfileSync::enrollInBackground(std::string code, std::string serverURL, std::string deviceName,
                                            Completion done) {
  // The strings are moved into the task, so the caller's own need not live on; the object itself
  // is held by pointer and must still exist when the task runs.
  queue_.post([this, code = std::move(code), serverURL = std::move(serverURL), deviceName = std::move(deviceName),
               done = std::move(done)] {
    try {
      auto profiles = enroll(code, serverURL, deviceName);
      done(nullptr, std::move(profiles));
    } catch (...) {
      done(std::current_exception(), {});
    }
  });
}

void ManagedProfileSync::syncInBackground(ReportCompletion done) {
  queue_.post([this, done = std::move(done)] {
    try {
      auto report = syncAll();
      done(nullptr, std::move(report));
    } catch (...) {
      done(std::current_exception(), {});
    }
  });
}

// The store goes last because it is where the ids are listed: if this stops half-way, the profile
// is still found and can be forgotten again. A failed key deletion is not reported; the
// unenrolment with an executor deletes the keys itself for that reason.
void ManagedProfileSync::forgetProfile(const UUID& id) {
  if (env_.purgeTraceIdentity) env_.purgeTraceIdentity(id);
  deleteMTLSPrivateKey(env_.keychain, id);
  env_.store.remove(id);
}

// One pass for one install. An entry that fails a check is skipped while the others go on; an
// error that throws ends the pass, leaves earlier saves in place and does not reach the removal of
// unlisted profiles. With fireCallback set, the callback runs while the pass is still registered,
// so it must not wait for an unenrolment of this install.
std::vector<ManagedProfile> ManagedProfileSync::syncInstall(const std::string& installId, bool fireCallback,
                                                            bool* revoked) {
  // Taken before the enrolment is read, so an unenrolment in this process cannot remove it between
  // the read and the end of the pass.
  PassScope pass(*this, installId);
  const std::optional<Enrolment> began = enrolmentOf(installId);
  if (!began) throw ManagedProfileClientError::notEnrolled();
  const InstallIdentity* record = &began->record;

  auto [response, manifests] = clientFor(record->serverURL, installId).fetchProfiles(record->installId, began->token);
  // The fetch can take long, and the scope holds off only this process. Another may have
  // unenrolled or enrolled again meanwhile, so this is checked before the answer changes anything,
  // including the removal for a revoked install.
  requireEnrolled(installId, *began);

  if (response.revoked) {
    // The token no longer counts: the enrolment goes with its profiles.
    logLine(logTag, "install " + installId + " is revoked; removing its profiles and its enrolment");
    for (const auto& stored : env_.store.loadAll()) {
      if (stored.installId == installId) forgetProfile(stored.id);
    }
    env_.installs.remove(installId);
    if (revoked) *revoked = true;
    if (fireCallback) fireSyncComplete();
    return {};
  }

  // Each entry is checked against its own manifest's bytes, which the answer
  // keys by profile id: an answer naming one profile twice (in any spelling
  // of its id: letter case, braces, spaces around it) is refused before
  // anything is saved or removed.
  auto sameProfileKey = [](std::string_view id) {
    auto trim = [](std::string_view text) {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) return std::string_view();
      return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    };
    std::string_view bare = trim(id);
    // For " {id} " the outer spaces go, then the braces, then spaces inside them. The size test
    // keeps a lone "{" from being cut.
    if (bare.size() >= 2 && bare.front() == '{' && bare.back() == '}') bare = trim(bare.substr(1, bare.size() - 2));
    auto uuid = UUID::parse(bare);
    // Ids that parse are compared in one canonical spelling. One that does not parse is compared
    // as received, so only an exact repeat counts as a duplicate.
    return uuid ? uuid->string() : std::string(id);
  };
  std::set<std::string> listed;
  for (const auto& entry : response.profiles) {
    const std::string key = sameProfileKey(entry.profileId);
    if (!listed.insert(key).second)
      throw ManagedProfileClientError::undecodable("profile " + entry.profileId + " is listed more than once");
  }

  auto machineKey = env_.installs.loadX25519Key();
  if (!machineKey) throw ManagedSyncError(machineKey.error().description());

  // Holds the profiles of all installs, not just this one, so that an id held by another enrolment
  // is noticed below. It is taken before the first save, and the removal at the end goes by it.
  std::map<UUID, ManagedProfile> stored;
  for (auto& profile : env_.store.loadAll()) stored.emplace(profile.id, std::move(profile));
  std::optional<Ed25519PublicKey> pinned = env_.installs.pinnedSigningKey(installId);

  std::vector<ManagedProfile> accepted;
  // An entry skipped for another reason is not added, so a copy of it already stored for this
  // install is removed at the end of the pass.
  std::set<UUID> keep;  // accepted, or stored and kept against a refused older version
  for (const auto& entry : response.profiles) {
    const std::string& id = entry.profileId;
    auto raw = manifests.find(id);
    if (raw == manifests.end()) continue;
    auto manifest = parseOutsideJSON(raw->second, kMaxManifestNesting);
    if (manifest.is_discarded()) throw ManagedProfileClientError::undecodable("a manifest is not JSON");

    auto verified = ManagedBundleCrypto::verify(manifest, entry.signatureB64, entry.signingKeyPublicPem);
    if (!verified || !*verified) {
      logSkip(id, "bad signature");
      continue;
    }
    // The signing key: the one the signed manifest names, and the install's
    // pinned key once it has one.
    auto entryKey = ManagedBundleCrypto::ed25519PublicKey(entry.signingKeyPublicPem);
    auto namedKey = ManagedBundleCrypto::ed25519PublicKey(entry.manifest.signingKey.publicKeyPem);
    // Compared as raw key bytes, so the same key written as differently laid out PEM text still
    // matches.
    if (!entryKey || !namedKey || entryKey->raw() != namedKey->raw()) {
      logSkip(id, "signing key differs from the manifest's");
      continue;
    }
    if (pinned && pinned->raw() != entryKey->raw()) {
      logSkip(id, "signing key differs from the key pinned for this enrollment");
      continue;
    }

    auto sealed = base64Decode(entry.sealedPayloadB64);
    if (!sealed) continue;
    auto plaintext = ManagedBundleCrypto::open(*sealed, *machineKey);
    if (!plaintext) {
      logSkip(id, "sealed box: " + plaintext.error().description());
      continue;
    }
    auto envelope = decodeAssetsEnvelope(*plaintext);
    // A box that opens but holds no envelope ends the whole pass, unlike the checks around it,
    // which skip one entry.
    if (!envelope) throw ManagedProfileClientError::sealedPayloadInvalid();

    std::map<std::string, std::string> assets;
    std::optional<std::string> failedTest;
    // Goes by the manifest's list, not the envelope's: a file that only the envelope has is
    // ignored, and one the manifest names must be there. The first failed test rejects the profile
    // as a whole, so no partial set of assets is saved.
    for (const auto& asset : entry.manifest.assets) {
      if (!isSafeAssetFilename(asset.filename)) {
        failedTest = "unsafe filename " + asset.filename;
        break;
      }
      auto text = envelope->find(asset.filename);
      std::optional<std::string> bytes;
      if (text != envelope->end()) bytes = base64Decode(text->second);
      // Covers both a name the envelope lacks and a text that is not valid base64.
      if (!bytes) {
        failedTest = "missing asset " + asset.filename;
        break;
      }
      if (std::int64_t(bytes->size()) != asset.sizeBytes) {
        failedTest = "size mismatch on " + asset.filename;
        break;
      }
      if (sha256Hex(*bytes) != asset.sha256) {
        failedTest = "sha256 mismatch on " + asset.filename;
        break;
      }
      assets.emplace(asset.filename, std::move(*bytes));
    }
    if (failedTest) {
      logSkip(id, *failedTest);
      continue;
    }

    auto uuid = UUID::parse(id);
    if (!uuid) continue;
    // The entry's id and version are not signed; the manifest's are.
    auto signedId = UUID::parse(entry.manifest.profileId);
    if (!signedId || *signedId != *uuid || entry.manifest.version != entry.version) {
      logSkip(id, "manifest is for another profile id or version");
      continue;
    }
    if (auto held = stored.find(*uuid); held != stored.end()) {
      if (held->second.installId != installId) {
        logSkip(id, "held by another enrollment (install " + held->second.installId + ")");
        continue;
      }
      // Only a lower version is refused. With version 5 stored, 4 is skipped and the stored copy
      // kept, while 5 passes and is saved again, which also renews its sync time.
      if (entry.version < held->second.version) {
        logSkip(id, "version " + std::to_string(entry.version) + " is older than the stored version " +
                        std::to_string(held->second.version));
        keep.insert(*uuid);
        continue;
      }
    }
    // The key is pinned only by an entry that has passed the checks above, so a refused entry
    // cannot decide it. From then on it also binds the later entries of this same answer: if the
    // first accepted one pins key A, one signed with key B is skipped.
    if (!pinned) {
      if (auto pin = env_.installs.pinSigningKey(installId, *entryKey); !pin) {
        logSkip(id, "signing key could not be pinned: " + pin.error().description());
        continue;
      }
      pinned = *entryKey;
    }

    ManagedProfile profile;
    profile.id = *uuid;
    profile.installId = installId;
    profile.orgSlug = record->orgSlug;
    profile.version = entry.version;
    profile.name = entry.manifest.name;
    profile.settings = entry.manifest.settings;
    profile.assets = entry.manifest.assets;
    profile.mtls = entry.manifest.mtls;
    profile.manifestSignatureB64 = entry.signatureB64;
    profile.signingKeyPublicPem = entry.signingKeyPublicPem;
    // An unreadable publication date does not reject the profile; the current time stands in for
    // it.
    profile.publishedAt = parseISO8601(entry.manifest.publishedAt).value_or(now());
    profile.lastSyncedAt = now();

    // The manifest is saved as the text received, not written anew from the parsed fields.
    if (auto saved = env_.store.save(profile, assets, raw->second); !saved)
      throw ManagedSyncError(saved.error().description());
    keep.insert(profile.id);
    accepted.push_back(profile);

    if (profile.mtls.enabled && !hasValidLeafCert(profile.id, leafRenewalMargin)) issueMTLSLeaf(profile, *began);
  }

  // Other enrolments' profiles are left alone. An answer that is not revoked but lists no profiles
  // removes all that this install had stored.
  for (const auto& [id, profile] : stored) {
    if (profile.installId == installId && !keep.contains(id)) forgetProfile(id);
  }
  if (fireCallback) fireSyncComplete();
  return accepted;
}

std::vector<UUID> ManagedProfileSync::profilesOf(const std::string& installId) {
  std::vector<UUID> profiles;
  for (const auto& profile : env_.store.loadAll()) {
    if (profile.installId == installId) profiles.push_back(profile.id);
  }
  return profiles;
}

// Waits for running passes of the install, then removes everything directly. A leaf key that could
// not be deleted does not stop it, unlike the overload below.
void ManagedProfileSync::unenroll(const std::string& installId) {
  LeavingScope leaving(*this, installId);
  for (const auto& id : profilesOf(installId)) forgetProfile(id);
  env_.installs.remove(installId);
  fireSyncComplete();
}

void ManagedProfileSync::unenroll(MainExecutor& executor, const std::string& installId,
                                  std::function<void(Result<void, KeychainFailure>)> done) {
  // The leaf keys go first and the token last: a failure part-way leaves an
  // enrolment that can still sync and issue the missing leaves again. While
  // this runs the install's passes write nothing, and with its token gone
  // none starts; the completion lists the store again all the same, so a
  // profile some other writer added meanwhile goes too, with its leaf key.
  std::function<Result<void, KeychainFailure>()> unenrolment = [this, installId]() -> Result<void, KeychainFailure> {
    // Opened inside the task, not when unenroll is called, so the wait for running passes belongs
    // to the task and the scope covers the deletions and the completion.
    LeavingScope leaving(*this, installId);
    const std::vector<UUID> profiles = profilesOf(installId);
    for (const auto& id : profiles) {
      // The first refused deletion returns at once, before the token or any stored profile is
      // touched. A later try lists the same profiles again.
      if (auto removed = env_.keychain.remove(mtlsKeychainService, mtlsKeychainAccount(id)); !removed) return removed;
    }
    if (auto removed = env_.installs.deleteInstallToken(installId); !removed) return removed;
    completeUnenrolment(installId, profiles);
    return {};
  };
  KeychainWorker::shared().run<void>(
      executor, std::move(unenrolment),
      [installId, done = std::move(done)](Result<void, KeychainFailure> deleted) {
        if (!deleted) {
          logLine(logTag, "unenrolment of install " + installId + " failed, the enrolment stays: " +
                              deleted.error().description() + " (" + deleted.error().detail + ")");
        }
        done(std::move(deleted));
      },
      [installId](Result<void, KeychainFailure> late) {
        if (!late) return;
        logLine(logTag, "the keychain items of install " + installId +
                            " were deleted after their time-out; its unenrolment is completed");
      });
}

// keysDeleted names the profiles whose leaf key is already gone. If it holds A and B and the store
// now lists A, B and C, C goes through forgetProfile, which deletes its key too, while A and B
// lose only their trace identity and stored data.
void ManagedProfileSync::completeUnenrolment(const std::string& installId, const std::vector<UUID>& keysDeleted) {
  for (const auto& id : profilesOf(installId)) {
    if (std::find(keysDeleted.begin(), keysDeleted.end(), id) == keysDeleted.end()) {
      forgetProfile(id);
      continue;
    }
    if (env_.purgeTraceIdentity) env_.purgeTraceIdentity(id);
    env_.store.remove(id);
  }
  // Only the record is left, as the token was deleted before this call. It goes after the
  // profiles, in keeping with the rule that requireEnrolled relies on.
  env_.installs.removeRecord(installId);
  fireSyncComplete();
}

// Clears every enrolment at once. The store is emptied after the loop because the loop takes from
// it the ids that name the keychain items.
void ManagedProfileSync::destroyLocalState() {
  for (const auto& profile : env_.store.loadAll()) {
    if (env_.purgeTraceIdentity) env_.purgeTraceIdentity(profile.id);
    deleteMTLSPrivateKey(env_.keychain, profile.id);
  }
  env_.store.removeAll();
  env_.installs.destroy();
  fireSyncComplete();
}

// Reading, writing and deleting a leaf key all use this name, so a change here would orphan the
// keys already stored. Lower case keeps the name independent of the letter case in which the id is
// printed.
std::string ManagedProfileSync::mtlsKeychainAccount(const UUID& profileId) {
  return "leaf-" + unicode::lowercased(profileId.string());
}

std::string ManagedProfileSync::mtlsKeyLabel(const std::string& serialHex) {
  return "Halcyte managed mTLS key (serial " + serialHex + ")";
}

Result<std::string, InstallIdentityError> ManagedProfileSync::readMTLSPrivateKey(Keychain& keychain,
                                                                                  const UUID& profileId) {
  auto item = keychain.read(mtlsKeychainService, mtlsKeychainAccount(profileId));
  // A failed read, a missing item and an empty one all come back as notFound, so a caller cannot
  // tell a keychain error from an absent key.
  if (!item || !item->has_value() || (*item)->empty())
    return fail(InstallIdentityError{InstallIdentityError::Kind::notFound, "read mtls leaf", ""});
  return std::move(**item);
}

Result<RSAPrivateKey, InstallIdentityError> ManagedProfileSync::loadMTLSPrivateKey(Keychain& keychain,
                                                                                   const UUID& profileId) {
  auto der = readMTLSPrivateKey(keychain, profileId);
  if (!der) return fail(der.error());
  auto key = RSAPrivateKey::fromPKCS1DER(*der);
  // A key that is present but does not parse is reported as invalidKey, apart from the notFound of
  // a missing one.
  if (!key) return fail(InstallIdentityError{InstallIdentityError::Kind::invalidKey, "read mtls leaf", ""});
  return *key;
}

Result<void, InstallIdentityError> ManagedProfileSync::storeMTLSPrivateKey(Keychain& keychain,
                                                                           const std::string& pkcs1DER,
                                                                           const UUID& profileId,
                                                                           const std::string& serialHex) {
  (void)serialHex;  // names the item in its label; see mtlsKeyLabel
  // The old item is removed first so that the new key replaces it. A failed write does not put the
  // old key back.
  deleteMTLSPrivateKey(keychain, profileId);
  auto written = keychain.write(mtlsKeychainService, mtlsKeychainAccount(profileId), pkcs1DER);
  if (!written)
    return fail(InstallIdentityError{InstallIdentityError::Kind::keychainFailure, "store mtls leaf",
                                     written.error().detail});
  return {};
}

void ManagedProfileSync::deleteMTLSPrivateKey(Keychain& keychain, const UUID& profileId) {
  (void)keychain.remove(mtlsKeychainService, mtlsKeychainAccount(profileId));
}

// Accepts a plain file name only, so an asset cannot name a path outside its folder: "ca.pem"
// passes, "../ca.pem" fails on its leading dot and "a/ca.pem" on the slash. Backslash and the null
// character are refused on every platform.
bool ManagedProfileSync::isSafeAssetFilename(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\') return false;
  }
  // The length is counted in Unicode characters, not bytes, so a name in a non-Latin script is not
  // cut short by its longer encoding.
  return unicode::characters(name).size() <= maxAssetFilenameCharacters;
}

}  // namespace halcyte
