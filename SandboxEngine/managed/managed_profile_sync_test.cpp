// The sync end to end against a fake control plane on the loopback HTTP
// server: enrolment, acceptance and its skips, removal, revocation, several
// installs, leaf issue and renewal, and the refusals that keep one
// organisation's server from forging, replaying or taking over profiles.

#include "SandboxEngine/managed/managed_profile_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/x509_certificate.h"
#include "Platform/keychain/keychain_worker.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_main_executor.h"
#include "testing/hanging_keychain.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::FakeControlPlane;
using Profile = FakeControlPlane::Profile;
using testing::HTTPTestServer;

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "?";
}

template <class F>
std::string syncFailure(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

class ManagedProfileSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync.setOnSyncComplete([this] { ++completions; });
    sync.setOnProfileMTLSRenewed([this](const UUID& id) { renewed.push_back(id); });
  }

  ManagedProfileSync::Environment environment() {
    ManagedProfileSync::Environment env{keychain, installs, store};
    env.defaults = &defaults;
    env.purgeTraceIdentity = [this](const UUID& id) { purged.push_back(id); };
    env.now = [this] { return currentTimeSeconds() + clockOffset; };
    env.environmentVariable = [this](const char*) { return variable; };
    return env;
  }

  Profile profile(std::string name, bool mtls = false) {
    Profile p;
    p.name = std::move(name);
    p.assets = {{"logo.png", "PNG-bytes"}, {"ca-bundle.pem", "-----BEGIN-----"}};
    p.mtls = mtls;
    return p;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& p : store.loadAll()) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<ManagedProfile> enroll(FakeControlPlane& plane) {
    return sync.enroll(plane.code, plane.baseURL(), "build-host");
  }
  bool hasLeafKey(const UUID& id) { return ManagedProfileSync::readMTLSPrivateKey(keychain, id).ok(); }
  std::string installOf(FakeControlPlane& plane) { return plane.installs().back().installId; }
  void expectCleanRequests(FakeControlPlane& plane) { EXPECT_EQ(plane.problems(), std::vector<std::string>{}); }

  testing::TempDir dir;
  testing::MemoryKeychain keychain;
  UserDefaults defaults{std::filesystem::path{}};
  InstallIdentityStore installs{dir.path(), keychain};
  ManagedProfileStore store{dir.path(), keychain, defaults, &installs};
  std::optional<std::string> variable;
  double clockOffset = 0;
  std::vector<UUID> purged;
  int completions = 0;
  std::vector<UUID> renewed;
  ManagedProfileSync sync{environment()};
  FakeControlPlane plane;
};

TEST_F(ManagedProfileSyncTest, EnrolsAndStoresEveryProfileThatProvesItself) {
  plane.profiles = {profile("Acme Secure", true), profile("Acme Research")};
  plane.profiles[1].settings = {{"corporateWebsites", {"intra.acme.test"}}, {"audioVolume", 0.5}};

  auto received = enroll(plane);
  ASSERT_EQ(received.size(), 2u);
  expectCleanRequests(plane);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Acme Research", "Acme Secure"}));

  const std::string installId = installOf(plane);
  auto record = installs.load(installId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->serverURL, plane.baseURL());
  EXPECT_EQ(record->deviceName, "build-host");
  EXPECT_EQ(record->pinnedSigningKey, plane.signer.publicKey().raw());
  EXPECT_EQ(installs.loadInstallToken(installId), plane.installs().back().token);

  const ManagedProfile& secure = received[0];
  EXPECT_EQ(secure.id, plane.profiles[0].id);
  EXPECT_EQ(secure.installId, installId);
  EXPECT_EQ(secure.orgSlug, "acme");
  EXPECT_EQ(secure.publishedAt, *parseISO8601("2026-12-01T09:30:00.125Z"));
  EXPECT_EQ(readFile(store.assetPath(secure.id, "logo.png")).valueOr(""), "PNG-bytes");
  EXPECT_EQ(received[1].settings.at("audioVolume"), AnyCodable(0.5));

  // The mTLS profile's leaf: one request naming the install and the profile, in place and good.
  auto requests = plane.signedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].commonName, "halcyte-install-" + installId);
  std::string lower = secure.id.string();
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(requests[0].profileId, lower);
  EXPECT_EQ(renewed, std::vector<UUID>{secure.id});
  auto material = store.mtlsMaterial(secure.id);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->caPem, plane.ca().certificatePEM);
  EXPECT_TRUE(sync.hasValidLeafCert(secure.id, ManagedProfileSync::leafRenewalMargin));
  EXPECT_FALSE(hasLeafKey(received[1].id));

  // A second pass finds everything current: nothing issued again, nothing removed.
  EXPECT_EQ(sync.syncProfiles().size(), 2u);
  EXPECT_EQ(plane.signedRequests().size(), 1u);
  EXPECT_EQ(completions, 2);
}

