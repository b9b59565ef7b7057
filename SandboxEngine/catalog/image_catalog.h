#pragma once

// The signed catalog of the prebuilt Linux browser image: one root disk, the
// boot files, and the post-install steps that add packages to an installed
// image. The catalog is signed with Ed25519 over a canonical text derived
// from its fields (not over the JSON bytes), so formatting, key order and
// unknown keys never affect verification.
//
// Records are plain values; every function here is pure and may be called
// from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

// One downloadable, gzip-compressed artifact as the catalog describes it.
struct CatalogArtifact {
  std::string path;    // URL reference relative to the catalog's base URL
  std::string sha256;  // hex digest of the compressed bytes, either letter case
  std::int64_t compressedBytes = 0;
  std::int64_t uncompressedBytes = 0;
  std::string compression;  // "gzip" is the only one the download accepts

  bool operator==(const CatalogArtifact&) const = default;
};

struct RemoteBaseImage {
  using Disk = CatalogArtifact;

  struct BootFile : CatalogArtifact {
    std::string name;  // "vmlinuz", "initrd", "provisioner-vmlinuz", "provisioner-initrd"
    bool operator==(const BootFile&) const = default;
  };

  std::string uuid;
  std::string version;
  std::string description;
  std::optional<std::string> builtAt;  // never parsed
  Disk disk;
  std::optional<std::vector<BootFile>> boot;

  // The first boot file with exactly this name, in catalog order.
  const BootFile* bootFile(std::string_view name) const;

  bool operator==(const RemoteBaseImage&) const = default;
};

struct PostinstallStep {
  std::string uuid;  // also the step's identity
  std::int64_t seq = 0;
  std::string description;
  std::string command;  // shell text run inside the post-install VM
  std::optional<bool> halcyteac;

  const std::string& id() const { return uuid; }
  bool appliesToAgentCoding() const { return halcyteac.value_or(false); }

  bool operator==(const PostinstallStep&) const = default;
};

// Why a document is not a catalog (for the log; callers treat every case alike).
struct CatalogDecodeError {
  std::string message;
};

struct ImageCatalog {
  struct Signature {
    std::string signedAt;     // compared as text, never parsed
    std::string edSignature;  // standard base64 of the 64-byte signature
    bool operator==(const Signature&) const = default;
  };

  std::int64_t formatVersion = 1;
  std::optional<RemoteBaseImage> image;
  std::vector<PostinstallStep> postinstall;
  std::optional<Signature> signature;

  // Decodes a catalog document. Unknown keys are ignored; optional fields may
  // be absent or null; a missing or mistyped required field fails the whole
  // document.
  static Result<ImageCatalog, CatalogDecodeError> parse(std::string_view json);

  // The catalog named `resource` + ".json" in `directory`, or the embedded
  // fallback when it is missing, unreadable or undecodable. Never verified.
  static ImageCatalog loadBaseline(const std::filesystem::path& directory, std::string_view resource);

  // Format 1, no image, no steps, no signature: never verifies.
  static const ImageCatalog& embeddedFallback();

  // JSON with the field names as keys; absent optional fields are omitted.
  std::string toJSON() const;

  // The canonical signed text for this catalog, stating `signedAt`, with the
  // distribution's fixed first line `magic`. Absent when there is no image.
  std::optional<std::string> signingPayload(std::string_view signedAt, std::string_view magic) const;

  // Execution order: ascending seq, then ascending uuid; ties keep catalog order.
  std::vector<PostinstallStep> sortedSteps() const;
  // sortedSteps() without the steps whose uuid is in `appliedUUIDs` (exact match).
  std::vector<PostinstallStep> pendingSteps(const std::vector<std::string>& appliedUUIDs) const;

  bool operator==(const ImageCatalog&) const = default;
};

// Orders two texts by Unicode code point after canonical composition (NFC);
// byte order for ASCII.
bool catalogTextLess(std::string_view a, std::string_view b);

}  // namespace halcyte
