/*
 * Converts a profile's settings to a JSON object and back, and reaches the secret ones through an
 * enum value. toJSON and fromJSON each hand forEachField a visitor, one that writes and one that
 * reads, so both directions share a single table of member names. The members enableWarp and
 * keychainIntegration stay outside that table and are handled separately after the walk. Decoding
 * starts from a default-constructed value, overlays what the document holds, and looks at the
 * reader's failure state once, at the end.
 */
#include "SandboxEngine/profiles/profile_settings.h"

#include "SandboxEngine/base/json_field_reader.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace {

// Every field with its JSON member, in declaration order. The writer and the
// reader both walk this list, so a field cannot be written and then forgotten
// by the reader (or the reverse).
template <class Settings, class Visit>
void forEachField(Settings& s, Visit&& visit) {
  // The text is the stored name: if a field is renamed in C++, its text here has to stay, or
  // existing documents lose the value on reading. Settings is deduced as const for toJSON and as
  // mutable for fromJSON, so the one list serves both.
  visit("homePage", s.homePage);
  visit("enableGPU", s.enableGPU);
  visit("enableMetalRenderer", s.enableMetalRenderer);
  visit("enableWebGL", s.enableWebGL);
  visit("enableZeroCopy", s.enableZeroCopy);
  visit("enableSmoothScrolling", s.enableSmoothScrolling);
  visit("strictSiteIsolation", s.strictSiteIsolation);
  visit("userAgent", s.userAgent);
  visit("browser", s.browser);
  visit("enableAdBlocking", s.enableAdBlocking);
  visit("vpnMode", s.vpnMode);
  visit("warpAutoConnect", s.warpAutoConnect);
  visit("wireGuardConfig", s.wireGuardConfig);
  visit("wireGuardAutoConnect", s.wireGuardAutoConnect);
  visit("ikev2Server", s.ikev2Server);
  visit("ikev2RemoteID", s.ikev2RemoteID);
  visit("ikev2AuthMethod", s.ikev2AuthMethod);
  visit("ikev2Username", s.ikev2Username);
  visit("ikev2UseDNS", s.ikev2UseDNS);
  visit("ikev2AutoConnect", s.ikev2AutoConnect);
  visit("ikev2ProxyHost", s.ikev2ProxyHost);
  visit("ikev2ProxyPort", s.ikev2ProxyPort);
  visit("ikev2ProxyUsername", s.ikev2ProxyUsername);
  visit("ikev2ProxyPassword", s.ikev2ProxyPassword);
  visit("openVPNConfig", s.openVPNConfig);
  visit("openVPNUsername", s.openVPNUsername);
  visit("openVPNAutoConnect", s.openVPNAutoConnect);
  visit("proxyHost", s.proxyHost);
  visit("proxyPort", s.proxyPort);
  visit("proxyUsername", s.proxyUsername);
  visit("proxyPassword", s.proxyPassword);
  visit("chromeEnrollmentToken", s.chromeEnrollmentToken);
  visit("enableClipboardSharing", s.enableClipboardSharing);
  visit("canUpload", s.canUpload);
  visit("canDownload", s.canDownload);
  visit("virusTotalEnabled", s.virusTotalEnabled);
  visit("virusTotalAPIKey", s.virusTotalAPIKey);
  visit("blockThreats", s.blockThreats);
  visit("blockUnscannable", s.blockUnscannable);
  visit("blockMalwareSites", s.blockMalwareSites);
  visit("phishingWarning", s.phishingWarning);
  visit("keychainPasskeys", s.keychainPasskeys);
  visit("keychainPasswords", s.keychainPasswords);
  visit("blockScreenCapture", s.blockScreenCapture);
  visit("enableLinkSender", s.enableLinkSender);
  visit("isolateFromLAN", s.isolateFromLAN);
  visit("restrictPorts", s.restrictPorts);
  visit("allowedPorts", s.allowedPorts);
  visit("networkInterface", s.networkInterface);
  visit("enableAudio", s.enableAudio);
  visit("audioVolume", s.audioVolume);
  visit("enableWebcam", s.enableWebcam);
  visit("webcamQuality", s.webcamQuality);
  visit("enableMicrophone", s.enableMicrophone);
  visit("webcamDeviceID", s.webcamDeviceID);
  visit("microphoneDeviceID", s.microphoneDeviceID);
  visit("speakerDeviceID", s.speakerDeviceID);
  visit("webcamEffects", s.webcamEffects);
  visit("rootCAs", s.rootCAs);
  visit("extensionsEnabled", s.extensionsEnabled);
  visit("userExtensions", s.userExtensions);
  visit("matchKeyboardLayout", s.matchKeyboardLayout);
  visit("locale", s.locale);
  visit("allowAutomation", s.allowAutomation);
  visit("nativeChrome", s.nativeChrome);
  visit("allowPrinting", s.allowPrinting);
  visit("traceLevel", s.traceLevel);
  visit("traceAutoStart", s.traceAutoStart);
  visit("persistent", s.persistent);
  visit("encryptOnDisk", s.encryptOnDisk);
}

// Compares by spelling, so the texts in memberName and in forEachField must agree. If they drifted
// apart for one secret, that secret would be written even when secrets are to be omitted.
bool isSecretMember(std::string_view key) {
  for (auto secret : ProfileSettings::secretSettings) {
    if (key == ProfileSettings::memberName(secret)) return true;
  }
  return false;
}

// The writing visitor for forEachField. It holds the output object by reference, so the object
// must outlive the walk; the put overloads choose the JSON form from the field's type.
struct Writer {
  nlohmann::ordered_json& json;
  bool omitSecrets;

