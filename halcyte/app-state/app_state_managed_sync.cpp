// The application state's side of the managed profiles: the sync at start-up,
// every 900 seconds and on request, the guard against overlapping syncs, the
// status line, and the enrolment and unenrolment wrappers. Every change
// reloads the managed profiles so that profile lists redraw.

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Platform/core/log.h"
#include "SandboxEngine/managed/install_identity_store.h"
#include "halcyte/app-state/app_state.h"

namespace halcyte {

namespace {

constexpr const char* kAppStateManagedSyncTag = "managed";
// /etc/machine-info is a few lines; a larger file is not read.
constexpr std::size_t kMaxMachineInfoBytes = 64 * 1024;

std::string trimmed(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

struct SyncOutcome {
  std::exception_ptr error;
  std::vector<ManagedProfile> profiles;
  std::vector<ManagedSyncService::InstallOutcome> installs;
};

}  // namespace

void AppState::installManagedSyncHook() {
  // The service reports from whatever thread did the work.
  std::weak_ptr<AppState> weak = weak_from_this();
  MainExecutor& executor = env_.executor;
  env_.managedSync->setOnSyncComplete([weak, &executor] {
    executor.post([weak] {
      if (auto self = weak.lock()) self->managedStateDidChange();
    });
  });
}

void AppState::managedStateDidChange() {
  profileManager_->reloadManaged();
  reloadManagedEnrollments();
  incrementProfileVersion();
}

void AppState::reloadManagedEnrollments() {
  managedEnrollments_ = InstallIdentityStore(storageDir_, env_.keychain).loadAll();
  notify(Property::managedEnrollments);
}

void AppState::updateManagedSyncInFlight() {
  setManagedSyncInFlight(managedSyncRunning_ || managedEnrollmentsRunning_ > 0);
}

void AppState::startManagedSync() {
  syncManagedProfiles("launch");
  // The timer holds the state weakly and fires whether or not anything is enrolled.
  std::weak_ptr<AppState> weak = weak_from_this();
  managedSyncTimer_ = ScopedTimer(env_.executor, env_.executor.startRepeatingTimer(kManagedSyncInterval, [weak] {
    if (auto self = weak.lock()) self->syncManagedProfiles("timer");
  }));
}

void AppState::syncManagedProfiles(const std::string& trigger) {
  reloadManagedEnrollments();
  if (managedEnrollments_.empty()) {
    setManagedSyncStatus({});
    return;
  }
  // A sync or an enrolment already works on the managed store; this request is dropped.
  if (managedSyncInFlight_) return;
  managedSyncRunning_ = true;
  updateManagedSyncInFlight();
  // "Managed profile sync in progress"
  setManagedSyncStatus(tr("Syncing…"));
  spawn(managedSync(trigger));
}

Task<void> AppState::managedSync(std::string trigger) {
  auto self = shared_from_this();
  auto service = env_.managedSync;
  auto synced = awaitCallback<SyncOutcome>(env_.executor, [service](std::function<void(SyncOutcome)> resume) {
    try {
      service->syncProfiles([resume](std::exception_ptr error, std::vector<ManagedProfile> profiles,
                                     std::vector<ManagedSyncService::InstallOutcome> installs) {
        resume({error, std::move(profiles), std::move(installs)});
      });
    } catch (...) {
      resume({std::current_exception(), {}, {}});
    }
  });
  SyncOutcome outcome = co_await synced;

  // How the enrolments fared. A service that reports no outcome counts as
  // one enrolment that synced when profiles came or nothing failed.
  std::size_t revoked = 0, failed = 0, fine = 0;
  for (const auto& install : outcome.installs) {
    if (install.revoked) ++revoked;
    else if (install.error) ++failed;
    else ++fine;
  }
  if (outcome.installs.empty()) {
    failed = outcome.error ? 1 : 0;
    fine = !outcome.error || !outcome.profiles.empty() ? 1 : 0;
  }
  if (revoked > 0) self->reloadManagedEnrollments();  // their records are gone

  // Some enrolments failed while others synced: a success that says so.
  const bool partial = failed > 0;
  if (fine > 0 || revoked > 0) {
    auto count = static_cast<long long>(outcome.profiles.size());
    self->setManagedLastSyncedAt(self->env_.wallClock());
    std::string status;
    if (partial) {
      auto message = localizedMessage(outcome.error);
      // "Managed profile sync status when some enrollments failed (count, error)"
      auto format = tr("Synced %lld profile(s); some enrollments failed: %@");
      char text[256];
      auto at = format.find("%@");
      std::snprintf(text, sizeof text, format.substr(0, at).c_str(), count);
      status = at == std::string::npos ? std::string(text) : std::string(text) + message + format.substr(at + 2);
      logLine(kAppStateManagedSyncTag, "sync (" + trigger + ") partly failed: " + message);
    } else if (count >= 1) {
      // "Managed profile sync status (count)"
      auto format = tr("Synced %lld profile(s).");
      char text[256];
      std::snprintf(text, sizeof text, format.c_str(), count);
      status = text;
    } else if (fine > 0) {
      // "Managed profile sync status when no profiles assigned"
      status = tr("Enrolled — no profiles assigned.");
    } else {
      // "Managed profile sync status when the organization revoked the enrollment"
      status = tr("Enrollment revoked by the organization; its profiles were removed.");
    }
    if (revoked > 0 && (fine > 0 || failed > 0)) {
      // "Managed profile sync status suffix when an enrollment was revoked"
      status += " " + tr("A revoked enrollment and its profiles were removed.");
    }
    if (revoked > 0) logLine(kAppStateManagedSyncTag, "sync (" + trigger + "): " + std::to_string(revoked) + " enrollment(s) revoked");
    self->setManagedSyncStatus(status);
    self->profileManager_->reloadManaged();
    self->incrementProfileVersion();
    logLine(kAppStateManagedSyncTag, "sync (" + trigger + ") ok: " + std::to_string(count) + " profile(s)");
  } else {
    auto message = localizedMessage(outcome.error);
    // "Managed profile sync error"
    auto format = tr("Sync failed: %@");
    auto at = format.find("%@");
    self->setManagedSyncStatus(at == std::string::npos ? format : format.replace(at, 2, message));
    logLine(kAppStateManagedSyncTag, "sync (" + trigger + ") failed: " + message);
  }
  self->managedSyncRunning_ = false;
  self->updateManagedSyncInFlight();
}

Task<void> AppState::enrollManagedProfile(std::string code, std::optional<std::string> serverURL,
                                          std::optional<std::string> deviceName) {
  auto self = shared_from_this();
  ++managedEnrollmentsRunning_;
  updateManagedSyncInFlight();

  std::string server = serverURL ? *serverURL : env_.managedSync->defaultServerURL();
  std::string name = trimmed(deviceName.value_or(""));
  if (name.empty()) name = trimmed(env_.computerName ? env_.computerName().value_or("") : "");
  if (name.empty()) name = "unnamed";

  auto service = env_.managedSync;
  auto enrolled = awaitCallback<std::exception_ptr>(
      env_.executor, [service, code, server, name](std::function<void(std::exception_ptr)> resume) {
        try {
          service->enroll(code, server, name, resume);
        } catch (...) {
          resume(std::current_exception());
        }
      });
  std::exception_ptr error = co_await enrolled;

  if (!error) {
    self->setManagedLastSyncedAt(self->env_.wallClock());
    self->profileManager_->reloadManaged();
    self->incrementProfileVersion();
  }
  --self->managedEnrollmentsRunning_;
  self->updateManagedSyncInFlight();
  self->reloadManagedEnrollments();
  if (error) std::rethrow_exception(error);
}

void AppState::unenrollManagedProfile(const std::string& installId, std::function<void(std::exception_ptr)> done) {
  std::weak_ptr<AppState> weak = weak_from_this();
  env_.managedSync->unenrollInBackground(env_.executor, installId, [weak, done = std::move(done)](std::exception_ptr error) {
    if (auto self = weak.lock()) {
      self->reloadManagedEnrollments();
      if (self->managedEnrollments_.empty()) {
        self->setManagedLastSyncedAt(std::nullopt);
        self->setManagedSyncStatus({});
      }
      self->profileManager_->reloadManaged();
      self->incrementProfileVersion();
    }
    if (done) done(error);
  });
}

std::optional<std::string> AppState::prettyHostName(std::string_view machineInfo) {
  std::istringstream lines{std::string(machineInfo)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    auto text = trimmed(line);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (text.rfind(key, 0) != 0) continue;
    std::string value = text.substr(key.size());
    // The file is shell-style assignments: a value may be quoted and, in
    // double quotes, carry backslash escapes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      char quote = value.front();
      std::string inner = value.substr(1, value.size() - 2);
      value.clear();
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (quote == '"' && inner[i] == '\\' && i + 1 < inner.size()) ++i;
        value += inner[i];
      }
    }
    found = trimmed(value);  // the last assignment wins, as in the shell
  }
  if (!found || found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> AppState::hostComputerName() {
  std::ifstream file("/etc/machine-info", std::ios::binary);
  if (file) {
    std::string text(kMaxMachineInfoBytes, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(file.gcount()));
    if (auto pretty = prettyHostName(text)) return pretty;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
  return std::nullopt;
}

}  // namespace halcyte
