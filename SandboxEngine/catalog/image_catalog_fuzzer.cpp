// Untrusted catalog bytes through decoding, the signed text, step ordering
// and verification: none may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/catalog/image_catalog_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  auto catalog = ImageCatalog::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!catalog) return 0;
  (void)catalog->signingPayload("2025-01-01T00:00:00Z", "halcyte-browser-img-catalog-v1");
  (void)catalog->pendingSteps({"a"});
  if (catalog->image) (void)catalog->image->bootFile("vmlinuz");
  (void)ImageCatalogStore::isSignatureValid(*catalog, "halcyte-browser-img-catalog-v1",
                                            "2iacQ2HWAOiNfjivz48rt9dHMMxryRKZZ2P2r9F9pMw=");
  (void)ImageCatalog::parse(catalog->toJSON());
  return 0;
}
