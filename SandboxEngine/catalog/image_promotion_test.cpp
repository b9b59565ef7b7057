#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name -> contents

Files listDirectory(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = readFile(entry.path()).valueOr("<unreadable>");
  return files;
}

void writeFiles(const fs::path& dir, const Files& files) {
  for (const auto& [name, contents] : files) ASSERT_TRUE(writeFileAtomically(dir / name, contents));
}

// A storage directory with two live files and a staged set of three: the
// disk and kernel replace live files, the initrd is new.
class ImagePromotionTest : public ::testing::Test {
 protected:
  static Files oldLive() { return {{"linux-base.img", "old disk"}, {"vmlinuz", "old kernel"}}; }
  static Files newLive() {
    return {{"linux-base.img", "new disk"}, {"vmlinuz", "new kernel"}, {"initrd", "new initrd"}};
  }

  static void prepare(const fs::path& dir) {
    writeFiles(dir, oldLive());
    for (const auto& [name, contents] : newLive()) writeFiles(dir, {{name + ".staged", contents}});
  }

  static std::vector<ImagePromotion::StagedFile> staged(const fs::path& dir) {
    std::vector<ImagePromotion::StagedFile> files;
    for (const char* name : {"linux-base.img", "vmlinuz", "initrd"})
      files.emplace_back(dir / (std::string(name) + ".staged"), dir / name);
    return files;
  }

  // The live files only: neither staged copies, backups nor the lock.
  static Files liveFiles(const fs::path& dir) {
    Files live;
    for (const auto& [name, contents] : listDirectory(dir))
      if (name == "linux-base.img" || name == "vmlinuz" || name == "initrd") live[name] = contents;
    return live;
  }

  testing::TempDir dir_;
};

TEST_F(ImagePromotionTest, SwapsEveryStagedFileIntoPlace) {
  prepare(dir_.path());
  ImagePromotion::promote(staged(dir_.path()), dir_.path());
  Files expected = newLive();
  expected[".promotion.lock"] = "";
  EXPECT_EQ(listDirectory(dir_.path()), expected);
  EXPECT_FALSE(ImagePromotion::isPending(dir_.path()));

  // Into a directory without live files: nothing to back up.
  testing::TempDir empty;
  writeFiles(empty.path(), {{"initrd.staged", "only"}});
  ImagePromotion::promote({{empty / "initrd.staged", empty / "initrd"}}, empty.path());
  EXPECT_EQ(listDirectory(empty.path()), (Files{{"initrd", "only"}, {".promotion.lock", ""}}));
}

// The crash-safety promise: a process killed after any step of a
// promotion leaves, once recovered, exactly the old live files (before the
// commit) or exactly the new ones (after it), and the next promotion
// clears any leftover backups.
TEST_F(ImagePromotionTest, ACrashAtAnyStepLeavesTheOldOrTheNewSet) {
  std::vector<std::string> steps;
  {
    testing::TempDir dry;
    prepare(dry.path());
    ImagePromotion::promote(staged(dry.path()), dry.path(),
                            [&](std::string_view step) { steps.emplace_back(step); });
  }
  ASSERT_GE(steps.size(), 8u);  // journal, 2 moved aside, 3 moved in, sync, commit, ...
  bool committed = false;
  for (const auto& crashAt : steps) {
    if (crashAt == "committed") committed = true;
    testing::TempDir dir;
    prepare(dir.path());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ImagePromotion::promote(staged(dir.path()), dir.path(), [&](std::string_view step) {
        if (step == crashAt) ::_exit(0);
      });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << crashAt;

    EXPECT_EQ(ImagePromotion::isPending(dir.path()), !committed) << crashAt;
    ImagePromotion::recover(dir.path());
    EXPECT_FALSE(ImagePromotion::isPending(dir.path())) << crashAt;
    EXPECT_EQ(liveFiles(dir.path()), committed ? newLive() : oldLive()) << crashAt;
    // Nothing but the lock beside the live files: a committed promotion's
    // backups (possibly a large old disk) go at the next recover.
    for (const auto& [name, contents] : listDirectory(dir.path()))
      EXPECT_TRUE(liveFiles(dir.path()).count(name) || name == ".promotion.lock" ||
                  (!committed && name.ends_with(".staged")))
          << crashAt << ": " << name;

    prepare(dir.path());
    ImagePromotion::promote(staged(dir.path()), dir.path());
    EXPECT_EQ(liveFiles(dir.path()), newLive());
    for (const auto& [name, contents] : listDirectory(dir.path()))
      EXPECT_EQ(name.find(".previous"), std::string::npos) << crashAt << ": " << name;
  }
  EXPECT_TRUE(committed);
}

// The directory may be spelled with a trailing separator or "." and ".."
// elements; a live file outside it, or one named "." or "..", is refused.
TEST_F(ImagePromotionTest, AcceptsAnySpellingOfTheDirectoryAndRefusesOthers) {
  fs::create_directories(dir_ / "sub");
  for (const std::string& spelling : {dir_.path().string() + "/", dir_.path().string() + "/./",
                                     (dir_ / "sub").string() + "/.."}) {
    prepare(dir_.path());
    ImagePromotion::promote(staged(dir_.path()), spelling);
    EXPECT_EQ(liveFiles(dir_.path()), newLive()) << spelling;
  }
  prepare(dir_.path());
  const Files before = listDirectory(dir_.path());
  for (const fs::path& live : {dir_ / "sub" / "vmlinuz", dir_ / "..", dir_ / "."}) {
    try {
      ImagePromotion::promote({{dir_ / "vmlinuz.staged", live}}, dir_.path());
      ADD_FAILURE() << "promoted to " << live;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument) << live;
    }
  }
  EXPECT_EQ(listDirectory(dir_.path()), before);
}

