/*
 * Checks that a disk image build replaces the live files as a whole or not at all, and that raw
 * disks are created sparse or refused. The fixture puts three known files in a temporary folder
 * and a manager over it. Each staging test hands withStagedImage an operation that writes the
 * staged paths, then reads the live files back by content and looks for leftovers. The raw disk
 * tests need no fixture and judge the result by stat and by the error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/image/raw_disk.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

using Staged = LinuxImageManager::StagedImage;

struct StagingFrame : ::testing::Test {
  testing::TempDir dir;
  LinuxImageManager manager{dir.path()};
  // Used twice: SetUp writes these contents, and the failure test compares against them after each
  // case.
  const std::pair<const char*, const char*> live[3] = {
      {"linux-base.img", "live disk"}, {"vmlinuz", "live kernel"}, {"initrd", "live initrd"}};

  void SetUp() override {
    for (auto [name, text] : live) {
      ASSERT_TRUE(writeFileAtomically(dir / name, text));
    }
  }
  // Static, so the captureless lambdas of the case table can call it. A failed ASSERT returns from
  // put only, not from the test that called it.
  static void put(const fs::path& path, const char* text) { ASSERT_TRUE(writeFileAtomically(path, text)); }
  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> names;
    for (const char* name : {"linux-base.img.building", "vmlinuz.building", "initrd.building"})
      if (fs::exists(dir / name)) names.push_back(name);
    return names;
  }
};

TEST_F(StagingFrame, PromotesTheThreeFilesAndDiscardsLeftovers) {
  put(dir / "vmlinuz.building", "crashed build");
  // Starts as true so that the test also fails when the operation is never run.
  bool sawLeftover = true;
  manager.withStagedImage([&](const Staged& staged) {
    // Sampled before the put below writes the same path; afterwards the leftover and the new file
    // could not be told apart.
    sawLeftover = fs::exists(staged.kernel);
    put(staged.disk, "new disk");
    put(staged.kernel, "new kernel");
    put(staged.initrd, "new initrd");
  });
  EXPECT_FALSE(sawLeftover);
  EXPECT_EQ(readFile(dir / "linux-base.img").valueOr(""), "new disk");
  EXPECT_EQ(readFile(dir / "vmlinuz").valueOr(""), "new kernel");
  EXPECT_EQ(readFile(dir / "initrd").valueOr(""), "new initrd");
  EXPECT_TRUE(stagingLeft().empty());
}

// Every way the frame can fail leaves the live files byte-identical and no
// staging file behind, and rethrows the error that ended it.
TEST_F(StagingFrame, EveryFailureLeavesTheLiveImageAlone) {
  struct Case {
    const char* name;
    std::function<void(const Staged&, const CancellationToken&)> operation;
    std::string expected;  // the error's text; empty: any error
  } cases[] = {
      {"operation throws after the disk",
       [](const Staged& s, const CancellationToken&) {
         put(s.disk, "half");
         throw std::runtime_error("installer died");
       },
       "installer died"},
      {"no initrd",
       [](const Staged& s, const CancellationToken&) {
         put(s.disk, "d");
         put(s.kernel, "k");
       },
       "Failed to create disk image: Local build produced no initrd"},
      {"no kernel",
       [](const Staged& s, const CancellationToken&) {
         put(s.disk, "d");
         put(s.initrd, "i");
       },
       "Failed to create disk image: Local build produced no vmlinuz"},
      {"cancelled while finishing",
       [](const Staged& s, const CancellationToken& token) {
         put(s.disk, "d");
         put(s.kernel, "k");
         put(s.initrd, "i");
         // All three files are in place by now, so the cancellation is the one thing left that can
         // stop the promotion.
         token.cancel();
       },
       "The operation was cancelled."},
      {"promotion fails",
       [](const Staged& s, const CancellationToken&) {
         put(s.disk, "d");
         put(s.kernel, "k");
         put(s.initrd, "i");
         // Nothing in this test removes the directory again, so this case has to stay last: it
         // would block the promotion of any case after it.
         fs::create_directory(s.disk.parent_path() / ".promotion.lock");  // the lock cannot be taken
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new token for each case keeps the cancelled one from ending the cases that follow.
    CancellationToken token;
    // Stays in place when nothing is thrown, so a case that wrongly succeeds fails the comparison
    // below.
    std::string text = "<no error>";
    try {
      manager.withStagedImage([&](const Staged& staged) { c.operation(staged, token); }, token);
    } catch (const SandboxError& e) {
      // The two specific handlers come before std::exception so that their description() is
      // compared, not what().
      text = e.description();
    } catch (const OperationCancelled& e) {
      text = e.description();
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (c.expected.empty())
      EXPECT_NE(text, "<no error>") << c.name;  // the promotion's own error
    else
      EXPECT_EQ(text, c.expected) << c.name;
    for (auto [name, contents] : live) {
      // "<gone>" equals none of the live contents, so a missing file fails here as well as a
      // changed one.
      EXPECT_EQ(readFile(dir / name).valueOr("<gone>"), contents) << c.name << " " << name;
    }
    EXPECT_TRUE(stagingLeft().empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".promotion.json")) << c.name;
  }
}

TEST(RawDisk, SparseFileOfWholeMiB) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "disk.img", "old contents"));
  createRawDisk(dir / "disk.img", 5120);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "disk.img").c_str(), &info), 0);
  // 5120 MiB times 1,048,576 is 5,368,709,120 bytes, more than 32 bits can hold.
  EXPECT_EQ(info.st_size, 5368709120);
  // st_blocks counts units of 512 bytes, so the limit is 32 KiB of real storage for a 5 GiB file.
  EXPECT_LT(info.st_blocks, 64);  // nothing written
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(RawDisk, FailuresAreDiskCreationErrors) {
  testing::TempDir dir;
  auto failure = [](const fs::path& path, std::uint64_t sizeMB) -> std::string {
    try {
      createRawDisk(path, sizeMB);
    } catch (const SandboxError& e) {
      EXPECT_EQ(e.code(), SandboxError::Code::diskCreationFailed);
      return e.text();
    }
    return "<none>";
  };
  EXPECT_EQ(failure(dir / "missing" / "disk.img", 1), "Failed to create disk: No such file or directory");
  // Too large for a file length: refused before any file is touched.
  ASSERT_TRUE(writeFileAtomically(dir / "keep.img", "kept"));
  // 2^43 MiB is 2^63 bytes, one more than a signed 64-bit file length can express.
  EXPECT_EQ(failure(dir / "keep.img", 1ull << 43), "Failed to set disk size: 8796093022208 MiB exceeds the largest file size");
  EXPECT_EQ(readFile(dir / "keep.img").valueOr(""), "kept");
  // Here the product with 2^20 would wrap in 64 bits, so the size has to be judged before it is
  // multiplied.
  EXPECT_EQ(failure(dir / "new.img", ~0ull), "Failed to set disk size: 18446744073709551615 MiB exceeds the largest file size");
  EXPECT_FALSE(fs::exists(dir / "new.img"));
}

}  // namespace
}  // namespace halcyte
