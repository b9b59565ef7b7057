#pragma once

// The transfer disk: a 128 MiB raw disk through which the installer VM hands
// the installed kernel and initial RAM disk back to the host. No file
// system; the guest writes it with dd (TransferDiskGuest::kLines):
//
//   offset 0     16 bytes  kernel size K, decimal ASCII, zero-padded
//   offset 16    16 bytes  initial RAM disk size I, the same form
//   offset 32    64 bytes  SHA-256 of the kernel, lower-case hex
//   offset 96    64 bytes  SHA-256 of the initial RAM disk
//   offset 4096  K bytes   the kernel
//   offset 4096 + K rounded up to 4096   I bytes   the initial RAM disk
//
// The guest is not trusted: the sizes must fit the disk and both digests
// must match before anything counts as read.

#include <cstdint>
#include <filesystem>

namespace halcyte::TransferDisk {

inline constexpr std::uint64_t kSize = 134217728;
inline constexpr std::uint64_t kBlock = 4096;

// Replaces any file at `path` with a sparse, zero-filled disk of kSize
// bytes (mode 0644). Throws SandboxError::diskCreationFailed.
void create(const std::filesystem::path& path);

// Checks the header, then copies the kernel and the initial RAM disk to
// their destinations in bounded pieces, verifying each against its digest.
// Throws SandboxError::diskCreationFailed for a bad header, sizes that do
// not fit, a short read or a digest mismatch (a destination written in part
// is removed), and file-system errors unchanged.
void readBootFiles(const std::filesystem::path& transferDisk, const std::filesystem::path& kernelDest,
                   const std::filesystem::path& initrdDest);

}  // namespace halcyte::TransferDisk