// A failed move undoes everything already done, and the error reaches
// the caller.
TEST_F(ImagePromotionTest, RollsBackWhenAMoveFails) {
  prepare(dir_.path());
  fs::remove(dir_ / "initrd.staged");
  EXPECT_THROW(ImagePromotion::promote(staged(dir_.path()), dir_.path()), fs::filesystem_error);
  EXPECT_EQ(liveFiles(dir_.path()), oldLive());
  EXPECT_FALSE(ImagePromotion::isPending(dir_.path()));
  for (const auto& [name, contents] : listDirectory(dir_.path()))
    EXPECT_EQ(name.find(".previous"), std::string::npos) << name;
}

// A journal that cannot be read keeps the image pending: every start logs
// the incomplete rollback, and promotions refuse to run over it.
TEST_F(ImagePromotionTest, KeepsAnUnreadableJournalAndRefusesToPromote) {
  prepare(dir_.path());
  writeFiles(dir_.path(), {{".promotion.json", "{not json"}});
  LogCapture log;
  ImagePromotion::recover(dir_.path());
  ImagePromotion::recover(dir_.path());
  const std::string line = "Halcyte: image promotion rollback in " + dir_.path().string() +
                           " incomplete; will retry at next launch";
  EXPECT_EQ(log.text(), "[ImagePromotion] " + line + "\n[ImagePromotion] " + line + "\n");
  EXPECT_TRUE(ImagePromotion::isPending(dir_.path()));
  try {
    ImagePromotion::promote(staged(dir_.path()), dir_.path());
    ADD_FAILURE() << "promoted over a corrupt journal";
  } catch (const ImagePromotionError& error) {
    EXPECT_EQ(error.code(), ImagePromotionError::Code::fileReadCorruptFile);
    EXPECT_EQ(error.path(), dir_ / ".promotion.json");
  }
  EXPECT_EQ(liveFiles(dir_.path()), oldLive());
  EXPECT_TRUE(fs::exists(dir_ / "initrd.staged"));
}

// Journal names that are not plain names inside the directory are skipped
// and do not keep the journal alive.
TEST_F(ImagePromotionTest, IgnoresJournalEntriesThatAreNotPlainNames) {
  testing::TempDir outside;
  writeFiles(outside.path(), {{"victim", "keep me"}});
  writeFiles(dir_.path(), {{"half-new.img", "new"}});
  const std::string journal = R"([{"live":")" + (outside / "victim").string() +
                              R"(","hadLive":false},{"live":"","hadLive":false},)"
                              R"({"live":"..","hadLive":false},{"live":"half-new.img","hadLive":false}])";
  writeFiles(dir_.path(), {{".promotion.json", journal}});
  ImagePromotion::recover(dir_.path());
  EXPECT_FALSE(ImagePromotion::isPending(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_ / "half-new.img"));
  EXPECT_EQ(readFile(outside / "victim").valueOr(""), "keep me");
}

// recover never waits for or disturbs a promotion in flight, and touches
// nothing in a clean directory.
TEST_F(ImagePromotionTest, RecoverLeavesALockedOrCleanDirectoryAlone) {
  ImagePromotion::recover(dir_.path());
  EXPECT_FALSE(fs::exists(dir_ / ".promotion.lock"));

  writeFiles(dir_.path(), {{"new.img", "in flight"}, {".promotion.json", R"([{"live":"new.img","hadLive":false}])"}});
  {
    ImagePromotion::Lock promoter(dir_.path(), /*wait=*/true);
    try {
      ImagePromotion::Lock second(dir_.path(), /*wait=*/false);
      ADD_FAILURE() << "the lock was taken twice";
    } catch (const ImagePromotionError& error) {
      EXPECT_EQ(error.code(), ImagePromotionError::Code::fileLocking);
    }
    ImagePromotion::recover(dir_.path());
    EXPECT_TRUE(fs::exists(dir_ / "new.img"));
    EXPECT_TRUE(ImagePromotion::isPending(dir_.path()));
  }
  ImagePromotion::recover(dir_.path());
  EXPECT_FALSE(fs::exists(dir_ / "new.img"));
  EXPECT_FALSE(ImagePromotion::isPending(dir_.path()));
}

TEST_F(ImagePromotionTest, ReplaceReportsTheDestinationAndErrno) {
  writeFiles(dir_.path(), {{"a", "A"}, {"b", "B"}});
  ImagePromotion::replace(dir_ / "a", dir_ / "b");
  EXPECT_EQ(listDirectory(dir_.path()), (Files{{"b", "A"}}));
  try {
    ImagePromotion::replace(dir_ / "missing", dir_ / "b");
    ADD_FAILURE() << "renamed a missing file";
  } catch (const ImagePromotionError& error) {
    EXPECT_EQ(error.code(), ImagePromotionError::Code::fileWriteUnknown);
    EXPECT_EQ(error.path(), dir_ / "b");
    EXPECT_EQ(error.posixError(), ENOENT);
  }
}

}  // namespace
}  // namespace halcyte