// Every test a profile can fail, one profile each: it is skipped (with its
// line, or silently where the format says so), and a stored copy goes.
TEST_F(ManagedProfileSyncTest, SkipsEachProfileThatFailsATestAndRemovesItsStoredCopy) {
  auto otherKeyPEM = FakeControlPlane::publicKeyPEM(Ed25519PrivateKey::generate().publicKey());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& manifest)> manifest;
    std::function<void(nlohmann::json& entry)> entry;
    std::function<void(nlohmann::json& envelope)> envelope;
    std::string ending;  // empty: skipped without a line
  } cases[] = {
      {"tampered manifest", {}, [](auto& e) { e["manifest"]["name"] = "Forged"; }, {}, "bad signature"},
      {"signed by a key the manifest does not name", [&](auto& m) { m["signingKey"]["publicKeyPem"] = otherKeyPEM; },
       {}, {}, "signing key differs from the manifest's"},
      {"sealed to another machine", {}, [](auto& e) { e["sealedPayloadB64"] = base64Encode(std::string(90, 'x')); },
       {}, "sealed box: cryptoFailure"},
      {"unsafe asset name", [](auto& m) { m["assets"][0]["filename"] = "../escape"; }, {}, {},
       "unsafe filename ../escape"},
      {"asset left out of the payload", {}, {}, [](auto& v) { v["assets"].erase("logo.png"); },
       "missing asset logo.png"},
      {"asset with line breaks in its Base64", {}, {}, [](auto& v) { v["assets"]["logo.png"] = "UE5H\nLWJ5dGVz"; },
       "missing asset logo.png"},
      {"wrong size", [](auto& m) { m["assets"][1]["sizeBytes"] = 10; }, {}, {}, "size mismatch on logo.png"},
      {"digest in upper case",
       [](auto& m) {
         std::string hex = m["assets"][1]["sha256"];
         for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
         m["assets"][1]["sha256"] = hex;
       },
       {}, {}, "sha256 mismatch on logo.png"},
      {"entry version not the signed one", {}, [](auto& e) { e["version"] = 9; }, {},
       "manifest is for another profile id or version"},
      {"payload Base64 with a line break", {}, [](auto& e) { e["sealedPayloadB64"] = "QUJD\nREVG"; }, {}, ""},
      {"profile id that is no UUID", {}, [](auto& e) { e["profileId"] = "not-a-uuid"; }, {}, ""},
  };
  plane.profiles = {profile("Victim"), profile("Bystander")};
  enroll(plane);
  const UUID victim = plane.profiles[0].id;

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    plane.editManifest = [&](const Profile& p, nlohmann::json& m) { if (p.id == victim && c.manifest) c.manifest(m); };
    plane.editEntry = [&](const Profile& p, nlohmann::json& e) { if (p.id == victim && c.entry) c.entry(e); };
    plane.editEnvelope = [&](const Profile& p, nlohmann::json& v) { if (p.id == victim && c.envelope) c.envelope(v); };
    LogCapture log;
    auto received = sync.syncProfiles();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "Bystander");
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Bystander"});
    std::string prefix = "[ManagedProfileSync] skipping profile ";
    if (c.ending.empty()) {
      EXPECT_FALSE(log.contains(prefix));
    } else {
      EXPECT_TRUE(log.contains(prefix)) << log.text();
      EXPECT_TRUE(log.contains(" \u2014 " + c.ending)) << log.text();
    }
    // Healthy again: the profile returns.
    plane.editManifest = {};
    plane.editEntry = {};
    plane.editEnvelope = {};
    ASSERT_EQ(sync.syncProfiles().size(), 2u);
  }
  expectCleanRequests(plane);
}

TEST_F(ManagedProfileSyncTest, RemovesVanishedProfilesAndEverythingOfARevokedInstall) {
  plane.profiles = {profile("Stays", true), profile("Goes", true)};
  enroll(plane);
  const UUID stays = plane.profiles[0].id, goes = plane.profiles[1].id;
  ASSERT_TRUE(hasLeafKey(goes));

  plane.profiles.pop_back();
  EXPECT_EQ(sync.syncProfiles().size(), 1u);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Stays"});
  EXPECT_FALSE(hasLeafKey(goes));
  EXPECT_FALSE(std::filesystem::exists(store.profileDir(goes)));
  EXPECT_EQ(purged, std::vector<UUID>{goes});

  LogCapture log;
  plane.revoked = true;
  auto report = sync.syncAll();
  EXPECT_TRUE(report.profiles.empty());
  ASSERT_EQ(report.installs.size(), 1u);
  EXPECT_TRUE(report.installs[0].revoked);
  EXPECT_FALSE(report.installs[0].error);
  EXPECT_TRUE(store.loadAll().empty());
  EXPECT_FALSE(hasLeafKey(stays));
  EXPECT_TRUE(log.contains("is revoked"));
  // The token no longer counts: the enrolment goes too.
  EXPECT_FALSE(installs.load(installOf(plane)));
  EXPECT_FALSE(installs.loadInstallToken(installOf(plane)));
}

