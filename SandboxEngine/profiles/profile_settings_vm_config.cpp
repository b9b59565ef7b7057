// ProfileSettings::toVMConfig: a profile's settings as the VM configuration of one window.

#include <unistd.h>

#include <limits>

#include "Platform/core/log.h"
#include "SandboxEngine/profiles/profile_settings.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// Turns empty text into an absent value, so that the configuration has one form for a setting left
// blank.
std::optional<std::string> nonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A stored count of 0 or below counts as unset, and the automatic count is then derived from the
// host's processors.
std::int64_t cpuCountFor(const VMConfigInputs& in) {
  if (auto stored = AppSettingsKeys::integerValue(in.defaults, AppSettingsKeys::kCPUCount); stored >= 1) return stored;
  return AppSettingsKeys::automaticCPUCount(in.hostFacts.processorCount);
}

std::uint64_t memorySizeFor(const VMConfigInputs& in) {
  // A stored size whose byte count does not fit in 64 bits counts as unset.
  auto stored = AppSettingsKeys::integerValue(in.defaults, AppSettingsKeys::kMemoryGB);
  // The test for at least 1 comes first because a negative value cast to unsigned would become
  // huge. The limit is 17179869183: one more, times 2^30, is exactly 2^64 and would wrap to 0. A
  // stored 8 gives 8589934592 bytes.
  if (stored >= 1 && std::uint64_t(stored) <= std::numeric_limits<std::uint64_t>::max() / GiB)
    return std::uint64_t(stored) * GiB;
  return std::uint64_t(AppSettingsKeys::automaticMemoryGB(in.hostFacts.physicalMemory)) * GiB;
}

}  // namespace

// sysconf returns -1 on failure, so each result is tested before use. If either memory figure is
// unusable, physicalMemory keeps its initial value.
HostFacts HostFacts::current() {
  HostFacts facts;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // Both factors are widened before multiplying: 4194304 pages of 4096 bytes give 17179869184
  // bytes, which would not fit in 32 bits.
  if (pages > 0 && pageSize > 0) facts.physicalMemory = std::uint64_t(pages) * std::uint64_t(pageSize);
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.processorCount = processors > 0 ? processors : 1;
  return facts;
}

VMConfigInputs VMConfigInputs::current(VPNKeychain& secrets) {
  return VMConfigInputs{secrets, UserDefaults::standard(), HostSettings::current(), HostFacts::current(),
                        environmentSwitch("HALCYTE_TEST_SUITE")};
}

