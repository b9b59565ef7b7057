#include "SandboxEngine/managed/managed_profile_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/encoding.h"
#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/rsa_private_key.h"
#include "Platform/crypto/sha256.h"
#include "SandboxEngine/managed/managed_bundle_crypto.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/managed/pending_mtls_file.h"
#include "SandboxEngine/profiles/profile_manager.h"
#include "SandboxEngine/vm/session_config_document.h"
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

std::string storePublicKeyPEM(const Ed25519PublicKey& key) {
  std::string raw = key.raw();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, std::size_t(length));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

// A profile as the sync hands it to the store: the signed manifest's bytes,
// the record built from it, and the opened assets.
struct Bundle {
  ManagedProfile profile;
  std::map<std::string, std::string> assets;
  std::string manifest;
};

Bundle makeBundle(const Ed25519PrivateKey& signer, UUID id, std::int64_t version,
                  std::map<std::string, std::string> assets = {{"logo.png", "PNG"}}) {
  nlohmann::json assetList = nlohmann::json::array();
  std::vector<ManagedAssetMetadata> metadata;
  for (const auto& [name, bytes] : assets) {
    metadata.push_back({name, std::int64_t(bytes.size()), sha256Hex(bytes)});
    assetList.push_back(metadata.back().toJSON());
  }
  nlohmann::json manifest{{"profileId", id.string()},
                          {"version", version},
                          {"name", "Acme Secure"},
                          {"settings", {{"isolateFromLAN", true}, {"corporateWebsites", {"intra.acme.test"}}}},
                          {"assets", assetList},
                          {"mtls", {{"enabled", true}}},
                          {"signingKey", {{"id", "k1"}, {"publicKeyPem", storePublicKeyPEM(signer.publicKey())}}},
                          {"publishedAt", "2026-02-01T12:00:00Z"}};
  Bundle bundle;
  bundle.manifest = manifest.dump();
  bundle.assets = std::move(assets);
  auto& p = bundle.profile;
  p.id = id;
  p.installId = "acme-1";
  p.orgSlug = "acme";
  p.version = version;
  p.name = "Acme Secure";
  p.settings = AnyCodable::parse(manifest["settings"].dump())->objectValue().value();
  p.assets = metadata;
  p.mtls = ManagedMTLSConfig{true};
  p.manifestSignatureB64 = base64Encode(signer.sign(ManagedBundleCrypto::canonicalize(manifest).value()));
  p.signingKeyPublicPem = storePublicKeyPEM(signer.publicKey());
  p.publishedAt = *parseISO8601("2026-02-01T12:00:00Z");
  p.lastSyncedAt = *parseISO8601("2026-02-03T08:00:00Z");
  return bundle;
}

class ManagedProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installs.save(InstallIdentity{"acme-1", "acme", "u", "u@acme.test", "https://cp.acme.test/",
                                              *parseISO8601("2026-01-01T00:00:00Z"), "laptop", std::nullopt}));
  }
  std::unique_ptr<ManagedProfileStore> freshStore() {
    return std::make_unique<ManagedProfileStore>(dir.path(), keychain, defaults, &installs);
  }
  void save(ManagedProfileStore& store, const Bundle& bundle) {
    auto saved = store.save(bundle.profile, bundle.assets, bundle.manifest);
    ASSERT_TRUE(saved.ok()) << saved.error().description();
  }
  fs::path folder(const UUID& id) const { return dir / ("managed/profiles/" + unicode_lower(id)); }
  static std::string unicode_lower(const UUID& id) {
    std::string text = id.string();
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  std::vector<UUID> ids(ManagedProfileStore& store) {
    std::vector<UUID> out;
    for (const auto& p : store.loadAll()) out.push_back(p.id);
    return out;
  }

  testing::TempDir dir;
  testing::MemoryKeychain keychain;
  UserDefaults defaults{std::filesystem::path{}};
  InstallIdentityStore installs{dir.path(), keychain};
  Ed25519PrivateKey signer = Ed25519PrivateKey::generate();
  UUID idA = *UUID::parse("6f1c2a9e-4b7d-4e21-9c3a-0d5e8f7a6b41");
  UUID idB = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
};

