/*
 * Tests that read managed profiles from JSON, write them back and compare them, then check the
 * value equality and enum texts these rest on. The profile tests start from one valid sample
 * record and parse it afresh, so a change made in one test or table row cannot reach another.
 * Failed reads come back as results to be tested with ok(), not as exceptions.
 */
#include "SandboxEngine/managed/managed_profile.h"

#include <gtest/gtest.h>

#include "Platform/core/iso8601.h"
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"
#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte {
namespace {

// This record must stay readable as it stands: if it failed by itself, every refusal case below
// would pass without testing its own change. The lower-case id, the whole and fractional settings,
// the lone mTLS key and the extra key each feed a check in the round-trip test.
nlohmann::json sampleProfileJSON() {
  return nlohmann::json::parse(R"({
    "id": "6f1c2a9e-4b7d-4e21-9c3a-0d5e8f7a6b41", "installId": "inst-1", "orgSlug": "acme", "version": 7,
    "name": "Acme Secure", "settings": {"isolateFromLAN": true, "audioVolume": 30, "ratio": 1.5},
    "assets": [{"filename": "logo.png", "sizeBytes": 3, "sha256": "abc"}],
    "mtls": {"enabled": true}, "manifestSignatureB64": "c2ln", "signingKeyPublicPem": "pem",
    "publishedAt": "2026-02-01T12:00:00Z", "lastSyncedAt": "2026-02-02T00:00:00Z", "extra": 1})");
}

// A profile reads from its JSON form (unknown keys ignored, the id in either
// case) and writes back the same record with the id in upper case and no null
// for absent mTLS fields.
TEST(ManagedProfile, RoundTripsItsJSONForm) {
  auto profile = ManagedProfile::fromJSON(sampleProfileJSON());
  // ASSERT stops the test here, because the lines below dereference the profile.
  ASSERT_TRUE(profile.ok()) << profile.error().description();
  EXPECT_EQ(profile->id.string(), "6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41");
  EXPECT_EQ(profile->version, 7);
  EXPECT_EQ(profile->settings.at("audioVolume").kind(), AnyCodable::Kind::integer);
  EXPECT_EQ(profile->settings.at("ratio").kind(), AnyCodable::Kind::number);
  EXPECT_EQ(profile->mtls, ManagedMTLSConfig{true});
  EXPECT_EQ(profile->publishedAt, *parseISO8601("2026-02-01T12:00:00Z"));

  nlohmann::json written = profile->toJSON();
  EXPECT_EQ(written["id"], "6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41");
  EXPECT_EQ(written["mtls"].dump(), R"({"enabled":true})");
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_EQ(ManagedProfile::fromJSON(written).value(), *profile);

  ManagedMTLSConfig full{true, "{user}@acme", 86400};
  EXPECT_EQ(ManagedMTLSConfig::fromJSON(full.toJSON()).value(), full);
  // An explicit null reads like a missing key, so the result equals a default config.
  EXPECT_EQ(ManagedMTLSConfig::fromJSON(nlohmann::json::parse(R"({"enabled":false,"cnTemplate":null})")).value(),
            ManagedMTLSConfig{});
}

// Each missing key, wrong kind or malformed value fails the whole read.
TEST(ManagedProfile, RefusesIncompleteOrMistypedRecords) {
  struct Case {
    const char* key;
    nlohmann::json value;  // null: the key is removed
  };
  // Less obvious rows: 1.0 is refused as a version although it is whole, the asset lacks sha256,
  // the mTLS object lacks enabled, and times with a fraction or a numeric offset are refused.
  for (const auto& [key, value] : std::vector<Case>{
           {"lastSyncedAt", nullptr},
           {"mtls", nullptr},
           {"id", "not-a-uuid"},
           {"version", 1.0},
           {"version", "7"},
           {"settings", nlohmann::json::array()},
           {"assets", nlohmann::json::parse(R"([{"filename":"a","sizeBytes":1}])")},
           {"mtls", nlohmann::json::parse(R"({"cnTemplate":"x"})")},
           {"publishedAt", "2026-02-01T12:00:00.5Z"},
           {"publishedAt", "2026-02-01T12:00:00+01:00"},
       }) {
    auto json = sampleProfileJSON();
    if (value.is_null()) json.erase(key);
    else json[key] = value;
    // The key and value are printed because all rows fail at this same line.
    EXPECT_FALSE(ManagedProfile::fromJSON(json).ok()) << key << " = " << value.dump();
  }
}

