/*
 * Tests the JSON form of profiles in both directions. Fixture documents go through one helper and
 * either decode to checked values or fail with an exact error and member path. A golden file and
 * in-memory round trips pin what is written, including which secrets stay out of a document.
 * Several cases guard the difference between an absent member, a null one and an empty object,
 * because older documents depend on it.
 */
#include "SandboxEngine/profiles/profile.h"

#include <gtest/gtest.h>

#include <functional>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Built from the source directory, so the tests do not depend on the working directory.
std::filesystem::path profileFixture(const std::string& name) {
  return ::halcyte::testing::sourceDirectory() / "SandboxEngine/profiles/testdata/documents" / name;
}

// An unreadable file is recorded as a test failure and then decoded as empty text, because
// dereferencing the failed read would be invalid. The check is an EXPECT since a fatal assertion
// cannot be used in a function that returns a value.
Result<Profile, DecodeFailure> readFixture(const std::string& name) {
  auto text = readFile(profileFixture(name));
  EXPECT_TRUE(text.ok()) << name;
  return Profile::fromDocumentText(text.ok() ? *text : "");
}

// Each fixture document decodes to the value its check expects, or is unreadable for the named member.
TEST(ProfileDocument, DecodesFixtureDocumentsOrRejectsThemWhole) {
  struct Readable {
    const char* file;
    std::function<void(const Profile&)> check;
  };
  // Each check runs on a profile that has already decoded. A fatal assertion inside a check ends
  // that lambda only, so the loop goes on to the next file.
  const Readable readable[] = {
      {"current.json",
       [](const Profile& p) {
         EXPECT_EQ(p.id().string(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
         EXPECT_EQ(p.name, "Work");
         EXPECT_EQ(p.comments, "Client portal");
         EXPECT_EQ(p.color, ProfileColor::teal);
         // The creation time is a plain value, so the parsed optional is dereferenced; the last
         // use is itself optional and is compared as a whole.
         EXPECT_EQ(p.createdAt, *parseISO8601("2026-03-01T09:30:00Z"));
         EXPECT_EQ(p.lastUsedAt, parseISO8601("2026-03-02T10:00:00Z"));
         const auto& s = p.settings;
         EXPECT_EQ(s.homePage, "https://intranet.example/start");
         EXPECT_FALSE(s.enableGPU);
         EXPECT_EQ(s.vpnMode, VPNMode::ikev2);  // "enableWarp" is ignored when "vpnMode" is present
         EXPECT_EQ(s.ikev2AuthMethod, IKEv2AuthMethod::psk);
         EXPECT_EQ(s.proxyPort, 3128);
         EXPECT_EQ(s.audioVolume, 40);  // 40.0 is an integral number
         EXPECT_EQ(s.webcamQuality, WebcamQuality::medium);
         EXPECT_EQ(s.traceLevel, TraceLevel::headers);
         EXPECT_EQ(s.locale, "de_DE");
         EXPECT_EQ(s.webcamEffects.cityName, "Berlin");
         // The member holds the decoded bytes, not the Base64 text of the document.
         EXPECT_EQ(s.webcamEffects.logoPNGData, std::string("\x89PNG\r\n\x1a\n"));
         EXPECT_EQ(s.webcamEffects.faceSwapImageData, std::nullopt);
         EXPECT_EQ(s.webcamEffects.fontSizePercent, 5.0);
         // The size is asserted before the element is used, because indexing an empty list would
         // be undefined.
         ASSERT_EQ(s.rootCAs.size(), 1u);
         EXPECT_EQ(s.rootCAs[0].name, "Corp CA");
         ASSERT_EQ(s.userExtensions.size(), 1u);
         EXPECT_FALSE(s.userExtensions[0].enabled);
         EXPECT_TRUE(s.userExtensions[0].curated);
         EXPECT_TRUE(s.allowPrinting);
         EXPECT_EQ(s.speakerDeviceID, std::nullopt);
       }},
      {"legacy.json",
       [](const Profile& p) {
         EXPECT_EQ(p.id().string(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");  // lower-case text is read
         EXPECT_EQ(p.settings.vpnMode, VPNMode::cloudflareWarp);
         EXPECT_TRUE(p.settings.keychainPasskeys);
         EXPECT_TRUE(p.settings.keychainPasswords);
         EXPECT_TRUE(p.settings.persistent);
         EXPECT_TRUE(p.settings.encryptOnDisk);
         EXPECT_TRUE(p.isEncrypted());
         // A settings object that does not mention printing reads as printing off, so older
         // profiles do not gain it by being opened.
         EXPECT_FALSE(p.settings.allowPrinting);
       }},
      {"null_members.json",
       [](const Profile& p) {
         EXPECT_EQ(p.comments, "");
         EXPECT_EQ(p.color, std::nullopt);
         EXPECT_EQ(p.lastUsedAt, std::nullopt);
         // A null member reads like a missing one and takes the default: volume 100, no VPN and
         // plain camera effects.
         EXPECT_EQ(p.settings.audioVolume, 100);
         EXPECT_EQ(p.settings.vpnMode, VPNMode::none);
         EXPECT_EQ(p.settings.webcamEffects, WebcamEffects());
         EXPECT_EQ(p.settings.locale, std::nullopt);
       }},
      {"missing_members.json",
       [](const Profile& p) {
         EXPECT_EQ(p.comments, "");
         EXPECT_EQ(p.color, std::nullopt);
         EXPECT_EQ(p.settings, ProfileSettings());  // no settings object: a new profile's, printing on
       }},
      {"empty_settings.json",
       [](const Profile& p) {
         ProfileSettings expected;
         // An empty settings object is not the same as no settings object. Here the single
         // difference from a new profile is that printing is off.
         expected.allowPrinting = false;
         EXPECT_EQ(p.settings, expected);
       }},
      {"unknown_members.json", [](const Profile& p) { EXPECT_FALSE(p.settings.persistent); }},
      {"persistent_false.json",
       [](const Profile& p) {
         EXPECT_TRUE(p.settings.persistent);
         EXPECT_TRUE(p.settings.encryptOnDisk);
       }},
  };
  for (const auto& [file, check] : readable) {
    // The checks do not print the file name, so the trace adds it to each failure.
    SCOPED_TRACE(file);
    auto decoded = readFixture(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    check(*decoded);
  }

  // Entry i belongs to file i of the list below, so both must be edited together. A path joins
  // members with dots and marks list elements with an index, as in
  // "settings.userExtensions[0].curated"; an empty path means the document itself.
  const DecodeFailure fixtures_unreadable[] = {
      {DecodeError::wrongType, "settings.audioVolume"},
      {DecodeError::wrongType, "settings.audioVolume"},
      {DecodeError::wrongType, "settings.traceLevel"},
      {DecodeError::unknownValue, "settings.traceLevel"},
      {DecodeError::unknownValue, "color"},
      {DecodeError::unknownValue, "settings.vpnMode"},
      {DecodeError::malformedUUID, "id"},
      {DecodeError::malformedBase64, "settings.webcamEffects.faceSwapImageData"},
      {DecodeError::missingMember, "settings.webcamEffects.timeZoneIdentifier"},
      {DecodeError::missingMember, "settings.userExtensions[0].curated"},
      {DecodeError::missingMember, "name"},
      {DecodeError::malformedDate, "createdAt"},
      {DecodeError::wrongType, ""},
      {DecodeError::notJSON, ""},
  };
  const char* unreadableFiles[] = {
      "wrong_type_volume.json", "fractional_volume.json",        "trace_level_text.json",
      "trace_level_unknown.json", "unknown_color.json",          "unknown_vpn_mode.json",
      "bad_uuid.json",            "bad_base64.json",             "incomplete_webcam_effects.json",
      "extension_without_curated.json", "missing_name.json",    "bad_date.json",
      "not_an_object.json",       "truncated.json",
  };
  // Catches an entry added to one list alone. It cannot notice two entries that were swapped.
  static_assert(std::size(fixtures_unreadable) == std::size(unreadableFiles));
  for (std::size_t i = 0; i < std::size(unreadableFiles); ++i) {
    SCOPED_TRACE(unreadableFiles[i]);
    auto decoded = readFixture(unreadableFiles[i]);
    ASSERT_FALSE(decoded.ok());
    // Compares the path as well as the kind of error, so a failure reported for the wrong member
    // does not pass.
    EXPECT_EQ(decoded.error(), fixtures_unreadable[i]);
  }
}

// Values that would read once but could not be written back are refused rather than lost on the next save.
TEST(ProfileDocument, RefusesValuesThatCannotBeWrittenBack) {
  // Each document has one value at fault. Second 60 on the last day of 9999 runs into the year
  // 10000, and midnight on 0001-01-01 at +01:00 is 23:00 UTC on the last day of the year 0; both
  // leave the four-digit years from 0001 to 9999. 1e400 exceeds the largest double, about 1.8e308.
  const char* documents[] = {
      R"({"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "name": "n", "createdAt": "9999-12-31T23:59:60Z"})",
      R"({"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "name": "n", "lastUsedAt": "0001-01-01T00:00:00+01:00"})",
      R"({"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "name": "n", "settings": {"webcamEffects": {"cityName": "",
          "timeZoneIdentifier": "", "displayName": "", "displayTitle": "", "fontFamily": "",
          "fontSizePercent": 1e400, "faceSwapEnabled": false}}})",
  };
  for (const char* text : documents) EXPECT_FALSE(Profile::fromDocumentText(text).ok()) << text;
  // The first date is one second before the refused one above. The second has a year below 1000,
  // whose leading zero must survive writing.
  for (const char* date : {"9999-12-31T23:59:59Z", "0634-05-04T03:02:01Z"}) {
    auto edge = Profile::fromDocumentText(
        std::string(R"({"id": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "name": "n", "createdAt": ")") + date + "\"}");
    ASSERT_TRUE(edge.ok()) << date;
    // Reading alone would not show a loss, so the profile is written and read again before the
    // times are compared.
    auto again = Profile::fromDocumentText(edge->documentText());
    ASSERT_TRUE(again.ok()) << date;
    EXPECT_EQ(again->createdAt, edge->createdAt) << date;
  }
}