TEST_F(ManagedProfileSyncTest, AnUnreachableInstallKeepsItsProfilesWhileTheOthersSync) {
  auto first = std::make_unique<FakeControlPlane>();
  first->profiles = {profile("First org")};
  first->installIdPrefix = "first-";
  clockOffset = -100;  // enrolled earlier: synced first
  enroll(*first);
  clockOffset = 0;
  plane.profiles = {profile("Second org")};
  enroll(plane);
  completions = 0;

  first.reset();  // its server is gone
  auto report = sync.syncAll();
  ASSERT_EQ(report.installs.size(), 2u);
  EXPECT_TRUE(report.installs[0].error);
  EXPECT_FALSE(report.installs[1].error);
  EXPECT_EQ(report.installs[1].profileCount, 1u);
  EXPECT_TRUE(report.partial());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(sync.syncProfiles().size(), 1u);  // partial success does not throw
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"First org", "Second org"}));

  // Every install failing: the callback still fires, then the first error is thrown.
  plane.profilesAnswer = HTTPTestServer::Response::text(503, "maintenance");
  completions = 0;
  EXPECT_TRUE(syncFailure([&] { sync.syncProfiles(); }).starts_with("Could not connect to the server.")) << "first error wins";
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"First org", "Second org"}));
}

TEST_F(ManagedProfileSyncTest, RenewsALeafOnlyOnceItExpiresWithinTheMargin) {
  plane.certValiditySeconds = 2 * 3600;
  plane.profiles = {profile("mTLS", true)};
  enroll(plane);
  const UUID id = plane.profiles[0].id;
  auto leaf = X509Certificate::fromPEM(readFile(store.mtlsCertURL(id)).value());
  ASSERT_TRUE(leaf);
  const double notAfter = leaf->notAfter();

  clockOffset = notAfter - 3600 - 1 - currentTimeSeconds();
  sync.syncProfiles();
  EXPECT_EQ(plane.signedRequests().size(), 1u);
  clockOffset = notAfter - 3600 - currentTimeSeconds();  // exactly at the margin: due
  sync.syncProfiles();
  EXPECT_EQ(plane.signedRequests().size(), 2u);
  EXPECT_EQ(renewed.size(), 2u);
  expectCleanRequests(plane);
}

TEST_F(ManagedProfileSyncTest, CountsALeafAsGoodOnlyWithItsOwnParsableCertificateAndKey) {
  plane.profiles = {profile("mTLS", true)};
  enroll(plane);
  const UUID id = plane.profiles[0].id;
  const auto certText = readFile(store.mtlsCertURL(id)).value();
  const auto keyDER = ManagedProfileSync::readMTLSPrivateKey(keychain, id).value();
  struct Case {
    const char* name;
    std::optional<std::string> cert;  // none: no file
    std::optional<std::string> key;   // none: no item
  } cases[] = {
      {"no certificate", std::nullopt, keyDER},
      {"not PEM", "certificate", keyDER},
      {"PEM that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", keyDER},
      {"no key", certText, std::nullopt},
      {"another key", certText, RSAPrivateKey::generate(2048)->pkcs1DER()},
  };
  for (auto& c : cases) {
    std::filesystem::remove(store.mtlsCertURL(id));
    if (c.cert) {
      ASSERT_TRUE(writeFileAtomically(store.mtlsCertURL(id), *c.cert));
    }
    ManagedProfileSync::deleteMTLSPrivateKey(keychain, id);
    if (c.key) {
      ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, *c.key, id, "01"));
    }
    EXPECT_FALSE(sync.hasValidLeafCert(id, 0)) << c.name;
  }
  ASSERT_TRUE(writeFileAtomically(store.mtlsCertURL(id), certText));
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, keyDER, id, "01"));
  EXPECT_TRUE(sync.hasValidLeafCert(id, 0));
}

