/*
 * Supplies the catalog tests with a filled-in catalog and a way to sign it. signedCatalog()
 * derives the canonical text from the catalog it is given, signs it with the caller's key and
 * stores the result in the copy it returns, so the original stays unsigned.
 */
#pragma once

// Catalog fixtures for the catalog tests: a representative catalog and
// signing with a key pair made in the test.

#include <string>

#include "Platform/core/encoding.h"
#include "Platform/crypto/ed25519.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/catalog/image_catalog_store.h"

namespace halcyte::testing {

inline constexpr const char* kTestMagic = "halcyte-browser-img-catalog-v1";

// The values are unsorted and mixed on purpose: the steps run as a, c, b but are signed as a, b,
// c, the digests differ in letter case, and some texts hold line breaks or non-ASCII characters.
inline ImageCatalog sampleCatalog() {
  ImageCatalog catalog;
  RemoteBaseImage image;
  image.uuid = "IMG-1";
  image.version = "2025.10";
  image.description = "Base image \u00e9t\u00e9\nsecond line";
  image.disk = {"disk/linux-base.img.gz", "ABCDEF0123", 1000, 4000, "gzip"};
  RemoteBaseImage::BootFile vmlinuz;
  // The cast assigns only the inherited artifact fields; the name is set separately.
  static_cast<CatalogArtifact&>(vmlinuz) = {"boot/vmlinuz.gz", "aa", 10, 20, "gzip"};
  vmlinuz.name = "vmlinuz";
  RemoteBaseImage::BootFile initrd;
  static_cast<CatalogArtifact&>(initrd) = {"boot/initrd.gz", "BB", 30, 40, "gzip"};
  initrd.name = "initrd";
  image.boot = std::vector<RemoteBaseImage::BootFile>{vmlinuz, initrd};
  catalog.image = image;
  catalog.postinstall = {
      {"b", 2, "Fonts", "apk add font-noto", std::nullopt},
      {"c", 1, "Codecs", "apk add ffmpeg", false},
      {"a", 1, "Tools \u2713", "echo 'x=y'\napk add jq", true},
  };
  return catalog;
}

// Signs `catalog` as of `signedAt`; returns it for chaining.
inline ImageCatalog signedCatalog(ImageCatalog catalog, const Ed25519PrivateKey& key,
                                  const std::string& signedAt = "2025-10-01T00:00:00Z",
                                  const std::string& magic = kTestMagic) {
  // The payload does not cover the signature field, so a signed catalog can be signed again.
  // Without an image there is no payload, and the text stored instead decodes to three bytes, too
  // short for an Ed25519 signature.
  auto payload = catalog.signingPayload(signedAt, magic);
  catalog.signature = ImageCatalog::Signature{signedAt, payload ? base64Encode(key.sign(*payload)) : "AAAA"};
  return catalog;
}

inline std::string publicKeyBase64(const Ed25519PrivateKey& key) { return base64Encode(key.publicKey().raw()); }

}  // namespace halcyte::testing
