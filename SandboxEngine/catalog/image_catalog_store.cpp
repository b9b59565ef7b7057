/*
 * Turns catalog bytes, from disk or from the network, into the catalog in force. Both routes pass
 * ImageCatalog::parse and then isSignatureValid before cachedRemote_ is set, so effective() can
 * choose between it and the baseline without checking again. The distribution supplies the magic
 * line, the baseline and the key, the last two through callbacks. lock_ covers only cachedRemote_,
 * since the other members keep the values the constructor gave them. BaseImageState, at the end,
 * does not depend on the store: it converts the installed disk's record to and from JSON.
 */
#include "SandboxEngine/catalog/image_catalog_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/core/encoding.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/ed25519.h"
#include "Platform/http/http_client.h"
#include "Platform/http/url.h"
#include "SandboxEngine/base/source_resources.h"

// Build settings (see this folder's CMakeLists.txt).
#ifndef HALCYTE_CATALOG_PUBLIC_KEY
#error "HALCYTE_CATALOG_PUBLIC_KEY must be set by the build"
#endif
#ifndef HALCYTE_IMAGE_SERVER_BASE
#error "HALCYTE_IMAGE_SERVER_BASE must be set by the build"
#endif

namespace halcyte {
namespace fs = std::filesystem;
namespace {

// The fixed first line of the browser distribution's signed text.
constexpr const char* kBrowserSigningMagic = "halcyte-browser-img-catalog-v1";
// The magic is part of the signed bytes, so a stray edit would make signatures over the old text
// fail. An edit that changes its length stops the build here.
static_assert(std::char_traits<char>::length(kBrowserSigningMagic) == 30);

// A catalog is a few kilobytes; the cap keeps a misbehaving server from
// filling memory before the document can be refused.
constexpr std::size_t kMaxCatalogBytes = 4u << 20;
// Both the whole fetch and the longest pause between data.
constexpr std::chrono::seconds kCatalogTimeout{60};

// The application's resource folder: installed beside the executable
// (<prefix>/bin/halcyte and <prefix>/share/halcyte/resources), else the
// source tree's resources/ when running from a build directory.
fs::path resourceDirectory() {
  // The error_code overloads report failure without throwing, so an unreadable link or a missing
  // folder simply leads to the source tree. For /opt/x/bin/halcyte the two parent_path() calls
  // give /opt/x, hence /opt/x/share/halcyte/resources.
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path installed = executable.parent_path().parent_path() / "share" / "halcyte" / "resources";
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(built::kSourceResources);
}

}  // namespace

const ImageDistribution& ImageDistribution::browser() {
  // Built on the first call, and the language makes concurrent first calls wait. storageRoot() is
  // therefore read once, while the two lambdas do their work anew each time they are called.
  static const ImageDistribution distribution{
      "browser-images",
      kBrowserSigningMagic,
      "browser-img-catalog.json",
      // The storage root's own name, so the cache lies beside the image files.
      storageRoot().filename().string(),
      [] { return ImageCatalog::loadBaseline(resourceDirectory(), "browser-img-catalog"); },
      [] { return ImageCatalogStore::pinnedPublicKeyBase64(); },
  };
  return distribution;
}

// distribution_ is declared before baseline_ and so is initialised first; swapping the
// declarations would call loadBaseline on an object not yet constructed. An empty callback selects
// the embedded fallback.
ImageCatalogStore::ImageCatalogStore(ImageDistribution distribution, std::optional<fs::path> supportDir)
    : distribution_(std::move(distribution)),
      baseline_(distribution_.loadBaseline ? distribution_.loadBaseline() : ImageCatalog::embeddedFallback()) {
  // For the browser distribution this is the storage root again: with a root of /d/img the parent
  // is /d and the folder name is img.
  fs::path folder = supportDir ? *supportDir : storageRoot().parent_path() / distribution_.defaultSupportDirName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  cacheURL_ = folder / distribution_.cacheFileName;

  auto bytes = readFile(cacheURL_);
  if (!bytes) return;
  auto cached = ImageCatalog::parse(*bytes);
  // A cache that no longer verifies is ignored and left for the next
  // accepted refresh to replace.
  if (cached && isSignatureValid(*cached)) cachedRemote_ = std::move(cached).value();
}

ImageCatalogStore& ImageCatalogStore::browser() {
  static ImageCatalogStore store(ImageDistribution::browser(), std::nullopt);
  return store;
}

// Copies under the lock, so a refresh on another thread cannot change the catalog while the caller
// reads it.
ImageCatalog ImageCatalogStore::effective() const {
  std::lock_guard guard(lock_);
  return cachedRemote_ ? *cachedRemote_ : baseline_;
}

std::optional<ImageCatalog> ImageCatalogStore::remote() const {
  std::lock_guard guard(lock_);
  return cachedRemote_;
}

std::optional<ImageCatalog> ImageCatalogStore::refresh(const std::optional<std::string>& from, HTTPClient& client,
                                                       std::string* failure) {
  HTTPRequest request;
  request.url = from ? *from : refreshURL();
  request.timeout = kCatalogTimeout;
  request.stallTimeout = kCatalogTimeout;
  request.noCache = true;
  // 4u << 20 is 4,194,304 bytes.
  request.maxBodyBytes = kMaxCatalogBytes;
  // Gives every refusal below the same result. A null `failure` just drops the reason.
  auto refused = [failure](std::string reason) -> std::optional<ImageCatalog> {
    if (failure) *failure = std::move(reason);
    return std::nullopt;
  };

  HTTPResponse response;
  try {
    response = client.perform(request);
  } catch (const HTTPError& error) {
    return refused(error.description());
  }
  // Status 0 is a non-HTTP (file) URL, which has no status to check.
  if (response.status != 0 && !response.successful())
    return refused("The server answered HTTP " + std::to_string(response.status) + ".");
  // The signature covers text rebuilt from the decoded fields, not the raw body, so decoding has
  // to come before verification.
  auto parsed = ImageCatalog::parse(response.body);
  if (!parsed) return refused("The catalog could not be read.");
  if (!isSignatureValid(*parsed)) return refused("The catalog's signature does not verify.");
  ImageCatalog accepted = std::move(parsed).value();

  {
    std::lock_guard guard(lock_);
    // Comparing and storing under one lock keeps two concurrent refreshes from both passing
    // against the same old catalog and leaving the older one in force. Both signatures are
    // present, because isSignatureValid refuses a catalog without one.
    if (cachedRemote_ && accepted.signature->signedAt < cachedRemote_->signature->signedAt)
      return refused("The catalog is older than the one already held.");
    cachedRemote_ = accepted;
  }
  // A failed write leaves the new catalog in force for this run only.
  (void)writeFileAtomically(cacheURL_, response.body);
  return accepted;
}

std::string ImageCatalogStore::refreshURL() const {
  const std::string relative = distribution_.catalogPrefix + "/img-catalog.json";
  // An override that is set but does not resolve falls through to the default base. Plain
  // concatenation is the last resort, so a caller always gets some text to fetch.
  if (auto base = overrideBase())
    if (auto resolved = resolveURLReference(*base, relative)) return *resolved;
  return resolveURLReference(defaultPublicBase(), relative).value_or(defaultPublicBase() + relative);
}

std::optional<std::string> ImageCatalogStore::artifactURL(std::string_view path, std::string_view base) {
  return resolveURLReference(base, path);
}

std::string ImageCatalogStore::defaultPublicBase() { return HALCYTE_IMAGE_SERVER_BASE; }

std::optional<std::string> ImageCatalogStore::overrideBase() {
  const char* value = std::getenv("HALCYTE_IMAGE_CATALOG_BASE");
  if (!value || !*value) return std::nullopt;
  std::string base = value;
  if (base.back() != '/') base += '/';
  if (!isAbsoluteURL(base)) return std::nullopt;
  return base;
}

std::string ImageCatalogStore::publicBase() { return overrideBase().value_or(defaultPublicBase()); }

std::string ImageCatalogStore::pinnedPublicKeyBase64(const std::optional<std::string>& infoJSON) {
  if (infoJSON) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an
    // object, and so ends at the built-in key.
    auto info = nlohmann::json::parse(*infoJSON, nullptr, false);
    if (info.is_object()) {
      auto entry = info.find("SUPublicEDKey");
      // Returned unchecked: a string that is no usable key does not fall back to the built-in one
      // but makes each verification fail.
      if (entry != info.end() && entry->is_string()) return entry->get<std::string>();
    }
  }
  return HALCYTE_CATALOG_PUBLIC_KEY;
}