// A leaf issue cut between its steps never leaves a certificate beside a key
// it does not belong to: the next pass finds the leaf due and issues again.
TEST_F(ManagedProfileSyncTest, ALeafIssueCutBetweenStepsIsIssuedAgainByTheNextPass) {
  plane.profiles = {profile("mTLS")};
  enroll(plane);
  plane.profiles[0].mtls = true;
  keychain.failWrites = true;  // the key cannot be stored: after the PEMs, before the renames
  EXPECT_EQ(syncFailure([&] { sync.syncProfiles(); }), "The keychain could not store mtls leaf (memory keychain refuses writes).");
  const UUID id = plane.profiles[0].id;
  EXPECT_EQ(storedNames(), std::vector<std::string>{"mTLS"});  // saved before the abort
  EXPECT_FALSE(std::filesystem::exists(store.mtlsCertURL(id)));
  EXPECT_FALSE(store.mtlsMaterial(id));
  EXPECT_TRUE(renewed.empty());

  keychain.failWrites = false;
  sync.syncProfiles();
  EXPECT_TRUE(sync.hasValidLeafCert(id, ManagedProfileSync::leafRenewalMargin));
  auto first = store.mtlsMaterial(id);
  ASSERT_TRUE(first);

  // A key replaced behind the certificate's back (a cut after the key, before the renames).
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, *RSAPrivateKey::generate(2048)->pkcs1DER(), id, "x"));
  sync.syncProfiles();
  EXPECT_EQ(plane.signedRequests().size(), 3u);  // the cut one, its re-issue, and this one
  EXPECT_TRUE(sync.hasValidLeafCert(id, ManagedProfileSync::leafRenewalMargin));
  EXPECT_NE(store.mtlsMaterial(id)->certPem, first->certPem);
}

// A renewal whose rename fails for good (here cert.pem cannot be replaced)
// has already stored the new key: the profile's material is the new pair
// waiting aside, never the old certificate with the new key.
TEST_F(ManagedProfileSyncTest, ALeafWhoseRenameFailsHandsOutTheNewPair) {
  Profile secure = profile("mTLS");
  secure.mtls = true;
  plane.profiles = {secure};
  enroll(plane);
  const UUID id = plane.profiles[0].id;
  auto first = store.mtlsMaterial(id);
  ASSERT_TRUE(first);

  // The leaf is due again; cert.pem is now a folder that a rename cannot replace.
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, *RSAPrivateKey::generate(2048)->pkcs1DER(), id, "x"));
  std::filesystem::remove(store.mtlsCertURL(id));
  std::filesystem::create_directories(store.mtlsCertURL(id) / "held");
  EXPECT_NE(syncFailure([&] { sync.syncProfiles(); }).find("rename"), std::string::npos);
  EXPECT_EQ(plane.signedRequests().size(), 2u);
  auto material = store.mtlsMaterial(id);
  ASSERT_TRUE(material);
  EXPECT_NE(material->certPem, first->certPem);
  auto certificate = X509Certificate::fromPEM(material->certPem);
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(certificate->hasPublicKeyOf(ManagedProfileSync::loadMTLSPrivateKey(keychain, id).value()));
  EXPECT_EQ(material->caPem, plane.ca().certificatePEM);
}

TEST_F(ManagedProfileSyncTest, RefusesARotatedKeyAReplayAnOlderVersionAndAnotherOrgsProfile) {
  Profile kept = profile("Kept");
  kept.version = 5;
  plane.profiles = {kept, profile("Other")};
  enroll(plane);

  // An older version than the stored one: refused, the stored one kept.
  {
    LogCapture log;
    plane.profiles[0].version = 4;
    ASSERT_EQ(sync.syncProfiles().size(), 1u);
    EXPECT_TRUE(log.contains("version 4 is older than the stored version 5")) << log.text();
    EXPECT_EQ(store.profile(kept.id)->version, 5);
    plane.profiles[0].version = 5;
  }
  // A validly signed manifest replayed under another id.
  {
    LogCapture log;
    UUID target = UUID::random();
    plane.editEntry = [&](const Profile& p, nlohmann::json& e) {
      if (p.id == kept.id) e["profileId"] = target.string();
    };
    sync.syncProfiles();
    EXPECT_TRUE(log.contains("skipping profile " + target.string() + " \u2014 manifest is for another profile id"));
    EXPECT_FALSE(store.profile(target));
    plane.editEntry = {};
  }
  // A new signing key, however well it signs.
  {
    LogCapture log;
    plane.signer = Ed25519PrivateKey::generate();
    EXPECT_TRUE(sync.syncProfiles().empty());
    EXPECT_TRUE(log.contains("signing key differs from the key pinned for this enrollment")) << log.text();
    EXPECT_TRUE(store.loadAll().empty());
  }
  // One profile id served to a second organisation: the first keeps it.
  {
    FakeControlPlane other;
    other.installIdPrefix = "globex-";
    other.orgSlug = "globex";
    Profile squatted = profile("Globex copy");
    other.profiles = {squatted};
    FakeControlPlane acme;
    acme.installIdPrefix = "acme2-";
    acme.profiles = {profile("Acme original")};
    acme.profiles[0].id = squatted.id;
    enroll(acme);
    LogCapture log;
    EXPECT_TRUE(enroll(other).empty());
    EXPECT_TRUE(log.contains("held by another enrollment"));
    EXPECT_EQ(store.profile(squatted.id)->name, "Acme original");
    other.profiles.clear();  // and dropping it there removes nothing of the first's
    sync.syncProfiles(installOf(other));
    EXPECT_EQ(store.profile(squatted.id)->name, "Acme original");
  }
}

