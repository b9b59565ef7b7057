#include "SandboxEngine/image/linux_image_manager.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

struct ImageFiles : ::testing::Test {
  testing::TempDir dir;
  LinuxImageManager manager{dir.path()};

  void put(const char* name, std::string_view contents = "x") { ASSERT_TRUE(writeFileAtomically(dir / name, contents)); }
  void putBootFiles() {
    put("linux-base.img");
    put("vmlinuz");
    put("initrd");
  }
};

TEST_F(ImageFiles, VersionStampsDecideCurrentAndBootable) {
  putBootFiles();
  struct Case {
    const char* stamp;
    bool current, bootable;
  } cases[] = {
      {"504\n", true, true}, {"0504", false, true}, {"+504", false, true}, {"503", false, true},
      {"502", false, false}, {"505", false, false}, {"", false, false},   {"five", false, false},
      {"99999999999999999999", false, false},
  };
  for (auto& c : cases) {
    put("image-version", c.stamp);
    EXPECT_EQ(manager.baseImageExists(), c.current) << c.stamp;
    EXPECT_EQ(manager.bootableImageExists(), c.bootable) << c.stamp;
  }
}

TEST_F(ImageFiles, APromotionJournalHidesTheBootFiles) {
  putBootFiles();
  put("image-version", "504");
  put("provisioner-vmlinuz");
  put("provisioner-initrd");
  EXPECT_TRUE(manager.hasBootFiles());
  put(".promotion.json", "{}");
  EXPECT_FALSE(manager.hasBootFiles());
  EXPECT_FALSE(manager.bootableImageExists());
  EXPECT_TRUE(manager.hasImageFiles());
  EXPECT_TRUE(manager.hasProvisioner());
}

TEST_F(ImageFiles, GraphicsCapabilitiesMustMatchExactly) {
  putBootFiles();
  auto capabilities = [](const char* pointerPort, const char* controllerPort, const char* backends = "\"software\",\"virgl\"") {
    return std::string("{\"configVersion\":1,\"graphicsBackends\":[") + backends +
           "],\"pointerProtocolVersion\":1,\"pointerPort\":" + pointerPort +
           ",\"sharedWindowProtocolVersion\":1,\"controllerPort\":" + controllerPort + "}";
  };
  put("graphics-capabilities.json", capabilities("5821", "5832"));
  EXPECT_TRUE(manager.supportsExperimentalVirgl());
  EXPECT_TRUE(manager.supportsSharedWindows());
  put("graphics-capabilities.json", capabilities("5821", "5833"));
  EXPECT_TRUE(manager.supportsExperimentalVirgl());
  EXPECT_FALSE(manager.supportsSharedWindows());
  put("graphics-capabilities.json", capabilities("5822", "5832"));
  EXPECT_FALSE(manager.supportsExperimentalVirgl());
  put("graphics-capabilities.json", capabilities("5821", "5832", "\"virgl\""));
  EXPECT_FALSE(manager.supportsExperimentalVirgl());

  std::string padded = capabilities("5821", "5832");
  padded.insert(padded.size() - 1, std::string(LinuxImageManager::kMaxCapabilitiesBytes - padded.size(), ' '));
  EXPECT_TRUE(LinuxImageManager::validGraphicsCapabilities(padded));
  padded.insert(padded.size() - 1, " ");
  EXPECT_FALSE(LinuxImageManager::validGraphicsCapabilities(padded));
  EXPECT_FALSE(LinuxImageManager::validGraphicsCapabilities("{\"configVersion\":2,\"graphicsBackends\":[\"software\",\"virgl\"]}"));
}

}  // namespace
}  // namespace halcyte
