#include "SandboxEngine/managed/install_identity_store.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "Platform/core/encoding.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRecordPrefix = "install-";
constexpr const char* kRecordSuffix = ".json";

// One flag per storage root, so that the migration runs once per process even
// when the first uses come from several threads at once.
std::once_flag& migrationFlag(const fs::path& storageRoot) {
  static std::mutex mutex;
  static std::map<fs::path, std::unique_ptr<std::once_flag>> flags;
  std::lock_guard lock(mutex);
  auto& flag = flags[storageRoot.lexically_normal()];
  if (!flag) flag = std::make_unique<std::once_flag>();
  return *flag;
}

std::optional<InstallIdentity> readRecord(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return InstallIdentity::decode(*bytes);
}

InstallIdentityError fileError(const SystemError& error) {
  return {InstallIdentityError::Kind::fileSystem, error.operation, error.description()};
}

}  // namespace

InstallIdentityStore::InstallIdentityStore(fs::path storageRoot, Keychain& keychain)
    : storageRoot_(std::move(storageRoot)), keychain_(keychain) {}

std::string InstallIdentityStore::sanitizedInstallId(std::string_view installId) {
  std::string out;
  for (std::size_t offset = 0; offset < installId.size();) {
    char32_t scalar = unicode::decodeScalar(installId, offset);
    bool kept = (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z') ||
                (scalar >= '0' && scalar <= '9') || scalar == '_' || scalar == '.' || scalar == '-';
    out += kept ? char(scalar) : '_';
  }
  return out;
}

fs::path InstallIdentityStore::installsDir() const {
  fs::path dir = storageRoot_ / "managed" / "installs";
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the operations that follow
  migrateLegacyIfNeeded();
  return dir;
}

fs::path InstallIdentityStore::metadataURL(const std::string& installId) const {
  return installsDir() / (kRecordPrefix + sanitizedInstallId(installId) + kRecordSuffix);
}

fs::path InstallIdentityStore::legacyRecordPath() const { return storageRoot_ / "managed" / "install.json"; }

std::vector<InstallIdentity> InstallIdentityStore::loadAll() const {
  std::vector<InstallIdentity> records;
  std::error_code ec;
  for (fs::directory_iterator it(installsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) continue;
    if (auto record = readRecord(it->path())) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const InstallIdentity& a, const InstallIdentity& b) { return a.enrolledAt < b.enrolledAt; });
  return records;
}

std::optional<InstallIdentity> InstallIdentityStore::load(const std::string& installId) const {
  auto record = readRecord(metadataURL(installId));
  // Ids that sanitise alike share a file name: never hand out another install's record.
  if (!record || record->installId != installId) return std::nullopt;
  return record;
}

std::optional<InstallIdentity> InstallIdentityStore::load() const {
  auto records = loadAll();
  if (records.empty()) return std::nullopt;
  return records.front();
}

Result<void, InstallIdentityError> InstallIdentityStore::save(const InstallIdentity& record) const {
  fs::path path = metadataURL(record.installId);
  InstallIdentity toWrite = record;
  if (auto existing = readRecord(path)) {
    if (existing->installId != record.installId)
      return fail(InstallIdentityError{InstallIdentityError::Kind::conflictingRecord, "save " + path.string(),
                                       "held by another install"});
    if (existing->pinnedSigningKey) {
      if (toWrite.pinnedSigningKey && *toWrite.pinnedSigningKey != *existing->pinnedSigningKey)
        return fail(InstallIdentityError{InstallIdentityError::Kind::signingKeyChanged, "save " + path.string(), ""});
      toWrite.pinnedSigningKey = existing->pinnedSigningKey;
    }
  }
  auto written = writeFileAtomically(path, toWrite.encoded(), 0600);
  if (!written) return fail(fileError(written.error()));
  return {};
}

void InstallIdentityStore::remove(const std::string& installId) const {
  removeRecord(installId);
  deleteKeychain(tokenAccountPrefix + installId);
}

void InstallIdentityStore::removeRecord(const std::string& installId) const {
  std::error_code ec;
  fs::path path = metadataURL(installId);
  // The file of an id that sanitises alike belongs to the other install.
  auto record = readRecord(path);
  if (!record || record->installId == installId) fs::remove(path, ec);
}

Result<void, KeychainFailure> InstallIdentityStore::deleteInstallToken(const std::string& installId) const {
  return keychain_.remove(keychainService, tokenAccountPrefix + installId);
}