  template <class T>
  void operator()(const char* key, const T& value) {
    if (omitSecrets && isSecretMember(key)) return;
    put(key, value);
  }

  void put(const char* key, const std::string& value) { json[key] = value; }
  void put(const char* key, bool value) { json[key] = value; }
  void put(const char* key, std::int64_t value) { json[key] = value; }
  // An absent value leaves the member out instead of writing null. The optional fields all default
  // to absent, so reading the result back gives the same state.
  void put(const char* key, const std::optional<std::string>& value) {
    if (value) json[key] = *value;
  }
  void put(const char* key, const WebcamEffects& value) { json[key] = value.toJSON(); }
  template <CaseListed E>
  void put(const char* key, E value) {
    json[key] = rawValue(value);
  }
  template <class T>
  void put(const char* key, const std::vector<T>& values) {
    // Starting from an explicit array makes an empty list come out as []; a default-constructed
    // JSON value would be null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& value : values) array.push_back(value.toJSON());
    json[key] = std::move(array);
  }
};

}  // namespace

std::string ProfileSettings::defaultHomePage() { return VMConfig::defaultHomePage(); }

const char* ProfileSettings::memberName(SecretSetting secret) {
  switch (secret) {
    case SecretSetting::wireGuardConfig: return "wireGuardConfig";
    case SecretSetting::ikev2ProxyPassword: return "ikev2ProxyPassword";
    case SecretSetting::openVPNConfig: return "openVPNConfig";
    case SecretSetting::proxyPassword: return "proxyPassword";
    case SecretSetting::chromeEnrollmentToken: return "chromeEnrollmentToken";
    case SecretSetting::virusTotalAPIKey: return "virusTotalAPIKey";
  }
  // Reached only for a value outside the enumerators, which an enum can hold through a cast.
  return "";
}

// Returns a reference into this object, so it is valid only while the settings live, and its text
// changes with a later setSecret for the same secret.
const std::string& ProfileSettings::secret(SecretSetting secret) const {
  // Static, because the function returns a reference: a local string would be gone by the time the
  // caller read it.
  static const std::string none;
  switch (secret) {
    case SecretSetting::wireGuardConfig: return wireGuardConfig;
    case SecretSetting::ikev2ProxyPassword: return ikev2ProxyPassword;
    case SecretSetting::openVPNConfig: return openVPNConfig;
    case SecretSetting::proxyPassword: return proxyPassword;
    case SecretSetting::chromeEnrollmentToken: return chromeEnrollmentToken;
    case SecretSetting::virusTotalAPIKey: return virusTotalAPIKey ? *virusTotalAPIKey : none;
  }
  return none;
}

void ProfileSettings::setSecret(SecretSetting secret, std::string value) {
  switch (secret) {
    case SecretSetting::wireGuardConfig: wireGuardConfig = std::move(value); return;
    case SecretSetting::ikev2ProxyPassword: ikev2ProxyPassword = std::move(value); return;
    case SecretSetting::openVPNConfig: openVPNConfig = std::move(value); return;
    case SecretSetting::proxyPassword: proxyPassword = std::move(value); return;
    case SecretSetting::chromeEnrollmentToken: chromeEnrollmentToken = std::move(value); return;
    case SecretSetting::virusTotalAPIKey:
      // Only this secret is optional. Resetting it makes toJSON drop the member, whereas the other
      // secrets, when cleared, are still written as empty text unless secrets are omitted.
      if (value.empty()) virusTotalAPIKey.reset();
      else virusTotalAPIKey = std::move(value);
      return;
  }
}

nlohmann::ordered_json ProfileSettings::toJSON(Secrets secrets) const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  forEachField(*this, Writer{json, secrets == Secrets::omit});
  // Earlier versions had a WARP switch instead of a VPN mode; they still read it.
  json["enableWarp"] = vpnMode == VPNMode::cloudflareWarp;
  return json;
}

// The reads do not report errors one by one; the reader keeps the failure until the end. The
// fallbacks below have to follow the walk, since they replace values it has set or left at their
// defaults.
Result<ProfileSettings, DecodeFailure> ProfileSettings::fromJSON(const nlohmann::json& json, const std::string& path) {
  ProfileSettings settings;
  JSONFieldReader reader(json, path);
  forEachField(settings, [&](const char* key, auto& field) { reader.read(key, field); });
  // A document without the member predates the printing switch, when pages could not be printed.
  if (!reader.has("allowPrinting")) settings.allowPrinting = false;
  // enableWarp counts only when vpnMode is missing: {"enableWarp": true} gives cloudflareWarp,
  // while a document with both members keeps its vpnMode.
  if (!reader.has("vpnMode")) {
    bool enableWarp = false;
    reader.read("enableWarp", enableWarp);
    settings.vpnMode = enableWarp ? VPNMode::cloudflareWarp : VPNMode::none;
  }
  // The single keychain switch of earlier versions turns on both of its successors.
  bool keychainIntegration = false;
  // Read after the walk, so a true here wins over the newer members: with keychainIntegration true
  // and keychainPasskeys false, both fields end up true. A false or missing switch leaves them as
  // read.
  reader.read("keychainIntegration", keychainIntegration);
  if (keychainIntegration) {
    settings.keychainPasskeys = true;
    settings.keychainPasswords = true;
  }
  // Checked after the legacy members too, so an unreadable enableWarp or keychainIntegration also
  // fails the read, and half-filled settings are never returned.
  if (!reader.ok()) return fail(reader.failure());
  return settings;
}

}  // namespace halcyte