TEST_F(ManagedProfileStoreTest, SavedProfilesReadBackVerifiedInANewProcess) {
  auto store = freshStore();
  auto a = makeBundle(signer, idA, 3, {{"logo.png", "PNG"}, {"policy.txt", "rules"}});
  a.profile.lastSyncedAt += 0.5;  // cut to whole seconds on disk
  save(*store, a);
  save(*store, makeBundle(signer, idB, 1));
  EXPECT_EQ(store->profile(idA), a.profile);  // served from memory

  EXPECT_EQ(*readFile(folder(idA) / "manifest.json"), a.manifest);
  EXPECT_EQ(*readFile(folder(idA) / "assets/policy.txt"), "rules");
  EXPECT_TRUE(fs::is_directory(folder(idA) / "mtls"));
  auto onDisk = nlohmann::json::parse(*readFile(folder(idA) / "profile.json"));
  EXPECT_EQ(onDisk["id"], idA.string());
  EXPECT_EQ(onDisk["lastSyncedAt"], "2026-02-03T08:00:00Z");

  auto reopened = freshStore();
  auto loaded = reopened->profile(idA);
  ASSERT_TRUE(loaded);
  EXPECT_NE(*loaded, a.profile);
  a.profile.lastSyncedAt -= 0.5;
  EXPECT_EQ(*loaded, a.profile);
  EXPECT_EQ(reopened->loadAll().size(), 2u);
}

// Foreign entries are ignored silently; a profile whose data no longer
// matches what was signed is skipped with one line and left on disk.
TEST_F(ManagedProfileStoreTest, SkipsProfilesThatFailReverification) {
  {
    auto store = freshStore();
    save(*store, makeBundle(signer, idA, 3));
  }
  fs::create_directories(dir / "managed/profiles/not-a-uuid");
  fs::create_directories(dir / "managed/profiles/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E");
  ASSERT_TRUE(writeFileAtomically(dir / "managed/profiles/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E/profile.json", "{}"));
  ASSERT_TRUE(writeFileAtomically(dir / "managed/profiles/6f1c2a9e-4b7d-4e21-9c3a-0d5e8f7a6b42", "a file"));

  fs::path record = folder(idA) / "profile.json";
  std::string original = *readFile(record);
  auto edit = [&](const std::function<void(nlohmann::json&)>& change) {
    auto json = nlohmann::json::parse(original);
    change(json);
    ASSERT_TRUE(writeFileAtomically(record, json.dump(2)));
  };
  auto otherSigner = Ed25519PrivateKey::generate();
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string line;
  };
  std::vector<Case> cases{
      {"settings edited", [&] { edit([](auto& j) { j["settings"]["isolateFromLAN"] = false; }); }, "signatureInvalid"},
      {"name edited", [&] { edit([](auto& j) { j["name"] = "Other"; }); }, "signatureInvalid"},
      {"version edited", [&] { edit([](auto& j) { j["version"] = 9; }); }, "signatureInvalid"},
      {"mtls edited", [&] { edit([](auto& j) { j["mtls"]["enabled"] = false; }); }, "signatureInvalid"},
      {"assets edited", [&] { edit([](auto& j) { j["assets"] = nlohmann::json::array(); }); }, "signatureInvalid"},
      // Re-signed with another key: the install pinned the first one.
      {"re-signed", [&] {
         auto forged = makeBundle(otherSigner, idA, 3);
         forged.profile.settings["isolateFromLAN"] = false;
         ASSERT_TRUE(writeFileAtomically(folder(idA) / "manifest.json", forged.manifest));
         ASSERT_TRUE(writeFileAtomically(record, forged.profile.toJSON().dump()));
       }, "signatureInvalid"},
      {"asset changed", [&] { ASSERT_TRUE(writeFileAtomically(folder(idA) / "assets/logo.png", "GIF")); },
       "assetHashMismatch(\"logo.png\")"},
      {"asset gone", [&] { fs::remove(folder(idA) / "assets/logo.png"); }, "assetMissing(\"logo.png\")"},
      {"manifest not JSON", [&] { ASSERT_TRUE(writeFileAtomically(folder(idA) / "manifest.json", "{")); },
       "signatureInvalid"},
  };
  ASSERT_TRUE(installs.pinSigningKey("acme-1", signer.publicKey()));
  std::string manifest = *readFile(folder(idA) / "manifest.json");
  for (const auto& c : cases) {
    c.tamper();
    LogCapture log;
    auto store = freshStore();
    EXPECT_TRUE(store->loadAll().empty()) << c.what;
    EXPECT_EQ(log.text(), "[ManagedProfileStore] skipping " + idA.string() + " \u2014 " + c.line + "\n") << c.what;
    EXPECT_TRUE(fs::exists(record)) << c.what;
    // Put the profile back for the next case.
    ASSERT_TRUE(writeFileAtomically(record, original));
    ASSERT_TRUE(writeFileAtomically(folder(idA) / "manifest.json", manifest));
    ASSERT_TRUE(writeFileAtomically(folder(idA) / "assets/logo.png", "PNG"));
    ASSERT_EQ(freshStore()->loadAll().size(), 1u) << c.what;
  }
}