void InstallIdentityStore::destroy() const {
  for (const auto& record : loadAll()) deleteKeychain(tokenAccountPrefix + record.installId);
  std::error_code ec;
  fs::remove_all(storageRoot_ / "managed" / "installs", ec);
  deleteKeychain(machineKeyAccount);
  fs::remove(legacyRecordPath(), ec);
  deleteKeychain(legacyTokenAccount);
}

Result<void, InstallIdentityError> InstallIdentityStore::pinSigningKey(const std::string& installId,
                                                                       const Ed25519PublicKey& key) const {
  auto record = load(installId);
  if (!record) return fail(InstallIdentityError{InstallIdentityError::Kind::notFound, "pin " + installId, ""});
  std::string raw = key.raw();
  if (record->pinnedSigningKey) {
    if (*record->pinnedSigningKey == raw) return {};
    return fail(InstallIdentityError{InstallIdentityError::Kind::signingKeyChanged, "pin " + installId, ""});
  }
  record->pinnedSigningKey = raw;
  return save(*record);
}

std::optional<Ed25519PublicKey> InstallIdentityStore::pinnedSigningKey(const std::string& installId) const {
  auto record = load(installId);
  if (!record || !record->pinnedSigningKey) return std::nullopt;
  return Ed25519PublicKey::fromRaw(*record->pinnedSigningKey);
}

Result<X25519PrivateKey, InstallIdentityError> InstallIdentityStore::ensureX25519Key() const {
  if (auto stored = readKeychain(machineKeyAccount)) {
    auto key = X25519PrivateKey::fromRaw(*stored);
    if (!key) return fail(InstallIdentityError{InstallIdentityError::Kind::invalidKey, machineKeyAccount, ""});
    return *key;
  }
  auto key = X25519PrivateKey::generate();
  auto stored = storeKeychain(machineKeyAccount, key.raw());
  if (!stored) return fail(stored.error());
  return key;
}

Result<X25519PrivateKey, InstallIdentityError> InstallIdentityStore::loadX25519Key() const {
  auto stored = readKeychain(machineKeyAccount);
  if (!stored) return fail(InstallIdentityError{InstallIdentityError::Kind::notFound, machineKeyAccount, ""});
  auto key = X25519PrivateKey::fromRaw(*stored);
  if (!key) return fail(InstallIdentityError{InstallIdentityError::Kind::invalidKey, machineKeyAccount, ""});
  return *key;
}

Result<void, InstallIdentityError> InstallIdentityStore::storeInstallToken(const std::string& token,
                                                                           const std::string& installId) const {
  return storeKeychain(tokenAccountPrefix + installId, token);
}

std::optional<std::string> InstallIdentityStore::loadInstallToken(const std::string& installId) const {
  auto token = readKeychain(tokenAccountPrefix + installId);
  if (!token || !isValidUTF8(*token)) return std::nullopt;
  return token;
}

std::optional<std::string> InstallIdentityStore::readKeychain(const std::string& account) const {
  auto item = keychain_.read(keychainService, account);
  if (!item) return std::nullopt;  // any failure counts as absent
  return *item;
}

Result<void, InstallIdentityError> InstallIdentityStore::storeKeychain(const std::string& account,
                                                                       const std::string& data) const {
  // Delete, then add: after a failed add the earlier item is gone too, so no
  // stale secret outlives a replacement that did not happen.
  deleteKeychain(account);
  auto written = keychain_.write(keychainService, account, data);
  if (!written)
    return fail(InstallIdentityError{InstallIdentityError::Kind::keychainFailure, "store " + account,
                                     written.error().detail});
  return {};
}

void InstallIdentityStore::deleteKeychain(const std::string& account) const {
  (void)keychain_.remove(keychainService, account);
}

void InstallIdentityStore::migrateLegacyIfNeeded() const {
  std::call_once(migrationFlag(storageRoot_), [this] { migrateLegacy(); });
}

void InstallIdentityStore::migrateLegacy() const {
  fs::path legacy = legacyRecordPath();
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  auto bytes = readFile(legacy);
  if (!bytes) return;
  auto record = InstallIdentity::decode(*bytes);
  if (!record) return;  // left in place; looked at again in the next process
  // The folder exists (installsDir made it before calling here); metadataURL
  // would re-enter the migration.
  fs::path target = storageRoot_ / "managed" / "installs" /
                    (kRecordPrefix + sanitizedInstallId(record->installId) + kRecordSuffix);
  if (!writeFileAtomically(target, *bytes, 0600)) return;
  fs::remove(legacy, ec);
  if (auto token = readKeychain(legacyTokenAccount)) {
    if (storeKeychain(tokenAccountPrefix + record->installId, *token)) deleteKeychain(legacyTokenAccount);
  }
}

}  // namespace halcyte
