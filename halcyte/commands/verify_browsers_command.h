#pragma once

// `halcyte verify-browsers`: the publish gate of the image pipeline. On a
// disposable copy of a browser image it applies the post-install steps of the
// catalog that comes with the application, then for each requested browser
// boots a session VM through a pool of its own, asks the guest's root shell
// whether the browser's DevTools endpoint answers, and requires the right
// browser to be up with at least one page. The first failure ends the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/task.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "halcyte/commands/subcommand_run.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

class VerifyBrowsers {
 public:
  static constexpr const char* name = "verify-browsers";
  static constexpr const char* abstract =
      "Publish gate: postinstall Chrome onto a disposable copy of a browser image, then boot a Chromium session "
      "and a Chrome session and require each browser to come up.";

  // How often the probe looks at the console, and how long the host waits
  // beyond the guest's own loop of one try per second.
  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::seconds kDeadlineGrace{15};
  // Lines in the failure excerpts.
  static constexpr std::size_t kProbeTailLines = 25;
  static constexpr std::size_t kProbeInterestingLines = 40;
  static constexpr std::size_t kPostinstallTailLines = 60;

  struct Options {
    std::string dir;
    std::int64_t browserTimeout = 180;  // seconds
    bool skipPostinstall = false;
    std::vector<std::string> browsers = {"chromium", "chrome"};
  };

  struct Browser {
    BrowserChoice choice;
    const char* displayName;
    const char* executableFragment;  // the DevTools server's path must contain it
  };

  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<VerificationEnvironment()> environment);

  // Returns when every requested browser came up; throws
  // CommandValidationError for a bad directory or browser name, the first
  // failure otherwise.
  static void run(const Options& options, VerificationEnvironment& environment);

  // The table entry of a command-line name (exact, case-sensitive), or none.
  static const Browser* browserNamed(const std::string& name);

  // The shell line typed into the guest's root shell; `tries` is at least 1.
  static std::string probeLine(std::int64_t tries);

  // The per-browser session configuration.
  static VMConfig sessionConfig(BrowserChoice choice);

  // Runs the probe on a claimed VM; returns when the browser is up, throws
  // SandboxError::vmStartFailed otherwise. The VM's serial observer is the
  // probe's only while it runs.
  static Task<void> probeBrowser(VerificationEnvironment& environment, const Browser& browser, WarmVM warm,
                                 double timeoutSeconds);
};

}  // namespace halcyte
