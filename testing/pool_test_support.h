#pragma once

// Small pieces the VM pool's tests and benchmark share.

#include <filesystem>

#include "Platform/core/paths.h"
#include "SandboxEngine/vm/ephemeral_disk.h"

namespace halcyte::testing {

// `root`/storage with stand-in image files that pass the pool's image checks.
inline std::filesystem::path writeBootableImage(const std::filesystem::path& root) {
  auto storage = root / "storage";
  std::filesystem::create_directories(storage);
  for (const char* name : {"linux-base.img", "vmlinuz", "initrd"}) (void)writeFileAtomically(storage / name, "x");
  (void)writeFileAtomically(storage / "image-version", "504");
  return storage;
}

// A "clone" that is an empty file, for machines that never read their disk.
inline DiskCloner emptyFileCloner() {
  return [](const std::filesystem::path&, const std::filesystem::path& destination)
             -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
    if (!writeFileAtomically(destination, "")) return fail(std::string("cannot write ") + destination.string());
    return VirtualMachineConfiguration::DiskFormat::raw;
  };
}

}  // namespace halcyte::testing
