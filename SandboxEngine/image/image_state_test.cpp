/*
 * Checks how the image state record is written, read back and created for older installs, which
 * install errors count as download failures, and how absent personalisation fields are filled in.
 * The record tests work on real files in temporary directories, so they cover the file names and
 * the JSON text as well as the parsed values. The other two tests need no files and call their
 * functions with fixed inputs.
 */
#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

struct ImageState : ::testing::Test {
  testing::TempDir dir;
  LinuxImageManager manager{dir.path()};

  // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
  void put(const char* name, std::string_view contents) { ASSERT_TRUE(writeFileAtomically(dir / name, contents)); }
  void putBootFiles() {
    for (const char* name : {"linux-base.img", "vmlinuz", "initrd"}) put(name, "x");
  }
  // The marker keeps a missing file apart from an empty one in the comparison.
  std::string stateText() const { return readFile(dir / "image-state.json").valueOr("<none>"); }
};

TEST_F(ImageState, WritesSortedKeysWithoutAnAbsentUUIDAndReadsBack) {
  manager.writeImageState(BaseImageState(std::nullopt, "504", {"b", "a"}));
  // The exact text matters here: keys are sorted, the steps keep the order given ("b" before "a"),
  // the absent UUID has no key at all, and no newline follows the last brace.
  EXPECT_EQ(stateText(), "{\n  \"appliedStepUUIDs\": [\n    \"b\",\n    \"a\"\n  ],\n  \"version\": \"504\"\n}");
  EXPECT_EQ(manager.loadImageState(), BaseImageState(std::nullopt, "504", {"b", "a"}));
  manager.writeImageState(BaseImageState("IMG", "2026.01", {}));
  EXPECT_EQ(manager.loadImageState(), BaseImageState("IMG", "2026.01", {}));

  // Corrupt or incomplete records read as absent.
  for (const char* bad : {"{", "[]", R"({"appliedStepUUIDs":[]})", R"({"version":"504"})", ""}) {
    // Each text replaces the file before it, so the valid "IMG" record written above cannot be
    // what is read.
    put("image-state.json", bad);
    EXPECT_FALSE(manager.loadImageState()) << bad;
  }
}

TEST_F(ImageState, MigrationOfLegacyInstalls) {
  ImageCatalog baseline;
  // The steps are listed against the order of their second field (2, then 1). The expected {"z",
  // "y"} therefore shows that migration copies the list as it stands and does not sort it.
  baseline.postinstall = {{"z", 2, "", "", std::nullopt}, {"y", 1, "", "", std::nullopt}};
  struct Case {
    const char* name;
    bool bootFiles;
    // Absent means that no file is written, and the version then falls back to the manager's own,
    // "504". An empty string writes an empty file, which counts as a stamp and gives the version
    // "".
    std::optional<const char*> version;  // "image-version"
    std::optional<const char*> state;    // "image-state.json" before
    bool emptyBaseline;
    std::optional<BaseImageState> expected;  // absent: no record afterwards
    bool untouched;                          // the old record stays byte for byte
  } cases[] = {
      {"stamp with newline", true, "504\n", std::nullopt, false, BaseImageState(std::nullopt, "504", {"z", "y"}), false},
      {"older stamp", true, "503", std::nullopt, false, BaseImageState(std::nullopt, "503", {"z", "y"}), false},
      {"no stamp", true, std::nullopt, std::nullopt, false, BaseImageState(std::nullopt, "504", {"z", "y"}), false},
      {"empty stamp", true, "", std::nullopt, false, BaseImageState(std::nullopt, "", {"z", "y"}), false},
      {"empty baseline", true, "504", std::nullopt, true, BaseImageState(std::nullopt, "504", {}), false},
      {"readable record with an extra key", true, "504",
       R"({"version":"1","appliedStepUUIDs":["q"],"extra":true})", false, BaseImageState(std::nullopt, "1", {"q"}),
       true},
      {"record without version", true, "503", R"({"appliedStepUUIDs":["q"]})", false,
       BaseImageState(std::nullopt, "503", {"z", "y"}), false},
      {"no boot files", false, "504", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new directory for each case: a record left by an earlier one would make the migration
    // return at once.
    testing::TempDir root;
    LinuxImageManager m{root.path()};
    if (c.bootFiles)
      for (const char* name : {"linux-base.img", "vmlinuz", "initrd"}) {
        ASSERT_TRUE(writeFileAtomically(root / name, "x"));
      }
    if (c.version) {
      ASSERT_TRUE(writeFileAtomically(root / "image-version", *c.version));
    }
    if (c.state) {
      ASSERT_TRUE(writeFileAtomically(root / "image-state.json", *c.state));
    }
    m.migrateLegacyImageStateIfNeeded(c.emptyBaseline ? ImageCatalog{} : baseline);
    EXPECT_EQ(m.loadImageState(), c.expected) << c.name;
    if (c.untouched) {
      // Comparing the parsed record is not enough, as a rewritten file could parse to the same
      // value; the bytes show that it was left alone.
      EXPECT_EQ(readFile(root / "image-state.json").valueOr(""), *c.state) << c.name;
    }
    if (!c.expected) {
      // A corrupt record also loads as absent, so only the missing file proves that nothing was
      // written.
      EXPECT_FALSE(std::filesystem::exists(root / "image-state.json")) << c.name;
    }
  }
}

// The 42 is not a std::exception and ends in the catch-all branch; the null pointer has to be
// answered before the rethrow, which must not be given one.
TEST(ImageInstallErrors, OnlyDownloadFailuresAllowTheLocalBuild) {
  struct Case {
    std::exception_ptr error;
    bool downloadSide;
  } cases[] = {
      {std::make_exception_ptr(OperationCancelled()), false},
      // A transfer stopped by the user's cancellation is a cancellation.
      {std::make_exception_ptr(HTTPError(HTTPError::Code::stopped, "cancelled")), false},
      {std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, "")), true},
      {std::make_exception_ptr(HTTPError(HTTPError::Code::cannotConnect, "")), true},
      {std::make_exception_ptr(ImageFetchError::downloadFailed(404)), true},
      {std::make_exception_ptr(ImageFetchError::checksumInvalid("x")), true},
      {std::make_exception_ptr(ImageFetchError::catalogUnavailable()), true},
      {std::make_exception_ptr(SandboxError::diskFull(1, "/")), false},
      {std::make_exception_ptr(std::filesystem::filesystem_error("x", std::error_code(EIO, std::generic_category()))),
       false},
      {std::make_exception_ptr(42), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(LinuxImageManager::isDownloadSideFailure(cases[i].error), cases[i].downloadSide) << i;
}

TEST(ImagePersonalizationValues, AbsentFieldsComeFromTheHost) {
  // Explicit defaults make the result independent of the machine running the test. Scrolling is
  // true here so that an explicit false can be told from an absent value.
  const VMConfig host(VMConfig::HostDefaults{std::nullopt, "fr", true, "fr_FR"});
  EXPECT_EQ(ImagePersonalization().resolved(host), (ImagePersonalization::Values{"fr", true, "fr_FR"}));
  EXPECT_EQ(ImagePersonalization(std::nullopt, false).resolved(host), (ImagePersonalization::Values{"fr", false, "fr_FR"}));
  EXPECT_EQ(ImagePersonalization("de", std::nullopt, "de_AT").resolved(host),
            (ImagePersonalization::Values{"de", true, "de_AT"}));
}

}  // namespace
}  // namespace halcyte