// A document without "createdAt" is stamped when read, so two reads differ until it is written again.
TEST(ProfileDocument, MissingCreationTimeIsTheTimeOfReading) {
  // Must be taken before the first read, as it is the lower bound for that read's stamp.
  double before = currentTimeSeconds();
  auto first = readFixture("missing_members.json");
  auto second = readFixture("missing_members.json");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_GE(first->createdAt, before);
  EXPECT_LE(first->createdAt, second->createdAt);
  EXPECT_NE(first->createdAt, second->createdAt);
}

// The golden file is written from these values, so changing one that appears in the document means
// changing that file too. The fixed id and creation time keep the text the same on each run, and
// the secrets are filled in so that their absence can be checked.
Profile sampleProfile() {
  ProfileSettings s;
  s.vpnMode = VPNMode::cloudflareWarp;
  s.wireGuardConfig = "[Interface]\nPrivateKey = abc";
  s.ikev2ProxyPassword = "ikev2-proxy-secret";
  s.openVPNConfig = "client\n<key>...</key>";
  s.proxyPassword = "proxy-secret";
  s.chromeEnrollmentToken = "enrol-token";
  s.virusTotalAPIKey = "vt-key";
  s.webcamDeviceID = "cam-1";
  s.webcamEffects.faceSwapEnabled = true;
  // The length is passed explicitly because the first byte is zero; without it the string would
  // end up empty.
  s.webcamEffects.faceSwapImageData = std::string("\x00\x01\xff", 3);
  return Profile(*UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "Travel", "", ProfileColor::orange, s,
                 *parseISO8601("2026-05-04T03:02:01Z"), std::nullopt);
}

