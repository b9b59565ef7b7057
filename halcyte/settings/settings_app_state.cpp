/*
 * Adapts the shared AppState to the narrower interface the Settings window uses. Many calls are
 * passed straight on; others reshape data, turning profiles into plain entries and exceptions into
 * optional error text. Observers are registered under the adapter's own ids, which a map ties to
 * the ids AppState gave. The adapter shares ownership of the state and calls it without null
 * checks, relying on over() to turn null away.
 */
#include "halcyte/settings/settings_app_state.h"

#include <map>

#include "Platform/core/task.h"
#include "halcyte/app-state/app_state.h"

namespace halcyte {
namespace {

class AppStateAdapter final : public SettingsAppState {
 public:
  explicit AppStateAdapter(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  // Other owners can keep the state alive after the adapter, so observers left in the map are
  // removed here and are not called later.
  ~AppStateAdapter() override {
    for (auto& [id, inner] : observers_) state_->removeObserver(inner);
  }

  void restartPool() override { state_->restartPool(); }
  void regenerateImage() override { state_->regenerateImage(); }
  void resetBaseImage() override { state_->resetBaseImage(); }
  bool currentNaturalScrolling() const override { return state_->currentNaturalScrolling(); }
  std::string diskUsage() const override { return state_->diskUsage(); }

  std::vector<ProfileEntry> profiles() const override {
    std::vector<ProfileEntry> entries;
    const auto& manager = state_->profileManager();
    for (const auto& profile : manager.allProfiles()) {
      entries.push_back({profile.id().string(), profile.name, manager.isManaged(profile.id())});
    }
    return entries;
  }

  std::vector<InstallIdentity> managedEnrollments() const override { return state_->managedEnrollments(); }
  std::string managedSyncStatus() const override { return state_->managedSyncStatus(); }
  bool managedSyncInFlight() const override { return state_->managedSyncInFlight(); }
  std::optional<std::chrono::system_clock::time_point> managedLastSyncedAt() const override {
    return state_->managedLastSyncedAt();
  }

  void enrollManagedProfile(std::string code, std::optional<std::string> serverURL,
                            std::function<void(std::optional<std::string>)> done) override {
    // The enrolment is a task, so it is spawned and its end arrives in the callback: a null
    // exception becomes none, any other its message. An empty done is skipped, because calling it
    // would throw.
    spawn(state_->enrollManagedProfile(std::move(code), std::move(serverURL), std::nullopt),
          [done = std::move(done)](std::exception_ptr error) {
            if (!done) return;
            if (error) {
              done(AppState::localizedMessage(error));
            } else {
              done(std::nullopt);
            }
          });
  }
  void unenrollManagedProfile(const std::string& installId,
                              std::function<void(std::optional<std::string>)> done) override {
    state_->unenrollManagedProfile(installId, [done = std::move(done)](std::exception_ptr error) {
      if (!done) return;
      if (error) {
        done(AppState::localizedMessage(error));
      } else {
        done(std::nullopt);
      }
    });
  }
  void syncManagedProfiles(const std::string& trigger) override { state_->syncManagedProfiles(trigger); }
  void showEnrollment() override {
    if (const auto& show = state_->onShowEnrollment()) show();
  }

  ObserverId addObserver(Observer observer) override {
    // Ids count up from 1, whatever id AppState returns for the same observer.
    ObserverId id = next_++;
    observers_[id] = state_->addObserver([observer = std::move(observer)](AppState::Property) { observer(); });
    return id;
  }
  void removeObserver(ObserverId id) override {
    auto it = observers_.find(id);
    // An unknown or already removed id is ignored. Erasing the entry below keeps the destructor
    // from removing the same observer again.
    if (it == observers_.end()) return;
    state_->removeObserver(it->second);
    observers_.erase(it);
  }

 private:
  std::shared_ptr<AppState> state_;
  std::map<ObserverId, AppState::ObserverId> observers_;
  ObserverId next_ = 1;
};

}  // namespace

std::shared_ptr<SettingsAppState> SettingsAppState::over(std::shared_ptr<AppState> state) {
  if (!state) return nullptr;
  return std::make_shared<AppStateAdapter>(std::move(state));
}

}  // namespace halcyte
