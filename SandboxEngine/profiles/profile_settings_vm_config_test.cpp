/*
 * Tests how profile settings become a VM configuration. Each case edits a ProfileSettings value
 * and the fixture's keychain, user defaults, host desktop values and host size, then converts and
 * compares the resulting VMConfig. Secrets pass through a counting wrapper around an in-memory
 * keychain, so a case can also check how many reads a conversion made. The inputs are assembled
 * again for each conversion from the same fixture members, so a change made between two
 * conversions shows in the second.
 */
#include <gtest/gtest.h>

#include "SandboxEngine/profiles/profile_settings.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "testing/fake_host_settings.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

// Unsigned and 64 bits wide, since the products below outgrow 32 bits: 64 * GiB is 2^36.
constexpr std::uint64_t GiB = 1ull << 30;

class ToVMConfigTest : public ::testing::Test {
 protected:
  // Fixed host values keep the results independent of the machine running the tests. The layout
  // and language come back in the last test as "de" and "fr_CA".
  ToVMConfigTest() {
    host_.layout = "de";
    host_.dark = false;
    host_.languages = {"fr-CA"};
    host_.scale = 1;
  }

  // The host facts are copied into the inputs while the other members are passed by reference, so
  // assigning facts_ takes effect only because the inputs are rebuilt here. The trailing false is
  // the test-suite switch, and clearedSecrets stays empty, so no stored item is treated as stale.
  VMConfig convert(const ProfileSettings& s, std::optional<UUID> id) {
    VMConfigInputs inputs{secrets_, defaults_, host_, facts_, false};
    return s.toVMConfig(id, inputs);
  }
  VMConfig convert(const ProfileSettings& s) { return convert(s, profile_); }

  // The account name combines the profile id and the key, so a conversion finds the value only
  // when it is given profile_. A failed assertion leaves just this helper, and the calling test
  // carries on.
  void store(const char* key, const std::string& value) {
    ASSERT_TRUE(keychain_.write(VPNKeychain::service, VPNKeychain::account(profile_, key), value).ok());
  }

  // Counts keychain reads by wrapping the in-memory keychain.
  struct CountingKeychain final : Keychain {
    Keychain& inner;
    // Accumulates over the whole test, so a case sets it to 0 right before the conversions it
    // wants to measure.
    int reads = 0;
    explicit CountingKeychain(Keychain& k) : inner(k) {}
    Result<std::optional<std::string>, KeychainFailure> read(const std::string& s, const std::string& a) override {
      // Counted before forwarding, so a read that finds nothing or fails counts as well.
      ++reads;
      return inner.read(s, a);
    }
    Result<void, KeychainFailure> write(const std::string& s, const std::string& a, const std::string& v) override {
      return inner.write(s, a, v);
    }
    Result<void, KeychainFailure> remove(const std::string& s, const std::string& a) override { return inner.remove(s, a); }
    Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& s) override { return inner.accounts(s); }
  };

  // The declaration order matters: members are initialised from top to bottom, and counting_ needs
  // keychain_ while secrets_ needs counting_.
  testing::MemoryKeychain keychain_;
  CountingKeychain counting_{keychain_};
  VPNKeychain secrets_{counting_};
  UserDefaults defaults_{""};
  testing::FakeHostSettings host_;
  HostFacts facts_{16 * GiB, 8};
  UUID profile_ = UUID::random();
};

