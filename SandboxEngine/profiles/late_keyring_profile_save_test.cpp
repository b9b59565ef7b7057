// The profile store on the real Secret Service path, against a keyring that
// answers late: a private D-Bus session whose Secret Service holds the calls
// and then answers them through the real keyring of the test's session. A
// secret write that timed out and landed afterwards does not leave the store
// taking the replaced value for the keyring's.

#include <gtest/gtest.h>

#include <chrono>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/keychain/keychain_worker.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/profiles/profile_manager.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"
#include "testing/late_secret_service.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct LateKeyringProfileSave : ::testing::Test {
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no session bus with a keyring";
    ASSERT_EQ(service.start(built::kLateSecretServicePath), "");
  }
  void TearDown() override {
    service.release();
    settle();
    KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
    if (id) (void)VPNKeychain(keychain).deleteAll(*id);
    service.stop();
  }

  std::unique_ptr<ProfileManager> open() {
    auto store = std::make_unique<ProfileManager>(storage.path(), false,
                                                  ProfileManager::Environment{executor, keychain, defaults, nullptr});
    EXPECT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return store->isReady() && (!id || store->secretsLoaded(*id));
    }, 30s));
    return store;
  }
  // Runs the main sequence until the keychain worker has answered all it was handed.
  void settle() {
    bool drained = false;
    KeychainWorker::shared().run<void>(
        executor, [] { return Result<void, KeychainFailure>(); },
        [&drained](Result<void, KeychainFailure>) { drained = true; });
    EXPECT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return drained;
    }, 60s));
  }

  testing::LateSecretService service;
  SecretServiceKeychain keychain;
  testing::TempDir storage;
  testing::FakeMainExecutor executor;
  UserDefaults defaults{""};
  std::optional<UUID> id;
};

TEST_F(LateKeyringProfileSave, ASecretThatLandsAfterItsTimeOutIsWrittenOverByTheNextSave) {
  auto store = open();
  Profile work = store->createProfile("Work", "", std::nullopt, ProfileSettings());
  id = work.id();
  Profile first = work;
  first.settings.proxyPassword = "old";
  std::optional<std::optional<std::string>> outcome;
  store->updateProfile(first, [&](std::optional<std::string> failure) { outcome = failure; });
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return outcome.has_value();
  }, 30s));
  ASSERT_EQ(*outcome, std::nullopt) << "the keyring takes the first value";

  KeychainWorker::shared().setTimeLimit(5s);
  LogCapture log;
  service.hold();
  Profile edited = first;
  edited.settings.proxyPassword = "new";
  outcome.reset();
  store->updateProfile(edited, [&](std::optional<std::string> failure) { outcome = failure; });
  ASSERT_TRUE(testing::waitUntil([&] { return service.held() > 0; }, 30s)) << "the write waits in the keyring";
  executor.advance(5s);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_NE((*outcome)->find("did not answer in time"), std::string::npos);

  store->updateProfile(first);  // the old value again, before the late answer
  service.release();
  settle();
  settle();
  EXPECT_TRUE(log.contains("[Keychain] a call answered after its time-out"));
  EXPECT_EQ(VPNKeychain(keychain).retrieve(*id, VPNKeychain::proxyPassword), "old");
  EXPECT_FALSE(log.contains("\"new\"")) << "no secret reaches the log";
  store.reset();
  store = open();
  EXPECT_EQ(store->profile(*id)->settings.proxyPassword, "old") << "a restart reads what was saved last";
}

}  // namespace
}  // namespace halcyte
