/*
 * Turns a VM configuration, the inputs of one session, host settings and user defaults into the
 * JSON document that describes the session. buildSessionConfigDocument() fills it from top to
 * bottom, leaving the browser flags and the extra environment to helpers that start from stored
 * text and add to it. Most switches are written as true or left out, so a missing key means off.
 * Groups such as VPN, proxy and mTLS appear only when their preconditions hold. The result carries
 * secrets, among them passwords, the profile disk key and the mTLS private key.
 */
#include "SandboxEngine/vm/session_config_document.h"

#include <algorithm>
#include <chrono>

#include "Platform/core/log.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"

namespace halcyte {
namespace {

// Strips blanks at both ends but keeps newlines, unlike trimWhitespace().
std::string sessionConfigDocumentTrimBlanks(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  // The backward search stops at begin. For text made only of blanks both iterators meet at the
  // end and the result is empty, not a reversed range.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), blank).base();
  return std::string(begin, end);
}

std::string trimWhitespace(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), space).base();
  return std::string(begin, end);
}

const char* flag(bool on) { return on ? "1" : "0"; }

// "scheme://host" of a URL, or absent when it lacks either.
std::optional<std::string> schemeAndHost(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string rest = url.substr(colon + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for user
  // info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is cut after the closing bracket instead
  // of at the first colon. Without that bracket the URL is rejected.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    rest = rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::nullopt;
  return url.substr(0, colon) + "://" + rest;
}

std::string extraChromeFlags(const VMConfig& config, const SessionConfigInputs& inputs, const UserDefaults& defaults) {
  std::string text = defaults.stringValue("vm.extraChromeFlags").value_or("");
  // Each flag text starts with a blank as separator; trimming after the join removes it again when
  // nothing was stored.
  auto append = [&](const char* flagText) { text = sessionConfigDocumentTrimBlanks(text + flagText); };
  // When a backend is named, the vm.gpuCompositing default is not consulted. The two branches
  // below serve sessions without a named backend.
  if (inputs.primaryGraphicsBackend) {
    if (*inputs.primaryGraphicsBackend == "virgl") text = "--use-angle=gles " + text;
    if (!config.enableGPU && config.enableWebGL) append(" --enable-unsafe-swiftshader");
  } else if (config.enableGPU) {
    // Compositing stays on only for a stored true; an absent value counts like false and adds the
    // flag.
    if (defaults.boolValue("vm.gpuCompositing") != true) append(" --disable-gpu-compositing");
  } else if (config.enableWebGL) {
    append(" --enable-unsafe-swiftshader");
  }
  if (!config.strictSiteIsolation) append(" --disable-site-isolation-trials --test-type");
  if (config.directConnection) append(" --no-proxy-server");
  return text;
}

std::string chromeEnvExtra(HostSettings& host, const UserDefaults& defaults) {
  std::string text = defaults.stringValue("vm.chromeEnvExtra").value_or("");
  std::int64_t rate = 60;
  // A positive stored rate is taken as it is, even above 120. Otherwise the fastest screen
  // decides, with its fraction cut off and the result held to 60..120: 59.94 becomes 59 and then
  // 60, while 144 becomes 120.
  if (auto stored = defaults.integerValue("vm.displayHz"); stored && *stored > 0) {
    rate = *stored;
  } else {
    auto rates = host.screenRefreshRates();
    if (!rates.empty()) {
      double highest = *std::max_element(rates.begin(), rates.end());
      rate = std::clamp<std::int64_t>(static_cast<std::int64_t>(highest), 60, 120);
    }
  }
  // A rate of 60 or less adds no line. The newline separates the entry from stored text, and the
  // trim removes it when there was none.
  if (rate > 60) text = trimWhitespace(text + "\nDISPLAY_HZ=" + std::to_string(rate));
  return text;
}

}  // namespace

// Chrome extension IDs are 32 letters from a to p, standing for hexadecimal digits. Upper case and
// any other length are refused.
bool isWellFormedExtensionID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string redactedURLForLog(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto authorityEnd = url.find_first_of("/?#", scheme + 3);
  // The search runs backwards from the end of the authority, so an '@' in the path or query is not
  // mistaken for the end of the user info. Taking the last '@' masks a password that contains one
  // too. The path and query are returned unchanged.
  auto at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at == std::string::npos || at < scheme + 3) return url;
  return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
}

