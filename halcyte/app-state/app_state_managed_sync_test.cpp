// The application state's managed-profile sync: its triggers and timer, the
// guard against overlapping syncs (also across an enrolment), the status
// line, enrolment and unenrolment, and the device name an enrolment sends.

#include <gtest/gtest.h>

#include <thread>

#include "Platform/core/log.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "testing/fake_managed_sync_service.h"

namespace halcyte {
namespace {

using Property = AppState::Property;

struct ManagedSyncTest : testing::AppStateFixture {
  std::shared_ptr<testing::FakeManagedSyncService> service;
  std::optional<std::string> computerName = "Build Box";
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point(std::chrono::hours(490000));

  void SetUp() override {
    AppStateFixture::SetUp();
    service = std::make_shared<testing::FakeManagedSyncService>(storage(), keychain);
    customize = [this](AppState::Environment& env) {
      env.managedSync = service;
      env.computerName = [this] { return computerName; };
      env.wallClock = [this] { return wallNow; };
    };
  }
  void TearDown() override {
    service->failEverythingRunning();
    AppStateFixture::TearDown();
  }

  // Starts an enrolment as the enrolment sheet does; records its outcome.
  std::shared_ptr<std::optional<std::string>> enroll(std::optional<std::string> deviceName,
                                                     std::optional<std::string> server = std::nullopt) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    spawn(state->enrollManagedProfile("one two three four five six", server, deviceName),
          [outcome](std::exception_ptr error) { *outcome = error ? AppState::localizedMessage(error) : "ok"; });
    executor.runPending();
    return outcome;
  }
};

// Without an enrolment nothing goes to the network, the status stays empty,
// and the timer is armed all the same.
TEST_F(ManagedSyncTest, WithoutAnEnrolmentNoSyncRunsAndTheTimerIsStillArmed) {
  makeReady();
  auto timersBefore = executor.activeTimerCount();
  state->startManagedSync();
  executor.runPending();
  EXPECT_TRUE(service->syncs.empty());
  EXPECT_EQ(state->managedSyncStatus(), "");
  EXPECT_FALSE(state->managedSyncInFlight());
  EXPECT_EQ(executor.activeTimerCount(), timersBefore + 1);
  executor.advance(AppState::kManagedSyncInterval);
  EXPECT_TRUE(service->syncs.empty());
}

// A second request while a sync runs is dropped; each outcome gives its
// status text, the zero-profile sync still stamps the time, and a failure
// keeps the previous time.
TEST_F(ManagedSyncTest, OneSyncAtATimeWithTheStatusOfEachOutcome) {
  service->addEnrollment("install-a");
  makeReady();
  LogCapture log;
  state->syncManagedProfiles("settings");
  state->syncManagedProfiles("activate");
  executor.runPending();
  ASSERT_EQ(service->syncs.size(), 1u);
  EXPECT_EQ(state->managedSyncStatus(), "Syncing…");
  EXPECT_EQ(count(Property::managedSyncStatus), 1u);
  EXPECT_TRUE(state->managedSyncInFlight());
  ASSERT_EQ(state->managedEnrollments().size(), 1u);

  auto version = state->profileVersion();
  service->finishSync(2);
  executor.runPending();
  EXPECT_EQ(state->managedSyncStatus(), "Synced 2 profile(s).");
  EXPECT_EQ(state->managedLastSyncedAt(), wallNow);
  EXPECT_FALSE(state->managedSyncInFlight());
  EXPECT_EQ(state->profileVersion(), version + 1);
  EXPECT_TRUE(log.contains("[managed] sync (settings) ok: 2 profile(s)\n")) << log.text();

  auto first = wallNow;
  wallNow += std::chrono::minutes(5);
  state->syncManagedProfiles("settings");
  service->finishSync(0);
  executor.runPending();
  EXPECT_EQ(state->managedSyncStatus(), "Enrolled — no profiles assigned.");
  EXPECT_EQ(state->managedLastSyncedAt(), wallNow);

  wallNow += std::chrono::minutes(5);
  state->syncManagedProfiles("timer");
  service->failSync("The control plane could not be reached.");
  executor.runPending();
  EXPECT_EQ(state->managedSyncStatus(), "Sync failed: The control plane could not be reached.");
  EXPECT_EQ(state->managedLastSyncedAt(), first + std::chrono::minutes(5));
  EXPECT_TRUE(log.contains("[managed] sync (timer) failed: The control plane could not be reached.")) << log.text();
  EXPECT_FALSE(state->managedSyncInFlight());
}

// The timer fires 900 s after it was scheduled, whatever other triggers did in between.
TEST_F(ManagedSyncTest, TheTimerKeepsItsCadenceBesideOtherTriggers) {
  service->addEnrollment("install-a");
  makeReady();
  LogCapture log;
  state->startManagedSync();
  executor.runPending();
  service->finishSync(1);
  executor.advance(std::chrono::seconds(500));
  state->syncManagedProfiles("activate");
  service->finishSync(1);
  executor.advance(std::chrono::seconds(399));
  EXPECT_TRUE(service->syncs.empty());
  executor.advance(std::chrono::seconds(1));
  ASSERT_EQ(service->syncs.size(), 1u);
  service->finishSync(1);
  executor.runPending();
  EXPECT_TRUE(log.contains("sync (launch) ok")) << log.text();
  EXPECT_TRUE(log.contains("sync (activate) ok")) << log.text();
  EXPECT_TRUE(log.contains("sync (timer) ok")) << log.text();
}

// An enrolment that ends while a sync runs leaves that sync's guard up, so
// a timer sync cannot overlap it on the same store.
TEST_F(ManagedSyncTest, AnEnrolmentEndingDuringASyncKeepsTheSyncGuard) {
  service->addEnrollment("install-a");
  makeReady();
  state->syncManagedProfiles("launch");
  executor.runPending();
  auto enrolled = enroll("Laptop");
  ASSERT_EQ(service->enrolments.size(), 1u);
  service->finishEnrolment("install-b");
  executor.runPending();
  EXPECT_EQ(**enrolled, "ok");
  EXPECT_TRUE(state->managedSyncInFlight());
  state->syncManagedProfiles("timer");
  executor.runPending();
  EXPECT_EQ(service->syncs.size(), 1u) << "a second sync overlapped the running one";
  service->finishSync(3);
  executor.runPending();
  EXPECT_FALSE(state->managedSyncInFlight());
  EXPECT_EQ(state->managedEnrollments().size(), 2u);
}

// The device name is the caller's without surrounding white space, else the
// computer's name, else "unnamed"; the server is the default one unless given.
TEST_F(ManagedSyncTest, AnEnrolmentSendsATrimmedDeviceNameOrTheComputersName) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> computer;
    const char* sent;
  };
  const Case cases[] = {
      {"  Work laptop\n", "Build Box", "Work laptop"},
      {" \t\n ", "Build Box", "Build Box"},
      {std::nullopt, "Build Box", "Build Box"},
      {"", std::nullopt, "unnamed"},
      {std::nullopt, "   ", "unnamed"},
  };
  makeReady();
  for (const auto& c : cases) {
    computerName = c.computer;
    enroll(c.given);
    ASSERT_EQ(service->enrolments.size(), 1u);
    EXPECT_EQ(service->enrolments.front().deviceName, c.sent);
    EXPECT_EQ(service->enrolments.front().serverURL, "https://default.example.com");
    EXPECT_EQ(service->enrolments.front().code, "one two three four five six");
    service->failEnrolment("The code has expired.");
    executor.runPending();
  }
  auto outcome = enroll("x", "https://control.example.org");
  EXPECT_EQ(service->enrolments.front().serverURL, "https://control.example.org");
  service->failEnrolment("The code has expired.");
  executor.runPending();
  // A failed enrolment reaches its caller with the guard down and the status untouched.
  EXPECT_EQ(**outcome, "The code has expired.");
  EXPECT_FALSE(state->managedSyncInFlight());
  EXPECT_EQ(state->managedSyncStatus(), "");
  EXPECT_FALSE(state->managedLastSyncedAt());
}

