#pragma once

// One browser VM: its virtual hardware and every switch, preference and secret
// the guest's agents and browser need for one session. A plain value; secrets
// are held in memory only (nothing serialises a whole VMConfig).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SandboxEngine/vmconfig/profile_types.h"

namespace halcyte {

class HostSettings;
class UserDefaults;

enum class GuestOS { macOS, linux };

const char* rawValue(GuestOS os);
std::optional<GuestOS> guestOSFromRawValue(std::string_view raw);

struct VMConfig {
  // Defaults that the host decides; absent values of the initialiser are detected.
  struct HostDefaults {
    std::optional<std::int64_t> cpuCount;
    std::optional<std::string> keyboardLayout;
    std::optional<bool> naturalScrolling;
    std::optional<std::string> locale;
  };

  // Every field takes its default and the four host-derived fields are detected
  // (cpuCount, keyboardLayout, naturalScrolling, locale). Set fields afterwards.
  VMConfig();
  // As above, but with any of the four host-derived values given (stored unchanged).
  explicit VMConfig(const HostDefaults& given);

  // Hardware
  std::int64_t cpuCount = 2;
  std::uint64_t memorySize = 4294967296ull;  // 4 GiB
  std::int64_t experimentalGPUCount = 1;
  std::int64_t sharedWindowScanoutCount = 1;
  std::int64_t displayWidth = 1920;
  std::int64_t displayHeight = 1080;
  std::int64_t pixelsPerInch = 144;

  // Audio
  bool enableAudio = true;
  std::int64_t audioVolume = 100;

  // VPN
  VPNMode vpnMode = VPNMode::none;
  bool warpAutoConnect = false;
  std::optional<std::string> wireGuardConfig;
  bool wireGuardAutoConnect = false;
  std::optional<std::string> ikev2Server;
  std::optional<std::string> ikev2RemoteID;
  std::optional<std::string> ikev2AuthMethod;
  std::optional<std::string> ikev2Username;
  std::optional<std::string> ikev2Password;        // secret
  std::optional<std::string> ikev2PSK;             // secret
  std::optional<std::string> ikev2ClientCert;      // secret
  std::optional<std::string> ikev2CertPassphrase;  // secret
  bool ikev2UseDNS = true;
  bool ikev2AutoConnect = false;
  std::optional<std::string> ikev2ProxyHost;
  std::optional<std::int64_t> ikev2ProxyPort;
  std::optional<std::string> ikev2ProxyUsername;
  std::optional<std::string> ikev2ProxyPassword;  // secret
  std::optional<std::string> openVPNConfig;
  std::optional<std::string> openVPNUsername;
  std::optional<std::string> openVPNPassword;  // secret
  bool openVPNAutoConnect = false;

  // Browser
  bool forceDarkMode = false;
  bool enableAdBlocking = false;
  std::string keyboardLayout = "us";
  bool naturalScrolling = true;
  std::string locale = "en_US";
  bool swapCmdCtrl = true;
  std::string homePage = defaultHomePage();
  std::string userAgent;
  BrowserChoice browser = BrowserChoice::chromium;
  std::optional<std::string> chromeEnrollmentToken;  // secret

  // Feature switches
  bool enableGPU = true;
  bool enableMetalRenderer = true;
  bool enableWebGL = false;
  bool enableZeroCopy = true;
  bool enableSmoothScrolling = true;
  bool strictSiteIsolation = true;
  bool blockMalwareSites = false;
  bool enableFileTransfer = false;
  bool phishingWarning = false;
  bool enableClipboardSharing = false;
  bool enablePasskeys = false;
  bool enablePasswords = false;
  bool enableLinkSender = false;

  // Media devices
  bool enableWebcam = false;
  WebcamQuality webcamQuality = WebcamQuality::high;
  bool enableMicrophone = false;
  std::optional<std::string> webcamDeviceID;
  std::optional<std::string> microphoneDeviceID;
  std::optional<std::string> speakerDeviceID;
  WebcamEffects webcamEffects;

  // Root certificates (PEM text each)
  std::vector<std::string> rootCAs;

  // Network and proxy
  bool isolateFromLAN = false;
  std::optional<std::string> allowedPorts;
  std::optional<std::string> networkInterface;  // absent/empty: app setting; "nat"; or a host interface id
  bool directConnection = false;
  bool exposeCDPOverLAN = false;
  std::optional<std::string> cdpSecret;  // secret
  std::optional<std::int64_t> cdpLanPort;
  std::optional<std::string> cdpAllowedIP;
  std::optional<std::string> proxyHost;
  std::optional<std::int64_t> proxyPort;
  std::optional<std::string> proxyUsername;
  std::optional<std::string> proxyPassword;  // secret
  std::optional<std::string> proxyPacBase64;

  // Downloads, automation and window
  bool blockDownloads = false;
  bool enableAutomation = false;
  bool nativeChrome = false;
  std::int64_t nativeChromeInset = 0;  // device pixels reserved for the host-drawn chrome
  bool allowPrinting = false;