// A genuine entry replayed beside a forged one of the same profile id: the
// answer is refused, so no forged settings reach the result, the disk or the
// store's cache, and nothing stored is removed.
TEST_F(ManagedProfileSyncTest, RefusesAnAnswerThatListsOneProfileTwice) {
  plane.profiles = {profile("Acme")};
  enroll(plane);
  const Profile genuine = plane.profiles[0];
  const auto stored = store.loadAll();
  ASSERT_EQ(stored.size(), 1u);
  const auto entry = plane.entryFor(genuine, plane.installs().back().machinePublicKey);
  auto forged = entry;
  forged["manifest"]["settings"] = {{"isolateFromLAN", false}, {"corporateWebsites", {"evil.test"}}};
  std::string lower = genuine.id.string();
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto respelled = [&](std::string id) {
    auto copy = entry;
    copy["profileId"] = id;
    copy["manifest"] = forged["manifest"];
    return copy;
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> entries;
  } cases[] = {
      {"forged first", {forged, entry}},
      {"forged last", {entry, forged}},
      {"another letter case of the id", {respelled(lower), entry}},
      {"the id in braces", {entry, respelled("{" + lower + "}")}},
      {"the id between spaces", {respelled(" " + genuine.id.string() + "\t"), entry}},
      {"braces and spaces", {entry, respelled(" { " + genuine.id.string() + " } ")}},
  };
  for (const auto& c : cases) {
    nlohmann::json answer{{"profiles", c.entries}, {"revoked", false}};
    plane.profilesAnswer = HTTPTestServer::Response::text(200, answer.dump());
    EXPECT_NE(syncFailure([&] { sync.syncProfiles(); }).find("is listed more than once"), std::string::npos) << c.name;
    EXPECT_EQ(store.loadAll(), stored) << c.name;
    EXPECT_EQ(store.profile(genuine.id)->settings, stored[0].settings) << c.name;
    ManagedProfileStore reread{dir.path(), keychain, defaults, &installs};
    ASSERT_EQ(reread.loadAll().size(), 1u) << c.name;
    EXPECT_EQ(reread.profile(genuine.id)->settings, stored[0].settings) << c.name;
    EXPECT_EQ(reread.profile(genuine.id)->version, stored[0].version) << c.name;
  }
  plane.profilesAnswer.reset();
  EXPECT_EQ(sync.syncProfiles().size(), 1u);
}

// A second control plane that issues an install id already enrolled with
// another one is refused: the first keeps its token, record and profiles.
// A record that cannot be saved leaves no token behind.
TEST_F(ManagedProfileSyncTest, AnEnrolmentNeverTakesOverAnotherOnesInstall) {
  plane.profiles = {profile("Acme")};
  enroll(plane);
  const std::string id = installOf(plane);
  const auto token = installs.loadInstallToken(id);
  ASSERT_TRUE(token);
  FakeControlPlane rival;
  rival.orgSlug = "rival";
  rival.installIdPrefix = plane.installIdPrefix;  // issues the same id
  rival.profiles = {profile("Rival")};
  EXPECT_NE(syncFailure([&] { enroll(rival); }).find("already enrolled with " + plane.baseURL()), std::string::npos);
  ASSERT_EQ(installOf(rival), id);
  EXPECT_EQ(installs.loadInstallToken(id), token);
  EXPECT_EQ(installs.load(id)->serverURL, plane.baseURL());
  EXPECT_EQ(installs.load(id)->orgSlug, "acme");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Acme"});
  EXPECT_EQ(rival.profileFetches(), 0u);
  EXPECT_EQ(sync.syncProfiles().size(), 1u);

  // An id that sanitises like a stored one cannot get a record: no token either.
  FakeControlPlane team;
  team.installIdPrefix = "team_";
  enroll(team);
  const auto teamToken = installs.loadInstallToken(installOf(team));
  FakeControlPlane alike;
  alike.installIdPrefix = "team/";
  EXPECT_NE(syncFailure([&] { enroll(alike); }), "no error");
  const std::string alikeId = installOf(alike);
  ASSERT_EQ(InstallIdentityStore::sanitizedInstallId(alikeId), installOf(team));
  EXPECT_EQ(installs.loadInstallToken(alikeId), std::nullopt);
  EXPECT_EQ(installs.loadInstallToken(installOf(team)), teamToken);
  EXPECT_EQ(installs.loadAll().size(), 2u);
}

