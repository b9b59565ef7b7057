/*
 * Tests the small value types that profile settings are built from: the mapping between enum cases
 * and raw values, the derived flags of the camera effects, and the JSON form of effects,
 * extensions and root certificates. The JSON cases start from a form the type itself wrote, then
 * remove or alter one member and expect a refusal. These types do not fill a missing required
 * member with a default, as the surrounding settings do.
 */
#include "SandboxEngine/vmconfig/profile_types.h"

#include <gtest/gtest.h>

#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {
namespace {

// Raw values match exactly (case-sensitive) and list every case in picker order.
TEST(ProfileEnums, RawValuesAreExactAndOrdered) {
  EXPECT_EQ(fromRawValue<ProfileColor>("blue"), ProfileColor::blue);
  // An unknown raw value gives no case instead of falling back to a default, which lets a reader
  // report it.
  EXPECT_EQ(fromRawValue<ProfileColor>("Blue"), std::nullopt);
  EXPECT_EQ(label(ProfileColor::blue), "Blue");
  EXPECT_EQ(label(ProfileColor::gray), "Gray");
  auto colors = allCases<ProfileColor>();
  // Adding or reordering colours changes this count or the two ends checked below.
  ASSERT_EQ(colors.size(), 8u);
  EXPECT_EQ(colors.front(), ProfileColor::blue);
  EXPECT_EQ(colors.back(), ProfileColor::gray);

  EXPECT_EQ(fromRawValue<VPNMode>("cloudflareWarp"), VPNMode::cloudflareWarp);
  EXPECT_EQ(fromRawValue<VPNMode>("openvpn"), std::nullopt);
  EXPECT_EQ(rawValue(VPNMode::openVPN), "openVPN");
  EXPECT_EQ(displayName(BrowserChoice::chrome), "Google Chrome");
  EXPECT_EQ(fromRawValue<IKEv2AuthMethod>("psk"), IKEv2AuthMethod::psk);
  EXPECT_EQ(label(WebcamQuality::medium), "Medium (1280×720)");

  // Trace levels have integer raw values; 3 is the highest case here, so 4 has none.
  EXPECT_EQ(fromRawValue<TraceLevel>(2), TraceLevel::headers);
  EXPECT_EQ(fromRawValue<TraceLevel>(4), std::nullopt);
  EXPECT_EQ(rawValue(TraceLevel::full), 3);
  // A disabled trace level still maps to the basic cloud level, not to an empty result.
  EXPECT_EQ(cloudLevel(TraceLevel::disabled), CloudTracePolicy::Level::basic);
  EXPECT_EQ(cloudLevel(TraceLevel::headers), CloudTracePolicy::Level::headers);
}

// Face swap counts only with an image; time zone and font alone are no effect; an empty logo is one.
TEST(WebcamEffectsValue, DerivedFlags) {
  WebcamEffects effects;
  effects.timeZoneIdentifier = "Europe/Paris";
  effects.fontFamily = "Inter";
  EXPECT_FALSE(effects.hasAnyEffect());
  // The switch without an image changes neither flag. Adding the image below turns on both.
  effects.faceSwapEnabled = true;
  EXPECT_FALSE(effects.faceSwapActive());
  EXPECT_FALSE(effects.hasAnyEffect());
  // Any present text will do here: the flag does not check that the bytes form an image.
  effects.faceSwapImageData = "img";
  EXPECT_TRUE(effects.faceSwapActive());
  EXPECT_TRUE(effects.hasAnyEffect());

  WebcamEffects logo;
  // Presence decides, not length.
  logo.logoPNGData = "";
  EXPECT_TRUE(logo.hasAnyEffect());
}

// The camera effects write seven members without images, and read back only with all seven.
TEST(WebcamEffectsValue, JSONFormRequiresTheSevenMembers) {
  auto json = WebcamEffects().toJSON();
  // The text members are written even when empty; only the two absent images are left out.
  EXPECT_EQ(json.size(), 7u);
  EXPECT_FALSE(json.contains("logoPNGData"));
  EXPECT_FALSE(json.contains("faceSwapImageData"));

  auto back = WebcamEffects::fromJSON(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, WebcamEffects());

  auto onlyCity = WebcamEffects::fromJSON(nlohmann::json::parse(R"({"cityName": "Oslo"})"));
  ASSERT_FALSE(onlyCity.ok());
  EXPECT_EQ(onlyCity.error().error, DecodeError::missingMember);

  // Works on a fresh copy so that the written form stays whole for the next case.
  auto withoutSwitch = nlohmann::json::parse(json.dump());
  withoutSwitch.erase("faceSwapEnabled");
  // A missing switch is an error and is not read as false.
  EXPECT_FALSE(WebcamEffects::fromJSON(withoutSwitch).ok());

  auto wrongSize = nlohmann::json::parse(json.dump());
  // A number given as text is refused, not converted.
  wrongSize["fontSizePercent"] = "4.5";
  EXPECT_FALSE(WebcamEffects::fromJSON(wrongSize).ok());
}

// Records require every member; the convenience initialisers give fresh ids and an enabled extension.
TEST(ProfileRecords, RequireEveryMember) {
  UserExtension extension("uBlock", "ddkjiahejlhfcafbddmgiahcphecmpfh", true);
  EXPECT_TRUE(extension.enabled);
  // Both have the same name, extension ID and flags, so the inequality rests on the fresh id
  // alone.
  EXPECT_NE(extension.id, UserExtension("uBlock", "ddkjiahejlhfcafbddmgiahcphecmpfh", true).id);
  auto back = UserExtension::fromJSON(nlohmann::json::parse(extension.toJSON().dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, extension);
  for (const char* member : {"id", "name", "extensionID", "enabled", "curated"}) {
    // Parsed anew in each round, so exactly one member is missing each time.
    auto json = nlohmann::json::parse(extension.toJSON().dump());
    json.erase(member);
    EXPECT_FALSE(UserExtension::fromJSON(json).ok()) << member;
  }

  // A header line is enough here, because neither the constructor nor the JSON form checks the
  // certificate text.
  CustomRootCA ca("Corp", "-----BEGIN CERTIFICATE-----");
  auto caJSON = ca.toJSON();
  EXPECT_EQ(caJSON["id"], ca.id.string());
  auto caBack = CustomRootCA::fromJSON(nlohmann::json::parse(caJSON.dump()));
  ASSERT_TRUE(caBack.ok());
  EXPECT_EQ(*caBack, ca);
  for (const char* member : {"id", "name", "pem"}) {
    auto json = nlohmann::json::parse(caJSON.dump());
    json.erase(member);
    EXPECT_FALSE(CustomRootCA::fromJSON(json).ok()) << member;
  }
}

}  // namespace
}  // namespace halcyte