// Host-derived values go into the constructor first, then each group of settings is copied over.
// The proxy test and the effective VPN mode are worked out before the groups that depend on them.
// Fields of a VPN mode that is not in effect are not assigned and keep what the constructor gave
// them.
VMConfig ProfileSettings::toVMConfig(const std::optional<UUID>& profileID, const VMConfigInputs& in) const {
  // A secret of the profile; never read for a window without a profile.
  auto secret = [&](const char* key) -> std::optional<std::string> {
    if (!profileID) return std::nullopt;
    return in.secrets.retrieve(*profileID, key);
  };
  // A stored configuration text takes precedence over the settings' own, even
  // when it is empty; the item of one the user cleared is stale and not read.
  auto resolveConfig = [&](SecretSetting setting, const char* key,
                           const std::string& fromSettings) -> std::optional<std::string> {
    if (profileID && !in.clearedSecrets.count(setting)) {
      // The return sits inside the test, so a stored empty text yields an absent value and does
      // not fall through to the settings' text.
      if (auto stored = in.secrets.retrieve(*profileID, key)) return nonEmpty(*stored);
    }
    return nonEmpty(fromSettings);
  };

  VMConfig::HostDefaults host;
  host.cpuCount = cpuCountFor(in);
  host.keyboardLayout = VMConfig::detectKeyboardLayout(in.host, in.defaults);
  host.naturalScrolling = VMConfig::detectNaturalScrolling(in.host, in.defaults);
  host.locale = locale ? *locale : VMConfig::detectLocale(in.host);
  VMConfig c(host);

  // Needs host and port together: a host with port 0 is no proxy, so the chosen VPN and ad
  // blocking stay in effect.
  const bool proxyConfigured = hasProxy();
  // A profile with an HTTP proxy never starts a VPN.
  const VPNMode mode = proxyConfigured ? VPNMode::none : vpnMode;

  c.memorySize = memorySizeFor(in);
  c.experimentalGPUCount = 1;
  c.sharedWindowScanoutCount = 1;
  c.displayWidth = 1920;
  c.displayHeight = 1080;
  c.pixelsPerInch = 144;
  c.enableAudio = enableAudio;
  c.audioVolume = audioVolume;

  c.vpnMode = mode;
  // Tests the effective mode, not the profile's own, so a proxy turns this off as well.
  c.warpAutoConnect = mode == VPNMode::cloudflareWarp && warpAutoConnect;
  if (mode == VPNMode::wireGuard) {
    c.wireGuardConfig = resolveConfig(SecretSetting::wireGuardConfig, VPNKeychain::wgConfig, wireGuardConfig);
    c.wireGuardAutoConnect = wireGuardAutoConnect;
  }
  if (mode == VPNMode::ikev2) {
    c.ikev2Server = nonEmpty(ikev2Server);
    c.ikev2RemoteID = ikev2RemoteID.empty() ? ikev2Server : ikev2RemoteID;
    c.ikev2AuthMethod = std::string(rawValue(ikev2AuthMethod));
    // Each method looks up only its own secrets, so leftovers from another method do not reach the
    // configuration. The certificate case is the one with two lookups.
    switch (ikev2AuthMethod) {
      case IKEv2AuthMethod::eap:
        c.ikev2Username = ikev2Username;
        c.ikev2Password = secret(VPNKeychain::ikev2Password);
        break;
      case IKEv2AuthMethod::psk:
        c.ikev2PSK = secret(VPNKeychain::ikev2PSK);
        break;
      case IKEv2AuthMethod::certificate:
        c.ikev2ClientCert = secret(VPNKeychain::ikev2Cert);
        c.ikev2CertPassphrase = secret(VPNKeychain::ikev2CertPass);
        break;
    }
    c.ikev2AutoConnect = ikev2AutoConnect;
    c.ikev2ProxyHost = nonEmpty(ikev2ProxyHost);
    if (ikev2ProxyPort >= 1) c.ikev2ProxyPort = ikev2ProxyPort;
    c.ikev2ProxyUsername = nonEmpty(ikev2ProxyUsername);
    c.ikev2ProxyPassword = nonEmpty(ikev2ProxyPassword);
  }
  // Outside the branch above, so it is copied whatever the mode.
  c.ikev2UseDNS = ikev2UseDNS;
  if (mode == VPNMode::openVPN) {
    c.openVPNConfig = resolveConfig(SecretSetting::openVPNConfig, VPNKeychain::openVPNConfig, openVPNConfig);
    c.openVPNUsername = nonEmpty(openVPNUsername);
    // The password is looked up only when there is a username to go with it.
    if (!openVPNUsername.empty()) c.openVPNPassword = secret(VPNKeychain::openVPNPassword);
    c.openVPNAutoConnect = openVPNAutoConnect;
  }

  // Any stored text other than the two names, or none at all, follows the host's appearance.
  auto appearance = AppSettingsKeys::stringValue(in.defaults, AppSettingsKeys::kAppearance);
  if (appearance == "dark") c.forceDarkMode = true;
  else if (appearance == "light") c.forceDarkMode = false;
  else c.forceDarkMode = VMConfig::detectDarkMode(in.host, in.defaults);
  c.enableAdBlocking = enableAdBlocking && !proxyConfigured;
  c.swapCmdCtrl = AppSettingsKeys::boolValue(in.defaults, AppSettingsKeys::kSwapCmdCtrl);
  c.homePage = homePage;
  c.userAgent = userAgent;
  c.browser = browser;
  if (browser == BrowserChoice::chrome) c.chromeEnrollmentToken = nonEmpty(chromeEnrollmentToken);

  c.enableGPU = enableGPU;
  c.enableMetalRenderer = enableMetalRenderer;
  c.enableWebGL = enableGPU && enableWebGL;
  c.enableZeroCopy = enableZeroCopy;
  c.enableSmoothScrolling = enableSmoothScrolling;
  c.strictSiteIsolation = strictSiteIsolation;
  c.blockMalwareSites = blockMalwareSites;
  // One switch covers both directions, and blockDownloads below narrows it: with upload only,
  // transfer is on and downloads are blocked.
  c.enableFileTransfer = canUpload || canDownload;
  c.phishingWarning = phishingWarning;
  c.enableClipboardSharing = enableClipboardSharing;
  c.enablePasskeys = keychainPasskeys;
  c.enablePasswords = keychainPasswords;
  c.enableLinkSender = enableLinkSender;

  c.enableWebcam = enableWebcam;
  c.webcamQuality = webcamQuality;
  c.enableMicrophone = enableMicrophone;
  c.webcamDeviceID = webcamDeviceID;
  c.microphoneDeviceID = microphoneDeviceID;
  c.speakerDeviceID = speakerDeviceID;
  c.webcamEffects = webcamEffects;
  c.rootCAs.clear();
  for (const auto& ca : rootCAs) c.rootCAs.push_back(ca.pem);

  c.isolateFromLAN = isolateFromLAN;
  // Without the restriction the port list is not passed on, even though the profile's allowedPorts
  // holds a default of "80,443".
  if (restrictPorts) c.allowedPorts = allowedPorts;
  c.networkInterface = nonEmpty(networkInterface);
  // No profile setting feeds these values; they are set explicitly so that the result does not
  // depend on VMConfig's defaults.
  c.directConnection = false;
  c.exposeCDPOverLAN = false;
  c.cdpSecret.reset();
  c.cdpLanPort.reset();
  c.cdpAllowedIP.reset();
  if (proxyConfigured) {
    c.proxyHost = proxyHost;
    c.proxyPort = proxyPort;
    c.proxyUsername = nonEmpty(proxyUsername);
    c.proxyPassword = nonEmpty(proxyPassword);
  }
  c.proxyPacBase64.reset();

  c.blockDownloads = !canDownload;
  // The native chrome turns automation on by itself; without it the app-wide default decides.
  c.enableAutomation = nativeChrome || AppSettingsKeys::boolValue(in.defaults, AppSettingsKeys::kAutomationEnabled);
  c.nativeChrome = nativeChrome;
  c.nativeChromeInset = nativeChrome ? VMConfig::defaultNativeChromeInset(VMConfig::resolvedDisplayScale(in.host, in.defaults)) : 0;
  // Printing needs both switches: a profile that allows printing but has nativeChrome off gets
  // false.
  c.allowPrinting = nativeChrome && allowPrinting;
  c.testSuite = in.testSuite;
  c.traceLevel = traceLevel;
  c.matchKeyboardLayout = matchKeyboardLayout;
  c.extraKernelOptions = AppSettingsKeys::stringValue(in.defaults, AppSettingsKeys::kExtraKernelOptions);
  c.userExtensionIDs.clear();
  // With the main switch off the list stays empty, whatever the single extensions say. Otherwise
  // the enabled ones keep the profile's order.
  if (extensionsEnabled) {
    for (const auto& extension : userExtensions) {
      if (extension.enabled) c.userExtensionIDs.push_back(extension.extensionID);
    }
  }
  return c;
}

}  // namespace halcyte
