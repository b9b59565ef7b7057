#include "SandboxEngine/managed/managed_profile_store.h"

#include <set>
#include <system_error>

#include "Platform/core/log.h"
#include "Platform/core/outside_json.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/rsa_private_key.h"
#include "Platform/crypto/sha256.h"
#include "Platform/crypto/x509_certificate.h"
#include "SandboxEngine/managed/managed_bundle_crypto.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/managed/pending_mtls_file.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

constexpr const char* kManagedProfileStoreTag = "ManagedProfileStore";
constexpr unsigned kFileMode = 0600;

std::string lowercaseId(const UUID& id) { return unicode::lowercased(id.string()); }

ManagedBundleError signatureInvalid() { return {ManagedBundleError::Kind::signatureInvalid, ""}; }

Result<void, ManagedProfileStoreError> systemFailure(std::string operation, const std::error_code& ec) {
  return fail(ManagedProfileStoreError{SystemError{std::move(operation), ec.value()}});
}

// The parsed manifest file, depth-limited like every JSON tree from outside.
std::optional<nlohmann::json> readManifest(const fs::path& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  auto json = parseOutsideJSON(*bytes, kMaxManifestNesting);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// True when the signed manifest says what profile.json says about the data
// that is used: id, version, name, settings, assets and the mTLS block.
bool matchesManifest(const ManagedProfile& profile, const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
  };
  const auto* id = member("profileId");
  if (!id || !id->is_string() || UUID::parse(id->get_ref<const std::string&>()) != profile.id) return false;
  const auto* version = member("version");
  if (!version || exactInt64(*version) != profile.version) return false;
  const auto* name = member("name");
  if (!name || !name->is_string() || AnyCodable(name->get<std::string>()) != AnyCodable(profile.name)) return false;

  const auto* settings = member("settings");
  if (!settings || !settings->is_object()) return false;
  auto signedSettings = AnyCodable::fromJSON(*settings);
  if (!signedSettings || !(*signedSettings == AnyCodable(profile.settings))) return false;

  const auto* assets = member("assets");
  if (!assets || !assets->is_array() || assets->size() != profile.assets.size()) return false;
  for (std::size_t i = 0; i < assets->size(); ++i) {
    auto asset = ManagedAssetMetadata::fromJSON((*assets)[i]);
    if (!asset || !(*asset == profile.assets[i])) return false;
  }

  const auto* mtls = member("mtls");
  if (!mtls) return false;
  auto config = ManagedMTLSConfig::fromJSON(*mtls);
  return config && *config == profile.mtls;
}

}  // namespace

std::string ManagedProfileStoreError::description() const {
  if (const auto* bundle = std::get_if<ManagedBundleError>(&cause)) return bundle->description();
  return std::get<SystemError>(cause).description();
}

ManagedProfileStore::ManagedProfileStore(const fs::path& storageRoot, Keychain& keychain, UserDefaults& defaults,
                                         const InstallIdentityStore* installs)
    : root_(storageRoot / "managed" / "profiles"), keychain_(keychain), defaults_(defaults), installs_(installs) {
  std::error_code ec;
  fs::create_directories(root_, ec);  // a failure shows in the operations that follow
}

fs::path ManagedProfileStore::profileDir(const UUID& id) const { return root_ / lowercaseId(id); }
fs::path ManagedProfileStore::mtlsDir(const UUID& id) const { return profileDir(id) / "mtls"; }
fs::path ManagedProfileStore::mtlsCertURL(const UUID& id) const { return mtlsDir(id) / "cert.pem"; }
fs::path ManagedProfileStore::mtlsCAURL(const UUID& id) const { return mtlsDir(id) / "ca.pem"; }
fs::path ManagedProfileStore::assetPath(const UUID& profileId, const std::string& filename) const {
  return profileDir(profileId) / "assets" / filename;
}

std::vector<ManagedProfile> ManagedProfileStore::loadAll() {
  std::lock_guard lock(mutex_);
  if (!diskLoaded_ || cache_.empty()) loadFromDiskLocked();
  std::vector<ManagedProfile> profiles;
  profiles.reserve(cache_.size());
  for (const auto& [id, profile] : cache_) profiles.push_back(profile);
  return profiles;
}

std::optional<ManagedProfile> ManagedProfileStore::profile(const UUID& id) {
  for (auto& profile : loadAll()) {
    if (profile.id == id) return profile;
  }
  return std::nullopt;
}

