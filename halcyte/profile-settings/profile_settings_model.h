#pragma once

// The state and rules of one profile's settings editor, without Qt: the
// draft, the presenter's inputs and callbacks, every page's transient state
// and the two app-wide user defaults the editor reads through. Widgets show
// what it holds and call its methods for the user's edits only; building or
// refreshing a page never calls a rule, so a rule runs for a change made
// while the page is shown and never for the values it opens with.
//
// Observers hear which fields changed after every edit, rule and answer.
// Main sequence only. The key check runs on a worker and comes back through
// the main executor; it holds the model weakly, so a check that ends after
// the panel is gone changes nothing.
//
// The rules of each page live in a file of their own
// (general_settings_rules.cpp, performance_settings_rules.cpp, ...); a page
// that joins the editor adds its state below and its rules in a new file.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/profile-settings/extension_cache_queue.h"
#include "halcyte/profile-settings/extensions_page_state.h"
#include "halcyte/profile-settings/file_chooser.h"
#include "halcyte/profile-settings/host_resolver.h"
#include "halcyte/profile-settings/profile_settings_inputs.h"
#include "halcyte/profile-settings/proxy_host_check.h"
#include "halcyte/profile-settings/settings_category.h"
#include "halcyte/profile-settings/vpn_file_imports.h"
#include "halcyte/profile-settings/vpn_secrets.h"

namespace halcyte {

// The outcome of the last VirusTotal key check.
struct VTKeyStatus {
  bool valid = false;
  std::string message;  // why the key was refused or could not be checked; English or the service's text
  static VTKeyStatus accepted() { return {true, {}}; }
  static VTKeyStatus invalid(std::string message) { return {false, std::move(message)}; }
  bool operator==(const VTKeyStatus&) const = default;
};

class ProfileSettingsModel {
 public:
  static constexpr const char* kLaunchProfileIDKey = "launch.defaultProfileID";
  static constexpr const char* kAutomationEnabledKey = "automation.enabled";
  static constexpr const char* kMemoryGBKey = "vm.memoryGB";
  static constexpr const char* kPhishingConsentKey = "phishingConsentAccepted";
  static constexpr const char* kWarpEULAAcceptedKey = "warpEULAAccepted";

  // English source texts the model sets; the view shows them through tr().
  static constexpr const char* kEnterKeyFirst = "Enter an API key first.";
  static constexpr const char* kKeyCheckFailed = "The key could not be checked.";

  // What an observer is told changed.
  enum class Field {
    draft,
    selectedCategory,
    showWarpMemoryConfirm,
    showEncryptionWarning,
    pendingEncryptOnDisk,
    showCAPicker,
    caImportError,
    showWebcamEffects,
    showPhishingPersistenceAlert,
    showDeleteDataConfirm,
    showVirusTotalKeyError,
    vtKeyVerifying,
    vtKeyStatus,
    proxyHostError,
    proxyHostChecking,
    showExtensionURLField,
    extensionURL,
    extensionImportError,
    extensionDownloading,
    showDisableNativeTabsAlert,
    showEnrollmentBrowserAlert,
    secrets,
    automationEnabled,
    launchProfileID,
    diskDeletionFailure,
    vpnSecretsSaveFailure,
    profileSaveFailure,
  };
  using Fields = std::vector<Field>;
  using Observer = std::function<void(const Fields& changed)>;
  using ObserverId = std::uint64_t;

  // Checks a VirusTotal key. `done` runs at most once, from any thread, with
  // success or the user-facing reason; the model posts it to the main
  // sequence. A validator may throw; it may also never answer.
  using KeyCheckDone = std::function<void(Result<void, std::string>)>;
  using KeyValidator = std::function<void(const std::string& key, KeyCheckDone done)>;

  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    KeyValidator validateKey;
    // The host's interfaces for bridging, read afresh on every call.
    std::function<std::vector<VMConfig::BridgedInterface>()> bridgedInterfaces;
    // The qualities the camera (none: the default one) supports, in case order.
    std::function<std::vector<WebcamQuality>(const std::optional<std::string>& cameraID)> supportedQualities;
    // The GPU renderer's capability probe passed on this host.
    bool rendererAvailable = false;
    // The extension cache on its queue; none: the process's queue.
    ExtensionCacheQueue* extensionCache = nullptr;
    // The proxy host check's resolver; none: the system's.
    HostResolver* hostResolver = nullptr;
  };

  // ---- Frame