// The written document is exactly the golden text: secrets, absent optionals and legacy-only members left out.
TEST(ProfileDocument, WritesTheGoldenDocument) {
  auto golden = readFile(::halcyte::testing::sourceDirectory() / "SandboxEngine/profiles/testdata/golden_profile.json");
  ASSERT_TRUE(golden.ok());
  std::string written = sampleProfile().documentText();
  // A text comparison, so member order, spacing and the final line ending count as well as the
  // values.
  EXPECT_EQ(written, *golden);

  // Names the left-out members one by one, so a golden file regenerated with a secret in it would
  // still fail here.
  auto json = nlohmann::json::parse(written);
  for (const char* secret : {"wireGuardConfig", "ikev2ProxyPassword", "openVPNConfig", "proxyPassword",
                             "chromeEnrollmentToken", "virusTotalAPIKey"})
    EXPECT_FALSE(json["settings"].contains(secret)) << secret;
  // The locale and microphone are absent because the sample never sets them; the keychain member
  // is one the writer does not produce.
  for (const char* never : {"keychainIntegration", "locale", "microphoneDeviceID"})
    EXPECT_FALSE(json["settings"].contains(never)) << never;
  EXPECT_FALSE(json.contains("isPersistent"));
  // An unset last use is left out altogether, not written as null.
  EXPECT_FALSE(json.contains("lastUsedAt"));
  EXPECT_EQ(json["settings"]["enableWarp"], true);
}