  // Testing, tracing, keyboard, kernel, extensions
  bool testSuite = false;
  TraceLevel traceLevel = TraceLevel::disabled;
  bool matchKeyboardLayout = true;
  std::string extraKernelOptions = defaultExtraKernelOptions();
  std::vector<std::string> userExtensionIDs;

  bool enableWarp() const { return vpnMode == VPNMode::cloudflareWarp; }

  // One host interface usable for bridged networking.
  struct BridgedInterface {
    std::string id;
    std::optional<std::string> localizedName;
    std::string displayName() const { return localizedName ? *localizedName + " (" + id + ")" : id; }
    bool operator==(const BridgedInterface&) const = default;
  };

  struct KeyRepeatSettings {
    std::int64_t delayMs = 0;
    std::int64_t rateHz = 0;
    bool operator==(const KeyRepeatSettings&) const = default;
  };

  // Storage root and the files of a macOS guest base image inside a folder
  // (the storage root when `folder` is absent).
  static std::filesystem::path defaultStorageDirectory();
  static std::filesystem::path baseImageURL(const std::optional<std::filesystem::path>& folder = {});
  static std::filesystem::path baseAuxURL(const std::optional<std::filesystem::path>& folder = {});
  static std::filesystem::path baseMetadataURL(const std::optional<std::filesystem::path>& folder = {});
  static std::filesystem::path savedStateURL(const std::optional<std::filesystem::path>& folder, GuestOS guestOS);

  // Kernel options appended to the fixed base command line: "arm64.nosme" on
  // arm64 hosts (the guest's architecture is the host's), none elsewhere.
  static std::string defaultExtraKernelOptions();
  static std::string defaultHomePage();
  static constexpr std::int64_t nativeChromeCSSHeight = 86;
  static std::int64_t defaultNativeChromeInset(std::int64_t displayScale) {
    return nativeChromeCSSHeight * std::max<std::int64_t>(displayScale, 1);
  }

  // The CPU count for a host with `processors` processors: half, from 2 to 12.
  static std::int64_t defaultCPUCount(std::int64_t processors);

  // Host interfaces offered for bridged networking (physical Ethernet and
  // Wi-Fi links of this host), in interface order.
  static std::vector<BridgedInterface> bridgedInterfaces();

  // Host detection (read afresh on each call). The overloads without
  // arguments use HostSettings::current() and UserDefaults::standard().
  static std::string detectKeyboardLayout();
  static std::string detectKeyboardLayout(HostSettings& host, const UserDefaults& defaults);
  static bool detectNaturalScrolling();
  static bool detectNaturalScrolling(HostSettings& host, const UserDefaults& defaults);
  static std::string detectLocale();
  static std::string detectLocale(HostSettings& host);
  static bool detectDarkMode();
  static bool detectDarkMode(HostSettings& host, const UserDefaults& defaults);
  static std::int64_t detectDisplayScale();
  static std::int64_t detectDisplayScale(HostSettings& host);
  static std::int64_t resolvedDisplayScale();
  static std::int64_t resolvedDisplayScale(HostSettings& host, const UserDefaults& defaults);
  static std::int64_t resolvedNICMTU(std::int64_t defaultMTU);
  static std::int64_t resolvedNICMTU(std::int64_t defaultMTU, const UserDefaults& defaults);
  static KeyRepeatSettings detectKeyRepeat(std::optional<std::int64_t> delayMsOverride,
                                           std::optional<std::int64_t> rateHzOverride);
  static KeyRepeatSettings detectKeyRepeat(std::optional<std::int64_t> delayMsOverride,
                                           std::optional<std::int64_t> rateHzOverride, HostSettings& host,
                                           const UserDefaults& defaults);

  // macOS keyboard-layout names (lower case, without "com.apple.keylayout.")
  // to XKB "layout[:variant]".
  static const std::vector<std::pair<std::string, std::string>>& macOSToXkbMap();
  static const std::string* xkbLayoutForMacOSName(const std::string& lowerCaseName);

  struct KeyboardLayoutChoice {
    const char* label;
    const char* value;
  };
  static const std::vector<KeyboardLayoutChoice>& commonKeyboardLayouts();
};

// The record stored as base.json beside a macOS guest base image.
struct BaseImageMetadata {
  std::string hardwareModelData;      // bytes
  std::string machineIdentifierData;  // bytes
  std::int64_t createdAt = 0;         // seconds since 1970, ISO 8601 in JSON
  std::string macOSVersion;

  BaseImageMetadata() = default;
  BaseImageMetadata(std::string hardwareModel, std::string machineIdentifier, std::string version);

  std::string toJSON() const;  // pretty-printed
  static std::optional<BaseImageMetadata> fromJSON(std::string_view text);
  bool operator==(const BaseImageMetadata&) const = default;
};

}  // namespace halcyte