// A configured proxy switches the VPN and ad blocking off; without a port it is no proxy at all.
TEST_F(ToVMConfigTest, ProxyOverridesTheVPN) {
  ProfileSettings s;
  s.vpnMode = VPNMode::wireGuard;
  s.wireGuardConfig = "[Interface]";
  s.enableAdBlocking = true;
  s.proxyHost = "proxy.example";
  s.proxyPort = 8080;
  s.proxyUsername = "u";
  s.proxyPassword = "p";
  VMConfig c = convert(s);
  EXPECT_EQ(c.vpnMode, VPNMode::none);
  EXPECT_EQ(c.wireGuardConfig, std::nullopt);
  EXPECT_FALSE(c.enableAdBlocking);
  EXPECT_EQ(c.proxyHost, "proxy.example");
  EXPECT_EQ(c.proxyPort, 8080);
  EXPECT_EQ(c.proxyUsername, "u");
  EXPECT_EQ(c.proxyPassword, "p");

  // Only the port changes. Host, user name and password are still set, yet all of them must vanish
  // from the configuration while the VPN and ad blocking return.
  s.proxyPort = 0;
  c = convert(s);
  EXPECT_EQ(c.vpnMode, VPNMode::wireGuard);
  EXPECT_EQ(c.wireGuardConfig, "[Interface]");
  // The test never sets this switch, so true is what an untouched setting gives.
  EXPECT_TRUE(c.wireGuardAutoConnect);
  EXPECT_TRUE(c.enableAdBlocking);
  EXPECT_EQ(c.proxyHost, std::nullopt);
  EXPECT_EQ(c.proxyPort, std::nullopt);
  EXPECT_EQ(c.proxyUsername, std::nullopt);
  EXPECT_EQ(c.proxyPassword, std::nullopt);
}

// IKEv2 fields follow the method: only its own credentials, read from the keychain, and the remote ID falls back to the server.
TEST_F(ToVMConfigTest, IKEv2CredentialsFollowTheMethod) {
  // The credentials of all three methods are stored together, so an absent field below proves that
  // the method left it out, not that there was nothing to find.
  store(VPNKeychain::ikev2Password, "eap-pass");
  store(VPNKeychain::ikev2PSK, "psk");
  store(VPNKeychain::ikev2Cert, "Y2VydA==");
  store(VPNKeychain::ikev2CertPass, "cert-pass");
  ProfileSettings s;
  s.vpnMode = VPNMode::ikev2;
  s.ikev2Server = "vpn.example";
  s.ikev2Username = "alice";
  // Port 0 stands for no port and must come out as absent, not as 0.
  s.ikev2ProxyPort = 0;

  VMConfig eap = convert(s);
  EXPECT_EQ(eap.ikev2Server, "vpn.example");
  EXPECT_EQ(eap.ikev2RemoteID, "vpn.example");
  EXPECT_EQ(eap.ikev2AuthMethod, "eap");
  EXPECT_EQ(eap.ikev2Username, "alice");
  EXPECT_EQ(eap.ikev2Password, "eap-pass");
  EXPECT_EQ(eap.ikev2PSK, std::nullopt);
  EXPECT_EQ(eap.ikev2ClientCert, std::nullopt);
  EXPECT_EQ(eap.ikev2ProxyPort, std::nullopt);

  s.ikev2AuthMethod = IKEv2AuthMethod::psk;
  VMConfig psk = convert(s);
  EXPECT_EQ(psk.ikev2Username, std::nullopt);
  EXPECT_EQ(psk.ikev2Password, std::nullopt);
  EXPECT_EQ(psk.ikev2PSK, "psk");
  EXPECT_EQ(psk.ikev2ClientCert, std::nullopt);

  s.ikev2AuthMethod = IKEv2AuthMethod::certificate;
  // The two conversions above have already read secrets, so the count restarts here. The two reads
  // expected are the certificate and its passphrase; the EAP password and the PSK must not be
  // touched.
  counting_.reads = 0;
  VMConfig cert = convert(s);
  EXPECT_EQ(cert.ikev2ClientCert, "Y2VydA==");
  EXPECT_EQ(cert.ikev2CertPassphrase, "cert-pass");
  EXPECT_EQ(counting_.reads, 2);

  // An empty server name is dropped, but the remote ID still falls back to it and so is present as
  // empty text.
  s.ikev2Server = "";
  VMConfig empty = convert(s);
  EXPECT_EQ(empty.ikev2Server, std::nullopt);
  EXPECT_EQ(empty.ikev2RemoteID, "");

  s.vpnMode = VPNMode::none;
  VMConfig none = convert(s);
  EXPECT_EQ(none.ikev2AuthMethod, std::nullopt);
  EXPECT_EQ(none.ikev2RemoteID, std::nullopt);
  EXPECT_TRUE(none.ikev2UseDNS);
}

