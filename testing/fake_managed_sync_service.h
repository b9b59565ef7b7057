#pragma once

// ManagedSyncService whose syncs and enrolments the test ends by hand. An
// enrolment that succeeds stores its install record through the real
// InstallIdentityStore, and an unenrolment removes it, so the application
// state reads the enrolment list as it would in the application.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Platform/keychain/keychain.h"
#include "SandboxEngine/managed/install_identity_store.h"
#include "halcyte/app-state/managed_sync_service.h"

namespace halcyte::testing {

class FakeManagedSyncService final : public ManagedSyncService {
 public:
  struct Enrolment {
    std::string code;
    std::string serverURL;
    std::string deviceName;
    Enrolled done;
  };

  FakeManagedSyncService(std::filesystem::path storageRoot, Keychain& keychain)
      : store_(std::move(storageRoot), keychain) {}

  // Stores an enrolment record directly (as an earlier run would have).
  void addEnrollment(const std::string& installId, double enrolledAt = 1'700'000'000) {
    InstallIdentity record;
    record.installId = installId;
    record.orgSlug = "acme";
    record.userId = "u-" + installId;
    record.userEmail = installId + "@example.com";
    record.serverURL = "https://control.example.com";
    record.enrolledAt = enrolledAt;
    record.deviceName = "test machine";
    ASSERT_TRUE(store_.save(record).ok());
  }

  std::string defaultServerURL() const override { return "https://default.example.com"; }

  void syncProfiles(Synced done) override { syncs.push_back(std::move(done)); }
  void enroll(std::string code, std::string serverURL, std::string deviceName, Enrolled done) override {
    enrolments.push_back({std::move(code), std::move(serverURL), std::move(deviceName), std::move(done)});
  }
  void unenroll(const std::string& installId) override {
    unenrolled.push_back(installId);
    store_.remove(installId);
    if (hook) hook();
  }
  void setOnSyncComplete(std::function<void()> newHook) override { hook = std::move(newHook); }

  // Ends the oldest running sync with `profileCount` profiles, or with `error`.
  void finishSync(std::size_t profileCount) {
    ASSERT_FALSE(syncs.empty()) << "no sync is running";
    auto done = std::move(syncs.front());
    syncs.pop_front();
    std::vector<ManagedProfile> profiles(profileCount);
    done(nullptr, std::move(profiles), {});
  }
  void failSync(const std::string& message) {
    ASSERT_FALSE(syncs.empty()) << "no sync is running";
    auto done = std::move(syncs.front());
    syncs.pop_front();
    done(std::make_exception_ptr(std::runtime_error(message)), {}, {});
  }
  // Ends the oldest running sync with `profileCount` profiles from some
  // enrolments while another failed with `message`.
  void finishSyncPartly(std::size_t profileCount, const std::string& message) {
    ASSERT_FALSE(syncs.empty()) << "no sync is running";
    auto done = std::move(syncs.front());
    syncs.pop_front();
    done(std::make_exception_ptr(std::runtime_error(message)), std::vector<ManagedProfile>(profileCount), {});
  }
  // Ends the oldest running sync as the engine's does: `profileCount`
  // profiles and one outcome per enrolment. A revoked enrolment's record is
  // removed, as the engine removes it.
  void finishSyncWith(std::size_t profileCount, std::vector<InstallOutcome> installs) {
    ASSERT_FALSE(syncs.empty()) << "no sync is running";
    auto done = std::move(syncs.front());
    syncs.pop_front();
    std::exception_ptr first;
    for (const auto& install : installs) {
      if (install.revoked) store_.remove(install.installId);
      if (install.error && !first) first = install.error;
    }
    done(first, std::vector<ManagedProfile>(profileCount), std::move(installs));
  }
  // Ends the oldest enrolment: stores its record (as `installId`) on success.
  void finishEnrolment(const std::string& installId) {
    ASSERT_FALSE(enrolments.empty()) << "no enrolment is running";
    auto enrolment = std::move(enrolments.front());
    enrolments.pop_front();
    addEnrollment(installId);
    enrolment.done(nullptr);
  }
  void failEnrolment(const std::string& message) {
    ASSERT_FALSE(enrolments.empty()) << "no enrolment is running";
    auto enrolment = std::move(enrolments.front());
    enrolments.pop_front();
    enrolment.done(std::make_exception_ptr(std::runtime_error(message)));
  }

  // Ends every sync and enrolment still running, each with a failure, so
  // that nothing waits on the service once the test is over.
  void failEverythingRunning() {
    while (!syncs.empty()) failSync("the test ended");
    while (!enrolments.empty()) failEnrolment("the test ended");
  }

  std::deque<Synced> syncs;
  std::deque<Enrolment> enrolments;
  std::vector<std::string> unenrolled;
  std::function<void()> hook;

 private:
  InstallIdentityStore store_;
};

}  // namespace halcyte::testing