// "enableWarp" is written from the VPN mode, and read only when "vpnMode" is missing.
TEST(ProfileDocument, LegacyWarpSwitchFollowsTheVPNMode) {
  ProfileSettings s;
  s.vpnMode = VPNMode::wireGuard;
  // Another VPN mode still writes the switch, as false.
  EXPECT_EQ(s.toJSON()["enableWarp"], false);
  struct Case {
    const char* settings;
    VPNMode expected;
  };
  // The old switch alone selects Warp. With "vpnMode" also present the switch loses, even when
  // that mode is "none", and with neither there is no VPN.
  for (auto [text, expected] : {Case{R"({"enableWarp": true})", VPNMode::cloudflareWarp},
                                Case{R"({"enableWarp": true, "vpnMode": "none"})", VPNMode::none},
                                Case{R"({})", VPNMode::none}}) {
    auto decoded = ProfileSettings::fromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(decoded->vpnMode, expected) << text;
  }
}

// Every setting survives writing and reading back (secrets included when asked for).
TEST(ProfileSettingsJSON, RoundTripsEverySetting) {
  // A setting left at its default would compare equal even if the writer or reader dropped it. A
  // new setting therefore needs a line here with a value other than its default.
  ProfileSettings s;
  s.homePage = "https://a.example";
  s.enableGPU = false;
  s.enableMetalRenderer = false;
  s.enableWebGL = true;
  s.enableZeroCopy = false;
  s.enableSmoothScrolling = false;
  s.strictSiteIsolation = false;
  // The non-ASCII letter checks that the text survives as UTF-8.
  s.userAgent = "UA/1.0 ü";
  s.browser = BrowserChoice::chrome;
  s.enableAdBlocking = true;
  s.vpnMode = VPNMode::openVPN;
  s.warpAutoConnect = false;
  s.wireGuardConfig = "wg";
  s.wireGuardAutoConnect = false;
  s.ikev2Server = "srv";
  s.ikev2RemoteID = "rid";
  s.ikev2AuthMethod = IKEv2AuthMethod::certificate;
  s.ikev2Username = "iu";
  s.ikev2UseDNS = false;
  s.ikev2AutoConnect = false;
  s.ikev2ProxyHost = "iph";
  s.ikev2ProxyPort = 8081;
  s.ikev2ProxyUsername = "ipu";
  s.ikev2ProxyPassword = "ipp";
  s.openVPNConfig = "ovpn";
  s.openVPNUsername = "ou";
  s.openVPNAutoConnect = false;
  s.proxyHost = "ph";
  s.proxyPort = 8080;
  s.proxyUsername = "pu";
  s.proxyPassword = "pp";
  s.chromeEnrollmentToken = "tok";
  s.enableClipboardSharing = true;
  s.canUpload = true;
  s.canDownload = true;
  s.virusTotalEnabled = true;
  s.virusTotalAPIKey = "vt";
  s.blockThreats = false;
  s.blockUnscannable = true;
  s.blockMalwareSites = true;
  s.phishingWarning = true;
  s.keychainPasskeys = true;
  s.keychainPasswords = true;
  s.blockScreenCapture = true;
  s.enableLinkSender = true;
  s.isolateFromLAN = true;
  s.restrictPorts = true;
  s.allowedPorts = "22,8000-8100";
  s.networkInterface = "eth0";
  s.enableAudio = false;
  // A negative volume must come back unchanged: writing and reading do not clamp it.
  s.audioVolume = -3;
  s.enableWebcam = true;
  s.webcamQuality = WebcamQuality::low;
  s.enableMicrophone = true;
  s.webcamDeviceID = "cam";
  s.microphoneDeviceID = "mic";
  s.speakerDeviceID = "spk";
  s.webcamEffects.cityName = "Lisbon";
  s.webcamEffects.timeZoneIdentifier = "Europe/Lisbon";
  s.webcamEffects.displayName = "N";
  s.webcamEffects.displayTitle = "T";
  // An empty logo is present, and must not come back as absent.
  s.webcamEffects.logoPNGData = "";
  s.webcamEffects.fontFamily = "Mono";
  s.webcamEffects.fontSizePercent = 7.25;
  s.webcamEffects.faceSwapEnabled = true;
  // Five bytes with a zero in front, so the explicit length is needed; Base64 has to carry the
  // zero byte through.
  s.webcamEffects.faceSwapImageData = std::string("\0face", 5);
  s.rootCAs = {CustomRootCA("A", "pem-a"), CustomRootCA("B", "pem-b")};
  s.extensionsEnabled = true;
  s.userExtensions = {UserExtension("E", "ddkjiahejlhfcafbddmgiahcphecmpfh", true)};
  s.matchKeyboardLayout = false;
  s.locale = "fr_FR";
  s.allowAutomation = true;
  s.nativeChrome = false;
  s.allowPrinting = false;
  s.traceLevel = TraceLevel::full;
  s.traceAutoStart = false;
  s.persistent = true;
  s.encryptOnDisk = true;

  // Goes through text and not just the JSON object, so that number formatting and character
  // encoding are covered. Unlike documentText, toJSON called without arguments keeps the secrets,
  // which the equality below needs.
  auto text = s.toJSON().dump();
  auto decoded = ProfileSettings::fromJSON(nlohmann::json::parse(text));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description();
  EXPECT_EQ(*decoded, s);

  Profile profile("Round", "trip", ProfileColor::gray, s);
  // Both times are set to whole seconds, so the comparison does not depend on when the profile was
  // constructed.
  profile.lastUsedAt = 1700000000;
  profile.createdAt = 1600000000;
  auto read = Profile::fromJSON(nlohmann::json::parse(profile.toJSON().dump()));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, profile);

  // A new profile written and read back keeps printing on.
  auto fresh = Profile::fromDocumentText(Profile("New", "", std::nullopt, ProfileSettings()).documentText());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->settings.allowPrinting);
}

// Derived flags and order-sensitive list equality.
TEST(ProfileSettingsJSON, DerivedFlagsAndListEquality) {
  ProfileSettings s;
  // A host without a port is no proxy, and neither is a port with an empty host; both parts are
  // needed.
  s.proxyHost = "proxy";
  EXPECT_FALSE(s.hasProxy());
  s.proxyHost = "";
  s.proxyPort = 8080;
  EXPECT_FALSE(s.hasProxy());

  // Encryption counts only for a profile that is also persistent, so this switch alone leaves
  // isEncrypted false.
  s.encryptOnDisk = true;
  Profile p("P", "", std::nullopt, s);
  EXPECT_FALSE(p.isEncrypted());
  EXPECT_FALSE(p.isPersistent());

  // Each constructed extension gets an id of its own, so both lists below copy these same two
  // objects. Order is then the one thing that differs.
  UserExtension a("A", "ddkjiahejlhfcafbddmgiahcphecmpfh", true);
  UserExtension b("B", "pkehgijcmpdhfbdbbnkijodmdjhbjlgp", true);
  ProfileSettings one, other;
  one.userExtensions = {a, b};
  other.userExtensions = {b, a};
  EXPECT_NE(one, other);
}

}  // namespace
}  // namespace halcyte
