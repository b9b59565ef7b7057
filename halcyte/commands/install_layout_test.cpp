// `cmake --install` into a scratch prefix: the three executables land side
// by side under bin/, the resources under share/halcyte/resources, and an
// executable run from that bin/ finds those resources, not the source tree's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/built_paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// Run by the parent from the installed bin/: prints where resources are found.
TEST(InstalledLayout, ChildPrintsItsResourceDirectory) {
  if (!std::getenv("HALCYTE_INSTALL_LAYOUT_CHILD")) GTEST_SKIP() << "run by InstallsBesideEachOther";
  std::printf("RESOURCES=%s\n", LinuxImageManager::resourceDirectory().c_str());
}

TEST(InstalledLayout, InstallsBesideEachOtherAndFindsItsResources) {
  testing::TempDir prefix;
  auto installed = runSubprocess({built::kCMakeCommand, "--install", built::kBinaryDir, "--prefix", prefix.path().string()},
                                 {}, std::chrono::seconds(120));
  ASSERT_TRUE(installed);
  ASSERT_TRUE(installed->status.success()) << installed->standardError;

  fs::path bin = prefix / "bin";
  for (const char* program : {"halcyte", "halcyte-vsock-device"}) {
    EXPECT_EQ(::access((bin / program).c_str(), X_OK), 0) << program;
  }
  // The renderer is built only where its GPU library is present.
  if (fs::exists(fs::path(built::kHalcyteExecutable).parent_path() / "halcyte-gpu-renderer")) {
    EXPECT_EQ(::access((bin / "halcyte-gpu-renderer").c_str(), X_OK), 0);
  }
  fs::path resources = prefix / "share" / "halcyte" / "resources";
  for (const char* file : {"vm-setup/setup.sh", "vm-setup/debian-root.sh", "vm-setup/netboot-sha256",
                           "vm-setup/configs/graphics-capabilities.json", "browser-img-catalog.json"}) {
    EXPECT_TRUE(fs::is_regular_file(resources / file)) << file;
  }

  // This test program, placed in the installed bin/, looks its resources up.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path child = bin / "layout-probe";
  std::error_code ec;
  fs::create_hard_link(self, child, ec);
  if (ec) fs::copy_file(self, child);
  auto probe = runSubprocess({"/usr/bin/env", "-u", "HALCYTE_RESOURCES", "HALCYTE_INSTALL_LAYOUT_CHILD=1", child.string(),
                              "--gtest_filter=InstalledLayout.ChildPrintsItsResourceDirectory"},
                             {}, std::chrono::seconds(60));
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->standardOutput.find("RESOURCES=" + resources.string() + "\n"), std::string::npos)
      << probe->standardOutput;
  auto help = runSubprocess({(bin / "halcyte").string(), "--help"}, {}, std::chrono::seconds(60));
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->status.success()) << help->standardError;
}

}  // namespace
}  // namespace halcyte
