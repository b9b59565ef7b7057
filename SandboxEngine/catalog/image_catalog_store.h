#pragma once

// Keeps, for one image distribution, the baseline catalog shipped with the
// application and the last remote catalog whose signature verified; refreshes
// the remote one from the image server, refuses one signed before the catalog
// it holds, and caches the accepted document so that it survives a restart.
// Also owns the rules that turn catalog paths into artifact URLs.
//
// Thread-safe: any thread may call any member. `refresh` blocks on the
// network, so callers run it on a worker thread. The lock guards only the
// cached remote catalog and is never held across network or file work.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/catalog/image_catalog.h"

namespace halcyte {

class HTTPClient;

struct ImageDistribution {
  std::string catalogPrefix;          // the catalog lies at <prefix>/img-catalog.json
  std::string signingMagic;           // the first line of the signed text
  std::string cacheFileName;          // the cached remote catalog in the support folder
  std::string defaultSupportDirName;  // support folder under the user's data directory
  std::function<ImageCatalog()> loadBaseline;  // callable from any thread
  // The key (base64) that the distribution's catalogs must be signed with,
  // read at each verification; ImageCatalogStore::pinnedPublicKeyBase64 for
  // the browser distribution. Callable from any thread.
  std::function<std::string()> verificationKeyBase64;

  // The browser image distribution, created once.
  static const ImageDistribution& browser();
};

class ImageCatalogStore {
 public:
  // Loads the baseline, creates the support folder (failure ignored) and
  // takes the cache file as the remote catalog when it decodes and verifies.
  // `supportDir` absent: <user data directory>/<defaultSupportDirName>.
  ImageCatalogStore(ImageDistribution distribution, std::optional<std::filesystem::path> supportDir);
  ImageCatalogStore(const ImageCatalogStore&) = delete;
  ImageCatalogStore& operator=(const ImageCatalogStore&) = delete;

  // The shared store of the browser distribution in the default folder.
  static ImageCatalogStore& browser();

  // The cached remote catalog when there is one, else the baseline (a copy).
  ImageCatalog effective() const;
  std::optional<ImageCatalog> remote() const;

  // Fetches the catalog (`from`, or refreshURL()), verifies it and makes it
  // the remote catalog unless it was signed before the one held (compared as
  // text; equal passes). Returns the accepted catalog; every failure gives
  // nothing and leaves the state unchanged, with the reason in `failure` when
  // given. The body is cached byte for byte.
  std::optional<ImageCatalog> refresh(const std::optional<std::string>& from, HTTPClient& client,
                                      std::string* failure = nullptr);

  // <base>/<catalogPrefix>/img-catalog.json, against the override base when
  // that is set and resolves, else against the default base.
  std::string refreshURL() const;

  // `path` resolved against `base` by RFC 3986; absent for an invalid reference.
  static std::optional<std::string> artifactURL(std::string_view path, std::string_view base);

  // The image server's base (a build setting), ending in "/".
  static std::string defaultPublicBase();
  // HALCYTE_IMAGE_CATALOG_BASE with a "/" appended when missing, read at each
  // use; absent when unset, empty or not a URL.
  static std::optional<std::string> overrideBase();
  // overrideBase() when present, else defaultPublicBase().
  static std::string publicBase();

  // The verification key (base64): the "SUPublicEDKey" string of the
  // application's info.json resource when present, else the built-in key (a
  // build setting). A non-string entry is ignored. Read at each use.
  static std::string pinnedPublicKeyBase64();
  // The same rule over a given info.json text (absent: no such file).
  static std::string pinnedPublicKeyBase64(const std::optional<std::string>& infoJSON);

  // False at the first failing check: no signature, no image, malformed
  // base64 (whitespace included) in signature or key, a key that is not 32
  // bytes, or a signature that does not verify.
  static bool isSignatureValid(const ImageCatalog& catalog, std::string_view magic, std::string_view publicKeyBase64);
  bool isSignatureValid(const ImageCatalog& catalog) const;

  const ImageDistribution& distribution() const { return distribution_; }
  const ImageCatalog& baseline() const { return baseline_; }
  const std::filesystem::path& cacheURL() const { return cacheURL_; }

 private:
  const ImageDistribution distribution_;
  const ImageCatalog baseline_;
  std::filesystem::path cacheURL_;
  mutable std::mutex lock_;
  std::optional<ImageCatalog> cachedRemote_;
};

// Which catalog image and post-install steps the installed base disk
// carries ("image-state.json" in the image storage directory).
struct BaseImageState {
  std::optional<std::string> imageUUID;  // absent for a locally built or taken-over disk
  std::string version;
  std::vector<std::string> appliedStepUUIDs;

  BaseImageState() = default;
  BaseImageState(std::optional<std::string> imageUUID, std::string version, std::vector<std::string> appliedStepUUIDs)
      : imageUUID(std::move(imageUUID)), version(std::move(version)), appliedStepUUIDs(std::move(appliedStepUUIDs)) {}

  // Pretty-printed, keys sorted, imageUUID omitted when absent.
  std::string toJSON() const;
  // Absent for anything that is not a valid state document.
  static std::optional<BaseImageState> fromJSON(std::string_view text);
  // The file's state; absent when it is missing, unreadable or undecodable.
  static std::optional<BaseImageState> read(const std::filesystem::path& file);

  // A copy whose applied steps are the union with `uuids`, without repeats,
  // in ascending text order.
  BaseImageState applying(const std::vector<std::string>& uuids) const;

  bool operator==(const BaseImageState&) const = default;
};

}  // namespace halcyte
