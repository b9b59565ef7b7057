// The canonicalisation check, apart from the other egress checks so that its
// fuzzer links the canonicaliser alone rather than the policy engine.

#include "SandboxEngine/egress/egress_fuzz_checks_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SandboxEngine/egress/canonical_target.h"

namespace halcyte::fuzz {

namespace {

void canonicalRequire(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

void canonicalize(std::string_view input) {
  for (bool allowEncodedSlash : {false, true}) {
    auto once = CanonicalTarget::canonicalize(input, allowEncodedSlash);
    if (!once) continue;
    const std::string& path = once->path;
    canonicalRequire(!path.empty() && path[0] == '/', "canonical paths begin with /");
    for (size_t i = 0; i < path.size(); ++i) {
      auto b = static_cast<unsigned char>(path[i]);
      canonicalRequire(b > 0x20 && b < 0x7F, "no raw control, blank or non-ASCII bytes");
      if (b == '%') {
        canonicalRequire(i + 2 < path.size(), "escapes are complete");
        for (char h : {path[i + 1], path[i + 2]}) {
          canonicalRequire((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'), "escapes are upper-case hexadecimal");
        }
      }
    }
    size_t start = 1;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      canonicalRequire(segment != "." && segment != "..", "no dot segments");
      canonicalRequire(!segment.empty() || slash == std::string::npos, "no empty inner segment");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Escaping can make the canonical form longer than the input limit allows;
    // within the limit it must be a fixed point.
    if (path.size() <= CanonicalTarget::maxPathBytes) {
      auto twice = CanonicalTarget::canonicalize(path, allowEncodedSlash);
      canonicalRequire(twice.ok() && twice->path == path, "canonicalisation is idempotent");
    }
  }
}

}  // namespace halcyte::fuzz
