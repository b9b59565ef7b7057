#pragma once

// The raw target disk of a local build: a sparse regular file of a whole
// number of MiB, which takes space only as the installer fills it.

#include <cstdint>
#include <filesystem>

namespace halcyte {

// Replaces any file at `path` with a sparse file (mode 0644) of exactly
// sizeMB × 1,048,576 bytes. Throws SandboxError::diskCreationFailed; a size
// beyond the largest file length is refused before any file is touched.
void createRawDisk(const std::filesystem::path& path, std::uint64_t sizeMB);

}  // namespace halcyte
