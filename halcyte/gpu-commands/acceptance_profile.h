#pragma once

// gpu-browser's private acceptance profile: a directory (0700, its missing
// parents too) holding the profile document `test-profile.json` and the
// profile disk `profile.img`, a sparse 1 GiB file (0600). An existing
// document and disk are reused unchanged, so a second run finds the same
// profile and disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

struct AcceptanceProfile {
  static constexpr const char* documentName = "test-profile.json";
  static constexpr const char* diskName = "profile.img";
  static constexpr std::uint64_t diskBytes = 1073741824ull;
  static constexpr const char* profileName = "Shared window acceptance";

  using FreeBytes = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  // Makes or reuses the directory, the document and the disk; throws the
  // file system's, the document's or the disk-space error, or
  // GPUTestFailure("Cannot create private acceptance profile disk").
  static Profile prepare(const std::filesystem::path& directory, const FreeBytes& freeBytes);
};

}  // namespace halcyte
