// `cmake --install` into a scratch prefix: the three executables land side
// by side under bin/, the resources under share/halcyte/resources, an
// executable run from that bin/ finds those resources, not the source tree's,
// and the session bus service starts the program installed beside them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/built_paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// The Exec= line of the bus service installed under `prefix`.
std::string busServiceExec(const fs::path& prefix) {
  std::ifstream file(prefix / "share" / "dbus-1" / "services" / "io.halcyte.Halcyte.service");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("Exec=", 0) == 0) return line;
  return "(no Exec= line)";
}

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

  // The bus service names the program of the prefix each install is given.
  EXPECT_EQ(busServiceExec(prefix.path()), "Exec=" + (bin / "halcyte").string());
  testing::TempDir other;
  auto service = runSubprocess({built::kCMakeCommand, "--install", built::kBinaryDir, "--prefix", other.path().string(),
                                "--component", "bus-service"},
                               {}, std::chrono::seconds(60));
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->status.success()) << service->standardError;
  EXPECT_EQ(busServiceExec(other.path()), "Exec=" + (other / "bin" / "halcyte").string());
}

}  // namespace
}  // namespace halcyte