SessionConfigDocument buildSessionConfigDocument(const VMConfig& config, const SessionConfigInputs& inputs,
                                                 HostSettings& host, const UserDefaults& defaults) {
  SessionConfigDocument document;
  auto& doc = document.json;
  // Writes true or nothing; a false condition neither adds the key nor clears one set earlier.
  auto on = [&](const char* key, bool condition) {
    if (condition) doc[key] = true;
  };

  doc["chromeURL"] = config.homePage;
  // Needs both the disk and a profile ID, since the mount point is built from the ID. The disk key
  // and restoreSession depend on this block as well.
  if (inputs.hasProfileDisk && inputs.profileID) {
    std::string mount = "/home/chrome/." + inputs.profileID->string();
    doc["profileDisk"] = true;
    doc["profileMount"] = mount;
    doc["profileDir"] = mount;
    if (inputs.profileDiskKey) doc["profileDiskKey"] = *inputs.profileDiskKey;
    on("restoreSession", inputs.restoreSession);
  }
  on("darkMode", config.forceDarkMode);
  // Set when the configuration names no proxy host of its own; a configured proxy is written
  // further down as proxyHost and proxyPort.
  on("useProxy", !config.proxyHost.has_value());
  on("directConnection", config.directConnection);
  // Four things must agree before these keys appear: the switch, a secret and a machine that was
  // booted in "nat" mode, judged by the session's inputs and not by the configuration, are
  // required, and the allowed IP is added only when given.
  if (config.exposeCDPOverLAN && config.cdpSecret && inputs.bootedNetworkMode == "nat") {
    doc["cdpLanAccess"] = true;
    doc["cdpSecret"] = *config.cdpSecret;
    doc["cdpLanPort"] = config.cdpLanPort.value_or(9223);
    if (config.cdpAllowedIP) doc["cdpAllowedIP"] = *config.cdpAllowedIP;
  }
  if (config.proxyPacBase64) doc["proxyPacB64"] = *config.proxyPacBase64;
  if (inputs.graphicsSessionCount > 1) doc["experimentalGPUCount"] = inputs.graphicsSessionCount;
  // A named backend counts only while the GPU is enabled. With the GPU enabled but no backend
  // named, this says "software" although gpuAccel below is still set.
  doc["graphicsBackend"] = config.enableGPU ? inputs.primaryGraphicsBackend.value_or("software") : "software";
  on("disableGPU", !config.enableGPU);
  on("disableWebGL", !config.enableWebGL);
  on("gpuAccel", config.enableGPU);
  on("zeroCopy", config.enableZeroCopy);
  on("smoothScrolling", config.enableSmoothScrolling);
  on("phishingGuard", config.phishingWarning);
  on("swapCmdCtrl", config.swapCmdCtrl);
  on("fileTransfer", config.enableFileTransfer);
  on("clipboard", config.enableClipboardSharing);
  on("passkeys", config.enablePasskeys);
  on("passwords", config.enablePasswords);
  on("blockMalware", config.blockMalwareSites);
  on("adBlocking", config.enableAdBlocking);
  if (config.browser == BrowserChoice::chrome) doc["browser"] = "chrome";
  if (config.chromeEnrollmentToken) doc["chromeEnrollmentToken"] = *config.chromeEnrollmentToken;
  doc["currentTime"] = inputs.currentTime;
  doc["mtu"] = VMConfig::resolvedNICMTU(1280, defaults);
  auto repeat = VMConfig::detectKeyRepeat(std::nullopt, std::nullopt, host, defaults);
  doc["keyRepeatDelayMs"] = repeat.delayMs;
  doc["keyRepeatRateHz"] = repeat.rateHz;

  on("enableWarp", config.vpnMode == VPNMode::cloudflareWarp);
  on("warpAutoConnect", config.warpAutoConnect);
  // The mode alone is not enough: without a non-empty configuration text the whole group is left
  // out, autoconnect included. OpenVPN below follows the same rule.
  if (config.vpnMode == VPNMode::wireGuard && config.wireGuardConfig && !config.wireGuardConfig->empty()) {
    doc["enableWireGuard"] = true;
    doc["wireGuardConfig"] = *config.wireGuardConfig;
    on("wireGuardAutoConnect", config.wireGuardAutoConnect);
  }
  // Unlike WireGuard and OpenVPN, this group does not look at vpnMode; a non-empty server is what
  // turns it on.
  if (config.ikev2Server && !config.ikev2Server->empty()) {
    doc["enableIKEv2"] = true;
    doc["ikev2Server"] = *config.ikev2Server;
    // Tests presence, not content: an empty string that is set is still written.
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
      if (value) doc[key] = *value;
    };
    optional("ikev2RemoteID", config.ikev2RemoteID);
    optional("ikev2AuthMethod", config.ikev2AuthMethod);
    optional("ikev2Username", config.ikev2Username);
    optional("ikev2Password", config.ikev2Password);
    optional("ikev2PSK", config.ikev2PSK);
    optional("ikev2ClientCert", config.ikev2ClientCert);
    optional("ikev2CertPassphrase", config.ikev2CertPassphrase);
    doc["ikev2UseDNS"] = config.ikev2UseDNS;
    on("ikev2AutoConnect", config.ikev2AutoConnect);
    // The host and a positive port go together, and the credentials are written only along with
    // them.
    if (config.ikev2ProxyHost && !config.ikev2ProxyHost->empty() && config.ikev2ProxyPort &&
        *config.ikev2ProxyPort > 0) {
      doc["ikev2ProxyHost"] = *config.ikev2ProxyHost;
      doc["ikev2ProxyPort"] = *config.ikev2ProxyPort;
      optional("ikev2ProxyUsername", config.ikev2ProxyUsername);
      optional("ikev2ProxyPassword", config.ikev2ProxyPassword);
    }
  }
  if (config.vpnMode == VPNMode::openVPN && config.openVPNConfig && !config.openVPNConfig->empty()) {
    doc["enableOpenVPN"] = true;
    doc["openVPNConfig"] = *config.openVPNConfig;
    if (config.openVPNUsername) doc["openVPNUsername"] = *config.openVPNUsername;
    if (config.openVPNPassword) doc["openVPNPassword"] = *config.openVPNPassword;
    on("openVPNAutoConnect", config.openVPNAutoConnect);
  }
  // Host and port are required as a pair; credentials without them are not written.
  if (config.proxyHost && config.proxyPort) {
    doc["proxyHost"] = *config.proxyHost;
    doc["proxyPort"] = *config.proxyPort;
    if (config.proxyUsername) doc["proxyUsername"] = *config.proxyUsername;
    if (config.proxyPassword) doc["proxyPassword"] = *config.proxyPassword;
  }
  on("linkSender", config.enableLinkSender);
  if (config.enableWebcam) {
    doc["webcam"] = true;
    // These dimensions stand when no probe is supplied; otherwise the probe's answer replaces
    // them.
    std::pair<std::int64_t, std::int64_t> size{1280, 720};
    if (inputs.webcamResolutionProbe) {
      auto started = std::chrono::steady_clock::now();
      // The probe runs on the calling thread, so the document is not finished until it returns.
      // Its duration is logged for that wait to be visible.
      size = inputs.webcamResolutionProbe(config.webcamDeviceID, config.webcamQuality);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logLine("VMPool", "webcam probe: " + std::to_string(size.first) + "x" + std::to_string(size.second) + " in " +
                            std::to_string(ms.count()) + "ms");
    }
    doc["webcamWidth"] = size.first;
    doc["webcamHeight"] = size.second;
  }
  if (config.enableAudio) {
    doc["audio"] = true;
    // A volume of 100 or more leaves the key out. TEST_EXPECT_VOLUME further down uses the same
    // bound, so the two must change together.
    if (config.audioVolume <= 99) doc["audioVolume"] = config.audioVolume;
  }
  on("microphone", config.enableMicrophone);
  on("blockDownloads", config.blockDownloads);
  on("automation", config.enableAutomation);
  on("nativeChrome", config.nativeChrome);
  on("allowPrinting", config.allowPrinting);
  on("debugShell", inputs.debugShell);
  if (config.traceLevel != TraceLevel::disabled) doc["traceLevel"] = static_cast<int>(config.traceLevel);
  if (!config.rootCAs.empty()) doc["rootCAs"] = config.rootCAs;

  // The client certificate needs a profile. The managed settings are read inside this block, so
  // corporateGuard never appears in a document without mtls.
  if (inputs.profileID && inputs.mtls) {
    nlohmann::ordered_json mtls = {
        {"certPem", inputs.mtls->certPem}, {"keyPem", inputs.mtls->keyPem}, {"caPem", inputs.mtls->caPem}};
    if (inputs.traceEndpoint) {
      // schemeAndHost() drops the port and path. An endpoint it cannot parse leaves autoSelectURL
      // out but keeps the certificates.
      if (auto origin = schemeAndHost(*inputs.traceEndpoint)) mtls["autoSelectURL"] = *origin;
    }
    doc["mtls"] = std::move(mtls);
    if (inputs.managedSettings && inputs.managedSettings->is_object()) {
      nlohmann::ordered_json guard = nlohmann::ordered_json::object();
      auto& settings = *inputs.managedSettings;
      if (auto it = settings.find("corporateWebsites"); it != settings.end() && it->is_array()) {
        auto sites = nlohmann::ordered_json::array();
        for (auto& site : *it) {
          // Entries that are not strings are skipped. A list with none left is still stored as an
          // empty array, which is enough to make guard non-empty.
          if (site.is_string()) sites.push_back(site.get<std::string>());
        }
        guard["corporateWebsites"] = std::move(sites);
      }
      if (auto it = settings.find("openExternalInPrivate"); it != settings.end() && it->is_boolean())
        guard["openExternalInPrivate"] = it->get<bool>();
      if (!guard.empty()) {
        // Must be read before the next line moves guard away.
        bool openExternal = guard.value("openExternalInPrivate", false);
        doc["corporateGuard"] = std::move(guard);
        // The managed setting switches the link sender on even when the configuration left it off.
        if (openExternal) doc["linkSender"] = true;
      }
    }
  }
  doc["locale"] = config.locale;
  std::vector<std::string> extensions;
  for (auto& id : config.userExtensionIDs) {
    // Malformed IDs are dropped without a log line and the rest keep their order; with none left
    // the key is omitted.
    if (isWellFormedExtensionID(id)) extensions.push_back(id);
  }
  if (!extensions.empty()) doc["userExtensionIDs"] = extensions;
  doc["displayScale"] = VMConfig::resolvedDisplayScale(host, defaults);
  if (auto flags = extraChromeFlags(config, inputs, defaults); !flags.empty()) doc["extraChromeFlags"] = flags;
  if (auto env = chromeEnvExtra(host, defaults); !env.empty()) doc["chromeEnvExtra"] = env;
  if (inputs.appVersion) doc["appVersion"] = *inputs.appVersion;
  doc["userAgent"] = config.userAgent;

  // The expectations are written as strings, "1" or "0" for switches and decimal text for numbers,
  // not as JSON booleans like the settings above.
  if (config.testSuite) {
    // Any one of the three features is enough. With ad blocking on and a proxy host configured,
    // the DNSMASQ and SQUID expectations are "1" while INTERNAL_PROXY is "0", because that one
    // also requires that no proxy host is set.
    bool filtering = config.enableAdBlocking || config.blockMalwareSites || config.vpnMode == VPNMode::cloudflareWarp;
    doc["TEST_SUITE"] = "1";
    doc["TEST_EXPECT_URL"] = config.homePage;
    doc["TEST_EXPECT_DARK_MODE"] = flag(config.forceDarkMode);
    doc["TEST_EXPECT_GPU"] = flag(config.enableGPU);
    doc["TEST_EXPECT_WEBGL"] = flag(config.enableWebGL);
    doc["TEST_EXPECT_AUDIO"] = flag(config.enableAudio);
    if (config.enableAudio && config.audioVolume <= 99) doc["TEST_EXPECT_VOLUME"] = std::to_string(config.audioVolume);
    doc["TEST_EXPECT_CLIPBOARD"] = flag(config.enableClipboardSharing);
    doc["TEST_EXPECT_FILE_TRANSFER"] = flag(config.enableFileTransfer);
    doc["TEST_EXPECT_BLOCK_DOWNLOADS"] = flag(config.blockDownloads);
    if (config.proxyHost) doc["TEST_EXPECT_PROXY_HOST"] = *config.proxyHost;
    doc["TEST_EXPECT_INTERNAL_PROXY"] = flag(!config.proxyHost && filtering);
    doc["TEST_EXPECT_DNSMASQ"] = flag(filtering);
    doc["TEST_EXPECT_SQUID"] = flag(filtering);
    doc["TEST_EXPECT_MALWARE_DNS"] = flag(config.blockMalwareSites);
    doc["TEST_EXPECT_PHISHING"] = flag(config.phishingWarning);
    doc["TEST_EXPECT_LINK_SENDER"] = flag(config.enableLinkSender);
    doc["TEST_EXPECT_WEBCAM"] = flag(config.enableWebcam);
    doc["TEST_EXPECT_MICROPHONE"] = flag(config.enableMicrophone);
    // Either device is enough to lift the block, so "1" requires both the webcam and the
    // microphone to be off.
    doc["TEST_EXPECT_WEBRTC_BLOCKED"] = flag(!config.enableWebcam && !config.enableMicrophone);
    doc["TEST_EXPECT_LOCALE"] = config.locale;
    doc["TEST_EXPECT_CA_COUNT"] = std::to_string(config.rootCAs.size());
    doc["TEST_EXPECT_SWAP_CMD_CTRL"] = flag(config.swapCmdCtrl);
    doc["TEST_EXPECT_USER_AGENT"] = "1";
  }
  // Read back from the finished document, because either the configuration or the managed settings
  // may have set the key.
  document.linkSenderOn = doc.contains("linkSender");
  return document;
}

}  // namespace halcyte