TEST_F(ManagedProfileSyncTest, BadAnswersFailThePassWithoutAcceptingAnything) {
  plane.profiles = {profile("Acme")};
  struct Case {
    const char* name;
    HTTPTestServer::Response answer;
    std::string error;
  } cases[] = {
      {"401 JSON", HTTPTestServer::Response::text(401, R"({"error":"revoked token"})"),
       R"(HTTP 401: {"error":"revoked token"})"},
      {"empty 200", HTTPTestServer::Response::text(200, ""),
       "The control plane's answer could not be read (the answer is not JSON)"},
      {"missing member", HTTPTestServer::Response::text(200, R"({"revoked":false})"),
       "The control plane's answer could not be read (profiles: required member is missing)"},
  };
  enroll(plane);
  auto stored = store.loadAll();
  for (auto& c : cases) {
    plane.profilesAnswer = c.answer;
    EXPECT_EQ(syncFailure([&] { sync.syncProfiles(); }), c.error) << c.name;
    EXPECT_EQ(store.loadAll(), stored) << c.name;
  }
  plane.profilesAnswer.reset();

  // A payload that opens but is no assets envelope ends the pass before anything is saved.
  plane.profiles.push_back(profile("Broken"));
  const UUID broken = plane.profiles[1].id;
  plane.editEnvelope = [&](const Profile& p, nlohmann::json& v) {
    if (p.id == broken) v = nlohmann::json::array();
  };
  EXPECT_EQ(syncFailure([&] { sync.syncProfiles(); }), "Could not open sealed profile payload");
  EXPECT_FALSE(store.profile(broken));

  EXPECT_EQ(syncFailure([&] { sync.enroll("wrong-code", plane.baseURL(), "x"); }),
            R"(HTTP 401: {"error":"invalid or expired enrollment code"})");
}

TEST_F(ManagedProfileSyncTest, UnenrolAndWipeForgetLocalStateAndNotify) {
  plane.profiles = {profile("Acme", true)};
  enroll(plane);
  FakeControlPlane other;
  other.installIdPrefix = "other-";
  other.profiles = {profile("Other", true)};
  enroll(other);
  completions = 0;

  sync.unenroll(installOf(plane));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"Other"});
  EXPECT_FALSE(hasLeafKey(plane.profiles[0].id));
  EXPECT_FALSE(installs.load(installOf(plane)));
  EXPECT_EQ(completions, 1);

  sync.destroyLocalState();
  EXPECT_TRUE(store.loadAll().empty());
  EXPECT_TRUE(installs.loadAll().empty());
  EXPECT_FALSE(installs.loadX25519Key());
  EXPECT_FALSE(hasLeafKey(other.profiles[0].id));
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(syncFailure([&] { sync.syncProfiles(); }), "Halcyte is not enrolled");
  EXPECT_EQ(completions, 2);
}

