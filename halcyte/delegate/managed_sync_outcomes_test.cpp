// The application state over the real managed-profile services and a
// control plane on the loopback: how each enrolment fared in a sync reaches
// the status line, and a revoked enrolment is removed with its profiles.

#include <gtest/gtest.h>

#include "halcyte/app-state/app_state_test_support.h"
#include "halcyte/delegate/managed_profile_services.h"
#include "testing/fake_control_plane.h"

namespace halcyte::testing {
namespace {

struct ManagedSyncOutcomesTest : AppStateFixture {
  std::shared_ptr<ManagedProfileServices> managed;

  void SetUp() override {
    AppStateFixture::SetUp();
    managed = std::make_shared<ManagedProfileServices>(storage(), keychain, defaults);
    customize = [this](AppState::Environment& env) {
      env.managedSource = &managed->store;
      env.managedSync = ManagedSyncService::over(std::shared_ptr<ManagedProfileSync>(managed, &managed->sync));
    };
  }
  void TearDown() override {
    AppStateFixture::TearDown();
    managed.reset();
  }

  void enroll(FakeControlPlane& plane) {
    bool done = false;
    std::exception_ptr failure;
    spawn(state->enrollManagedProfile(plane.code, plane.baseURL(), "Build Box"), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_FALSE(failure) << AppState::localizedMessage(failure);
  }
  void sync() {
    ASSERT_TRUE(pumpUntil([&] { return !state->managedSyncInFlight(); }));  // an enrolment's own sync
    state->syncManagedProfiles("test");
    ASSERT_TRUE(pumpUntil([&] { return !state->managedSyncInFlight(); }));
    executor.runPending();  // the completion hook's reload
  }
};

// A revoked enrolment says so; its profiles, record and token are gone.
TEST_F(ManagedSyncOutcomesTest, ARevokedEnrolmentIsRemovedAndSaysSo) {
  FakeControlPlane plane;
  plane.profiles = {FakeControlPlane::Profile{}};
  makeReady();
  enroll(plane);
  ASSERT_EQ(state->managedEnrollments().size(), 1u);
  std::string installId = state->managedEnrollments()[0].installId;
  ASSERT_EQ(managed->store.loadAll().size(), 1u);

  plane.revoked = true;
  sync();
  EXPECT_EQ(state->managedSyncStatus(), "Enrollment revoked by the organization; its profiles were removed.");
  EXPECT_TRUE(state->managedEnrollments().empty());
  EXPECT_TRUE(managed->store.loadAll().empty());
  EXPECT_FALSE(managed->installs.load(installId));
  EXPECT_FALSE(managed->installs.loadInstallToken(installId));
  EXPECT_TRUE(plane.problems().empty());
}

// One enrolment failing beside one that synced (with no profile assigned)
// is a partial success that names the failure, not "Sync failed"; a revoked
// one beside them is named too.
TEST_F(ManagedSyncOutcomesTest, EachEnrolmentsOutcomeReachesTheStatus) {
  FakeControlPlane good, failing, revoking;
  good.installIdPrefix = "good-";
  failing.installIdPrefix = "failing-";
  revoking.installIdPrefix = "revoking-";
  makeReady();
  enroll(good);
  enroll(failing);
  enroll(revoking);
  ASSERT_EQ(state->managedEnrollments().size(), 3u);

  failing.profilesAnswer = HTTPTestServer::Response::text(500, "down");
  sync();
  const std::string partial = "Synced 0 profile(s); some enrollments failed: ";
  EXPECT_EQ(state->managedSyncStatus().rfind(partial, 0), 0u) << state->managedSyncStatus();

  revoking.revoked = true;
  sync();
  EXPECT_EQ(state->managedSyncStatus().rfind(partial, 0), 0u) << state->managedSyncStatus();
  EXPECT_NE(state->managedSyncStatus().find("A revoked enrollment and its profiles were removed."), std::string::npos)
      << state->managedSyncStatus();
  EXPECT_EQ(state->managedEnrollments().size(), 2u);
}

}  // namespace
}  // namespace halcyte::testing