void ManagedProfileStore::loadFromDiskLocked() {
  diskLoaded_ = true;
  std::map<UUID, ManagedProfile> loaded;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    auto dirId = UUID::parse(unicode::uppercased(name));
    if (!dirId) continue;
    auto bytes = readFile(profileDir(*dirId) / "profile.json");
    if (!bytes) continue;
    auto json = parseOutsideJSON(*bytes, kMaxManifestNesting);  // the record, as deep as its manifest
    if (json.is_discarded()) continue;
    auto profile = ManagedProfile::fromJSON(json);
    if (!profile) continue;
    // A record filed under another profile's folder would be checked against
    // the wrong manifest.
    Result<void, ManagedBundleError> verified = fail(signatureInvalid());
    if (profile->id == *dirId) verified = verifyLocked(*profile);
    if (!verified) {
      logLine(kManagedProfileStoreTag, "skipping " + dirId->string() + " \u2014 " + verified.error().description());
      continue;
    }
    loaded[*dirId] = std::move(profile).value();
  }
  cache_ = std::move(loaded);
}

Result<void, ManagedBundleError> ManagedProfileStore::verifyLocked(const ManagedProfile& profile) const {
  auto manifest = readManifest(profileDir(profile.id) / "manifest.json");
  if (!manifest) return fail(signatureInvalid());

  // With a pinned key, the profile's own record of its key must be that key
  // (compared as raw bytes) and the signature must verify against it.
  std::optional<Ed25519PublicKey> pinned = installs_ ? installs_->pinnedSigningKey(profile.installId) : std::nullopt;
  Result<bool, ManagedBundleError> valid = false;
  if (pinned) {
    auto recorded = ManagedBundleCrypto::ed25519PublicKey(profile.signingKeyPublicPem);
    if (!recorded || recorded->raw() != pinned->raw()) return fail(signatureInvalid());
    valid = ManagedBundleCrypto::verify(*manifest, profile.manifestSignatureB64, *pinned);
  } else {
    valid = ManagedBundleCrypto::verify(*manifest, profile.manifestSignatureB64, profile.signingKeyPublicPem);
  }
  if (!valid || !*valid) return fail(signatureInvalid());
  if (!matchesManifest(profile, *manifest)) return fail(signatureInvalid());

  for (const auto& asset : profile.assets) {
    if (!ManagedProfileSync::isSafeAssetFilename(asset.filename))
      return fail(ManagedBundleError::assetHashMismatch(asset.filename));
    auto bytes = readFile(assetPath(profile.id, asset.filename));
    if (!bytes) return fail(ManagedBundleError::assetMissing(asset.filename));
    if (sha256Hex(*bytes) != asset.sha256) return fail(ManagedBundleError::assetHashMismatch(asset.filename));
  }
  return {};
}

Result<void, ManagedProfileStoreError> ManagedProfileStore::save(
    const ManagedProfile& profile, const std::map<std::string, std::string>& assetsPlaintext,
    const std::string& rawManifestJSON) {
  std::lock_guard lock(mutex_);
  if (!diskLoaded_) loadFromDiskLocked();

  // 1. Names, before anything is written.
  for (const auto& asset : profile.assets) {
    if (!ManagedProfileSync::isSafeAssetFilename(asset.filename))
      return fail(ManagedProfileStoreError{ManagedBundleError::assetHashMismatch(asset.filename)});
  }
  for (const auto& [name, bytes] : assetsPlaintext) {
    if (!ManagedProfileSync::isSafeAssetFilename(name))
      return fail(ManagedProfileStoreError{ManagedBundleError::assetHashMismatch(name)});
  }
  step(1);

  // 2. Folders.
  fs::path dir = profileDir(profile.id);
  fs::path assetsDir = dir / "assets";
  std::error_code ec;
  for (const auto& folder : {dir, assetsDir, mtlsDir(profile.id)}) {
    fs::create_directories(folder, ec);
    if (ec) return systemFailure("create " + folder.string(), ec);
  }
  step(2);

  // 3. The manifest.
  if (auto written = writeFileAtomically(dir / "manifest.json", rawManifestJSON, kFileMode); !written)
    return fail(ManagedProfileStoreError{written.error()});
  step(3);

  // 4. Assets the new version does not list, hidden ones too.
  std::set<std::string> listed;
  for (const auto& asset : profile.assets) listed.insert(asset.filename);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(assetsDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!listed.contains(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // a link goes, never what it points to
  }
  step(4);

  // 5. The assets, each checked to land inside the assets folder.
  std::string assetsPrefix = assetsDir.lexically_normal().string() + "/";
  for (const auto& [name, bytes] : assetsPlaintext) {
    fs::path target = (assetsDir / name).lexically_normal();
    if (!target.string().starts_with(assetsPrefix))
      return fail(ManagedProfileStoreError{ManagedBundleError::assetHashMismatch(name)});
    if (auto written = writeFileAtomically(target, bytes, kFileMode); !written)
      return fail(ManagedProfileStoreError{written.error()});
  }
  step(5);

  // 6. The record, last: until it is in place the previous one stands.
  std::string record = profile.toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = writeFileAtomically(dir / "profile.json", record, kFileMode); !written)
    return fail(ManagedProfileStoreError{written.error()});
  step(6);

  cache_[profile.id] = profile;
  return {};
}

