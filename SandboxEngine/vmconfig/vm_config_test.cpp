/*
 * Pins the defaults, derived values and storage paths of VMConfig, and the JSON form of
 * BaseImageMetadata. Tests that need a config build it from explicit host values, mostly through
 * fixedHost(), so the expected results do not depend on the machine that runs them. Paths under
 * the default location are compared with storageRoot() instead of a literal. Each test makes its
 * own objects, so they can run in any order.
 */
#include "SandboxEngine/vmconfig/vm_config.h"

#include <gtest/gtest.h>

#include "Platform/core/paths.h"

namespace halcyte {
namespace {

// The fields are positional: CPU count, keyboard layout, natural scrolling, locale. The empty
// first one gives no CPU count.
VMConfig::HostDefaults fixedHost() { return {std::nullopt, "us", true, "en_US"}; }

TEST(VMConfig, CPUCountIsHalfTheProcessorsBetweenTwoAndTwelve) {
  // Integer halving, then a clamp to 2 through 12: 3 halves to 1 and is raised to 2, 6 gives 3, 25
  // gives 12, and 32 halves to 16 and is cut to 12.
  struct Case {
    std::int64_t processors, cpus;
  } cases[] = {{2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {24, 12}, {25, 12}, {32, 12}};
  for (auto c : cases) EXPECT_EQ(VMConfig::defaultCPUCount(c.processors), c.cpus) << c.processors;
  auto given = fixedHost();
  // Zero lies below the clamp's minimum, so getting it back shows that the limits apply to the
  // computed default and not to a given count.
  given.cpuCount = 0;
  EXPECT_EQ(VMConfig(given).cpuCount, 0);  // given values are stored unchanged
}

TEST(VMConfig, DefaultsMatchTheRecord) {
  VMConfig config(fixedHost());
  // This is 2^32, one more than an unsigned 32-bit integer holds, so narrowing the field would
  // fail here.
  EXPECT_EQ(config.memorySize, 4294967296ull);
  EXPECT_EQ(config.displayWidth, 1920);
  EXPECT_EQ(config.displayHeight, 1080);
  EXPECT_EQ(config.pixelsPerInch, 144);
  EXPECT_EQ(config.audioVolume, 100);
  for (bool on : {config.enableAudio, config.swapCmdCtrl, config.matchKeyboardLayout, config.enableGPU,
                  config.enableMetalRenderer, config.enableZeroCopy, config.enableSmoothScrolling,
                  config.strictSiteIsolation, config.ikev2UseDNS})
    EXPECT_TRUE(on);
  for (bool off : {config.warpAutoConnect, config.wireGuardAutoConnect, config.ikev2AutoConnect,
                   config.openVPNAutoConnect, config.forceDarkMode, config.enableAdBlocking, config.enableWebGL,
                   config.blockMalwareSites, config.enableFileTransfer, config.phishingWarning,
                   config.enableClipboardSharing, config.enablePasskeys, config.enablePasswords,
                   config.enableLinkSender, config.enableWebcam, config.enableMicrophone, config.isolateFromLAN,
                   config.directConnection, config.exposeCDPOverLAN, config.blockDownloads, config.enableAutomation,
                   config.nativeChrome, config.allowPrinting, config.testSuite})
    EXPECT_FALSE(off);
  EXPECT_EQ(config.webcamQuality, WebcamQuality::high);
  EXPECT_EQ(config.traceLevel, TraceLevel::disabled);
  EXPECT_EQ(config.vpnMode, VPNMode::none);
  EXPECT_EQ(config.browser, BrowserChoice::chromium);
  EXPECT_EQ(config.experimentalGPUCount, 1);
  EXPECT_EQ(config.sharedWindowScanoutCount, 1);
  EXPECT_EQ(config.extraKernelOptions, VMConfig::defaultExtraKernelOptions());
  EXPECT_TRUE(config.homePage.ends_with("/hello"));
  // A braced list in a range-for needs one element type, so a field added here must have the same
  // optional type as the others.
  for (const auto* optional : {&config.wireGuardConfig, &config.ikev2Server, &config.ikev2Password,
                               &config.openVPNConfig, &config.chromeEnrollmentToken, &config.webcamDeviceID,
                               &config.allowedPorts, &config.networkInterface, &config.cdpSecret,
                               &config.proxyHost, &config.proxyPassword, &config.proxyPacBase64})
    EXPECT_FALSE(optional->has_value());
  EXPECT_FALSE(config.ikev2ProxyPort || config.cdpLanPort || config.proxyPort);
}

TEST(VMConfig, GivenHostValuesAreStoredUnchanged) {
  // Every value differs from the one in fixedHost().
  VMConfig config({4, "fr:mac", false, "fr_CA"});
  EXPECT_EQ(config.cpuCount, 4);
  EXPECT_EQ(config.keyboardLayout, "fr:mac");
  EXPECT_FALSE(config.naturalScrolling);
  EXPECT_EQ(config.locale, "fr_CA");
}

TEST(VMConfig, WarpIsOnOnlyForTheWarpMode) {
  VMConfig config(fixedHost());
  // Auto-connect stays on throughout, so the false results below show that this flag cannot enable
  // WARP under another mode.
  config.warpAutoConnect = true;
  for (auto mode : {VPNMode::none, VPNMode::wireGuard, VPNMode::ikev2, VPNMode::openVPN}) {
    config.vpnMode = mode;
    EXPECT_FALSE(config.enableWarp());
  }
  config.vpnMode = VPNMode::cloudflareWarp;
  EXPECT_TRUE(config.enableWarp());
}

TEST(VMConfig, StorageFileNamesAndChromeInset) {
  EXPECT_EQ(VMConfig::baseImageURL(), storageRoot() / "base.img");
  EXPECT_EQ(VMConfig::baseAuxURL(std::filesystem::path("/f")), "/f/base-aux.img");
  EXPECT_EQ(VMConfig::baseMetadataURL(std::filesystem::path("/f")), "/f/base.json");
  EXPECT_EQ(VMConfig::savedStateURL(std::filesystem::path("/f"), GuestOS::linux), "/f/linux-vm.state");
  // Without a folder the path falls back to storageRoot(), and the guest's name begins the file
  // name, which keeps the two guests' states apart.
  EXPECT_EQ(VMConfig::savedStateURL(std::nullopt, GuestOS::macOS), storageRoot() / "macOS-vm.state");
  // The inset is 86 times the argument, with 0 counted as 1: 2 gives 172 and 3 gives 258.
  EXPECT_EQ(VMConfig::defaultNativeChromeInset(0), 86);
  EXPECT_EQ(VMConfig::defaultNativeChromeInset(1), 86);
  EXPECT_EQ(VMConfig::defaultNativeChromeInset(2), 172);
  EXPECT_EQ(VMConfig::defaultNativeChromeInset(3), 258);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((VMConfig::BridgedInterface{"eth0", std::nullopt}).displayName(), "eth0");
  EXPECT_EQ((VMConfig::BridgedInterface{"wlan0", "Wi-Fi"}).displayName(), "Wi-Fi (wlan0)");
  EXPECT_EQ(guestOSFromRawValue("linux"), GuestOS::linux);
  // The raw value is matched case-sensitively.
  EXPECT_EQ(guestOSFromRawValue("Linux"), std::nullopt);
}

TEST(BaseImageMetadata, RoundTripsAndRejectsIncompleteRecords) {
  BaseImageMetadata metadata(std::string("\x01\x02", 2), "machine", "24A335");
  auto read = BaseImageMetadata::fromJSON(metadata.toJSON());
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, metadata);
  // Each entry breaks one rule: a missing member, a time string that is only digits, a numeric
  // time, Base64 of a single character (6 bits, less than a byte), and an array in place of an
  // object.
  const char* bad[] = {
      R"({"machineIdentifierData":"AA==","createdAt":"2026-01-01T00:00:00Z","macOSVersion":"1"})",
      R"({"hardwareModelData":"AA==","machineIdentifierData":"AA==","createdAt":"1767225600","macOSVersion":"1"})",
      R"({"hardwareModelData":"AA==","machineIdentifierData":"AA==","createdAt":1767225600,"macOSVersion":"1"})",
      R"({"hardwareModelData":"A","machineIdentifierData":"AA==","createdAt":"2026-01-01T00:00:00Z","macOSVersion":"1"})",
      R"([1,2])",
  };
  for (auto* text : bad) EXPECT_FALSE(BaseImageMetadata::fromJSON(text)) << text;
  // An unknown member is ignored, not rejected.
  auto extra = BaseImageMetadata::fromJSON(
      R"({"hardwareModelData":"AA==","machineIdentifierData":"AA==","createdAt":"2026-01-01T00:00:00Z","macOSVersion":"1","other":true})");
  ASSERT_TRUE(extra);
  // Midnight UTC on 2026-01-01 in Unix seconds, the same instant the rejected records above give
  // in the wrong form.
  EXPECT_EQ(extra->createdAt, 1767225600);
}

}  // namespace
}  // namespace halcyte
