/*
 * Holds the state and rules behind the Settings window and turns each control's action into a
 * store write, a call on the application state, or both. A setter that writes to the user defaults
 * leaves the redraw to the observer set up in the constructor, which calls changed(). Keyboard
 * layout, scrolling and display scale are shown from local copies that load() fills, and the first
 * two are written only once answerRebuild() accepts them. Timers and completion callbacks hold a
 * weak reference to alive_ and do nothing after the model is destroyed.
 */
#include "halcyte/settings/settings_model.h"

#include <algorithm>

#include "Platform/http/url.h"
#include "SandboxEngine/managed/enrollment_server_url.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/settings/automation_reference.h"
#include "halcyte/window-kit/clipboard.h"

namespace halcyte {

using Keys = AppSettingsKeys;

SettingsModel::SettingsModel(Environment environment, const std::optional<std::string>& initialPane)
    : env_(std::move(environment)), selected_(categoryForInitialPane(initialPane)) {
  // A posted task may still be queued when the model is destroyed, so it carries a weak reference
  // and tests it before touching this. The executor is captured by reference and has to outlive
  // the model.
  std::weak_ptr<bool> alive = alive_;
  auto& executor = env_.executor;
  // Observers run on the thread that made the change: hop to the main sequence.
  defaultsObserver_ = env_.defaults.addObserver([this, alive, &executor](const std::string&) {
    // On the main thread the redraw happens inside the call that changed the setting. A local copy
    // shown by the window must therefore be updated before the store is written, as
    // setDisplayScale() does.
    if (executor.isMainThread()) {
      changed();
      return;
    }
    executor.post([this, alive] {
      if (alive.lock()) changed();
    });
  });
  // There is no hop here, so the state has to notify on the main sequence. The plain this stays
  // valid because the destructor removes the observer before the members go.
  if (env_.state) stateObserver_ = env_.state->addObserver([this] { changed(); });
  load();
}

// flush() comes first, while env_ is whole, so an edit made less than a second before closing
// still restarts the pool. Both observers are removed before the members are destroyed, since
// their callbacks use this and onChange_.
SettingsModel::~SettingsModel() {
  flush();
  env_.defaults.removeObserver(defaultsObserver_);
  if (env_.state) env_.state->removeObserver(stateObserver_);
}

void SettingsModel::changed() {
  if (onChange_) onChange_();
}

void SettingsModel::restartPool() {
  if (env_.state) env_.state->restartPool();
}

// Each call replaces the running timer, so the wait starts over: edits at 0, 0.3 and 0.6 s lead to
// one restart at 1.6 s. Without a state there is no pool, and no timer is started.
void SettingsModel::restartAfterQuietPeriod() {
  if (!env_.state) return;
  std::weak_ptr<bool> alive = alive_;
  quietRestart_ = ScopedTimer(env_.executor, env_.executor.startTimer(kQuietPeriod, [this, alive] {
    if (!alive.lock()) return;
    // Emptying the member marks the wait as over, so a later flush() finds nothing active and does
    // not restart the pool a second time.
    quietRestart_ = ScopedTimer();
    restartPool();
  }));
}

void SettingsModel::flush() {
  if (!quietRestart_.active()) return;
  quietRestart_.cancel();
  restartPool();
}

void SettingsModel::confirm(Confirmation what) {
  changed();
  if (onConfirm_) onConfirm_(what);
}

// Compares with the value as read through the table, where a missing entry counts as its default.
// Choosing 0 processors on an empty store equals the 0 already read, so nothing is written and the
// pool keeps running.
void SettingsModel::storeRestarting(const char* key, std::int64_t value) {
  if (Keys::integerValue(env_.defaults, key) == value) return;
  env_.defaults.set(key, value);
  restartPool();
}

void SettingsModel::storeRestarting(const char* key, const std::string& value) {
  if (Keys::stringValue(env_.defaults, key) == value) return;
  env_.defaults.set(key, value);
  restartPool();
}

void SettingsModel::select(AppSettingsCategory category) {
  if (selected_ == category) return;
  selected_ = category;
  changed();
}

// Asks the store directly instead of the table's reader, because the layout has no fixed default:
// with nothing stored it is whatever the host reports at this moment.
std::string SettingsModel::storedKeyboardLayout() const {
  if (auto stored = env_.defaults.stringValue(Keys::kKeyboardLayout)) return *stored;
  return env_.host.keyboardLayout();
}

bool SettingsModel::storedNaturalScrolling() const {
  return env_.state ? env_.state->currentNaturalScrolling() : env_.host.naturalScrolling();
}

std::int64_t SettingsModel::storedDisplayScale() const {
  if (auto stored = env_.defaults.integerValue(Keys::kDisplayScale)) return *stored;
  return env_.host.displayScale();
}

void SettingsModel::load() {
  keyboardLayout_ = env_.state ? storedKeyboardLayout() : env_.host.keyboardLayout();
  naturalScrolling_ = storedNaturalScrolling();
  displayScale_ = env_.state ? storedDisplayScale() : env_.host.displayScale();
  changed();
}

// ---- General ----

std::string SettingsModel::launchProfileID() const { return Keys::stringValue(env_.defaults, Keys::kLaunchProfileID); }
std::string SettingsModel::linksProfileID() const { return Keys::stringValue(env_.defaults, Keys::kLinksProfileID); }
void SettingsModel::setLaunchProfileID(const std::string& id) { env_.defaults.set(Keys::kLaunchProfileID, id); }
void SettingsModel::setLinksProfileID(const std::string& id) { env_.defaults.set(Keys::kLinksProfileID, id); }

std::vector<SettingsModel::Choice<std::string>> SettingsModel::profileChoices(const std::string& firstLabel) const {
  std::vector<Choice<std::string>> choices = {{firstLabel, ""}};
  if (env_.state) {
    for (auto& profile : env_.state->profiles()) choices.push_back({profile.name, profile.id});
  }
  return choices;
}

// ---- Hardware ----

bool SettingsModel::metalRendererShown() const {
  return env_.host.rendererAvailable && Keys::boolValue(env_.defaults, Keys::kMetalRenderer);
}

void SettingsModel::setMetalRendererEnabled(bool enabled) {
  if (!env_.state) {
    env_.defaults.set(Keys::kMetalRenderer, enabled);
    return;
  }
  if (!env_.host.rendererAvailable || enabled == Keys::boolValue(env_.defaults, Keys::kMetalRenderer)) return;
  env_.defaults.set(Keys::kMetalRenderer, enabled);
  restartPool();
}

std::int64_t SettingsModel::memoryGB() const { return Keys::integerValue(env_.defaults, Keys::kMemoryGB); }

// Anything stored below 1 means automatic. A 16 GiB host then shows 2, while a stored 5 is
// returned as it is although memoryChoices() has no such entry, which leaves the picker unmarked.
std::int64_t SettingsModel::memorySelection() const {
  auto stored = memoryGB();
  return stored >= 1 ? stored : Keys::automaticMemoryGB(env_.host.physicalMemory);
}

const std::vector<SettingsModel::Choice<std::int64_t>>& SettingsModel::memoryChoices() {
  static const std::vector<Choice<std::int64_t>> choices = {{"1 GB", 1}, {"2 GB", 2}, {"3 GB", 3},
                                                            {"4 GB", 4}, {"8 GB", 8}, {"16 GB", 16}};
  return choices;
}

// Compared with the shown value and not the stored one: on a 16 GiB host with 0 stored, picking 2
// GB changes nothing, and the store stays on automatic instead of fixing the size at 2.
void SettingsModel::setMemoryGB(std::int64_t gb) {
  if (gb == memorySelection()) return;  // the entry already marked, also the automatic one
  storeRestarting(Keys::kMemoryGB, gb);
}

std::int64_t SettingsModel::cpuCount() const { return Keys::integerValue(env_.defaults, Keys::kCPUCount); }

std::int64_t SettingsModel::autoCPU() const { return Keys::automaticCPUCount(env_.host.processorCount); }

std::vector<SettingsModel::Choice<std::int64_t>> SettingsModel::cpuChoices() const {
  std::vector<Choice<std::int64_t>> choices = {{"Automatic (" + std::to_string(autoCPU()) + ")", 0}};
  for (std::int64_t n = 1; n <= env_.host.processorCount; ++n) choices.push_back({std::to_string(n), n});
  return choices;
}

void SettingsModel::setCPUCount(std::int64_t count) { storeRestarting(Keys::kCPUCount, count); }

std::string SettingsModel::energyMode() const { return Keys::stringValue(env_.defaults, Keys::kEnergyMode); }

const std::vector<SettingsModel::Choice<std::string>>& SettingsModel::energyChoices() {
  static const std::vector<Choice<std::string>> choices = {
      {"High Power", "highPower"}, {"Automatic", "automatic"}, {"Low Power", "lowPower"}};
  return choices;
}

void SettingsModel::setEnergyMode(const std::string& mode) { env_.defaults.set(Keys::kEnergyMode, mode); }

std::string SettingsModel::extraKernelOptions() const {
  return Keys::stringValue(env_.defaults, Keys::kExtraKernelOptions);
}

bool SettingsModel::kernelOptionsWarningShown() const {
  return extraKernelOptions() != VMConfig::defaultExtraKernelOptions();
}

void SettingsModel::setExtraKernelOptions(const std::string& text) {
  if (extraKernelOptions() == text) return;
  env_.defaults.set(Keys::kExtraKernelOptions, text);
  restartAfterQuietPeriod();
}

void SettingsModel::resetKernelOptions() {
  // A restart left over from typing would come on top of the one storeRestarting() does at once.
  // With "quiet" just typed, cancelling first makes the reset cost one restart, not two.
  quietRestart_.cancel();
  storeRestarting(Keys::kExtraKernelOptions, VMConfig::defaultExtraKernelOptions());
}

// ---- Input ----

const std::vector<SettingsModel::Choice<std::string>>& SettingsModel::keyboardChoices() {
  static const std::vector<Choice<std::string>> choices = [] {
    std::vector<Choice<std::string>> list;
    for (const auto& layout : VMConfig::commonKeyboardLayouts()) list.push_back({layout.label, layout.value});
    return list;
  }();
  return choices;
}

// The local copy takes the new layout at once so that the picker shows it while the question is
// open, but the store keeps the old one until answerRebuild(true). With a state, picking the
// stored layout only redraws.
void SettingsModel::chooseKeyboardLayout(const std::string& layout) {
  std::string current = env_.state ? storedKeyboardLayout() : "us";
  keyboardLayout_ = layout;
  if (layout == current) {
    changed();
    return;
  }
  pendingKeyboard_ = layout;
  showRebuildConfirm_ = true;
  confirm(Confirmation::rebuild);
}

void SettingsModel::chooseNaturalScrolling(bool on) {
  bool current = env_.state ? env_.state->currentNaturalScrolling() : true;
  naturalScrolling_ = on;
  if (on == current) {
    changed();
    return;
  }
  pendingScrolling_ = on;
  showRebuildConfirm_ = true;
  confirm(Confirmation::rebuild);
}

// Only a value that was chosen is written, so confirming a scrolling change leaves the layout
// entry alone. What was chosen is in the store before regenerateImage() is called; cancelling
// drops it and sets the shown copies back.
void SettingsModel::answerRebuild(bool rebuild) {
  showRebuildConfirm_ = false;
  if (rebuild) {
    if (pendingKeyboard_) env_.defaults.set(Keys::kKeyboardLayout, *pendingKeyboard_);
    if (pendingScrolling_) env_.defaults.set(Keys::kNaturalScrolling, *pendingScrolling_);
    pendingKeyboard_.reset();
    pendingScrolling_.reset();
    if (env_.state) env_.state->regenerateImage();
  } else {
    keyboardLayout_ = env_.state ? storedKeyboardLayout() : "us";
    naturalScrolling_ = env_.state ? env_.state->currentNaturalScrolling() : true;
    displayScale_ = env_.state ? storedDisplayScale() : env_.host.displayScale();
    pendingKeyboard_.reset();
    pendingScrolling_.reset();
  }
  changed();
}

bool SettingsModel::swapCmdCtrl() const { return Keys::boolValue(env_.defaults, Keys::kSwapCmdCtrl); }
void SettingsModel::setSwapCmdCtrl(bool on) { env_.defaults.set(Keys::kSwapCmdCtrl, on); }

// ---- Display ----

const std::vector<SettingsModel::Choice<std::int64_t>>& SettingsModel::scaleChoices() {
  static const std::vector<Choice<std::int64_t>> choices = {{"1x (Standard)", 1}, {"2x (HiDPI)", 2}};
  return choices;
}

void SettingsModel::setDisplayScale(std::int64_t scale) {
  if (scale == displayScale_) return;
  // Assigned before the write, because the defaults observer can redraw from inside set() and
  // displayScale() has to give the new value by then.
  displayScale_ = scale;
  env_.defaults.set(Keys::kDisplayScale, scale);
  restartPool();
}

std::string SettingsModel::appearance() const { return Keys::stringValue(env_.defaults, Keys::kAppearance); }

const std::vector<SettingsModel::Choice<std::string>>& SettingsModel::appearanceChoices() {
  static const std::vector<Choice<std::string>> choices = {
      {"Same as System", "system"}, {"Light", "light"}, {"Dark", "dark"}};
  return choices;
}

void SettingsModel::setAppearance(const std::string& appearance) { env_.defaults.set(Keys::kAppearance, appearance); }

// ---- Network ----

std::string SettingsModel::networkMode() const { return Keys::stringValue(env_.defaults, Keys::kNetworkMode); }
void SettingsModel::setNetworkMode(const std::string& mode) { storeRestarting(Keys::kNetworkMode, mode); }
std::string SettingsModel::bridgedInterface() const {
  return Keys::stringValue(env_.defaults, Keys::kBridgedInterface);
}

std::vector<SettingsModel::Choice<std::string>> SettingsModel::interfaceChoices() const {
  auto interfaces = env_.host.bridgedInterfaces();
  if (interfaces.empty()) return {};
  std::vector<Choice<std::string>> choices = {{"Select…", ""}};
  for (const auto& interface : interfaces) choices.push_back({interface.displayName(), interface.id});
  return choices;
}

void SettingsModel::setBridgedInterface(const std::string& id) { storeRestarting(Keys::kBridgedInterface, id); }

std::string SettingsModel::dnsServers() const { return Keys::stringValue(env_.defaults, Keys::kDNSServers); }

void SettingsModel::setDNSServers(const std::string& text) {
  if (dnsServers() == text) return;
  env_.defaults.set(Keys::kDNSServers, text);
  restartAfterQuietPeriod();
}

std::string SettingsModel::phishingServerURL() const {
  return Keys::stringValue(env_.defaults, Keys::kPhishingServerURL);
}

bool SettingsModel::phishingResetShown() const {
  return phishingServerURL() != Keys::defaultPhishingServerURL();
}

void SettingsModel::setPhishingServerURL(const std::string& text) {
  env_.defaults.set(Keys::kPhishingServerURL, text);
}

void SettingsModel::resetPhishingServerURL() { setPhishingServerURL(Keys::defaultPhishingServerURL()); }

// ---- Automation ----

bool SettingsModel::automationEnabled() const { return Keys::boolValue(env_.defaults, Keys::kAutomationEnabled); }
void SettingsModel::setAutomationEnabled(bool on) { env_.defaults.set(Keys::kAutomationEnabled, on); }
std::int64_t SettingsModel::automationPort() const { return Keys::integerValue(env_.defaults, Keys::kAutomationPort); }
std::string SettingsModel::portText() const { return std::to_string(automationPort()); }

// Text that is no port leaves the store as it was, so portText() still gives the last accepted
// one. An unchanged port counts as success but is not written again, which spares the observers a
// call.
bool SettingsModel::setPortText(const std::string& text) {
  auto port = AutomationReference::parsePort(text);
  if (!port) return false;
  if (env_.defaults.integerValue(Keys::kAutomationPort) != *port) env_.defaults.set(Keys::kAutomationPort, *port);
  return true;
}

std::string SettingsModel::bindAddress() const {
  return Keys::stringValue(env_.defaults, Keys::kAutomationBindAddress);
}

const std::vector<SettingsModel::Choice<std::string>>& SettingsModel::bindChoices() {
  static const std::vector<Choice<std::string>> choices = {{"127.0.0.1 (localhost only)", "127.0.0.1"},
                                                           {"0.0.0.0 (all interfaces)", "0.0.0.0"}};
  return choices;
}

void SettingsModel::setBindAddress(const std::string& address) {
  env_.defaults.set(Keys::kAutomationBindAddress, address);
}

std::string SettingsModel::mcpSnippet() const { return AutomationReference::mcpSnippet(env_.host.executablePath); }

// ---- Copy buttons ----

void SettingsModel::copy(const std::string& text, const std::string& id) {
  env_.clipboard.setText(text);
  copiedID_ = id;
  // Each press schedules its own reset, which clears whatever is marked then.
  std::uint64_t key = nextCopy_++;
  std::weak_ptr<bool> alive = alive_;
  // The resets are kept in a map under a running number so that they exist side by side; a single
  // timer member would be replaced by the next press. Copies at 0 and 1 s have resets at 1.5 and
  // 2.5 s, and the first one ends the second mark after half a second.
  copyResets_[key] = ScopedTimer(env_.executor, env_.executor.startTimer(kCopiedDuration, [this, alive, key] {
    if (!alive.lock()) return;
    copiedID_.reset();
    auto node = copyResets_.extract(key);  // destroyed after the task returns
    changed();
  }));
  changed();
}

// ---- Managed profile ----

bool SettingsModel::enrolled() const { return env_.state && !env_.state->managedEnrollments().empty(); }

std::vector<InstallIdentity> SettingsModel::enrollments() const {
  return env_.state ? env_.state->managedEnrollments() : std::vector<InstallIdentity>();
}

std::vector<SettingsAppState::ProfileEntry> SettingsModel::managedProfiles() const {
  std::vector<SettingsAppState::ProfileEntry> managed;
  if (!env_.state) return managed;
  for (auto& profile : env_.state->profiles()) {
    if (profile.managed) managed.push_back(profile);
  }
  return managed;
}

void SettingsModel::setEnrollCode(const std::string& code) {
  if (code == enrollCode_) return;
  enrollCode_ = code;
  changed();
}

void SettingsModel::setManagedServerURL(const std::string& url) {
  if (url == managedServerURL_) return;
  managedServerURL_ = url;
  changed();
}

// For "  a-b  " the first kept character is at 2 and the last at 4, so substr(2, 3) gives "a-b".
// Text of blanks alone has no such character and must return before the subtraction.
std::string SettingsModel::trimBlanks(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool SettingsModel::enrollEnabled() const { return !enrollInFlight_ && !trimBlanks(enrollCode_).empty(); }

// Runs one attempt at a time, since enrollEnabled() refuses while one is in flight. The refused
// address, the missing state and the callback each clear enrollInFlight_. The code is emptied on
// success or without a state, but kept on an error so that it can be corrected.
void SettingsModel::enrollTapped() {
  if (!enrollEnabled()) return;
  enrollError_.reset();
  enrollInFlight_ = true;
  std::string code = trimBlanks(enrollCode_);
  std::optional<std::string> server;
  try {
    server = enrollmentServerURL(managedServerURL_);
  } catch (const EnrollmentServerURLError& refused) {
    // The code never goes to a server other than the one typed.
    enrollError_ = refused.description();
    enrollInFlight_ = false;
    changed();
    return;
  }
  if (!env_.state) {
    enrollCode_.clear();
    enrollInFlight_ = false;
    changed();
    return;
  }
  changed();
  std::weak_ptr<bool> alive = alive_;
  env_.state->enrollManagedProfile(code, server, [this, alive](std::optional<std::string> error) {
    if (!alive.lock()) return;  // the window closed while the attempt ran
    if (error) {
      enrollError_ = std::move(error);
    } else {
      enrollCode_.clear();
    }
    enrollInFlight_ = false;
    changed();
  });
}

void SettingsModel::requestUnenroll(const std::string& installId) {
  // A running sync works on the enrolments: no unenrolment starts beside it.
  if (unenrollInFlight_ || syncInFlight()) return;
  pendingUnenroll_ = installId;
  confirm(Confirmation::unenroll);
}

void SettingsModel::answerUnenroll(bool unenroll) {
  // A moved-from optional still counts as holding a value, so it needs the explicit reset. Taking
  // the identifier out first also means that the question is over before the state is called.
  auto pending = std::move(pendingUnenroll_);
  pendingUnenroll_.reset();
  if (unenroll && pending && env_.state) {
    unenrollError_.reset();
    unenrollFailedInstall_ = *pending;
    // Set before the call, since a callback run from inside it would otherwise have its false
    // overwritten and leave the model busy for good.
    unenrollInFlight_ = true;
    std::weak_ptr<bool> alive = alive_;
    env_.state->unenrollManagedProfile(*pending, [this, alive](std::optional<std::string> error) {
      if (!alive.lock()) return;  // the window closed while the keyring was asked
      unenrollInFlight_ = false;
      unenrollError_ = std::move(error);
      changed();
    });
  }
  changed();
}

std::optional<std::string> SettingsModel::unenrollError() const {
  if (!unenrollError_ || !env_.state) return std::nullopt;
  for (const auto& enrollment : env_.state->managedEnrollments()) {
    if (enrollment.installId == unenrollFailedInstall_) return unenrollError_;
  }
  return std::nullopt;  // it went after all
}

bool SettingsModel::syncInFlight() const { return env_.state && env_.state->managedSyncInFlight(); }

void SettingsModel::syncNow() {
  if (!env_.state || env_.state->managedSyncInFlight()) return;
  env_.state->syncManagedProfiles("settings");
}

void SettingsModel::enrollAnother() {
  if (env_.state) env_.state->showEnrollment();
}

// ---- Storage ----

std::string SettingsModel::diskUsage() const { return env_.state ? env_.state->diskUsage() : "\u2014"; }

std::string SettingsModel::storagePath() const {
  std::string path = env_.host.storageDirectory.string();
  std::string home = env_.host.homeDirectory.string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop above turns "/home/ada/" into "/home/ada" but keeps a lone "/". A root home is not
  // abbreviated, as every absolute path would then start with a tilde.
  if (home.empty() || home == "/") return path;
  if (path == home) return "~";
  // The character after the prefix has to be a slash. With home "/home/ad" the path
  // "/home/ada/.local" matches all 8 characters, but the next one is "a", so it is another folder
  // and stays as it is.
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
    return "~" + path.substr(home.size());
  }
  return path;
}

void SettingsModel::requestReset() {
  showResetConfirm_ = true;
  confirm(Confirmation::reset);
}

void SettingsModel::answerReset(bool remove) {
  showResetConfirm_ = false;
  if (remove && env_.state) env_.state->resetBaseImage();
  changed();
}

}  // namespace halcyte
