/*
 * Keeps the offered extensions in a function-local static, so every caller gets a reference to the
 * same objects and their ids.
 */
#include "SandboxEngine/profiles/curated_extensions.h"

namespace halcyte {

const std::vector<UserExtension>& CuratedExtensions::all() {
  static const std::vector<UserExtension> extensions = {
      UserExtension("uBlock Origin Lite", "ddkjiahejlhfcafbddmgiahcphecmpfh", true),
      UserExtension("Privacy Badger", "pkehgijcmpdhfbdbbnkijodmdjhbjlgp", true),
  };
  return extensions;
}

}  // namespace halcyte
