// Reads arbitrary bytes as an extension package and its zip: no input may
// crash, read out of bounds or inflate more than the manifest cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SandboxEngine/profiles/extension_cache.h"

// libarchive converts each zip entry's time with mktime, and glibc reads the
// zone file again on every call while TZ is unset: four file lookups an
// input. TZ naming that same file has it read once, the times unchanged.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", ":/etc/localtime", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view package(reinterpret_cast<const char*>(data), size);  // bytes viewed as a package
  auto zip = halcyte::ExtensionCache::extractZipFromCRX(package);
  if (zip) (void)halcyte::ExtensionCache::readNameFromManifest(*zip);
  (void)halcyte::ExtensionCache::readNameFromManifest(package);
  return 0;
}