// Without a pin the recorded key is used, so a store written before pinning stays readable.
TEST_F(ManagedProfileStoreTest, VerifiesWithTheRecordedKeyWhenNothingIsPinned) {
  save(*freshStore(), makeBundle(signer, idA, 3));
  EXPECT_EQ(freshStore()->loadAll().size(), 1u);
  ManagedProfileStore unpinned(dir.path(), keychain, defaults, nullptr);
  EXPECT_EQ(unpinned.loadAll().size(), 1u);
}

// A save before the first load loads the disk first: the other stored
// profiles stay visible.
TEST_F(ManagedProfileStoreTest, AnEarlySaveDoesNotHideTheStore) {
  save(*freshStore(), makeBundle(signer, idA, 3));
  auto store = freshStore();
  save(*store, makeBundle(signer, idB, 1));
  EXPECT_EQ(ids(*store), (std::vector<UUID>{idB, idA}));
  EXPECT_TRUE(store->profile(idA).has_value());
}

TEST_F(ManagedProfileStoreTest, RefusesUnsafeAssetNamesBeforeWriting) {
  auto store = freshStore();
  for (std::string name : {std::string(".."), std::string("../escape"), std::string("a/b"), std::string("a\\b"),
                           std::string("nul\0x", 5), std::string(256, 'x'), std::string(".hidden"), std::string()}) {
    auto bundle = makeBundle(signer, idA, 1, {{name, "x"}});
    auto saved = store->save(bundle.profile, bundle.assets, bundle.manifest);
    ASSERT_FALSE(saved.ok()) << name;
    EXPECT_EQ(std::get<ManagedBundleError>(saved.error().cause), ManagedBundleError::assetHashMismatch(name));
    auto unlisted = makeBundle(signer, idA, 1);
    unlisted.assets[name] = "x";
    EXPECT_FALSE(store->save(unlisted.profile, unlisted.assets, unlisted.manifest).ok()) << name;
  }
  EXPECT_FALSE(fs::exists(folder(idA)));
  EXPECT_TRUE(std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator()).size() == 1);
}

// A new version removes the files its list no longer names, hidden ones too,
// and writes every opened asset, listed or not.
TEST_F(ManagedProfileStoreTest, ReplacesTheAssetsOfAnEarlierVersion) {
  auto store = freshStore();
  save(*store, makeBundle(signer, idA, 1, {{"old.txt", "old"}, {"keep.txt", "keep"}}));
  ASSERT_TRUE(writeFileAtomically(folder(idA) / "assets/.hidden", "h"));
  auto next = makeBundle(signer, idA, 2, {{"keep.txt", "keep2"}});
  next.assets["extra.bin"] = "unlisted";
  save(*store, next);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder(idA) / "assets")) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"keep.txt", "extra.bin"}));
  EXPECT_EQ(freshStore()->profile(idA)->version, 2);
}

TEST_F(ManagedProfileStoreTest, RemovalClearsFoldersCacheAndPreferences) {
  auto store = freshStore();
  save(*store, makeBundle(signer, idA, 1));
  save(*store, makeBundle(signer, idB, 1));
  ProfilePrefs prefs(defaults);
  prefs.setSkipCloseConfirm(true, idA);
  prefs.setSkipCloseConfirm(true, idB);

  store->remove(idA);
  EXPECT_FALSE(fs::exists(folder(idA)));
  EXPECT_FALSE(prefs.skipCloseConfirm(idA));
  EXPECT_EQ(ids(*store), std::vector<UUID>{idB});

  store->removeAll();
  EXPECT_TRUE(store->loadAll().empty());
  EXPECT_FALSE(prefs.skipCloseConfirm(idB));
  EXPECT_TRUE(fs::is_directory(store->root()));

  // Right after start nothing is cached, so no preferences are cleared.
  save(*store, makeBundle(signer, idA, 1));
  prefs.setSkipCloseConfirm(true, idA);
  freshStore()->removeAll();
  EXPECT_TRUE(prefs.skipCloseConfirm(idA));
  EXPECT_TRUE(freshStore()->loadAll().empty());
}

// A client leaf and its key as the keychain holds it (PKCS #1 DER).
struct Leaf {
  std::string certPem;
  std::string keyDER;
};

