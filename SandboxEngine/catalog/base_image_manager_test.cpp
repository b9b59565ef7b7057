/*
 * Exercises the base image handling on real files in temporary directories: size labels, the
 * sparse disk and its refusals, the three-file existence rule, and the point where building and
 * booting stop on Linux. The cases build on their own earlier steps, reusing one disk file or one
 * storage directory, so the order of statements within a test matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/base_image_manager.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

TEST(BaseImageManager, LabelsDiskSizes) {
  // 1023 and 1024 sit on either side of the change of unit, and 1536 shows that the fraction is
  // cut, not rounded.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {512, "512MB"}, {1023, "1023MB"}, {1024, "1GB"}, {1536, "1GB"}, {65536, "64GB"}};
  for (const auto& [size, label] : cases) EXPECT_EQ(BaseImageManager::diskSizeLabel(size), label);
}

// The system disk is sparse and exactly sized; 1 GiB free is enough, one
// byte less is refused with the megabytes available, and a size beyond the
// largest file offset is refused before the file is sized.
TEST(BaseImageManager, CreatesASparseDiskOnlyWithRoomForIt) {
  testing::TempDir dir;
  const fs::path disk = dir / "base.img";
  // This overload asks the real volume, so the test needs 1 GiB free where the temporary directory
  // lives.
  BaseImageManager::createSparseDiskImage(disk, 65536);
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 65536ull << 20);
  // st_blocks counts units of 512 bytes, so fewer than 64 means under 32 KiB allocated for a 64
  // GiB file.
  EXPECT_LT(st.st_blocks, 64);

  // Stating the free bytes makes the boundary independent of the host. The call also cuts the disk
  // to 16 MiB, the size checked at the end.
  BaseImageManager::createSparseDiskImage(disk, 16, 1ull << 30);
  try {
    BaseImageManager::createSparseDiskImage(disk, 16, (1ull << 30) - 1);
    ADD_FAILURE() << "no diskFull";
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.description(), "Not enough free disk space at " + dir.path().string() +
                                       " (1023 MB available). Free up space and try again.");
  }
  try {
    // 2^43 MiB is 2^63 bytes, one more than a signed 64-bit offset can hold. The absent free space
    // skips the earlier check.
    BaseImageManager::createSparseDiskImage(disk, 1ull << 43, std::nullopt);
    ADD_FAILURE() << "no diskCreationFailed";
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.code(), SandboxError::Code::diskCreationFailed);
  }
  // The size from the last successful call shows that neither refusal truncated the file.
  EXPECT_EQ(fs::file_size(disk), 16ull << 20);
  // With no parent directory, it is the open that fails.
  EXPECT_THROW(BaseImageManager::createSparseDiskImage(dir / "missing" / "base.img", 16, std::nullopt), SandboxError);
}

TEST(BaseImageManager, ExistsOnlyWithAllThreeFiles) {
  testing::TempDir dir;
  BaseImageManager manager(dir.path());
  // The cached restore image alone must not count as a base image.
  ASSERT_TRUE(writeFileAtomically(dir / "restore.ipsw", "cached"));
  for (const char* name : {"base.img", "base-aux.img"}) {
    // Each pass checks before adding its file, so zero and one present file are covered here and
    // two after the loop.
    EXPECT_FALSE(manager.baseImageExists());
    ASSERT_TRUE(writeFileAtomically(dir / name, ""));
  }
  EXPECT_FALSE(manager.baseImageExists());
  manager.saveMetadata(BaseImageMetadata("model", "machine", "24A335"));
  EXPECT_TRUE(manager.baseImageExists());
  EXPECT_EQ(manager.loadMetadata().macOSVersion, "24A335");
}

// No Linux host can install or boot macOS: the build stops at the restore
// image with the hardware error and touches no image file, and booting
// checks the stored identity first.
TEST(BaseImageManager, ReportsUnsupportedHardwareOnLinux) {
  testing::TempDir dir;
  BaseImageManager manager(dir / "store");
  std::vector<ProgressEvent> events;
  try {
    manager.createBaseImage(65536, [&](const ProgressEvent& event) { events.push_back(event); });
    ADD_FAILURE() << "built a macOS image";
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.code(), SandboxError::Code::unsupportedHardware);
  }
  EXPECT_EQ(events, std::vector<ProgressEvent>{ProgressEvent::stepStart("Fetching latest macOS restore image metadata")});
  // is_empty throws for a missing path, so this also shows that the build created the directory.
  EXPECT_TRUE(fs::is_empty(dir / "store"));

  // The stored record gets better step by step: no file, a file that does not decode, an empty
  // model, then a complete record that reaches the hardware error.
  EXPECT_THROW(manager.bootBaseImage(VMConfig()), fs::filesystem_error);
  ASSERT_TRUE(writeFileAtomically(dir / "store" / "base.json", "{}"));
  EXPECT_THROW(manager.bootBaseImage(VMConfig()), SandboxError);
  manager.saveMetadata(BaseImageMetadata("", "machine", "24A335"));
  try {
    manager.bootBaseImage(VMConfig());
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.description(), "Base image metadata is corrupt: Invalid hardware model data");
  }
  manager.saveMetadata(BaseImageMetadata("model", "machine", "24A335"));
  try {
    manager.bootBaseImage(VMConfig());
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.code(), SandboxError::Code::unsupportedHardware);
  }
}

}  // namespace
}  // namespace halcyte
