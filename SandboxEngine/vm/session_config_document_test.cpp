/*
 * Checks the JSON that buildSessionConfigDocument makes from a VMConfig, the session inputs, a
 * fake host and user defaults, and the masking of a homepage for the log. A Document test changes
 * the fixture's fields and then builds; as the builder gets them by reference at each call, a test
 * can change one field and build again to see its effect alone. Most checks look at single keys,
 * while the default configuration is compared whole.
 */
#include "SandboxEngine/vm/session_config_document.h"

#include <gtest/gtest.h>

#include "Platform/settings/user_defaults.h"
#include "testing/fake_host_settings.h"

namespace halcyte {
namespace {

using nlohmann::json;

struct Document : ::testing::Test {
  testing::FakeHostSettings host;
  UserDefaults defaults{std::filesystem::path{}};
  VMConfig config{VMConfig::HostDefaults{4, "us", true, "en_US"}};
  SessionConfigInputs inputs;

  void SetUp() override {
    // A delay of 0.25 s is expected as 250 ms, and an interval of 0.033 s as a rate: 1 / 0.033 is
    // about 30.3, written as 30.
    host.repeat = HostKeyRepeat{0.25, 0.033};
    config.homePage = "https://example.test/hello";
    // A fixed time keeps the comparison of the whole document independent of the clock.
    inputs.currentTime = 1797358811;
  }
  // The builder returns an ordered_json; dumping and parsing it into a plain json leaves key order
  // out of the comparisons.
  json build() { return json::parse(buildSessionConfigDocument(config, inputs, host, defaults).json.dump()); }
};

// The whole document for the default configuration, compared as parsed JSON.
TEST_F(Document, DefaultConfigurationGivesTheBaseDocument) {
  // Equality covers the whole object, so a surplus key fails as surely as a missing one. A key
  // that the builder starts to write by default must be added here too.
  EXPECT_EQ(build(), json::parse(R"({
    "chromeURL": "https://example.test/hello", "useProxy": true, "graphicsBackend": "software",
    "disableWebGL": true, "gpuAccel": true, "zeroCopy": true, "smoothScrolling": true, "swapCmdCtrl": true,
    "currentTime": 1797358811, "mtu": 1280, "keyRepeatDelayMs": 250, "keyRepeatRateHz": 30,
    "audio": true, "locale": "en_US", "displayScale": 2, "extraChromeFlags": "--disable-gpu-compositing",
    "userAgent": ""
  })"));
}

TEST_F(Document, SecretsAndSwitchesOfAFullSession) {
  inputs.profileID = UUID::parse("123e4567-e89b-42d3-a456-426614174000");
  inputs.hasProfileDisk = true;
  inputs.profileDiskKey = "disk-key";
  inputs.restoreSession = true;
  inputs.primaryGraphicsBackend = "virgl";
  inputs.graphicsSessionCount = 2;
  inputs.appVersion = "0.1.0";
  // The keys of both tunnels are expected in one document below, although vpnMode names only
  // WireGuard.
  config.vpnMode = VPNMode::wireGuard;
  config.wireGuardConfig = "[Interface]\nPrivateKey = k";
  config.ikev2Server = "vpn.example.test";
  config.ikev2UseDNS = false;
  config.ikev2ProxyHost = "proxy.test";
  config.ikev2ProxyPort = 0;  // no proxy without a port above 0
  config.proxyHost = "proxy.example.test";
  config.proxyPort = 3128;
  config.proxyPassword = "pw";
  config.enableWebcam = true;
  config.audioVolume = 40;
  config.traceLevel = TraceLevel::headers;
  config.rootCAs = {"PEM1", "PEM2"};
  config.strictSiteIsolation = false;
  // Only the first entry is kept: it has 32 letters from a to p. The second has 31, the third
  // starts with q and the fourth with a capital.
  config.userExtensionIDs = {"abcdefghijklmnopabcdefghijklmnop", "abcdefghijklmnopabcdefghijklmno",
                             "qbcdefghijklmnopabcdefghijklmnop", "Abcdefghijklmnopabcdefghijklmnop"};
  auto doc = build();
  // The profile ID was given in lower case, but the path carries it in upper case.
  EXPECT_EQ(doc["profileMount"], "/home/chrome/.123E4567-E89B-42D3-A456-426614174000");
  EXPECT_EQ(doc["profileDir"], doc["profileMount"]);
  EXPECT_EQ(doc["profileDiskKey"], "disk-key");
  EXPECT_EQ(doc["restoreSession"], true);
  EXPECT_EQ(doc["experimentalGPUCount"], 2);
  EXPECT_EQ(doc["graphicsBackend"], "virgl");
  // The match is exact, down to the two spaces after the first flag.
  EXPECT_EQ(doc["extraChromeFlags"], "--use-angle=gles  --disable-site-isolation-trials --test-type");
  EXPECT_EQ(doc["enableWireGuard"], true);
  EXPECT_EQ(doc["wireGuardConfig"], "[Interface]\nPrivateKey = k");
  EXPECT_EQ(doc["enableIKEv2"], true);
  EXPECT_EQ(doc["ikev2UseDNS"], false);
  EXPECT_FALSE(doc.contains("ikev2ProxyHost"));
  // The base document has useProxy as true; a proxy with both host and port takes that key away.
  EXPECT_FALSE(doc.contains("useProxy"));
  EXPECT_EQ(doc["proxyPort"], 3128);
  EXPECT_EQ(doc["proxyPassword"], "pw");
  // No webcamResolutionProbe is set, so the fallback resolution applies.
  EXPECT_EQ(doc["webcamWidth"], 1280);
  EXPECT_EQ(doc["webcamHeight"], 720);
  EXPECT_EQ(doc["audioVolume"], 40);
  EXPECT_EQ(doc["traceLevel"], 2);
  EXPECT_EQ(doc["rootCAs"], json({"PEM1", "PEM2"}));
  EXPECT_EQ(doc["userExtensionIDs"], json({"abcdefghijklmnopabcdefghijklmnop"}));
  EXPECT_EQ(doc["appVersion"], "0.1.0");
}

TEST_F(Document, ConditionsOfTheOptionalGroups) {
  inputs.hasProfileDisk = true;  // a profile directory without a profile ID writes no profile keys
  config.proxyHost = "proxy.test";  // without a port: neither proxyHost nor useProxy
  config.exposeCDPOverLAN = true;
  config.cdpSecret = "s3cret";
  config.audioVolume = 100;
  config.testSuite = true;
  config.userExtensionIDs = {"short"};
  auto nat = build();
  // Full volume and a list without one well-formed ID leave their keys out altogether, rather than
  // writing 100 or an empty array.
  for (const char* key : {"profileDisk", "profileMount", "restoreSession", "proxyHost", "useProxy", "audioVolume",
                          "TEST_EXPECT_VOLUME", "userExtensionIDs"})
    EXPECT_FALSE(nat.contains(key)) << key;
  EXPECT_EQ(nat["cdpLanAccess"], true);
  EXPECT_EQ(nat["cdpLanPort"], 9223);
  EXPECT_EQ(nat["TEST_EXPECT_AUDIO"], "1");
  // The expectation keeps the configured host even though proxyHost itself is left out for want of
  // a port.
  EXPECT_EQ(nat["TEST_EXPECT_PROXY_HOST"], "proxy.test");
  EXPECT_EQ(nat["TEST_EXPECT_INTERNAL_PROXY"], "0");
  EXPECT_EQ(nat["TEST_EXPECT_CA_COUNT"], "0");
  // The configuration is unchanged; the network mode of the booted VM alone removes the LAN
  // debugging keys.
  inputs.bootedNetworkMode = "eth0";
  auto bridged = build();
  for (const char* key : {"cdpLanAccess", "cdpSecret", "cdpLanPort", "cdpAllowedIP"})
    EXPECT_FALSE(bridged.contains(key)) << key;
}

TEST_F(Document, DisplayRateBecomesAnEnvironmentLine) {
  host.refreshRates = {60, 144};
  // With 60 and 144 Hz on offer the line says 120, not 144; 60 Hz alone gives no line.
  EXPECT_EQ(build()["chromeEnvExtra"], "DISPLAY_HZ=120");
  host.refreshRates = {60};
  EXPECT_FALSE(build().contains("chromeEnvExtra"));
  // The user's rate is used although the host still reports only 60 Hz.
  defaults.set("vm.displayHz", 90);
  defaults.set("vm.chromeEnvExtra", "  A=1  ");
  EXPECT_EQ(build()["chromeEnvExtra"], "A=1  \nDISPLAY_HZ=90");  // only the ends are trimmed
}

// A managed profile's private-link setting turns link sending on; without
// mTLS material nothing managed is written.
TEST_F(Document, ManagedProfileMaterialAndGuard) {
  inputs.profileID = UUID::random();
  // The number 3 is not a string, so the expected website list below holds just the other two
  // entries.
  inputs.managedSettings = json{{"openExternalInPrivate", true}, {"corporateWebsites", {"a.test", 3, "b.test"}}};
  EXPECT_FALSE(build().contains("mtls"));
  inputs.mtls = ManagedMTLSMaterial{"CERT", "KEY", "CA"};
  inputs.traceEndpoint = "https://user@ingest.example.test:8443/v1/traces";
  config.testSuite = true;
  // Called directly because build() drops linkSenderOn, which is checked below.
  auto built = buildSessionConfigDocument(config, inputs, host, defaults);
  auto doc = json::parse(built.json.dump());
  // Of the trace endpoint only scheme and host remain: the user name, port 8443 and path are gone.
  EXPECT_EQ(doc["mtls"], json({{"certPem", "CERT"}, {"keyPem", "KEY"}, {"caPem", "CA"},
                               {"autoSelectURL", "https://ingest.example.test"}}));
  EXPECT_EQ(doc["corporateGuard"], json({{"corporateWebsites", {"a.test", "b.test"}}, {"openExternalInPrivate", true}}));
  EXPECT_EQ(doc["linkSender"], true);
  EXPECT_TRUE(built.linkSenderOn);
  // This stays "0" while linkSender is true, because the managed setting turned it on and the
  // user's own switch was never set.
  EXPECT_EQ(doc["TEST_EXPECT_LINK_SENDER"], "0");
}

TEST(RedactedURLForLog, MasksCredentialsOnly) {
  // Only the part before the host is masked; the second @ belongs to the path and stays.
  EXPECT_EQ(redactedURLForLog("https://user:pw@site.test/a@b"), "https://***@site.test/a@b");
  EXPECT_EQ(redactedURLForLog("https://site.test/path?x=a@b"), "https://site.test/path?x=a@b");
  EXPECT_EQ(redactedURLForLog("about:blank"), "about:blank");
}

}  // namespace
}  // namespace halcyte