std::string ImageCatalogStore::pinnedPublicKeyBase64() {
  auto info = readFile(resourceDirectory() / "info.json");
  return pinnedPublicKeyBase64(info ? std::optional<std::string>(*info) : std::nullopt);
}

bool ImageCatalogStore::isSignatureValid(const ImageCatalog& catalog, std::string_view magic,
                                         std::string_view publicKeyBase64) {
  if (!catalog.signature) return false;
  // The payload is rebuilt with the catalog's own signedAt, so changing that time breaks the
  // signature like any other signed field.
  auto payload = catalog.signingPayload(catalog.signature->signedAt, magic);
  if (!payload) return false;
  auto signature = base64Decode(catalog.signature->edSignature);
  if (!signature) return false;
  auto keyBytes = base64Decode(publicKeyBase64);
  if (!keyBytes) return false;
  auto key = Ed25519PublicKey::fromRaw(*keyBytes);
  if (!key) return false;
  return key->verify(*payload, *signature);
}

bool ImageCatalogStore::isSignatureValid(const ImageCatalog& catalog) const {
  // Fetched per call, so for the browser distribution an edited info.json counts from the next
  // verification on.
  const std::string key =
      distribution_.verificationKeyBase64 ? distribution_.verificationKeyBase64() : pinnedPublicKeyBase64();
  return isSignatureValid(catalog, distribution_.signingMagic, key);
}

