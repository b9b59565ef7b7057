/*
 * Carries out the enroll, unenroll and list-enrollments subcommands. The define methods bind what
 * options there are to a shared struct and return a closure, and the work starts only when that
 * closure runs. A run builds its own CommandServices, reads or changes the stored enrolments
 * through it and prints plain lines. Refusals leave as exceptions that unwind through
 * CommandServices, so its folder clean-up follows failure as well as success.
 */
#include "halcyte/commands/enrollment_commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Platform/http/url.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/managed/enrollment_server_url.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/created_folders.h"
#include "halcyte/delegate/managed_profile_services.h"

namespace halcyte {

namespace {

constexpr const char* kExampleCode = "maple-river-stone-cloud-ember-falcon";

// Flushes after each line, so the "Enrolling against" line is visible before the enrolment call
// blocks, even when standard output is a pipe and therefore buffered.
void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The stores make their folders as they open. What a run made and left
// empty (nothing was enrolled, nothing listed) goes again when it ends, so a
// command that only reads or is refused leaves no folder behind.
struct StoreFolders {
  // Must run before a store opens, because watch records only what is missing at that moment. If
  // managed itself is missing, both calls record the same topmost folder; the first removal takes
  // the empty tree and the second finds nothing to do.
  StoreFolders() {
    auto managed = VMConfig::defaultStorageDirectory() / "managed";
    made.watch(managed / "installs");
    made.watch(managed / "profiles");
  }
  ~StoreFolders() { made.removeEmpty(); }
  // A copy would run the clean-up a second time from its own destructor, possibly while the stores
  // are still in use.
  StoreFolders(const StoreFolders&) = delete;
  StoreFolders& operator=(const StoreFolders&) = delete;
  CreatedFolders made;
};

// The services over the login keyring, for one command's run.
struct CommandServices {
  StoreFolders folders;  // declared first: looks before the stores open, tidies after they close
  // Declared before the services that are built from it, so it exists when they are made and is
  // destroyed after this struct has let go of them.
  SecretServiceKeychain keychain;
  std::shared_ptr<ManagedProfileServices> services = ManagedProfileServices::standard(keychain);
};

// An option left out stays nullopt, which is not the same as an empty one: --device-name ""
// registers an empty name, and only a missing option falls back to the host name.
struct EnrollOptions {
  std::string code;
  std::optional<std::string> server;
  std::optional<std::string> deviceName;
};

struct UnenrollOptions {
  std::optional<std::string> install;
  std::optional<std::string> org;
  bool all = false;
};

void runEnroll(const EnrollOptions& options) {
  CommandServices run;
  ManagedProfileSync& sync = run.services->sync;
  // A --server that names no server is refused: the code never goes elsewhere.
  // An empty one too: only leaving the option out means the built-in server.
  std::string server = sync.defaultServerURL();
  if (options.server) {
    auto named = enrollmentServerURL(*options.server);
    if (!named) throw EnrollmentServerURLError(*options.server);
    server = *named;
  }
  std::string device;
  if (options.deviceName) device = *options.deviceName;
  else device = AppState::hostComputerName().value_or("unnamed");

  line("Enrolling against " + server + " as " + device + "\u2026");
  // Capturing by reference is sound because runBlocking joins its worker before returning. An
  // exception from enroll is rethrown here, so the success lines below are not printed.
  auto profiles = runBlocking<std::vector<ManagedProfile>>(
      [&] { return sync.enroll(options.code, server, device); });
  line("Enrolled. Received " + std::to_string(profiles.size()) + " managed profile(s):");
  for (const auto& profile : profiles) {
    line("  - " + profile.name + "  v" + std::to_string(profile.version) +
         "  mTLS=" + (profile.mtls.enabled ? "yes" : "no") + "  assets=" + std::to_string(profile.assets.size()));
  }
  if (profiles.empty()) line("  (no profiles currently assigned to this user \u2014 ask your admin)");
}

void unenrollRecord(ManagedProfileSync& sync, const InstallIdentity& record) {
  sync.unenroll(record.installId);
  line("Unenrolled from " + record.orgSlug + " (install " + record.installId + ").");
}

// The order of the checks decides the outcome. With no records the command ends normally, even if
// a selector was given. After that --install wins over --org: with install globex-1 and org acme,
// globex-1 is removed and the org is not looked at. Without a selector, a single record is taken
// as the one meant.
void runUnenroll(const UnenrollOptions& options) {
  CommandServices run;
  ManagedProfileSync& sync = run.services->sync;
  auto records = run.services->installs.loadAll();
  if (records.empty()) {
    line("No managed enrollments found.");
    return;
  }
  if (options.all) {
    // The records were loaded before this call, so their count can still be printed after it.
    sync.destroyLocalState();
    line("All managed enrollments removed (" + std::to_string(records.size()) + ").");
    return;
  }

  if (options.install) {
    for (const auto& record : records) {
      if (record.installId == *options.install) return unenrollRecord(sync, record);
    }
    // A mistyped id never removes an enrolment nobody named.
    std::fprintf(stderr, "Error: no managed enrollment has install ID '%s' (see `halcyte list-enrollments`).\n",
                 options.install->c_str());
    throw CommandFailure();
  }
  if (options.org) {
    std::vector<InstallIdentity> matches;
    for (const auto& record : records) {
      if (record.orgSlug == *options.org) matches.push_back(record);
    }
    if (matches.size() == 1) return unenrollRecord(sync, matches.front());
    if (matches.empty()) {
      std::fprintf(stderr, "Error: no managed enrollment belongs to org '%s' (see `halcyte list-enrollments`).\n",
                   options.org->c_str());
      throw CommandFailure();
    }
    // Two or more matches remove nothing: control goes on from here to the general list and the
    // failure at the end.
    line("Multiple enrollments share org '" + *options.org + "'. Use --install <id>:");
    for (const auto& match : matches) line("  " + match.installId + "  user=" + match.userEmail);
  } else if (records.size() == 1) {
    return unenrollRecord(sync, records.front());
  }

  line("Multiple enrollments exist. Specify one:");
  for (const auto& record : records)
    line("  --install " + record.installId + "   org=" + record.orgSlug + "  user=" + record.userEmail);
  line("Or pass --all to remove every enrollment.");
  throw CommandFailure();
}

void runListEnrollments() {
  CommandServices run;
  auto records = run.services->installs.loadAll();
  if (records.empty()) {
    line("No managed enrollments.");
    return;
  }
  for (const auto& record : records) {
    line(record.installId + "  org=" + record.orgSlug + "  user=" + record.userEmail + "  server=" +
         record.serverURL + "  device=" + record.deviceName);
  }
}

}  // namespace

// The parser writes into the struct's fields by reference after this method has returned. The
// closure's shared pointer keeps the struct alive until then and hands the parsed values to
// runEnroll.
SubcommandRun EnrollmentCommand::defineEnroll(CLI::App& command) {
  auto options = std::make_shared<EnrollOptions>();
  command.add_option("code", options->code, std::string("Enrollment code (e.g. ") + kExampleCode + ").")->required();
  command.add_option("--server", options->server,
                     "Control-plane server URL (default: " + ManagedProfileSync::builtInServerURL() + ").");
  command.add_option("--device-name", options->deviceName, "Device name to register with the server.");
  return [options] { runEnroll(*options); };
}

SubcommandRun EnrollmentCommand::defineUnenroll(CLI::App& command) {
  auto options = std::make_shared<UnenrollOptions>();
  auto* install =
      command.add_option("--install", options->install, "Install ID to unenroll (see `halcyte list-enrollments`).");
  auto* org = command.add_option("--org", options->org,
                                 "Org slug to unenroll. If multiple enrollments share the slug, use --install.");
  // Naming one enrolment never removes the others: --all with a selector is a usage error.
  command.add_flag("--all", options->all, "Remove every enrollment on this install.")->excludes(install)->excludes(org);
  return [options] { runUnenroll(*options); };
}

SubcommandRun EnrollmentCommand::defineListEnrollments(CLI::App&) {
  return [] { runListEnrollments(); };
}

}  // namespace halcyte