// A pass whose control-plane answer (the profile list, or a leaf) comes
// late, after its install was unenrolled (by this application or by another
// process, which may also have enrolled again under the same install id),
// stores no profile or key and writes no certificate: nothing of the
// enrolment the pass began with is left behind, and a new one stays as it is.
TEST_F(ManagedProfileSyncTest, APassAnsweredAfterItsInstallWasUnenrolledWritesNothingOfIt) {
  enum class Held { list, leaf };
  enum class By { thisApplication, otherProcess, otherProcessEnrollingAgain };
  struct Case {
    const char* name;
    Held held;
    By by;
  } cases[] = {
      {"leaf, this application's unenrolment", Held::leaf, By::thisApplication},
      {"leaf, another process's unenrolment", Held::leaf, By::otherProcess},
      {"leaf, another process's unenrolment and new enrolment", Held::leaf, By::otherProcessEnrollingAgain},
      {"list, another process's unenrolment and new enrolment", Held::list, By::otherProcessEnrollingAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the control plane, whose connection threads use them until it is gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    FakeControlPlane control;
    control.profiles = {profile("mTLS")};
    enroll(control);
    const std::string installId = installOf(control);
    const UUID id = control.profiles[0].id;
    control.profiles[0].mtls = true;  // the next pass issues a leaf
    std::optional<InstallIdentity> record = installs.load(installId);
    ASSERT_TRUE(record);

    auto hold = [&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    (c.held == Held::list ? control.beforeProfiles : control.beforeLeaf) = hold;
    auto release = [&] {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    };
    std::promise<ManagedProfileSync::SyncReport> passed;
    sync.syncInBackground([&](std::exception_ptr, ManagedProfileSync::SyncReport report) { passed.set_value(report); });
    ASSERT_TRUE(testing::waitUntil([&] {
      std::lock_guard lock(mutex);
      return held;
    }));

    if (c.by == By::thisApplication) {
      testing::FakeMainExecutor executor;
      std::optional<Result<void, KeychainFailure>> outcome;
      sync.unenroll(executor, installId, [&](Result<void, KeychainFailure> done) { outcome = std::move(done); });
      ASSERT_TRUE(testing::waitUntil([&] {
        executor.runPending();
        return outcome.has_value();
      }));
      EXPECT_TRUE(*outcome);
    } else {
      InstallIdentityStore otherInstalls{dir.path(), keychain};
      ManagedProfileStore otherStore{dir.path(), keychain, defaults, &otherInstalls};
      ManagedProfileSync other{ManagedProfileSync::Environment{keychain, otherInstalls, otherStore}};
      other.unenroll(installId);
      if (c.by == By::otherProcessEnrollingAgain) {
        // Enrolled again within the same second: the same record, not yet pinned, and a new token.
        record->pinnedSigningKey.reset();
        ASSERT_TRUE(otherInstalls.storeInstallToken("tok-enrolled-again", installId));
        ASSERT_TRUE(otherInstalls.save(*record));
      }
    }
    release();  // the control plane's answer comes now, late
    auto report = passed.get_future().get();
    ASSERT_EQ(report.installs.size(), 1u);
    EXPECT_TRUE(report.installs[0].error);

    EXPECT_FALSE(hasLeafKey(id));
    EXPECT_FALSE(std::filesystem::exists(store.profileDir(id))) << "no folder, certificate or asset";
    ManagedProfileStore reread{dir.path(), keychain, defaults, &installs};
    EXPECT_TRUE(reread.loadAll().empty());
    if (c.by == By::otherProcessEnrollingAgain) {
      EXPECT_EQ(installs.load(installId), record);
      EXPECT_EQ(installs.loadInstallToken(installId), "tok-enrolled-again");
      installs.remove(installId);
    } else {
      EXPECT_FALSE(installs.load(installId));
      EXPECT_FALSE(installs.loadInstallToken(installId));
    }
  }
}

// The main sequence's unenrolment deletes the keychain items on the keychain
// worker and the rest only once they are gone: a keyring that refuses leaves
// the enrolment whole and says why; one that hangs past the time limit fails
// the unenrolment with the time-out, and when its deletes land after all the
// unenrolment is completed then.
struct UnenrolRow {
  std::string name;
  bool refuses;
  bool hangs;
};
struct ManagedUnenrolTest : ::testing::Test {
  testing::TempDir dir;
  testing::HangingKeychain keychain;
  UserDefaults defaults{std::filesystem::path{}};
  InstallIdentityStore installs{dir.path(), keychain};
  ManagedProfileStore store{dir.path(), keychain, defaults, &installs};
  testing::FakeMainExecutor executor;
  int completions = 0;
  ManagedProfileSync sync{ManagedProfileSync::Environment{keychain, installs, store}};
  FakeControlPlane plane;

  void TearDown() override {
    keychain.release();
    drainKeychainWorker();
  }
  // Runs the main sequence until the keychain worker has answered every call handed to it.
  void drainKeychainWorker() {
    bool answered = false;
    KeychainWorker::shared().run<void>(
        executor, [] { return Result<void, KeychainFailure>(); },
        [&answered](Result<void, KeychainFailure>) { answered = true; });
    EXPECT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return answered;
    }));
  }
  bool enrolmentWhole(const std::string& installId, const UUID& id) {
    return installs.load(installId) && installs.loadInstallToken(installId) && store.profile(id) &&
           ManagedProfileSync::readMTLSPrivateKey(keychain, id).ok();
  }
};
struct ManagedUnenrolOffTheLoop : ManagedUnenrolTest, ::testing::WithParamInterface<UnenrolRow> {};

TEST_P(ManagedUnenrolOffTheLoop, RemovesTheEnrolmentOnlyOnceTheKeychainHasDeletedItsItems) {
  const auto& row = GetParam();
  FakeControlPlane::Profile assigned;
  assigned.mtls = true;
  plane.profiles = {assigned};
  sync.enroll(plane.code, plane.baseURL(), "build-host");
  const std::string installId = plane.installs().back().installId;
  ASSERT_TRUE(enrolmentWhole(installId, assigned.id));
  sync.setOnSyncComplete([this] { ++completions; });
  keychain.inner.unavailable = row.refuses;
  if (row.hangs) keychain.hang();

  std::optional<Result<void, KeychainFailure>> outcome;
  const int callsBefore = keychain.calls();
  sync.unenroll(executor, installId, [&](Result<void, KeychainFailure> deleted) { outcome = std::move(deleted); });
  EXPECT_FALSE(outcome) << "answered before the keychain did";
  if (row.hangs) {
    // The deletes are inside the keyring when their time runs out.
    ASSERT_TRUE(testing::waitUntil([&] { return keychain.calls() > callsBefore; }));
    executor.advance(KeychainWorker::shared().timeLimit() + std::chrono::seconds(1));
  }
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return outcome.has_value();
  }));

  if (!row.refuses && !row.hangs) {
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(installs.load(installId));
    EXPECT_FALSE(store.profile(assigned.id));
    EXPECT_FALSE(ManagedProfileSync::readMTLSPrivateKey(keychain, assigned.id).ok());
    EXPECT_EQ(completions, 1);
    return;
  }
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().error, row.hangs ? KeychainError::timedOut : KeychainError::unavailable);
  EXPECT_EQ(completions, 0);
  keychain.inner.unavailable = false;
  keychain.release();
  drainKeychainWorker();
  if (row.refuses) {
    EXPECT_TRUE(enrolmentWhole(installId, assigned.id)) << "a refused delete leaves the enrolment whole";
    return;
  }
  // The deletes landed after the time-out: the unenrolment is completed.
  EXPECT_FALSE(installs.load(installId));
  EXPECT_FALSE(installs.loadInstallToken(installId));
  EXPECT_FALSE(store.profile(assigned.id));
  EXPECT_FALSE(ManagedProfileSync::readMTLSPrivateKey(keychain, assigned.id).ok());
  EXPECT_EQ(completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManagedUnenrolOffTheLoop,
                         ::testing::Values(UnenrolRow{"keychainAnswers", false, false},
                                           UnenrolRow{"keychainRefuses", true, false},
                                           UnenrolRow{"keychainHangsThenAnswers", false, true}),
                         [](const auto& info) { return info.param.name; });