Leaf makeLeaf(const testing::TestCertificate& ca, const std::string& name) {
  auto leaf = testing::makeTestRSALeaf(name, ca);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(leaf.privateKeyPEM.data(), int(leaf.privateKeyPEM.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int length = key ? i2d_PrivateKey(key.get(), &der) : -1;  // RSA: the PKCS #1 structure
  EXPECT_GT(length, 0);
  std::string bytes(reinterpret_cast<char*>(der), std::size_t(std::max(length, 0)));
  OPENSSL_free(der);
  return {leaf.certificatePEM, bytes};
}

TEST_F(ManagedProfileStoreTest, AssemblesMTLSMaterialOnlyWhenEveryPieceIsUsable) {
  auto store = freshStore();
  save(*store, makeBundle(signer, idA, 1));
  const auto ca = testing::makeTestCA("Leaf CA");
  const Leaf leaf = makeLeaf(ca, "leaf");
  auto key = RSAPrivateKey::fromPKCS1DER(leaf.keyDER);
  ASSERT_TRUE(key);
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), leaf.certPem));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);  // no ca.pem
  ASSERT_TRUE(writeFileAtomically(store->mtlsCAURL(idA), ca.certificatePEM));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);  // no key
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, leaf.keyDER, idA, "0A1B"));
  auto material = store->mtlsMaterial(idA);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->certPem, leaf.certPem);
  EXPECT_EQ(material->caPem, ca.certificatePEM);
  EXPECT_TRUE(material->keyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(key->pkcs1PEM(), material->keyPem);

  // A certificate that is no certificate, or one of another key.
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), "CERT"));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), makeLeaf(ca, "other").certPem));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), leaf.certPem));

  auto small = RSAPrivateKey::generate(1024);
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, *small->pkcs1DER(), idA, "0A1C"));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, "not DER", idA, "0A1D"));
  EXPECT_EQ(store->mtlsMaterial(idA), std::nullopt);
}

// A leaf's switch seen from the reader at each of its states: the old pair
// until the new key is stored, then the new pair, whether the new PEMs are
// still aside (a cut, or renames that failed for good) or in place.
TEST_F(ManagedProfileStoreTest, HandsOutTheCertificateOfTheStoredKeyDuringALeafsSwitch) {
  auto store = freshStore();
  save(*store, makeBundle(signer, idA, 1));
  const auto oldCA = testing::makeTestCA("Old CA");
  const auto newCA = testing::makeTestCA("New CA");
  const Leaf oldLeaf = makeLeaf(oldCA, "old");
  const Leaf newLeaf = makeLeaf(newCA, "new");
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), oldLeaf.certPem));
  ASSERT_TRUE(writeFileAtomically(store->mtlsCAURL(idA), oldCA.certificatePEM));
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, oldLeaf.keyDER, idA, "01"));
  auto expect = [&](const Leaf& leaf, const testing::TestCertificate& ca, const char* state) {
    auto material = store->mtlsMaterial(idA);
    ASSERT_TRUE(material) << state;
    EXPECT_EQ(material->certPem, leaf.certPem) << state;
    EXPECT_EQ(material->keyPem, RSAPrivateKey::fromPKCS1DER(leaf.keyDER)->pkcs1PEM()) << state;
    EXPECT_EQ(material->caPem, ca.certificatePEM) << state;
  };
  ASSERT_TRUE(writeFileAtomically(pendingMTLSFile(store->mtlsCertURL(idA)), newLeaf.certPem));
  ASSERT_TRUE(writeFileAtomically(pendingMTLSFile(store->mtlsCAURL(idA)), newCA.certificatePEM));
  expect(oldLeaf, oldCA, "new PEMs aside, old key");
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, newLeaf.keyDER, idA, "02"));
  expect(newLeaf, newCA, "new key, new PEMs aside");
  fs::rename(pendingMTLSFile(store->mtlsCAURL(idA)), store->mtlsCAURL(idA));
  expect(newLeaf, newCA, "new CA in place, new certificate aside");
  fs::rename(pendingMTLSFile(store->mtlsCertURL(idA)), store->mtlsCertURL(idA));
  expect(newLeaf, newCA, "both in place");
}

// A save ended at any step (the process dies) leaves a store that loads: the
// other profile always, and this one either whole or skipped.
TEST_F(ManagedProfileStoreTest, ASaveKilledAtAnyStepLeavesALoadableStore) {
  save(*freshStore(), makeBundle(signer, idB, 1));
  save(*freshStore(), makeBundle(signer, idA, 1, {{"a.txt", "v1"}}));
  auto next = makeBundle(signer, idA, 2, {{"a.txt", "v2"}, {"b.txt", "new"}});
  for (int step = 1; step <= 6; ++step) {
    pid_t pid = fork();
    if (pid == 0) {
      auto store = freshStore();
      store->setSaveStepHookForTest([step](int at) {
        if (at == step) _exit(0);
      });
      (void)store->save(next.profile, next.assets, next.manifest);
      _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << step;
    auto profiles = freshStore()->loadAll();
    ASSERT_FALSE(profiles.empty()) << step;
    EXPECT_TRUE(std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.id == idB; })) << step;
    for (const auto& p : profiles) {
      if (p.id == idA) {
        EXPECT_EQ(p.version, step == 6 ? 2 : 1) << step;
      }
    }
    // Restore version 1 for the next round.
    save(*freshStore(), makeBundle(signer, idA, 1, {{"a.txt", "v1"}}));
  }
}

