/*
 * Lets a test run the Settings window without a real pool, disk image or system clipboard. Tests
 * write the state's public fields directly and then call changed(), because assigning a field
 * tells nobody; the getters hand those fields back when they are next asked. Requests travel the
 * other way: they raise a counter or store their arguments for the test to read afterwards.
 * Enrolment and unenrolment differ in timing, since the first keeps its callback for the test to
 * run and the second answers before it returns.
 */
#pragma once

// Fakes for the Settings window's tests: an application state that counts
// the actions asked of it and completes enrolments when the test says so, a
// clipboard that keeps what was copied, and a made-up host.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/settings/settings_app_state.h"
#include "halcyte/settings/settings_host.h"
#include "halcyte/window-kit/clipboard.h"

namespace halcyte::testing {

class CountingSettingsState final : public SettingsAppState {
 public:
  int restarts = 0;
  int rebuilds = 0;
  int resets = 0;
  int syncs = 0;
  int enrollmentWindows = 0;
  bool naturalScrolling = true;
  std::string usage = "5.37 GB";
  std::vector<ProfileEntry> profileList;
  std::vector<InstallIdentity> enrollmentList;
  std::string syncStatus;
  bool syncRunning = false;
  std::optional<std::chrono::system_clock::time_point> lastSync;
  // One request whose callback is still unanswered. The test ends it by calling done, for instance
  // with a string such as "Code expired." for a failure.
  struct Enrollment {
    std::string code;
    std::optional<std::string> serverURL;
    std::function<void(std::optional<std::string>)> done;
  };
  std::vector<Enrollment> enrollmentsAsked;
  std::vector<std::string> unenrolled;
  // The failure the next unenrolments answer; none: they succeed.
  std::optional<std::string> unenrollFailure;

  void restartPool() override { ++restarts; }
  void regenerateImage() override { ++rebuilds; }
  void resetBaseImage() override { ++resets; }
  bool currentNaturalScrolling() const override { return naturalScrolling; }
  std::string diskUsage() const override { return usage; }
  std::vector<ProfileEntry> profiles() const override { return profileList; }
  std::vector<InstallIdentity> managedEnrollments() const override { return enrollmentList; }
  std::string managedSyncStatus() const override { return syncStatus; }
  bool managedSyncInFlight() const override { return syncRunning; }
  std::optional<std::chrono::system_clock::time_point> managedLastSyncedAt() const override { return lastSync; }
  void enrollManagedProfile(std::string code, std::optional<std::string> serverURL,
                            std::function<void(std::optional<std::string>)> done) override {
    // Neither done nor the observers are called here, so the enrolment stays in flight until the
    // test runs the stored callback.
    enrollmentsAsked.push_back({std::move(code), std::move(serverURL), std::move(done)});
  }
  void unenrollManagedProfile(const std::string& installId,
                              std::function<void(std::optional<std::string>)> done) override {
    unenrolled.push_back(installId);
    // A failed unenrolment leaves the list as it was, although its id has already been recorded
    // above.
    if (!unenrollFailure)
      std::erase_if(enrollmentList, [&](const InstallIdentity& e) { return e.installId == installId; });
    // Observers hear of this after the list has shrunk and before done runs, so on success they no
    // longer find the entry.
    changed();
    if (done) done(unenrollFailure);
  }
  void syncManagedProfiles(const std::string&) override { ++syncs; }
  void showEnrollment() override { ++enrollmentWindows; }

  ObserverId addObserver(Observer observer) override {
    observers_[next_] = std::move(observer);
    // Ids count up from 1 and are not reused, so erasing an old id a second time cannot hit a
    // newer observer.
    return next_++;
  }
  void removeObserver(ObserverId id) override { observers_.erase(id); }
  // Tells the observers that something changed.
  void changed() {
    // Works on a copy because an observer may add or remove observers while it runs, which could
    // invalidate the iterator. One that is removed during the round is still called in that round.
    auto copy = observers_;
    for (auto& [id, observer] : copy) observer();
  }

 private:
  std::map<ObserverId, Observer> observers_;
  ObserverId next_ = 1;
};

class RecordingClipboard final : public Clipboard {
 public:
  std::vector<std::string> copies;
  void setText(const std::string& text) override { copies.push_back(text); }
};

// An 8-core, 16 GiB host with a US keyboard, natural scrolling, a 2x screen and two interfaces.
inline SettingsHost fakeSettingsHost() {
  SettingsHost host;
  host.processorCount = 8;
  // 16 shifted left by 30 bits is 17179869184 bytes. The ull suffix is needed because the result
  // does not fit a 32-bit int.
  host.physicalMemory = 16ull << 30;
  host.keyboardLayout = [] { return std::string("us"); };
  host.naturalScrolling = [] { return true; };
  host.displayScale = [] { return std::int64_t(2); };
  host.bridgedInterfaces = [] {
    // The second interface has no display name, so the pane has to list it by its identifier
    // alone.
    return std::vector<VMConfig::BridgedInterface>{{"enp3s0", std::string("Ethernet")}, {"wlp2s0", std::nullopt}};
  };
  host.managedDefaultServerURL = [] { return std::string("https://manage.example/"); };
  host.executablePath = "/opt/halcyte/bin/halcyte";
  // Lies below homeDirectory, so the Storage pane can shorten it with a tilde.
  host.storageDirectory = "/home/ada/.local/share/halcyte";
  host.homeDirectory = "/home/ada";
  host.automationTokenPath = "/home/ada/.config/halcyte/automation-token";
  return host;
}

// The e-mail and server fields are derived from org, so identities with different organisations
// differ in both, while the device name is the same for all of them.
inline InstallIdentity identity(const std::string& id, const std::string& org) {
  InstallIdentity e;
  e.installId = id;
  e.orgSlug = org;
  e.userEmail = "ada@" + org + ".example";
  e.serverURL = "https://" + org + ".example/";
  e.deviceName = "Ada's Workstation";
  return e;
}

}  // namespace halcyte::testing