// Equality is field by field, times to the fraction of a second.
TEST(ManagedProfile, ComparesEveryFieldExactly) {
  auto a = ManagedProfile::fromJSON(sampleProfileJSON()).value();
  auto b = a;
  EXPECT_EQ(a, b);
  // A quarter second would vanish if times were compared in whole seconds.
  b.lastSyncedAt += 0.25;
  EXPECT_NE(a, b);
  // Without this reset the changed time would still make the profiles differ, hiding whether
  // certValiditySeconds is compared.
  b = a;
  b.mtls.certValiditySeconds = 60;
  EXPECT_NE(a, b);
}

// AnyCodable: an integer never equals a double; strings and object keys
// compare by canonical equivalence; member order does not matter.
TEST(AnyCodableEquality, FollowsKindsAndCanonicalEquivalence) {
  EXPECT_NE(AnyCodable(1), AnyCodable(1.0));
  EXPECT_EQ(AnyCodable(1.5), AnyCodable(1.5));
  // The text is 2^64 - 1, too big for a signed 64-bit integer. It equals a double here, so it was
  // read as one, and both sides round to 2^64.
  EXPECT_EQ(AnyCodable::parse("18446744073709551615").value(), AnyCodable(18446744073709551615.0));
  EXPECT_EQ(AnyCodable("\u00e9"), AnyCodable("e\u0301"));
  EXPECT_NE(AnyCodable("e"), AnyCodable("\u00e9"));
  EXPECT_EQ(AnyCodable::parse(R"({"a":1,"b":[true,null]})").value(), AnyCodable::parse(R"({"b":[true,null],"a":1})").value());
  EXPECT_EQ(AnyCodable::parse("{\"\u00e9\":1}").value(), AnyCodable::parse("{\"e\u0301\":1}").value());
  EXPECT_NE(AnyCodable::parse(R"([1,2])").value(), AnyCodable::parse(R"([2,1])").value());
  // The second object holds all of the first one's members, so equality must also notice the
  // surplus key.
  EXPECT_NE(AnyCodable::parse(R"({"a":1})").value(), AnyCodable::parse(R"({"a":1,"b":1})").value());
  EXPECT_NE(AnyCodable(true), AnyCodable(1));
  EXPECT_EQ(AnyCodable(), AnyCodable(nullptr));
}

// The level counts in equality even when the policy is disabled, and level texts match by exact
// case: "full" is found, "Full" gives nullopt.
TEST(CloudTracePolicy, HasFixedValuesAndExactLevelTexts) {
  EXPECT_EQ(CloudTracePolicy::disabled(), (CloudTracePolicy{false, std::nullopt, CloudTracePolicy::Level::basic}));
  EXPECT_NE(CloudTracePolicy::disabled(), (CloudTracePolicy{false, std::nullopt, CloudTracePolicy::Level::headers}));
  EXPECT_TRUE(CloudTracePolicy::defaultEndpoint().starts_with("https://"));
  EXPECT_EQ(fromRawValue<CloudTracePolicy::Level>("full"), CloudTracePolicy::Level::full);
  EXPECT_EQ(fromRawValue<CloudTracePolicy::Level>("Full"), std::nullopt);
  EXPECT_EQ(rawValue(CloudTracePolicy::Level::headers), "headers");
}

}  // namespace
}  // namespace halcyte