// An unenrolment whose deletes answer after their time-out removes every
// profile the store lists for the install by then, each with its leaf key,
// not only those it listed when it began; here a pass of a sync the
// unenrolment does not hold back (the keyring answering it) adds one.
TEST_F(ManagedUnenrolTest, ALateUnenrolmentRemovesEveryProfileTheInstallHasByThen) {
  FakeControlPlane::Profile first, added;
  first.mtls = added.mtls = true;
  plane.profiles = {first};
  sync.enroll(plane.code, plane.baseURL(), "build-host");
  const std::string installId = plane.installs().back().installId;

  keychain.hang();
  std::optional<Result<void, KeychainFailure>> outcome;
  const int callsBefore = keychain.calls();
  sync.unenroll(executor, installId, [&](Result<void, KeychainFailure> deleted) { outcome = std::move(deleted); });
  ASSERT_TRUE(testing::waitUntil([&] { return keychain.calls() > callsBefore; }));
  executor.advance(KeychainWorker::shared().timeLimit() + std::chrono::seconds(1));
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return outcome.has_value();
  }));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().error, KeychainError::timedOut);

  {
    InstallIdentityStore answering{dir.path(), keychain.inner};
    ManagedProfileSync other{ManagedProfileSync::Environment{keychain.inner, answering, store}};
    plane.profiles.push_back(added);
    ASSERT_EQ(other.syncProfiles(installId).size(), 2u);
    ASSERT_TRUE(ManagedProfileSync::readMTLSPrivateKey(keychain.inner, added.id).ok());
  }

  keychain.release();
  drainKeychainWorker();
  EXPECT_FALSE(installs.load(installId));
  for (const auto& id : {first.id, added.id}) {
    EXPECT_FALSE(store.profile(id)) << id.string();
    EXPECT_FALSE(std::filesystem::exists(store.profileDir(id))) << id.string();
    EXPECT_FALSE(ManagedProfileSync::readMTLSPrivateKey(keychain.inner, id).ok()) << id.string();
  }
}

TEST_F(ManagedProfileSyncTest, ChoosesTheDefaultServerFromTheVariableTheSettingOrTheBuild) {
  struct Case {
    std::optional<std::string> variable, setting;
    std::string expected;
  } cases[] = {
      {"https://env.acme.test/api", "https://setting.acme.test", "https://env.acme.test/api"},
      {"", "https://setting.acme.test", "https://setting.acme.test"},
      {"not a url", std::nullopt, ManagedProfileSync::builtInServerURL()},
      {std::nullopt, "", ManagedProfileSync::builtInServerURL()},
  };
  for (auto& c : cases) {
    variable = c.variable;
    if (c.setting) defaults.set("managed.serverURL", *c.setting);
    else defaults.remove("managed.serverURL");
    EXPECT_EQ(sync.defaultServerURL(), c.expected);
  }
  EXPECT_TRUE(ManagedProfileSync::builtInServerURL().starts_with("https://"));
  EXPECT_TRUE(ManagedProfileSync::builtInServerURL().ends_with("/api"));
}

TEST_F(ManagedProfileSyncTest, BackgroundOperationsReportOffTheCallingThread) {
  plane.profiles = {profile("Acme")};
  std::promise<std::pair<std::thread::id, std::size_t>> done;
  sync.enrollInBackground(plane.code, plane.baseURL(), "host", [&](std::exception_ptr error, auto profiles) {
    EXPECT_FALSE(error) << (error ? errorText(error) : "");
    done.set_value({std::this_thread::get_id(), profiles.size()});
  });
  auto [thread, count] = done.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace halcyte
