/*
 * Checks what an image manager concludes from the files in its storage directory, and which
 * virtual machine it describes from them. The fixture tests write small files into a fresh
 * temporary directory and then query one manager, which has to see each change although it was
 * constructed before any file existed. The hardware test builds several configurations from one
 * settings object and changes a few inputs between builds. The last test turns the order round: it
 * lays out an interrupted promotion first, because constructing the manager is what repairs it.
 */
#include "SandboxEngine/image/linux_image_manager.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

struct ImageFiles : ::testing::Test {
  // Declared before the manager, which is constructed from its path: members are initialised in
  // declaration order.
  testing::TempDir dir;
  LinuxImageManager manager{dir.path()};

  // A failed assertion here returns from put() alone; the test body carries on with the failure
  // recorded.
  void put(const char* name, std::string_view contents = "x") { ASSERT_TRUE(writeFileAtomically(dir / name, contents)); }
  void putBootFiles() {
    put("linux-base.img");
    put("vmlinuz");
    put("initrd");
  }
};

TEST_F(ImageFiles, VersionStampsDecideCurrentAndBootable) {
  putBootFiles();
  // The bootable check reads the stamp as a plain number and takes 503 and 504, so "0504" passes
  // it, while the current check turns that spelling down. A sign, an empty stamp or a word is no
  // number at all. The twenty-digit stamp is larger than 64 bits can hold and must count as
  // unreadable, not wrap round to some other version.
  struct Case {
    const char* stamp;
    bool current, bootable;
  } cases[] = {
      {"504\n", true, true}, {"0504", false, true}, {"+504", false, true}, {"503", false, true},
      {"502", false, false}, {"505", false, false}, {"", false, false},   {"five", false, false},
      {"99999999999999999999", false, false},
  };
  for (auto& c : cases) {
    // Each round replaces the stamp under the same manager, so an answer remembered from an
    // earlier round would fail here.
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
  // The journal appears after the manager was constructed, so no rollback has removed it. Its
  // presence alone hides the boot files, while the image files and the provisioner pair stay
  // visible.
  put(".promotion.json", "{}");
  EXPECT_FALSE(manager.hasBootFiles());
  EXPECT_FALSE(manager.bootableImageExists());
  EXPECT_TRUE(manager.hasImageFiles());
  EXPECT_TRUE(manager.hasProvisioner());
}

TEST_F(ImageFiles, GraphicsCapabilitiesMustMatchExactly) {
  putBootFiles();
  // The ports are pasted in without quotes, so they reach the parser as JSON numbers.
  auto capabilities = [](const char* pointerPort, const char* controllerPort, const char* backends = "\"software\",\"virgl\"") {
    return std::string("{\"configVersion\":1,\"graphicsBackends\":[") + backends +
           "],\"pointerProtocolVersion\":1,\"pointerPort\":" + pointerPort +
           ",\"sharedWindowProtocolVersion\":1,\"controllerPort\":" + controllerPort + "}";
  };
  put("graphics-capabilities.json", capabilities("5821", "5832"));
  EXPECT_TRUE(manager.supportsExperimentalVirgl());
  EXPECT_TRUE(manager.supportsSharedWindows());
  // A controller port that is off by one costs the shared windows and leaves virgl available. The
  // pointer port below is what virgl depends on.
  put("graphics-capabilities.json", capabilities("5821", "5833"));
  EXPECT_TRUE(manager.supportsExperimentalVirgl());
  EXPECT_FALSE(manager.supportsSharedWindows());
  put("graphics-capabilities.json", capabilities("5822", "5832"));
  EXPECT_FALSE(manager.supportsExperimentalVirgl());
  // Listing virgl is not enough: the backend list has to hold software as well.
  put("graphics-capabilities.json", capabilities("5821", "5832", "\"virgl\""));
  EXPECT_FALSE(manager.supportsExperimentalVirgl());

  std::string padded = capabilities("5821", "5832");
  // The spaces go in before the closing brace, so the text stays valid JSON and ends up exactly
  // kMaxCapabilitiesBytes long. That size is still accepted; the single space added next takes it
  // over the limit.
  padded.insert(padded.size() - 1, std::string(LinuxImageManager::kMaxCapabilitiesBytes - padded.size(), ' '));
  EXPECT_TRUE(LinuxImageManager::validGraphicsCapabilities(padded));
  padded.insert(padded.size() - 1, " ");
  EXPECT_FALSE(LinuxImageManager::validGraphicsCapabilities(padded));
  EXPECT_FALSE(LinuxImageManager::validGraphicsCapabilities("{\"configVersion\":2,\"graphicsBackends\":[\"software\",\"virgl\"]}"));
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(LinuxVMHardware, SessionDevicesFromTheConfiguration) {
  testing::TempDir dir;
  LinuxImageManager manager{dir.path()};
  UserDefaults defaults{std::filesystem::path{}};
  VMConfig config({4, "us", true, "en_US"});
  config.extraKernelOptions = "";
  config.nativeChromeInset = 40;
  auto vm = manager.buildLinuxVMConfig(dir / "session.img", config, false,
                                       VirtualMachineConfiguration::FileHandleNetworkAttachment{7}, "not a mac",
                                       defaults);
  ASSERT_TRUE(vm.bootLoader);
  EXPECT_EQ(vm.bootLoader->kernel, dir / "vmlinuz");
  EXPECT_EQ(vm.bootLoader->initialRamdisk, dir / "initrd");
  // Empty extra options add nothing to the base line, not even a trailing space.
  EXPECT_EQ(vm.bootLoader->commandLine, LinuxImageManager::kKernelCommandLineBase);
  EXPECT_EQ(std::string(LinuxImageManager::kKernelCommandLineBase).size(), 115u);
  EXPECT_EQ(vm.cpuCount, 4u);
  ASSERT_EQ(vm.displays.size(), 1u);
  EXPECT_EQ(vm.displays[0].height, 1120u);
  ASSERT_EQ(vm.networkDevices.size(), 1u);
  EXPECT_FALSE(vm.networkDevices[0].macAddress);  // unparsable: the backend picks one
  EXPECT_TRUE(vm.audio && vm.audio->input);
  EXPECT_TRUE(vm.memoryBalloon && vm.socketDevice && vm.entropy && vm.usbKeyboard && vm.usbPointer);
  EXPECT_FALSE(vm.clipboardSharing);

  config.extraKernelOptions = "quiet";
  config.enableClipboardSharing = true;
  defaults.set("vm.gpuTestOutputOnlySoundDevice", true);
  // The third argument is now true and the disk comes out read-only. Without an attachment there
  // is no network device, even though this MAC address is well formed.
  vm = manager.buildLinuxVMConfig(dir / "session.img", config, true, std::nullopt, "02:00:00:00:00:01", defaults);
  EXPECT_TRUE(vm.bootLoader->commandLine.ends_with("net.ifnames=0 quiet"));
  EXPECT_TRUE(vm.blockDevices[0].readOnly);
  EXPECT_TRUE(vm.networkDevices.empty());
  EXPECT_TRUE(vm.audio && !vm.audio->input);
  EXPECT_TRUE(vm.clipboardSharing);
  // The output-only setting is still on, so this also shows that leaving the sound device out wins
  // over it.
  defaults.set("vm.gpuTestOmitSoundDevice", true);
  EXPECT_FALSE(manager.buildLinuxVMConfig(dir / "s.img", config, false, std::nullopt, std::nullopt, defaults).audio);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// A promotion interrupted before its commit point is rolled back when a
// manager is created, so the boot files are visible again.
TEST(LinuxImageFiles, ConstructionRollsBackAnInterruptedPromotion) {
  testing::TempDir dir;
  for (const char* name : {"linux-base.img", "initrd"}) ASSERT_TRUE(writeFileAtomically(dir / name, "x"));
  ASSERT_TRUE(writeFileAtomically(dir / "image-version", "504"));
  // The kernel was being replaced: the journal names it and the old one waits aside.
  ASSERT_TRUE(writeFileAtomically(dir / "vmlinuz", "new kernel"));
  ASSERT_TRUE(writeFileAtomically(dir / "vmlinuz.previous", "old kernel"));
  ASSERT_TRUE(writeFileAtomically(dir / ".promotion.json", R"([{"live":"vmlinuz","hadLive":true}])"));
  // Without a directory of its own, the manager falls back to a storage path that is not empty.
  EXPECT_FALSE(LinuxImageManager(std::nullopt).storageDir().empty());
  // The rollback happens in this constructor, so every file above has to be in place before it
  // runs.
  LinuxImageManager manager{dir.path()};
  EXPECT_FALSE(std::filesystem::exists(dir / ".promotion.json"));
  EXPECT_TRUE(manager.bootableImageExists());
  // The restored content shows that the old kernel was moved back, not just that the journal was
  // deleted.
  EXPECT_EQ(readFile(dir / "vmlinuz").value(), "old kernel");
}

}  // namespace
}  // namespace halcyte
