// Reads arbitrary bytes as an extension package and its zip: no input may
// crash, read out of bounds or inflate more than the manifest cap.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/profiles/extension_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view package(reinterpret_cast<const char*>(data), size);  // bytes viewed as a package
  auto zip = halcyte::ExtensionCache::extractZipFromCRX(package);
  if (zip) (void)halcyte::ExtensionCache::readNameFromManifest(*zip);
  (void)halcyte::ExtensionCache::readNameFromManifest(package);
  return 0;
}
