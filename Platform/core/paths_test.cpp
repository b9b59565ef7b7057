/*
 * Exercises atomic replacement and private directories on a real file system, inside temporary
 * directories, checking modes through stat as well as the returned results.
 */
#include "Platform/core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/test_support.h"

namespace halcyte {
namespace {

TEST(WriteFileAtomically, ReplacesContentsAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(writeFileAtomically(path, "first", 0600));
  ASSERT_TRUE(writeFileAtomically(path, "second", 0600));
  EXPECT_EQ(readFile(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // A leftover temporary file would sit in the same directory and raise the count to 2.
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// A write into a missing directory fails and says which call failed.
TEST(WriteFileAtomically, ReportsFailureWithTheOperation) {
  testing::TempDir dir;
  auto result = writeFileAtomically(dir / "missing" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_NE(result.error().description().find("missing"), std::string::npos);
}

TEST(EnsurePrivateDirectory, CreatesAndTightensTheMode) {
  testing::TempDir dir;
  auto path = dir / "runtime";
  ASSERT_TRUE(ensurePrivateDirectory(path));
  ::chmod(path.c_str(), 0755);
  // The directory now exists with 0755, so this call must take the path that corrects an existing
  // mode.
  ASSERT_TRUE(ensurePrivateDirectory(path));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeFileAtomically(dir / "file", "x"));
  // mkdir reports EEXIST for a plain file, and the type check then refuses it.
  EXPECT_EQ(ensurePrivateDirectory(dir / "file").error().code, ENOTDIR);
}

}  // namespace
}  // namespace halcyte
