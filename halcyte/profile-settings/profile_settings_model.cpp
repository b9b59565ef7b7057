// The editor's frame: the draft and inputs, observation, the sidebar
// selection, Save and Cancel, and the panel's dialogs and sheet.

#include "halcyte/profile-settings/profile_settings_model.h"

#include <algorithm>

namespace halcyte {

// The initialisers after the first read inputs_, not the moved-from parameter, and rely on inputs_
// being declared before the members copied from it. Edits go to draft_ and vpnSecrets_, so inputs_
// keeps the values the panel opened with.
ProfileSettingsModel::ProfileSettingsModel(ProfileSettingsInputs inputs, Environment environment)
    : inputs_(std::move(inputs)),
      env_(std::move(environment)),
      draft_(inputs_.draft),
      secrets_(inputs_.secrets),
      selectedCategory_(inputs_.initialCategory),
      vpnSecrets_(inputs_.secrets) {
  ExtensionCacheQueue& cache =
      env_.extensionCache ? *env_.extensionCache : SerialExtensionCacheQueue::shared(env_.executor);
  // The accessor returns a reference to draft_.settings, so the page state edits the model's own
  // draft and nothing has to be merged at Save.
  extensions_ = std::make_unique<ExtensionsPageState>(
      cache, ExtensionsPageState::Access{[this]() -> ProfileSettings& { return draft_.settings; },
                                         [this] { extensionsStateChanged(); }});
  proxyHostCheck_ = std::make_unique<ProxyHostCheck>(
      env_.executor, env_.hostResolver ? *env_.hostResolver : HostResolver::system(),
      [this] { proxyHostCheckChanged(); });
  // Captured by value so that the observer can pick its thread and test for the model's end before
  // it touches this.
  std::weak_ptr<int> alive = lifetime_;
  MainExecutor* executor = &env_.executor;
  defaultsObserver_ = env_.defaults.addObserver([this, alive, executor](const std::string& key) {
    if (key != kLaunchProfileIDKey && key != kAutomationEnabledKey) return;
    if (executor->isMainThread()) {
      if (!alive.expired()) defaultsChanged(key);
      return;
    }
    // The weak pointer is tested when the task runs, not when it is posted: the model may be
    // destroyed in between.
    executor->post([this, alive, key] {
      if (!alive.expired()) defaultsChanged(key);
    });
  });
}

ProfileSettingsModel::~ProfileSettingsModel() {
  // Removing the observer does not take back tasks already posted to the executor. Letting the
  // token go makes those tasks find it expired and leave this alone.
  lifetime_.reset();
  env_.defaults.removeObserver(defaultsObserver_);
}

ProfileSettingsModel::ObserverId ProfileSettingsModel::addObserver(Observer observer) {
  // Ids count up from 1 and are not reused, so a stale id cannot remove a newer observer.
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void ProfileSettingsModel::removeObserver(ObserverId id) { observers_.erase(id); }

void ProfileSettingsModel::notify(const Fields& changed) {
  if (changed.empty()) return;
  // The presenter hears before the observers do. The flag is set ahead of the call, so an onEdited
  // that edits the draft again is not called twice.
  if (!reportedEdit_ && std::find(changed.begin(), changed.end(), Field::draft) != changed.end()) {
    reportedEdit_ = true;
    if (inputs_.onEdited) inputs_.onEdited();
  }
  // An observer may remove itself (or another) while it runs.
  std::vector<ObserverId> ids;
  // The ids are a snapshot: an observer added during the round first hears the next change, and
  // one removed before its turn is skipped by the lookup below.
  for (const auto& [id, observer] : observers_) ids.push_back(id);
  for (ObserverId id : ids) {
    auto entry = observers_.find(id);
    if (entry == observers_.end()) continue;
    // Calling a copy keeps the function alive when it erases its own map entry while running.
    Observer observer = entry->second;
    observer(changed);
  }
}

void ProfileSettingsModel::defaultsChanged(const std::string& key) {
  // The two-way choice relies on the constructor's observer letting just these two keys through.
  notify({key == kLaunchProfileIDKey ? Field::launchProfileID : Field::automationEnabled});
}

bool ProfileSettingsModel::automationEnabled() const {
  return env_.defaults.boolValue(kAutomationEnabledKey).value_or(false);
}

std::string ProfileSettingsModel::launchProfileID() const {
  return env_.defaults.stringValue(kLaunchProfileIDKey).value_or("");
}

void ProfileSettingsModel::selectCategory(SettingsCategory category) {
  if (category == selectedCategory_) return;
  selectedCategory_ = category;
  notify({Field::selectedCategory});
}

void ProfileSettingsModel::save() {
  if (inputs_.isReadOnly) return;
  const auto& key = draft_.settings.virusTotalAPIKey;
  // An absent or empty key is refused, but the text is not trimmed: a key of one space passes.
  if (draft_.settings.virusTotalEnabled && (!key || key->empty())) {
    showVirusTotalKeyError_ = true;
    notify({Field::showVirusTotalKeyError});
    return;
  }
  // A Save pressed while the secrets are being written returns here without being queued. The key
  // check comes first, so a missing key raises its alert even then.
  if (savingVPNSecrets_) return;
  // The secrets reach the keyring first: a refusal hands nothing over.
  saveVPNSecrets([this] {
    // draft_ is read when the write has ended, so an edit made meanwhile is handed over too.
    if (inputs_.onSave) inputs_.onSave(draft_);
  });
}

void ProfileSettingsModel::cancel() {
  if (inputs_.onCancel) inputs_.onCancel();
}

void ProfileSettingsModel::setToggle(bool ProfileSettings::*field, bool on) {
  if (draft_.settings.*field == on) return;
  draft_.settings.*field = on;
  notify({Field::draft});
}

void ProfileSettingsModel::editSettings(const std::function<void(ProfileSettings&)>& edit) {
  ProfileSettings before = draft_.settings;
  edit(draft_.settings);
  if (!(before == draft_.settings)) notify({Field::draft});
}

void ProfileSettingsModel::editProfile(const std::function<void(Profile&)>& edit) {
  Profile before = draft_;
  edit(draft_);
  if (!(before == draft_)) notify({Field::draft});
}

// ---- Dialogs

void ProfileSettingsModel::raiseWarpMemoryConfirm() {
  showWarpMemoryConfirm_ = true;
  notify({Field::showWarpMemoryConfirm});
}

void ProfileSettingsModel::raiseEncryptionWarning(bool pendingEncryptOnDisk) {
  pendingEncryptOnDisk_ = pendingEncryptOnDisk;
  showEncryptionWarning_ = true;
  notify({Field::pendingEncryptOnDisk, Field::showEncryptionWarning});
}

void ProfileSettingsModel::raisePhishingPersistenceAlert() {
  showPhishingPersistenceAlert_ = true;
  notify({Field::showPhishingPersistenceAlert});
}

void ProfileSettingsModel::answerWarpMemoryConfirm(bool increase) {
  showWarpMemoryConfirm_ = false;
  // This goes to the app-wide defaults at once, without waiting for Save, and leaves the draft
  // alone.
  if (increase) env_.defaults.set(kMemoryGBKey, 2);
  notify({Field::showWarpMemoryConfirm});
}

bool ProfileSettingsModel::deleteProfileDisk() {
  // The disk is in use while a session of the profile runs: it is never deleted under it.
  if (inputs_.hasActiveSession) {
    diskDeletionFailure_ = DiskDeletionFailure{true, {}};
    return false;
  }
  // With no callback the deletion counts as done, so answerEncryptionWarning goes on to set the
  // pending value.
  if (!inputs_.onDeleteProfileDisk) return true;
  auto deleted = inputs_.onDeleteProfileDisk();
  if (deleted) return true;
  diskDeletionFailure_ = DiskDeletionFailure{false, deleted.error()};
  return false;
}

void ProfileSettingsModel::answerEncryptionWarning(bool deleteAndContinue) {
  showEncryptionWarning_ = false;
  Fields changed{Field::showEncryptionWarning};
  if (deleteAndContinue) {
    if (deleteProfileDisk()) {
      // The disk is gone by now even if the value turns out equal; the comparison decides just
      // whether observers hear of a draft change.
      if (draft_.settings.encryptOnDisk != pendingEncryptOnDisk_) {
        draft_.settings.encryptOnDisk = pendingEncryptOnDisk_;
        changed.push_back(Field::draft);
      }
    } else {
      changed.push_back(Field::diskDeletionFailure);
    }
  }
  notify(changed);
}

void ProfileSettingsModel::answerPhishingPersistenceAlert(bool enableBoth) {
  showPhishingPersistenceAlert_ = false;
  Fields changed{Field::showPhishingPersistenceAlert};
  // Persistence must be on before setPhishingWarning runs below, because that rule needs retained
  // data. Nothing here turns it off again if phishing detection then stays off.
  if (enableBoth && !draft_.settings.persistent) {
    draft_.settings.persistent = true;
    changed.push_back(Field::draft);
  }
  notify(changed);
  // The second change goes through the phishing rule, which may ask for consent.
  if (enableBoth) setPhishingWarning(true);
}

void ProfileSettingsModel::acknowledgeVirusTotalKeyError() {
  showVirusTotalKeyError_ = false;
  Fields changed{Field::showVirusTotalKeyError};
  if (selectedCategory_ != SettingsCategory::fileTransfer) {
    selectedCategory_ = SettingsCategory::fileTransfer;
    changed.push_back(Field::selectedCategory);
  }
  notify(changed);
}

void ProfileSettingsModel::openWebcamEffects() {
  if (showWebcamEffects_) return;
  showWebcamEffects_ = true;
  notify({Field::showWebcamEffects});
}

void ProfileSettingsModel::dismissWebcamEffects() {
  if (!showWebcamEffects_) return;
  showWebcamEffects_ = false;
  notify({Field::showWebcamEffects});
}

void ProfileSettingsModel::acknowledgeDiskDeletionFailure() {
  if (!diskDeletionFailure_) return;
  diskDeletionFailure_.reset();
  notify({Field::diskDeletionFailure});
}

}  // namespace halcyte
