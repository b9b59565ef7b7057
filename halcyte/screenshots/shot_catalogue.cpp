// The screens of the screenshot command: the shot names, the fixed
// application-wide defaults every shot sees, and the table of windows that
// have landed, each built with fixed demo data and actions that do nothing.

#include <QApplication>
#include <QCoreApplication>
#include <QListView>
#include <QListWidget>
#include <QUrl>
#include <functional>
#include <map>

#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/enrollment/enrollment_view.h"
#include "halcyte/profile-settings/phishing_consent_view.h"
#include "halcyte/profile-settings/phishing_consent_window.h"
#include "halcyte/profile-settings/profile_settings_view.h"
#include "halcyte/profile-windows/launch_picker_view.h"
#include "halcyte/profile-windows/new_profile_form.h"
#include "halcyte/screenshots/manual_shots.h"
#include "halcyte/settings/settings_window.h"
#include "halcyte/setup/main_view.h"
#include "halcyte/trace-viewer/timeline_table.h"
#include "halcyte/trace-viewer/trace_viewer_window.h"
#include "halcyte/warp-terms/warp_eula_view.h"
#include "halcyte/window-kit/clipboard.h"
#include "halcyte/window-kit/qt_alert_presenter.h"
#include "halcyte/window-kit/qt_main_executor.h"

namespace halcyte {
namespace {

// What a window factory is handed.
struct ShotContext {
  const std::string& shot;
  const std::optional<std::filesystem::path>& scratch;