// Stored configuration texts win over the settings' own, even when empty; without a profile nothing is read.
TEST_F(ToVMConfigTest, StoredConfigurationsWinAndNoProfileReadsNoSecret) {
  ProfileSettings s;
  s.vpnMode = VPNMode::wireGuard;
  s.wireGuardConfig = "from-settings";
  // A stored empty text counts as found: it hides "from-settings" and then comes out as no
  // configuration at all.
  store(VPNKeychain::wgConfig, "");
  EXPECT_EQ(convert(s).wireGuardConfig, std::nullopt);
  store(VPNKeychain::wgConfig, "from-store");
  EXPECT_EQ(convert(s).wireGuardConfig, "from-store");

  // The count covers the three conversions without a profile that follow, one for each of
  // WireGuard, IKEv2 and OpenVPN.
  counting_.reads = 0;
  EXPECT_EQ(convert(s, std::nullopt).wireGuardConfig, "from-settings");
  s.vpnMode = VPNMode::ikev2;
  EXPECT_EQ(convert(s, std::nullopt).ikev2Password, std::nullopt);
  s.vpnMode = VPNMode::openVPN;
  s.openVPNConfig = "ovpn";
  s.openVPNUsername = "bob";
  VMConfig noProfile = convert(s, std::nullopt);
  EXPECT_EQ(noProfile.openVPNConfig, "ovpn");
  EXPECT_EQ(noProfile.openVPNPassword, std::nullopt);
  EXPECT_EQ(counting_.reads, 0);

  // OpenVPN without a user name does not read its password.
  store(VPNKeychain::openVPNPassword, "pw");
  s.openVPNUsername = "";
  counting_.reads = 0;
  VMConfig noUser = convert(s);
  EXPECT_EQ(noUser.openVPNPassword, std::nullopt);
  EXPECT_EQ(counting_.reads, 1);  // the configuration text only
  s.openVPNUsername = "bob";
  EXPECT_EQ(convert(s).openVPNPassword, "pw");
}

// Host-size defaults: memory by host memory, CPUs by host processors, user defaults when at least 1.
TEST_F(ToVMConfigTest, SizesTheVMFromTheHost) {
  ProfileSettings s;
  struct MemoryCase {
    std::uint64_t host;
    std::uint64_t expected;
  };
  // Memory grows in steps, not in proportion: hosts with 18 and 35 GiB both get 3 GiB.
  for (auto [host, expected] : {MemoryCase{16 * GiB, 2 * GiB}, MemoryCase{18 * GiB, 3 * GiB},
                                MemoryCase{35 * GiB, 3 * GiB}, MemoryCase{64 * GiB, 4 * GiB}}) {
    facts_.physicalMemory = host;
    EXPECT_EQ(convert(s).memorySize, expected) << host / GiB;
  }
  struct CPUCase {
    std::int64_t host;
    std::int64_t expected;
  };
  // Half the processors, rounded down and kept between 2 and 12: 3 gives 1 and is raised to 2, 25
  // gives 12, and 26 gives 13 and is cut to 12.
  for (auto [host, expected] : {CPUCase{3, 2}, CPUCase{4, 2}, CPUCase{10, 5}, CPUCase{25, 12}, CPUCase{26, 12},
                                CPUCase{64, 12}}) {
    facts_.processorCount = host;
    EXPECT_EQ(convert(s).cpuCount, expected) << host;
  }
  // From here on facts_ keeps the last values of the loops, 64 GiB and 64 processors, which is why
  // the fallbacks below are 4 GiB and 12.
  defaults_.set("vm.memoryGB", 6);
  defaults_.set("vm.cpuCount", 3);
  EXPECT_EQ(convert(s).memorySize, 6 * GiB);
  EXPECT_EQ(convert(s).cpuCount, 3);
  // 2^40 GiB is 2^70 bytes, more than 64 bits can hold.
  defaults_.set("vm.memoryGB", std::int64_t(1) << 40);  // would overflow: host default
  defaults_.set("vm.cpuCount", 0);
  EXPECT_EQ(convert(s).memorySize, 4 * GiB);
  EXPECT_EQ(convert(s).cpuCount, 12);
}