// Removing the last enrolment clears the status and the time; removing one of two keeps them.
TEST_F(ManagedSyncTest, UnenrollingTheLastEnrolmentClearsTheStatusButOneOfTwoDoesNot) {
  service->addEnrollment("install-a");
  service->addEnrollment("install-b");
  makeReady();
  state->syncManagedProfiles("settings");
  service->finishSync(1);
  executor.runPending();
  auto version = state->profileVersion();

  state->unenrollManagedProfile("install-a");
  executor.runPending();
  EXPECT_EQ(state->managedEnrollments().size(), 1u);
  EXPECT_EQ(state->managedSyncStatus(), "Synced 1 profile(s).");
  EXPECT_TRUE(state->managedLastSyncedAt());
  EXPECT_GT(state->profileVersion(), version);

  state->unenrollManagedProfile("install-b");
  executor.runPending();
  EXPECT_TRUE(state->managedEnrollments().empty());
  EXPECT_EQ(state->managedSyncStatus(), "");
  EXPECT_FALSE(state->managedLastSyncedAt());
}

// The service's completion hook may fire on any thread; the state reacts on the main sequence.
TEST_F(ManagedSyncTest, TheSyncCompleteHookReloadsOnTheMainSequence) {
  makeReady();
  ASSERT_TRUE(service->hook);
  service->addEnrollment("install-a");
  auto version = state->profileVersion();
  std::thread([hook = service->hook] { hook(); }).join();
  EXPECT_EQ(state->profileVersion(), version);
  executor.runPending();
  EXPECT_EQ(state->profileVersion(), version + 1);
  EXPECT_EQ(state->managedEnrollments().size(), 1u);
}

TEST(PrettyHostName, ReadsTheAssignmentOfMachineInfo) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=\"Anna's \\\"Laptop\\\"\"\nCHASSIS=laptop\n", "Anna's \"Laptop\""},
      {"PRETTY_HOSTNAME='Work box'", "Work box"},
      {"PRETTY_HOSTNAME=\"  \"\n", std::nullopt},
      {"CHASSIS=desktop\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppState::prettyHostName(c.text), c.name) << c.text;
}

// Some enrolments failing while others sync is a success that names the
// failure: the time is stamped, the profiles reload and the status says so.
TEST_F(ManagedSyncTest, APartlyFailedSyncStampsTheTimeAndNamesTheFailure) {
  service->addEnrollment("install-a");
  service->addEnrollment("install-b", 1'700'000'100);
  makeReady();
  LogCapture log;
  auto version = state->profileVersion();
  state->syncManagedProfiles("timer");
  executor.runPending();
  service->finishSyncPartly(2, "Could not connect to the server.");
  executor.runPending();
  EXPECT_EQ(state->managedSyncStatus(), "Synced 2 profile(s); some enrollments failed: Could not connect to the server.");
  EXPECT_EQ(state->managedLastSyncedAt(), wallNow);
  EXPECT_EQ(state->profileVersion(), version + 1);
  EXPECT_TRUE(log.contains("[managed] sync (timer) partly failed: Could not connect to the server.")) << log.text();
}

}  // namespace
}  // namespace halcyte
