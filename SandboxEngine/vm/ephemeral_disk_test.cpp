/*
 * Tests the disk's rules on replacing, keeping and deleting files, with a cloner that writes plain
 * text and a free-space figure each test can set. No real clone or full disk is needed: file
 * contents show which disk is in place, and the clone counter shows whether create() got as far as
 * the cloner.
 */
#include "SandboxEngine/vm/ephemeral_disk.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// Clones by writing the base's text, so a test can tell a fresh clone from a
// disk the guest wrote to.
struct Disks : ::testing::Test {
  testing::TempDir dir;
  fs::path base = dir / "linux-base.img";
  int clones = 0;
  std::uint64_t free = 100ull << 30;

  // TMPDIR is set before any disk is constructed, because the constructor builds the session paths
  // from temporaryDirectory().
  void SetUp() override {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    ASSERT_TRUE(writeFileAtomically(base, "base"));
  }
  std::unique_ptr<EphemeralDisk> disk(const std::string& session, std::optional<fs::path> persistAt = std::nullopt) {
    return std::make_unique<EphemeralDisk>(
        base, session, persistAt,
        [this](const fs::path& from, const fs::path& to) -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
          // Counted before the write, so a failed clone counts too.
          ++clones;
          if (!writeFileAtomically(to, readFile(from).valueOr(""))) return fail(std::string("cannot write"));
          return VirtualMachineConfiguration::DiskFormat::raw;
        },
        [this](const fs::path&) { return std::optional<std::uint64_t>(free); });
  }
};

TEST_F(Disks, SessionClonesAreReplacedAndDeletedOnce) {
  auto session = disk("abc");
  EXPECT_EQ(session->ephemeralURL(), temporaryDirectory() / "halcyte" / "session-abc.img");
  EXPECT_EQ(session->ephemeralAuxURL(), temporaryDirectory() / "halcyte" / "session-abc-aux.img");
  fs::create_directories(session->ephemeralURL().parent_path());
  ASSERT_TRUE(writeFileAtomically(session->ephemeralURL(), "leftover"));
  session->create();
  EXPECT_EQ(readFile(session->ephemeralURL()).valueOr(""), "base");
  session->destroy();
  EXPECT_FALSE(fs::exists(session->ephemeralURL()));
  // A new file at the old path plays another owner's disk; neither the second destroy() nor the
  // destructor may remove it.
  ASSERT_TRUE(writeFileAtomically(session->ephemeralURL(), "someone else's"));
  session->destroy();  // at most once
  session.reset();
  EXPECT_TRUE(fs::exists(temporaryDirectory() / "halcyte" / "session-abc.img"));
}

// A persistent disk keeps what the guest wrote: a later create() reuses it.
TEST_F(Disks, APersistentDiskIsReusedAndNeverDeleted) {
  fs::path kept = dir / "profiles" / "profile.img";
  auto first = disk("ignored", kept);
  EXPECT_EQ(first->ephemeralAuxURL(), dir / "profiles" / "profile.aux.img");
  first->create();
  ASSERT_TRUE(writeFileAtomically(kept, "guest data"));
  first->destroy();
  first.reset();
  auto second = disk("ignored", kept);
  second->create();
  // Two create() calls but one clone: the second found the file and left its contents alone.
  EXPECT_EQ(clones, 1);
  EXPECT_EQ(readFile(kept).valueOr(""), "guest data");
}

// The limit itself is enough: exactly 1 GiB passes, one byte less throws.
TEST_F(Disks, RefusesToCloneBelowOneGibibyteFree) {
  free = EphemeralDisk::minimumFreeBytes;
  EXPECT_NO_THROW(disk("exact")->create());
  free = EphemeralDisk::minimumFreeBytes - 1;
  try {
    disk("short")->create();
    FAIL() << "no diskFull";
  } catch (const SandboxError& error) {
    // 1073741823 bytes shifted right by 20 round down to 1023 MiB.
    EXPECT_EQ(error, SandboxError::diskFull(1023, (temporaryDirectory() / "halcyte").string()));
  }
  // Only the first disk was cloned; the refusal came before the cloner ran.
  EXPECT_EQ(clones, 1);
}

}  // namespace
}  // namespace halcyte