// The profile manager and the VM pool read a saved profile through the store.
TEST_F(ManagedProfileStoreTest, ProfileManagerAndPoolReadThroughIt) {
  auto store = freshStore();
  save(*store, makeBundle(signer, idA, 1));
  const auto ca = testing::makeTestCA("Leaf CA");
  const Leaf leaf = makeLeaf(ca, "leaf");
  ASSERT_TRUE(writeFileAtomically(store->mtlsCertURL(idA), leaf.certPem));
  ASSERT_TRUE(writeFileAtomically(store->mtlsCAURL(idA), ca.certificatePEM));
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, leaf.keyDER, idA, "01"));

  testing::FakeMainExecutor executor;
  ProfileManager manager(dir.path(), true, ProfileManager::Environment{executor, keychain, defaults, store.get()});
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return manager.isReady();
  }));
  EXPECT_TRUE(manager.isManaged(idA));
  EXPECT_EQ(manager.managedOrgSlug(idA), "acme");

  std::shared_ptr<ManagedProfileLookup> lookup(store.get(), [](ManagedProfileLookup*) {});
  SessionConfigInputs inputs;
  inputs.profileID = idA;
  inputs.mtls = store->readMTLSMaterial(idA).value();
  inputs.managedSettings = lookup->settings(idA);
  inputs.traceEndpoint = lookup->traceEndpoint();
  EXPECT_EQ(inputs.traceEndpoint, CloudTracePolicy::defaultEndpoint());
  testing::FakeHostSettings host;
  VMConfig config{VMConfig::HostDefaults{4, "us", true, "en_US"}};
  auto doc = nlohmann::json::parse(buildSessionConfigDocument(config, inputs, host, defaults).json.dump());
  EXPECT_EQ(doc["mtls"]["certPem"], leaf.certPem);
  EXPECT_EQ(doc["corporateGuard"]["corporateWebsites"], nlohmann::json::array({"intra.acme.test"}));
  EXPECT_EQ(lookup->settings(idB), std::nullopt);
}

TEST(ManagedProfileSyncNames, AcceptsOnlyBareNamesOfAtMost255Characters) {
  std::string accents;
  for (int i = 0; i < 255; ++i) accents += "e\u0301";  // 255 characters, 765 bytes
  for (const auto& name : {std::string("logo.png"), std::string("a.b.c"), std::string(255, 'x'), accents}) {
    EXPECT_TRUE(ManagedProfileSync::isSafeAssetFilename(name)) << name;
  }
  for (const auto& name : {std::string(), std::string("."), std::string(".."), std::string(".env"), std::string("a/b"),
                           std::string("a\\b"), std::string("a\0b", 3), std::string(256, 'x'), accents + "e"}) {
    EXPECT_FALSE(ManagedProfileSync::isSafeAssetFilename(name)) << name;
  }
}

TEST(ManagedProfileSyncKeys, KeepsOneLeafKeyPerProfile) {
  testing::MemoryKeychain keychain;
  UUID id = *UUID::parse("6F1C2A9E-4B7D-4E21-9C3A-0D5E8F7A6B41");
  EXPECT_EQ(ManagedProfileSync::readMTLSPrivateKey(keychain, id).error().kind, InstallIdentityError::Kind::notFound);
  auto key = RSAPrivateKey::generate(2048);
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, "old", id, "01"));
  ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, *key->pkcs1DER(), id, "02"));
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(*keychain.read("io.halcyte.app.managed-mtls", "leaf-6f1c2a9e-4b7d-4e21-9c3a-0d5e8f7a6b41"), *key->pkcs1DER());
  EXPECT_EQ(ManagedProfileSync::loadMTLSPrivateKey(keychain, id)->bits(), 2048u);
  keychain.failWrites = true;
  auto failed = ManagedProfileSync::storeMTLSPrivateKey(keychain, "new", id, "03");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().operation, "store mtls leaf");
  EXPECT_EQ(keychain.itemCount(), 0u);  // deleted before the add: no stale key with a new certificate
  ManagedProfileSync::deleteMTLSPrivateKey(keychain, id);
}

}  // namespace
}  // namespace halcyte