// Window chrome, printing, appearance, extensions and the rest of the mapping.
TEST_F(ToVMConfigTest, MapsTheRemainingSettings) {
  ProfileSettings s;
  // Printing is allowed in the settings but stays off here; the second conversion, with native
  // chrome on, lets it through.
  s.nativeChrome = false;
  s.allowPrinting = true;
  s.extensionsEnabled = false;
  s.userExtensions = {UserExtension("A", "ddkjiahejlhfcafbddmgiahcphecmpfh", true)};
  s.rootCAs = {CustomRootCA("A", "pem-a"), CustomRootCA("B", "pem-b")};
  s.canDownload = true;
  // With the GPU off, WebGL must come out off even though it is requested below.
  s.enableGPU = false;
  s.enableWebGL = true;
  s.restrictPorts = true;
  // Unlike an empty IKEv2 server, an empty port list under restriction is kept as empty text and
  // not turned into an absent value.
  s.allowedPorts = "";
  VMConfig c = convert(s);
  EXPECT_FALSE(c.allowPrinting);
  EXPECT_EQ(c.nativeChromeInset, 0);
  EXPECT_FALSE(c.enableAutomation);
  EXPECT_TRUE(c.userExtensionIDs.empty());
  EXPECT_EQ(c.rootCAs, (std::vector<std::string>{"pem-a", "pem-b"}));
  EXPECT_TRUE(c.enableFileTransfer);
  EXPECT_FALSE(c.blockDownloads);
  EXPECT_FALSE(c.enableWebGL);
  EXPECT_EQ(c.allowedPorts, "");
  EXPECT_EQ(c.networkInterface, std::nullopt);
  EXPECT_EQ(c.keyboardLayout, "de");
  EXPECT_EQ(c.locale, "fr_CA");
  EXPECT_EQ(c.extraKernelOptions, VMConfig::defaultExtraKernelOptions());
  EXPECT_FALSE(c.swapCmdCtrl) << "Super and Control stay as they are unless asked";

  s.nativeChrome = true;
  s.extensionsEnabled = true;
  s.userExtensions.push_back(UserExtension("B", "pkehgijcmpdhfbdbbnkijodmdjhbjlgp", false));
  // The constructor creates extensions enabled, so this one is switched off by hand; only the
  // first ID may then reach the configuration.
  s.userExtensions.back().enabled = false;
  s.locale = "ja_JP";
  host_.scale = 2;
  defaults_.set("vm.appearance", "Dark");  // not "dark": the host decides
  host_.dark = true;
  defaults_.set("vm.swapCmdCtrl", "no");  // not a bool: the default
  defaults_.set("vm.extraKernelOptions", "quiet");
  c = convert(s);
  EXPECT_TRUE(c.allowPrinting);
  EXPECT_EQ(c.nativeChromeInset, 172);
  EXPECT_TRUE(c.enableAutomation);
  EXPECT_EQ(c.userExtensionIDs, (std::vector<std::string>{"ddkjiahejlhfcafbddmgiahcphecmpfh"}));
  EXPECT_EQ(c.locale, "ja_JP");
  EXPECT_TRUE(c.forceDarkMode);
  EXPECT_FALSE(c.swapCmdCtrl);
  EXPECT_EQ(c.extraKernelOptions, "quiet");
  // The host is still dark, so a false result shows that a recognised appearance value overrides
  // it.
  defaults_.set("vm.appearance", "light");
  defaults_.set("vm.swapCmdCtrl", true);
  EXPECT_FALSE(convert(s).forceDarkMode);
  EXPECT_TRUE(convert(s).swapCmdCtrl);
}

}  // namespace
}  // namespace halcyte
