#pragma once

// The settings of one browser profile: how the VM, its network and the guest
// browser behave for every window opened with it. A plain value. Six fields
// hold secrets; they are ordinary fields in memory but never part of
// profile.json (the profile store keeps them in the secret store).

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"
#include "SandboxEngine/vmconfig/profile_types.h"

namespace halcyte {

struct VMConfig;
struct VMConfigInputs;

// The six secret settings, in the order the store handles them.
enum class SecretSetting {
  wireGuardConfig,
  ikev2ProxyPassword,
  openVPNConfig,
  proxyPassword,
  chromeEnrollmentToken,
  virusTotalAPIKey,
};

struct ProfileSettings {
  // Performance and browser
  std::string homePage = defaultHomePage();
  bool enableGPU = true;
  bool enableMetalRenderer = true;  // takes effect only with the app-wide GPU renderer switch
  bool enableWebGL = false;
  bool enableZeroCopy = true;
  bool enableSmoothScrolling = true;
  bool strictSiteIsolation = true;
  std::string userAgent;  // empty: the browser's own
  BrowserChoice browser = BrowserChoice::chromium;
  bool enableAdBlocking = false;

  // VPN
  VPNMode vpnMode = VPNMode::none;
  bool warpAutoConnect = true;
  std::string wireGuardConfig;  // secret
  bool wireGuardAutoConnect = true;
  std::string ikev2Server;
  std::string ikev2RemoteID;  // empty: the server name
  IKEv2AuthMethod ikev2AuthMethod = IKEv2AuthMethod::eap;
  std::string ikev2Username;
  bool ikev2UseDNS = true;
  bool ikev2AutoConnect = true;
  std::string ikev2ProxyHost;
  std::int64_t ikev2ProxyPort = 0;  // 0: none
  std::string ikev2ProxyUsername;
  std::string ikev2ProxyPassword;  // secret
  std::string openVPNConfig;       // secret
  std::string openVPNUsername;
  bool openVPNAutoConnect = true;

  // Proxy and enterprise
  std::string proxyHost;
  std::int64_t proxyPort = 0;  // 0: none
  std::string proxyUsername;
  std::string proxyPassword;          // secret
  std::string chromeEnrollmentToken;  // secret

  // File transfer, privacy and safety
  bool enableClipboardSharing = false;
  bool canUpload = false;
  bool canDownload = false;
  bool virusTotalEnabled = false;
  std::optional<std::string> virusTotalAPIKey;  // secret
  bool blockThreats = true;
  bool blockUnscannable = false;
  bool blockMalwareSites = false;
  bool phishingWarning = false;
  bool keychainPasskeys = false;
  bool keychainPasswords = false;
  bool blockScreenCapture = false;
  bool enableLinkSender = false;

  // Network isolation
  bool isolateFromLAN = false;
  bool restrictPorts = false;
  std::string allowedPorts = "80,443";  // numbers and dash ranges separated by commas
  std::string networkInterface;         // empty: the app-wide choice

  // Media
  bool enableAudio = true;
  std::int64_t audioVolume = 100;
  bool enableWebcam = false;
  WebcamQuality webcamQuality = WebcamQuality::high;
  bool enableMicrophone = false;
  std::optional<std::string> webcamDeviceID;      // absent: the default device
  std::optional<std::string> microphoneDeviceID;  // absent: the default device
  std::optional<std::string> speakerDeviceID;     // absent: the default device
  WebcamEffects webcamEffects;

  // Certificates and extensions
  std::vector<CustomRootCA> rootCAs;
  bool extensionsEnabled = false;
  std::vector<UserExtension> userExtensions;

  // Advanced
  bool matchKeyboardLayout = true;
  std::optional<std::string> locale;  // absent: the host's language
  bool allowAutomation = false;
  bool nativeChrome = true;
  bool allowPrinting = true;
  TraceLevel traceLevel = TraceLevel::disabled;
  bool traceAutoStart = true;
  bool persistent = false;
  bool encryptOnDisk = false;

  // A proxy needs both a host and a port above 0.
  bool hasProxy() const { return !proxyHost.empty() && proxyPort > 0; }

  // The welcome page of the product's web site.
  static std::string defaultHomePage();

  static constexpr std::array<SecretSetting, 6> secretSettings{
      SecretSetting::wireGuardConfig, SecretSetting::ikev2ProxyPassword,    SecretSetting::openVPNConfig,
      SecretSetting::proxyPassword,   SecretSetting::chromeEnrollmentToken, SecretSetting::virusTotalAPIKey,
  };
  // The JSON member of a secret setting.
  static const char* memberName(SecretSetting secret);
  // The secret's text; an absent VirusTotal key is the empty text.
  const std::string& secret(SecretSetting secret) const;
  // Sets a secret; the empty text clears it (an absent VirusTotal key).
  void setSecret(SecretSetting secret, std::string value);

  enum class Secrets { include, omit };

  // The settings object: every field but the absent optionals (and, with
  // Secrets::omit, the six secrets), plus the legacy "enableWarp".
  nlohmann::ordered_json toJSON(Secrets secrets = Secrets::include) const;
  // Reads a settings object: missing or null members keep the new-profile
  // value (but printing is off, and the VPN mode follows "enableWarp"),
  // unknown members are ignored, and any unreadable member fails the whole read.
  static Result<ProfileSettings, DecodeFailure> fromJSON(const nlohmann::json& json, const std::string& path = "");

  // The VM configuration of a window of this profile; with no profile id no
  // secret is read. Reads only user defaults, host facts and at most two secrets.
  VMConfig toVMConfig(const std::optional<UUID>& profileID, const VMConfigInputs& inputs) const;

  bool operator==(const ProfileSettings&) const = default;
};

}  // namespace halcyte