  // A preview application state on the scratch directory. The command ends
  // the process without tearing anything down, so the state, its executor
  // and keychain are never destroyed.
  std::shared_ptr<AppState> previewState() const {
    static auto* executor = new QtMainExecutor;
    static auto* keychain = new SecretServiceKeychain;
    static auto* states = new std::vector<std::shared_ptr<AppState>>;
    auto state = AppState::createPreview(
        *scratch, AppState::Environment{*executor, UserDefaults::standard(), HostSettings::current(), *keychain});
    states->push_back(state);
    return state;
  }
};

// Copies go nowhere: a shot has no one to paste them.
class NoClipboard final : public Clipboard {
 public:
  void setText(const std::string&) override {}
};

using Factory = std::function<std::unique_ptr<QWidget>(const ShotContext&)>;

struct Registration {
  Factory make;
  bool keepsPreviewState = false;
};

// The setup window on a preview state, as the window host builds it.
Factory setupShot(std::string previewStage) {
  return [previewStage = std::move(previewStage)](const ShotContext& context) -> std::unique_ptr<QWidget> {
    static NoClipboard clipboard;
    auto state = context.previewState();
    state->applySetupPreview(previewStage);
    // The preview moves some states on 0.3 s later: let that land before the view exists.
    ManualShots::pump(0.5);
    return std::make_unique<MainView>(state, clipboard);
  };
}

// "Start a Browser Session" with the four demo profiles and two interfaces,
// "Work" selected; creating a profile stores nothing.
std::unique_ptr<QWidget> launchPickerShot(const ShotContext&) {
  ProfileSettings persistent;
  persistent.persistent = true;
  LaunchPickerModel::Inputs inputs;
  inputs.profiles = {
      Profile(QCoreApplication::translate("LaunchPickerView", "Private Browsing").toStdString(), "", std::nullopt,
              ProfileSettings()),
      Profile("Work", "", ProfileColor::blue, persistent),
      Profile("Banking", "", ProfileColor::green, persistent),
      Profile("Research", "", ProfileColor::orange, ProfileSettings()),
  };
  inputs.profileID = inputs.profiles[1].id();
  inputs.interfaces = {{"en0", std::string("Wi-Fi")}, {"en7", std::string("USB 10/100/1000 LAN")}};
  inputs.suggestedColor = [] { return std::optional<ProfileColor>(ProfileColor::purple); };
  inputs.onCreateProfile = [](const std::string& name, std::optional<ProfileColor> color) {
    return std::optional<Profile>(Profile(name, "", color, ProfileSettings()));
  };
  inputs.onOpen = [](LaunchChoice) {};
  inputs.onCancel = [] {};
  auto view = std::make_unique<LaunchPickerView>(std::move(inputs), UserDefaults::standard());
  view->setWindowTitle(QStringLiteral("Halcyte"));
  return view;
}

// The new-profile form with "Work" typed and blue chosen.
std::unique_ptr<QWidget> newProfileShot(const ShotContext&) {
  auto form = std::make_unique<NewProfileForm>(ProfileColor::blue, [](std::string, std::optional<ProfileColor>) {},
                                               [] {});
  form->setName(QStringLiteral("Work"));
  // A steady text cursor: a blinking one would make the picture depend on the moment.
  QApplication::setCursorFlashTime(0);
  form->setWindowTitle(QCoreApplication::translate("ProfileEditorController", "New Profile"));
  return form;
}

// The host's devices of the profile editor's shots: two speakers, no camera or microphone.
class DemoMediaDevices final : public MediaDeviceBackend {
 public:
  std::vector<Entry> devices(Kind kind) override {
    if (kind != Kind::audioOutput) return {};
    return {{"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", 2},
            {"alsa_output.pci-0000_01_00.1.hdmi-stereo", "HDMI Audio", 2}};
  }
};

// The profile settings editor on one category for the demo profile "Work"
// (no disk yet, no open session), on a made-up host with two interfaces and
// no GPU renderer; its defaults are its own, in memory.
Factory profileSettingsShot(SettingsCategory category) {
  return [category](const ShotContext&) -> std::unique_ptr<QWidget> {
    static auto* executor = new QtMainExecutor;
    static auto* alerts = new QtAlertPresenter;
    static auto* defaults = new UserDefaults("");
    ProfileSettingsInputs inputs{.draft = ManualShots::demoProfile(category == SettingsCategory::extensions)};
    inputs.onSave = [](Profile) {};
    inputs.onCancel = [] {};
    inputs.initialCategory = category;
    ProfileSettingsModel::Environment model{*executor, *defaults};
    model.bridgedInterfaces = [] {
      return std::vector<VMConfig::BridgedInterface>{{"wlp2s0", std::string("Wi-Fi")}, {"enp3s0", std::nullopt}};
    };
    model.supportedQualities = [](const std::optional<std::string>&) {
      return std::vector<WebcamQuality>{WebcamQuality::high};
    };
    ProfileSettingsEnvironment environment{std::move(model), *alerts,
                                           std::make_shared<HostMediaDevices>(std::make_shared<DemoMediaDevices>())};
    auto view = std::make_unique<ProfileSettingsView>(std::move(inputs), std::move(environment));
    view->setFixedSize(680, 560);
    view->setWindowTitle(QCoreApplication::translate("ProfileEditorController", "Profile Settings \u2014 %1").arg("Work"));
    view->sidebar()->setFocus();  // no text field with a blinking caret
    QApplication::setCursorFlashTime(0);
    return view;
  };
}

// The Settings window on one pane, without an application state, on a made-up
// 8-core, 16 GiB host without bridgeable interfaces or GPU renderer.
Factory settingsShot(const char* pane) {
  return [pane = std::string(pane)](const ShotContext&) -> std::unique_ptr<QWidget> {
    static auto* executor = new QtMainExecutor;
    static auto* alerts = new QtAlertPresenter;
    static NoClipboard clipboard;
    auto& defaults = UserDefaults::standard();
    if (pane == "Automation") {
      nlohmann::json domain = defaults.argumentDomain();
      domain[AppSettingsKeys::kAutomationEnabled] = true;
      defaults.setArgumentDomain(std::move(domain));
    }
    SettingsHost host;
    host.processorCount = 8;
    host.physicalMemory = 16ull << 30;
    host.managedDefaultServerURL = [] { return ManagedProfileSync::builtInServerURL(); };
    host.executablePath = "/usr/bin/halcyte";
    host.homeDirectory = "/home/ada";
    host.storageDirectory = "/home/ada/.local/share/halcyte";
    host.automationTokenPath = "/home/ada/.config/halcyte/automation-token";
    auto window = std::make_unique<SettingsWindow>(
        SettingsWindow::Environment{*executor, defaults, *alerts, clipboard, std::move(host), nullptr}, pane);
    window->sidebar()->setFocus();  // no text field with a blinking caret
    QApplication::setCursorFlashTime(0);
    return window;
  };
}

// The WARP terms window as it opens; its answers go nowhere.
std::unique_ptr<QWidget> warpEULAShot(const ShotContext&) {
  return std::make_unique<WarpEULAWindow>(new WarpEULAView([] {}, [] {}));
}

// Screens that have landed, by shot name. A name of the shot list without an
// entry ends the command with a notice and exit code 1.
const std::map<std::string, Registration>& registrations() {
  static const std::map<std::string, Registration> table = {
      {"setup-welcome", {setupShot("welcome"), true}},
      {"setup-progress", {setupShot("rebuild"), true}},
      {"setup-error", {setupShot("error"), true}},
      {"starting", {setupShot("starting"), true}},
      {"launch-picker", {launchPickerShot}},
      {"new-profile", {newProfileShot}},
      // The enrolment window as it opens, with a demo device name.
      {"enrollment",
       {[](const ShotContext& context) -> std::unique_ptr<QWidget> {
          auto view = std::make_unique<EnrollmentView>(
              context.previewState(), [] {}, QStringLiteral("Ada's Workstation"),
              [] { return ManagedProfileSync::builtInServerURL(); });
          view->setWindowTitle(QCoreApplication::translate(EnrollmentView::textContext,
                                                           "Enroll in Enterprise Management",
                                                           "Enrollment window title bar"));
          return view;
        },
        true}},
      {"warp-eula", {warpEULAShot}},
      // The phishing consent window, naming the built-in analysis service.
      {"phishing-consent",
       {[](const ShotContext&) -> std::unique_ptr<QWidget> {
          std::string server =
              AppSettingsKeys::stringValue(UserDefaults::standard(), AppSettingsKeys::kPhishingServerURL);
          QString host = QUrl(QString::fromStdString(server)).host();
          return std::make_unique<PhishingConsentWindow>(new PhishingConsentView(
              host.isEmpty() ? server : host.toStdString(), [] {}, [] {}));
        }}},
      {"profile-general", {profileSettingsShot(SettingsCategory::general)}},
      {"profile-performance", {profileSettingsShot(SettingsCategory::performance)}},
      {"profile-media", {profileSettingsShot(SettingsCategory::media)}},
      {"profile-file-transfer", {profileSettingsShot(SettingsCategory::fileTransfer)}},
      {"profile-host-isolation", {profileSettingsShot(SettingsCategory::hostIsolation)}},
      {"profile-network-isolation", {profileSettingsShot(SettingsCategory::network)}},
      {"profile-privacy", {profileSettingsShot(SettingsCategory::privacy)}},
      {"profile-extensions", {profileSettingsShot(SettingsCategory::extensions)}},
      {"profile-vpn-ads", {profileSettingsShot(SettingsCategory::vpnAds)}},
      {"profile-enterprise", {profileSettingsShot(SettingsCategory::enterprise)}},
      {"profile-advanced", {profileSettingsShot(SettingsCategory::advanced)}},
      {"settings-general", {settingsShot("General")}},
      {"settings-hardware", {settingsShot("Hardware")}},
      {"settings-input", {settingsShot("Input")}},
      {"settings-display", {settingsShot("Display")}},
      {"settings-network", {settingsShot("Network")}},
      {"settings-automation", {settingsShot("Automation")}},
      {"settings-managed", {settingsShot("Managed Profile")}},
      {"settings-storage", {settingsShot("Storage")}},
      // The trace viewer over the demo trace, as the screenshot host sizes it.
      {"trace-viewer",
       {[](const ShotContext&) -> std::unique_ptr<QWidget> {
          static auto* executor = new QtMainExecutor;
          static auto* alerts = new QtAlertPresenter;
          TraceViewModel::Host host;
          host.events = std::make_shared<const std::vector<TraceEvent>>(ManualShots::demoTrace());
          host.sessionName = "Work";
          auto window = std::make_unique<TraceViewerWindow>(std::move(host), *executor, *alerts, QSize(1100, 470));
          window->setFixedSize(1100, 470);  // larger than the offscreen screen's share that adjustSize allows
          window->timeline()->listView()->setFocus();  // no blinking caret in the picture
          return window;
        }}},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& ManualShots::shots() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list = {"setup-welcome", "setup-progress",   "setup-error", "starting",
                                     "launch-picker", "new-profile",      "enrollment",  "phishing-consent",
                                     "warp-eula",     "trace-viewer"};
    for (const char* slug : {"general", "performance", "media", "file-transfer", "host-isolation",
                             "network-isolation", "privacy", "extensions", "vpn-ads", "enterprise", "advanced"}) {
      list.push_back(std::string("profile-") + slug);
    }
    for (const char* slug : {"general", "hardware", "input", "display", "network", "automation", "managed",
                             "storage"}) {
      list.push_back(std::string("settings-") + slug);
    }
    return list;
  }();
  return names;
}

bool ManualShots::isRegistered(const std::string& shot) { return registrations().count(shot) > 0; }

bool ManualShots::needsScratchDir(const std::string& shot) {
  auto entry = registrations().find(shot);
  return entry != registrations().end() && entry->second.keepsPreviewState;
}

void ManualShots::maskPreferences(UserDefaults& defaults) {
  const nlohmann::json fixed = fixedDefaults();
  // Values of the command line stay; the fixed ones fill the rest.
  nlohmann::json domain = defaults.argumentDomain();
  for (const auto& [key, value] : fixed.items()) {
    if (!domain.contains(key)) domain[key] = value;
  }
  defaults.setArgumentDomain(std::move(domain));
}

std::unique_ptr<QWidget> ManualShots::makeWindow(const std::string& shot,
                                                 const std::optional<std::filesystem::path>& scratch) {
  auto entry = registrations().find(shot);
  if (entry == registrations().end() || (entry->second.keepsPreviewState && !scratch)) return nullptr;
  auto window = entry->second.make(ShotContext{shot, scratch});
  if (window) window->adjustSize();
  return window;
}

}  // namespace halcyte
