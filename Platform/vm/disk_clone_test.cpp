/*
 * Checks cloneDisk, divergedBytes and freeSpace on real files in a temporary directory. Which kind
 * of clone comes back depends on the file system there, so the tests branch on the returned kind
 * or skip when a reflink makes the expected failure impossible. The failure tests also check the
 * directory afterwards, since a failed clone must neither leave a file nor touch an existing one.
 */
#include "Platform/vm/disk_clone.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/core/subprocess.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

// Writes whole blocks only, so a size is rounded down to a multiple of kMiB. The stream closes on
// return, which puts the data in the file before a test clones it.
void writeBase(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\x5a');
  for (std::uint64_t i = 0; i < size / kMiB; ++i) out << block;
}

bool haveQemuTools() { return runSubprocess({"qemu-img", "--version"}).ok(); }

// Whatever the file system offers, a fresh clone costs nothing and a guest
// write shows up as divergence; the clone always boots as the base did.
TEST(DiskClone, CloneSharesTheBaseUntilWrittenAndCountsDivergence) {
  if (!haveQemuTools()) GTEST_SKIP() << "qemu-utils is not installed";
  TempDir dir;
  writeBase(dir / "base.img", 8 * kMiB);
  auto clone = cloneDisk(dir / "base.img", dir / "session.img");
  ASSERT_TRUE(clone) << clone.error().detail;
  EXPECT_EQ(fs::status(clone->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto fresh = divergedBytes(*clone);
  ASSERT_TRUE(fresh);
  // The bound is not zero because a new overlay already allocates blocks for its own qcow2
  // metadata.
  EXPECT_LT(*fresh, kMiB);

  if (clone->kind == DiskCloneKind::qcow2Overlay) {
    EXPECT_EQ(clone->format(), VirtualMachineConfiguration::DiskFormat::qcow2);
    auto info = runSubprocess({"qemu-img", "info", "--output=json", clone->path.string()});
    ASSERT_TRUE(info);
    auto json = nlohmann::json::parse(info->standardOutput);
    EXPECT_EQ(json["format"], "qcow2");
    EXPECT_EQ(json["backing-filename"], (dir / "base.img").string());
    // The write has to go through the qcow2 format: plain bytes at offset 0 would overwrite the
    // overlay's header.
    auto write = runSubprocess({"qemu-io", "-f", "qcow2", "-c", "write -P 0xab 0 2M", clone->path.string()});
    ASSERT_TRUE(write && write->status.success());
  } else {
    EXPECT_EQ(clone->format(), VirtualMachineConfiguration::DiskFormat::raw);
    // Opening with both in and out keeps the contents; out alone would truncate the clone. The
    // stream closes with this block, before the divergence is measured.
    std::fstream out(clone->path, std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(2 * kMiB, '\xab');
  }
  auto written = divergedBytes(*clone);
  ASSERT_TRUE(written);
  EXPECT_GE(*written, 2 * kMiB);
  // A full copy would count the whole 8 MiB, so staying below it shows that the unwritten part is
  // still shared.
  EXPECT_LT(*written, 8 * kMiB);
}

// No silent full copy: without reflink and with the overlay refused, the
// clone fails and leaves nothing behind.
TEST(DiskClone, RefusesToCopyWhereReflinkIsMissing) {
  TempDir dir;
  writeBase(dir / "base.img", kMiB);
  auto clone = cloneDisk(dir / "base.img", dir / "session.img", {OverlayFallback::refused});
  if (clone) GTEST_SKIP() << "this file system supports reflink clones";
  EXPECT_EQ(clone.error().error, DiskCloneError::cloneUnsupported);
  EXPECT_FALSE(fs::exists(dir / "session.img"));
}

TEST(DiskClone, FailuresAreClearAndLeaveNothingBehind) {
  TempDir dir;
  writeBase(dir / "base.img", kMiB);
  EXPECT_EQ(cloneDisk(dir / "missing.img", dir / "a.img").error().error, DiskCloneError::sourceMissing);
  EXPECT_FALSE(fs::exists(dir / "a.img"));

  std::ofstream(dir / "taken.img") << "keep me";
  EXPECT_EQ(cloneDisk(dir / "base.img", dir / "taken.img").error().error, DiskCloneError::destinationExists);
  std::ifstream kept(dir / "taken.img");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

  // Only the overlay path runs qemu-img, so a tool path that does not exist fails there and
  // nowhere else.
  auto noTool = cloneDisk(dir / "base.img", dir / "b.img", {OverlayFallback::allowed, "/nonexistent/qemu-img"});
  if (noTool) GTEST_SKIP() << "this file system supports reflink clones";
  EXPECT_EQ(noTool.error().error, DiskCloneError::overlayFailed);
  EXPECT_FALSE(fs::exists(dir / "b.img"));
  EXPECT_FALSE(noTool.error().description().empty());
}

TEST(DiskClone, FreeSpaceComesFromTheFileSystem) {
  TempDir dir;
  auto space = freeSpace(dir.path());
  ASSERT_TRUE(space);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // Free space can change between the two calls, so it is held against the file system's total
  // size instead of an exact figure.
  EXPECT_LE(*space, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(freeSpace(dir / "missing"));
}

}  // namespace
}  // namespace halcyte