void ManagedProfileStore::remove(const UUID& id) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove_all(profileDir(id), ec);
  cache_.erase(id);
  ProfilePrefs(defaults_).clear(id);
}

void ManagedProfileStore::removeAll() {
  std::lock_guard lock(mutex_);
  std::vector<UUID> cached;
  for (const auto& [id, profile] : cache_) cached.push_back(id);
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::create_directories(root_, ec);
  cache_.clear();
  diskLoaded_ = true;  // the disk holds nothing now
  ProfilePrefs prefs(defaults_);
  for (const auto& id : cached) prefs.clear(id);
}

std::optional<ManagedMTLSMaterial> ManagedProfileStore::mtlsMaterial(const UUID& profileId) {
  auto material = readMTLSMaterial(profileId);
  if (!material) return std::nullopt;
  return std::move(*material);
}

Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> ManagedProfileStore::readMTLSMaterial(
    const UUID& profileId) {
  // The key is read without the store's lock: a keyring that hangs must not
  // hold up the main sequence's reads of the profiles.
  auto item = keychain_.read(ManagedProfileSync::mtlsKeychainService, ManagedProfileSync::mtlsKeychainAccount(profileId));
  if (!item) return fail(item.error());
  std::lock_guard lock(mutex_);
  if (!*item || (*item)->empty()) return std::optional<ManagedMTLSMaterial>();
  auto key = RSAPrivateKey::fromPKCS1DER(**item);
  if (!key || key->bits() < minimumMTLSKeyBits) return std::optional<ManagedMTLSMaterial>();
  auto read = [](const fs::path& path) -> std::optional<std::string> {
    auto text = readFile(path);
    if (!text) return std::nullopt;
    return std::move(text).value();
  };
  auto belongs = [&](const std::optional<std::string>& pem) {
    if (!pem) return false;
    auto certificate = X509Certificate::fromPEM(*pem);
    return certificate && certificate->hasPublicKeyOf(*key);
  };
  // The certificate is the one of the key: cert.pem, or during a leaf's
  // switch (and after one whose renames failed) the new certificate waiting
  // beside it. The switch stores the new key before it renames the new PEMs
  // into place (CA first, then the certificate), so the key decides which
  // pair is current and a reader never gets one leaf's certificate with
  // another's key.
  std::optional<std::string> cert;
  std::optional<std::string> ca;
  if (auto current = read(mtlsCertURL(profileId)); belongs(current)) {
    cert = std::move(current);
    ca = read(mtlsCAURL(profileId));
  } else if (auto pending = read(pendingMTLSFile(mtlsCertURL(profileId))); belongs(pending)) {
    cert = std::move(pending);
    ca = read(pendingMTLSFile(mtlsCAURL(profileId)));
    if (!ca) ca = read(mtlsCAURL(profileId));
  }
  if (!cert || !ca) return std::optional<ManagedMTLSMaterial>();
  auto pem = key->pkcs1PEM();
  if (!pem) return std::optional<ManagedMTLSMaterial>();
  return std::optional<ManagedMTLSMaterial>(ManagedMTLSMaterial{std::move(*cert), std::move(*pem), std::move(*ca)});
}

std::optional<nlohmann::json> ManagedProfileStore::settings(const UUID& profileId) {
  auto found = profile(profileId);
  if (!found) return std::nullopt;
  return toJSONObject(found->settings);
}

std::optional<std::string> ManagedProfileStore::traceEndpoint() { return CloudTracePolicy::defaultEndpoint(); }

}  // namespace halcyte