std::string BaseImageState::toJSON() const {
  nlohmann::json document;  // std::map keys: sorted
  document["appliedStepUUIDs"] = appliedStepUUIDs;
  if (imageUUID) document["imageUUID"] = *imageUUID;
  document["version"] = version;
  return document.dump(2);
}

std::optional<BaseImageState> BaseImageState::fromJSON(std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  BaseImageState state;
  auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return std::nullopt;
  state.version = version->get<std::string>();
  auto applied = document.find("appliedStepUUIDs");
  if (applied == document.end() || !applied->is_array()) return std::nullopt;
  // One entry that is not a string rejects the whole document; a shortened list would make applied
  // steps look pending.
  for (const auto& uuid : *applied) {
    if (!uuid.is_string()) return std::nullopt;
    state.appliedStepUUIDs.push_back(uuid.get<std::string>());
  }
  auto image = document.find("imageUUID");
  // A null imageUUID reads like a missing one, although toJSON() leaves the key out.
  if (image != document.end() && !image->is_null()) {
    if (!image->is_string()) return std::nullopt;
    state.imageUUID = image->get<std::string>();
  }
  return state;
}

std::optional<BaseImageState> BaseImageState::read(const fs::path& file) {
  auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  return fromJSON(*bytes);
}

BaseImageState BaseImageState::applying(const std::vector<std::string>& uuids) const {
  // The set both drops repeats and sorts: {"b","a"} with {"a","c"} gives a, b, c. Existing steps
  // are sorted too, so even an empty `uuids` can give a state that differs from this one under ==.
  std::set<std::string> all(appliedStepUUIDs.begin(), appliedStepUUIDs.end());
  all.insert(uuids.begin(), uuids.end());
  BaseImageState next = *this;
  next.appliedStepUUIDs.assign(all.begin(), all.end());
  return next;
}

}  // namespace halcyte
