// The fixed inputs every shot is built from besides its screen: the
// application-wide defaults the shots see and the demo profile "Work" of the
// profile settings shots. Both are written out in full here, so that a
// changed default of the application cannot change a shot.

#include <nlohmann/json.hpp>

#include "BrowserBridges/files/phishing_analysis_bridge.h"
#include "SandboxEngine/profiles/curated_extensions.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/screenshots/manual_shots.h"

namespace halcyte {
namespace {

// "Work" in blue with its data kept, the clipboard shared, passkeys from the
// keychain and links sent to other profiles; every other setting as a new
// profile's. The id and creation date are fixed for repeatable pictures.
constexpr const char* kDemoProfile = R"JSON({
  "id": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
  "name": "Work",
  "comments": "",
  "color": "blue",
  "settings": {
    "homePage": "https://halcyte.app/hello",
    "enableGPU": true,
    "enableMetalRenderer": true,
    "enableWebGL": false,
    "enableZeroCopy": true,
    "enableSmoothScrolling": true,
    "strictSiteIsolation": true,
    "userAgent": "",
    "browser": "chromium",
    "enableAdBlocking": false,
    "vpnMode": "none",
    "warpAutoConnect": true,
    "wireGuardAutoConnect": true,
    "ikev2Server": "",
    "ikev2RemoteID": "",
    "ikev2AuthMethod": "eap",
    "ikev2Username": "",
    "ikev2UseDNS": true,
    "ikev2AutoConnect": true,
    "ikev2ProxyHost": "",
    "ikev2ProxyPort": 0,
    "ikev2ProxyUsername": "",
    "openVPNUsername": "",
    "openVPNAutoConnect": true,
    "proxyHost": "",
    "proxyPort": 0,
    "proxyUsername": "",
    "enableClipboardSharing": true,
    "canUpload": false,
    "canDownload": false,
    "virusTotalEnabled": false,
    "blockThreats": true,
    "blockUnscannable": false,
    "blockMalwareSites": false,
    "phishingWarning": false,
    "keychainPasskeys": true,
    "keychainPasswords": false,
    "blockScreenCapture": false,
    "enableLinkSender": true,
    "isolateFromLAN": false,
    "restrictPorts": false,
    "allowedPorts": "80,443",
    "networkInterface": "",
    "enableAudio": true,
    "audioVolume": 100,
    "enableWebcam": false,
    "webcamQuality": "high",
    "enableMicrophone": false,
    "webcamEffects": {
      "cityName": "",
      "timeZoneIdentifier": "",
      "displayName": "",
      "displayTitle": "",
      "fontFamily": "Helvetica Neue",
      "fontSizePercent": 4.5,
      "faceSwapEnabled": false
    },
    "rootCAs": [],
    "extensionsEnabled": false,
    "userExtensions": [],
    "matchKeyboardLayout": true,
    "allowAutomation": false,
    "nativeChrome": true,
    "allowPrinting": true,
    "traceLevel": 0,
    "traceAutoStart": true,
    "persistent": true,
    "encryptOnDisk": false,
    "enableWarp": false
  },
  "createdAt": "1995-01-01T00:00:00Z"
})JSON";

}  // namespace

nlohmann::json ManualShots::fixedDefaults() {
  using K = AppSettingsKeys;
  return {
      {K::kMemoryGB, 2},
      {K::kCPUCount, 0},  // automatic
      {K::kSwapCmdCtrl, true},
      {K::kAppearance, "system"},
      {K::kDNSServers, ""},
      {K::kNetworkMode, "nat"},
      {K::kBridgedInterface, ""},
      {K::kExtraKernelOptions, VMConfig::defaultExtraKernelOptions()},
      {K::kEnergyMode, "automatic"},
      {K::kPhishingServerURL, PhishingAnalysisBridge::defaultServerBaseURL()},
      {K::kAutomationEnabled, false},
      {K::kAutomationPort, 9222},
      {K::kAutomationBindAddress, "127.0.0.1"},
      {K::kLinksProfileID, ""},
      {K::kLaunchProfileID, ""},
      // Beyond the shots' table: the GPU renderer switch the Display pane
      // shows, which would otherwise come from the user's own preferences.
      {K::kMetalRenderer, true},
  };
}

Profile ManualShots::demoProfile(bool withExtension) {
  // The fixture is this file's own: it always decodes.
  Profile profile = Profile::fromJSON(nlohmann::json::parse(kDemoProfile)).value();
  if (withExtension) {
    profile.settings.extensionsEnabled = true;
    profile.settings.userExtensions.push_back(CuratedExtensions::all()[0]);
  }
  return profile;
}

}  // namespace halcyte