  ProfileSettingsModel(ProfileSettingsInputs inputs, Environment environment);
  ~ProfileSettingsModel();
  ProfileSettingsModel(const ProfileSettingsModel&) = delete;
  ProfileSettingsModel& operator=(const ProfileSettingsModel&) = delete;

  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId id);

  const Profile& draft() const { return draft_; }
  const ProfileSettings& settings() const { return draft_.settings; }
  bool profileDiskExists() const { return inputs_.profileDiskExists; }
  bool hasActiveSession() const { return inputs_.hasActiveSession; }
  bool isReadOnly() const { return inputs_.isReadOnly; }
  SettingsCategory initialCategory() const { return inputs_.initialCategory; }
  const ProfileSettingsInputs::Secrets& secrets() const { return secrets_; }
  const Environment& environment() const { return env_; }

  SettingsCategory selectedCategory() const { return selectedCategory_; }
  void selectCategory(SettingsCategory category);

  // Save: refused with the key alert while scanning is on without a key;
  // else hands the draft over. Nothing in a read-only panel.
  void save();
  // Cancel or Close.
  void cancel();

  // Plain edits of the draft, without a rule.
  void setToggle(bool ProfileSettings::*field, bool on);
  void editSettings(const std::function<void(ProfileSettings&)>& edit);
  void editProfile(const std::function<void(Profile&)>& edit);

  // The panel's dialogs: raised by pages, answered through these.
  bool showWarpMemoryConfirm() const { return showWarpMemoryConfirm_; }
  bool showEncryptionWarning() const { return showEncryptionWarning_; }
  bool pendingEncryptOnDisk() const { return pendingEncryptOnDisk_; }
  bool showPhishingPersistenceAlert() const { return showPhishingPersistenceAlert_; }
  bool showVirusTotalKeyError() const { return showVirusTotalKeyError_; }
  bool showWebcamEffects() const { return showWebcamEffects_; }
  void raiseWarpMemoryConfirm();
  void raiseEncryptionWarning(bool pendingEncryptOnDisk);
  void raisePhishingPersistenceAlert();
  // "Increase to 2 GB" (true) writes vm.memoryGB; "Keep current" nothing.
  void answerWarpMemoryConfirm(bool increase);
  // "Delete data and continue" (true): deletes the disk, then sets
  // encryptOnDisk to the pending value; never while a session is open, and
  // a failed deletion leaves encryptOnDisk as it was.
  void answerEncryptionWarning(bool deleteAndContinue);
  // "Enable Both" (true) turns persistence, then phishing detection, on.
  void answerPhishingPersistenceAlert(bool enableBoth);
  // "OK" of the key alert: shows the File Transfer page.
  void acknowledgeVirusTotalKeyError();
  // The webcam effects sheet.
  void openWebcamEffects();
  void dismissWebcamEffects();

  // Why the last disk deletion did not happen: a session of the profile is
  // open, or the system's text; cleared when its alert is dismissed.
  struct DiskDeletionFailure {
    bool sessionOpen = false;
    std::string systemText;
    bool operator==(const DiskDeletionFailure&) const = default;
  };
  const std::optional<DiskDeletionFailure>& diskDeletionFailure() const { return diskDeletionFailure_; }
  void acknowledgeDiskDeletionFailure();

  // The VPN & Ads page's proxy flag: a host as stored and a port above 0.
  bool hasProxy() const { return draft_.settings.hasProxy(); }

  // The app-wide user defaults, read through.
  bool automationEnabled() const;
  std::string launchProfileID() const;

  // ---- General (general_settings_rules.cpp)

  struct Language {
    const char* title;       // English for "Same as System"; the language's own name otherwise
    const char* identifier;  // "" for "Same as System"
  };
  static const std::vector<Language>& languages();
  // The language menu's value: the stored locale, or "" when absent.
  std::string languageValue() const;
  // An entry's identifier; "" stores an absent locale.
  void setLanguage(const std::string& identifier);

  bool isDefaultProfile() const;
  void setDefaultProfile(bool on);
  // Browser change rule: Chromium with an enrollment token raises the alert.
  void setBrowser(BrowserChoice browser);
  // Persistence change rule: turning it off clears disk encryption and phishing detection.
  void setPersistent(bool on);
  bool browserMenuEnabled() const { return !inputs_.profileDiskExists; }
  bool deleteDataButtonShown() const { return draft_.settings.persistent && inputs_.profileDiskExists; }
  bool deleteDataButtonEnabled() const { return !inputs_.hasActiveSession; }
  bool showDeleteDataConfirm() const { return showDeleteDataConfirm_; }
  void requestDeleteData();
  // "Delete All Data" (true) deletes the disk now; "Cancel" nothing.
  void answerDeleteData(bool deleteAll);

  bool showEnrollmentBrowserAlert() const { return showEnrollmentBrowserAlert_; }
  void raiseEnrollmentBrowserAlert();
  enum class EnrollmentAnswer { ok, switchToChrome, cancel };
  // The alert's variant: "OK" alone while a data disk exists, else
  // "Switch to Google Chrome" and "Cancel".
  bool enrollmentAlertOffersSwitch() const { return !inputs_.profileDiskExists; }
  void answerEnrollmentBrowserAlert(EnrollmentAnswer answer);

  // ---- Performance (performance_settings_rules.cpp)

  // GPU rule: switching GPU acceleration off switches WebGL off.
  void setEnableGPU(bool on);
  bool rendererAvailable() const { return env_.rendererAvailable; }
  bool rendererRowEnabled() const { return env_.rendererAvailable && draft_.settings.enableGPU; }
  bool webGLRowEnabled() const { return draft_.settings.enableGPU; }

  // ---- Media (media_settings_rules.cpp)

  struct MediaBlocks {
    bool volume = false;
    bool camera = false;
    bool microphone = false;
    // The speaker block, shown whenever the microphone block (whose preview
    // holds the other speaker picker) is not: exactly one speaker picker.
    bool speaker = false;
    bool operator==(const MediaBlocks&) const = default;
  };
  MediaBlocks mediaBlocks() const;
  // The chosen camera's qualities, in case order; the stored one is not fitted to them.
  std::vector<WebcamQuality> qualityOptions() const;
  // A slider position, truncated to a whole percent in 0...100.
  void setAudioVolume(double value);
  void setWebcamEffects(const WebcamEffects& effects);

  // ---- File Transfer (file_transfer_settings_rules.cpp)

  struct FileTransferRows {
    bool scanning = false;  // "Scan Downloads with VirusTotal" and its divider
    bool keyAndBlocking = false;
    bool operator==(const FileTransferRows&) const = default;
  };
  FileTransferRows fileTransferRows() const;
  // The key field: the stored key, or "" when absent.
  std::string virusTotalKeyText() const;
  // Every change of the field's text: "" stores an absent key; the status goes.
  void setVirusTotalKeyText(const std::string& text);
  bool vtKeyVerifying() const { return vtKeyVerifying_; }
  const std::optional<VTKeyStatus>& vtKeyStatus() const { return vtKeyStatus_; }
  void verifyVirusTotalKey();

  // ---- Host Isolation: two guards that only disable rows, no rule

  bool nativeTabsEnabled() const { return !draft_.settings.extensionsEnabled; }
  bool extensionsNoteShown() const { return draft_.settings.extensionsEnabled; }
  bool printingEnabled() const { return draft_.settings.nativeChrome; }
  bool printingNoteShown() const { return !draft_.settings.nativeChrome; }
  // The host has no passkey provider: the row keeps its value, disabled.
  static constexpr bool passkeysAvailable = false;

  // ---- Network Isolation (network_settings_rules.cpp)

  struct NetworkOption {
    enum class Kind { followApp, nat, bridge };
    Kind kind = Kind::followApp;
    std::string value;        // what choosing it stores in networkInterface
    std::string displayName;  // the interface's display name (bridges)
    bool operator==(const NetworkOption&) const = default;
  };
  // "Default", "NAT", then the host's interfaces as they are now.
  std::vector<NetworkOption> networkOptions() const;
  // The option whose value is the stored one; none for an interface the host no longer lists.
  static std::optional<std::size_t> networkSelection(const std::vector<NetworkOption>& options,
                                                     const std::string& stored);

  // ---- Privacy & Safety (privacy_settings_rules.cpp)

  bool phishingConsentRecorded() const;
  // Phishing rule: needs retained data, then a recorded consent, asked for
  // through the presenter; without a way to ask it stays off.
  void setPhishingWarning(bool on);

  // ---- Extensions (extensions_settings_rules.cpp)

  // Native Tabs rule: with Native Tabs on, only the alert.
  void setExtensionsEnabled(bool on);
  // "Disable Native Tabs" (true) turns Native Tabs off, then extensions on.
  void answerDisableNativeTabsAlert(bool disable);
  ExtensionsPageState& extensions() { return *extensions_; }
  const ExtensionsPageState& extensions() const { return *extensions_; }

  // ---- VPN & Ads (vpn_settings_rules.cpp)

  // Choosing a VPN kind: WARP needs its terms, then enough memory.
  void setVPNMode(VPNMode mode);
  bool proxyActive() const;
  // The five VPN secrets, kept here until Save.
  const VPNSecrets& vpnSecrets() const { return vpnSecrets_; }
  void setVPNSecret(VPNSecrets::Secret secret, std::string value);
  void importVPNConfiguration(VPNConfigurationKind kind, FileChooser& chooser);
  void importClientCertificate(FileChooser& chooser);
  // Why Save could not write the secrets; the panel stays open.
  const std::optional<KeychainFailure>& vpnSecretsSaveFailure() const { return vpnSecretsSaveFailure_; }
  // Save is writing the VPN secrets; a further Save waits for it.
  bool savingVPNSecrets() const { return savingVPNSecrets_; }
  void acknowledgeVPNSecretsSaveFailure();
  // Why the profile's save did not store everything (the presenter tells);
  // the panel stays open with the draft.
  const std::optional<std::string>& profileSaveFailure() const { return profileSaveFailure_; }
  void showProfileSaveFailure(std::string reason);
  void acknowledgeProfileSaveFailure();

  // ---- Enterprise (enterprise_settings_rules.cpp)

  // Enrollment rule: a token pasted into the empty field with Chromium raises the alert.
  void setChromeEnrollmentToken(const std::string& token);
  // Every edit of the host clears the check's message.
  void setProxyHost(const std::string& host);
  void validateProxyHost();
  void requestCAPicker();
  // The certificate importer's completion with the chosen files.
  void finishCAPicker(const std::vector<std::filesystem::path>& files);
  void removeRootCA(const UUID& id);

  // ---- Advanced (advanced_settings_rules.cpp)

  // Not while a session uses the profile's disk, which the change deletes.
  bool encryptionToggleEnabled() const;
  // Encryption rule: with a disk, the confirmation; else at once.
  void setEncryptOnDisk(bool on);
  bool showsAutomationNotice() const;

  // The state of those pages:

  const std::optional<std::string>& caImportError() const { return caImportError_; }
  bool showCAPicker() const { return showCAPicker_; }
  const std::optional<std::string>& proxyHostError() const { return proxyHostError_; }
  bool proxyHostChecking() const { return proxyHostChecking_; }
  bool showExtensionURLField() const { return showExtensionURLField_; }
  const std::string& extensionURL() const { return extensionURL_; }
  const std::optional<std::string>& extensionImportError() const { return extensionImportError_; }
  bool extensionDownloading() const { return extensionDownloading_; }
  bool showDisableNativeTabsAlert() const { return showDisableNativeTabsAlert_; }

 private:
  // Tells the observers; with Field::draft the presenter hears of the first edit.
  void notify(const Fields& changed);
  // Runs the presenter's deletion; false (with the failure recorded) when the disk stays.
  bool deleteProfileDisk();
  // Expires with the model: work that comes back later checks it first.
  std::weak_ptr<int> lifetime() const { return lifetime_; }

  ProfileSettingsInputs inputs_;
  Environment env_;
  Profile draft_;
  ProfileSettingsInputs::Secrets secrets_;
  SettingsCategory selectedCategory_;

  bool showWarpMemoryConfirm_ = false;
  bool showEncryptionWarning_ = false;
  bool pendingEncryptOnDisk_ = false;
  bool showCAPicker_ = false;
  std::optional<std::string> caImportError_;
  bool showWebcamEffects_ = false;
  bool showPhishingPersistenceAlert_ = false;
  bool showDeleteDataConfirm_ = false;
  bool showVirusTotalKeyError_ = false;
  bool vtKeyVerifying_ = false;
  std::optional<VTKeyStatus> vtKeyStatus_;
  std::optional<std::string> proxyHostError_;
  bool proxyHostChecking_ = false;
  bool showExtensionURLField_ = false;
  std::string extensionURL_;
  std::optional<std::string> extensionImportError_;
  bool extensionDownloading_ = false;
  bool showDisableNativeTabsAlert_ = false;
  bool showEnrollmentBrowserAlert_ = false;
  std::optional<DiskDeletionFailure> diskDeletionFailure_;

  void finishKeyCheck(const Result<void, std::string>& outcome);
  // Writes the changed VPN secrets on the keychain worker, then runs `then`;
  // a refusing or silent keyring records the failure instead.
  void saveVPNSecrets(std::function<void()> then);
  void vpnSecretsNotSaved(KeychainFailure failure);
  void extensionsStateChanged();
  void proxyHostCheckChanged();

  VPNSecrets vpnSecrets_;
  std::optional<KeychainFailure> vpnSecretsSaveFailure_;
  std::optional<std::string> profileSaveFailure_;
  bool savingVPNSecrets_ = false;
  std::unique_ptr<ExtensionsPageState> extensions_;
  std::unique_ptr<ProxyHostCheck> proxyHostCheck_;
  void defaultsChanged(const std::string& key);

  std::map<ObserverId, Observer> observers_;
  ObserverId nextObserver_ = 1;
  UserDefaults::ObserverId defaultsObserver_ = 0;
  bool reportedEdit_ = false;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace halcyte
