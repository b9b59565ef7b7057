// The File Transfer page: its rows, the key field and the key check.

#include <atomic>
#include <exception>

#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

ProfileSettingsModel::FileTransferRows ProfileSettingsModel::fileTransferRows() const {
  const auto& s = draft_.settings;
  return {s.canDownload, s.canDownload && s.virusTotalEnabled};
}

std::string ProfileSettingsModel::virusTotalKeyText() const { return draft_.settings.virusTotalAPIKey.value_or(""); }

void ProfileSettingsModel::setVirusTotalKeyText(const std::string& text) {
  // Stored exactly as typed; only the empty text means no key.
  std::optional<std::string> key = text.empty() ? std::nullopt : std::optional<std::string>(text);
  Fields changed;
  if (draft_.settings.virusTotalAPIKey != key) {
    draft_.settings.virusTotalAPIKey = std::move(key);
    changed.push_back(Field::draft);
  }
  if (vtKeyStatus_) {
    vtKeyStatus_.reset();
    changed.push_back(Field::vtKeyStatus);
  }
  notify(changed);
}

void ProfileSettingsModel::verifyVirusTotalKey() {
  if (vtKeyVerifying_) return;  // one check at a time, as the disabled button says
  const std::string key = virusTotalKeyText();
  if (key.empty()) {
    vtKeyStatus_ = VTKeyStatus::invalid(kEnterKeyFirst);
    notify({Field::vtKeyStatus});
    return;
  }
  vtKeyVerifying_ = true;
  vtKeyStatus_.reset();
  notify({Field::vtKeyVerifying, Field::vtKeyStatus});

  // The answer comes back once, on the main sequence, and only while the model lives.
  std::weak_ptr<int> alive = lifetime();
  MainExecutor* executor = &env_.executor;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  KeyCheckDone done = [this, alive, executor, answered](Result<void, std::string> outcome) {
    if (answered->exchange(true)) return;
    executor->post([this, alive, outcome = std::move(outcome)] {
      if (!alive.expired()) finishKeyCheck(outcome);
    });
  };
  if (!env_.validateKey) return done(fail(std::string(kKeyCheckFailed)));
  try {
    env_.validateKey(key, done);
  } catch (const std::exception& error) {
    done(fail(std::string(error.what())));
  } catch (...) {
    done(fail(std::string(kKeyCheckFailed)));
  }
}

void ProfileSettingsModel::finishKeyCheck(const Result<void, std::string>& outcome) {
  vtKeyVerifying_ = false;
  vtKeyStatus_ = outcome ? VTKeyStatus::accepted() : VTKeyStatus::invalid(outcome.error());
  notify({Field::vtKeyVerifying, Field::vtKeyStatus});
}

}  // namespace halcyte
