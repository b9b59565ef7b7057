/*
 * Prepares a private directory with a test profile and its disk, creating what is missing and
 * keeping what is there. prepare() makes the directory first, then loads or writes the document,
 * and creates the disk last, so a document that cannot be parsed throws before a disk is made. If
 * a run stops after writing the document, the next one loads it and adds the disk.
 */
#include "halcyte/gpu-commands/acceptance_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwSystem(const SystemError& error) { throw std::runtime_error(error.description()); }

// Every missing component of `directory` is made 0700, then the last is
// checked to be this user's and tightened.
void makePrivateDirectories(const fs::path& directory) {
  fs::path built;
  for (const auto& part : directory.lexically_normal()) {
    built /= part;
    // For /a/b the parts are "/", "a" and "b", and only the last two need a mkdir. A trailing
    // slash yields an empty part, skipped as well.
    if (part.empty() || built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      throwSystem(SystemError::fromErrno("mkdir " + built.string()));
  }
  if (auto checked = ensurePrivateDirectory(directory, 0700); !checked) throwSystem(checked.error());
}

Profile loadOrCreateProfile(const fs::path& document) {
  std::error_code ec;
  if (fs::exists(document, ec)) {
    auto text = readFile(document);
    if (!text) throwSystem(text.error());
    auto profile = Profile::fromDocumentText(*text);
    if (!profile) throw std::runtime_error(document.string() + ": " + profile.error().description());
    return *profile;
  }
  ProfileSettings settings;
  settings.persistent = true;
  settings.encryptOnDisk = false;
  Profile profile(AcceptanceProfile::profileName, "", std::nullopt, settings);
  if (auto written = writeFileAtomically(document, profile.documentText(), 0600); !written)
    throwSystem(written.error());
  return profile;
}

void createDisk(const fs::path& image, const AcceptanceProfile::FreeBytes& freeBytes) {
  // When the free space is unknown, the check is skipped. The shift turns bytes into MiB:
  // 524288000 free bytes are reported as 500.
  if (auto free = freeBytes(image.parent_path()); free && *free < AcceptanceProfile::diskBytes)
    throw SandboxError::diskFull(*free >> 20, image.parent_path().string());
  // O_EXCL fails on an existing entry, so the file unlinked after a later failure is one this call
  // created.
  UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw GPUTestFailure("Cannot create private acceptance profile disk");
  // Sparse: the size costs nothing until the guest writes.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(AcceptanceProfile::diskBytes)) != 0) {
    // Captured before the unlink, which may overwrite errno.
    auto error = SystemError::fromErrno("truncate " + image.string());
    ::unlink(image.c_str());
    throwSystem(error);
  }
}

}  // namespace

Profile AcceptanceProfile::prepare(const fs::path& directory, const FreeBytes& freeBytes) {
  makePrivateDirectories(directory);
  Profile profile = loadOrCreateProfile(directory / documentName);
  if (!ProfileDisk::diskExists(directory / diskName)) createDisk(directory / diskName, freeBytes);
  return profile;
}

}  // namespace halcyte
