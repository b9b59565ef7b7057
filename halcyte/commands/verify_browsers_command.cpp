/*
 * Checks that browsers really start from an image directory, by running it through the same engine
 * and pool types that sessions use. The arguments are validated first, then one coroutine on the
 * main sequence applies the catalog's postinstall steps and checks the browsers one after another.
 * Each check warms a pool, claims a VM, types a shell line into its console and reads the answer
 * from the serial output through a collector. Failures travel as exceptions up to run, which
 * prints the pass line only when none arrived.
 */
#include "halcyte/commands/verify_browsers_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/option_checks.h"
#include "halcyte/commands/serial_line_collector.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// browserNamed picks entries by index, so the order here must match it. The table is static, so
// pointers to its entries stay valid for the whole run.
const VerifyBrowsers::Browser kBrowsers[] = {
    {BrowserChoice::chromium, "Chromium", "chromium"},
    {BrowserChoice::chrome, "Google Chrome", "/opt/google/chrome/"},
};

void verifyBrowsersCommandLog(VerificationEnvironment& environment, const std::string& text) {
  printLine(environment.err, "[verify-browsers] " + text);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// The serial observer belongs to the probe until it ends, however it ends.
class ObserverScope {
 public:
  // The lambda shares ownership of the collector, so chunks that arrive while the observer is set
  // have somewhere to go. The waiter is used unchecked here and in the destructor, so it must not
  // be null.
  ObserverScope(std::shared_ptr<SerialWaiter> waiter, std::shared_ptr<SerialLineCollector> collector)
      : waiter_(std::move(waiter)) {
    waiter_->setObserver([collector](std::string_view chunk) { collector->feed(chunk); });
  }
  ~ObserverScope() { waiter_->setObserver(nullptr); }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  std::shared_ptr<SerialWaiter> waiter_;
};

Task<void> applyCatalogPostinstall(VerificationEnvironment& environment, std::shared_ptr<InstallationEngine> engine) {
  std::vector<PostinstallStep> steps = environment.baselineCatalog().sortedSteps();
  // An empty catalog counts as a failure, because the run would otherwise go on to boot an image
  // to which nothing had been applied.
  if (steps.empty()) {
    throw SandboxError::diskCreationFailed(
        "bundled browser-img-catalog.json has no postinstall steps \u2014 nothing would install Chrome");
  }
  std::vector<std::string> descriptions;
  for (auto& step : steps) descriptions.push_back(step.description);
  verifyBrowsersCommandLog(environment, "applying " + std::to_string(steps.size()) + " catalog postinstall step(s): " +
                       joined(descriptions, "; "));

  auto collector = std::make_shared<SerialLineCollector>();
  std::FILE* err = environment.err;
  // Step messages are printed as they come, while guest console output is only collected and shows
  // up in the log just when a step fails.
  InstallationEngine::Progress progress = [collector, err](const ProgressEvent& event) {
    switch (event.kind) {
      case ProgressEvent::Kind::message:
      case ProgressEvent::Kind::stepStart:
      case ProgressEvent::Kind::stepDone:
        printLine(err, "[verify-browsers] " + event.text);
        break;
      case ProgressEvent::Kind::consoleOutput:
        collector->feed(event.text);
        break;
      default:
        break;
    }
  };
  auto applying = awaitEngine(*environment.executor, [engine, steps, progress](InstallationEngine::Completion done) {
    engine->applyPostinstallSteps(steps, CancellationToken::none(), progress, std::move(done));
  });
  std::exception_ptr error = co_await applying;
  // The engine reports failure as a value, not by throwing. The console tail is logged here
  // because the collector ends with this coroutine, and the rethrow then stops the run before a
  // browser boots.
  if (error) {
    verifyBrowsersCommandLog(environment, "catalog postinstall FAILED: " + AppState::localizedMessage(error) +
                         "\n--- last guest console lines ---\n" +
                         joined(collector->lastLines(VerifyBrowsers::kPostinstallTailLines), "\n") + "\n---");
    std::rethrow_exception(error);
  }
  verifyBrowsersCommandLog(environment, "catalog postinstall applied");
}

Task<void> checkBrowserBoots(VerificationEnvironment& environment, const VerifyBrowsers::Browser& browser,
                             fs::path storageDir, double timeoutSeconds) {
  const std::string display = browser.displayName;
  VMConfig config = VerifyBrowsers::sessionConfig(browser.choice);
  verifyBrowsersCommandLog(environment, "=== " + display + ": booting a session (VMPool warmUp + claim) ===");

  VMPoolSettings settings;
  settings.storageDir = storageDir;
  settings.isolatePeers = true;
  settings.requireImageVersion = true;
  settings.automaticallyReplenishes = true;
  // Each browser gets its own pool, made for its own configuration, over the same storage
  // directory.
  auto pool = VMPool::create(config, settings, environment.poolEnvironment());

  // Every way out retires the claimed VM and shuts the pool down, so neither
  // the session VM nor a replacement the pool warmed meanwhile outlives
  // this browser's check.
  std::exception_ptr failure;
  // Lives outside the try block so that the cleanup below can tell whether a VM was claimed; it
  // stays empty when warmUp or claim throws.
  std::optional<WarmVM> claimed;
  try {
    auto warming = pool->warmUp();
    co_await warming;
    ClaimRequest request{config};
    auto claiming = pool->claim(std::move(request));
    claimed = co_await claiming;
    if (!claimed) throw SandboxError::vmStartFailed(display + ": VMPool.claim returned no VM");
    auto probing = VerifyBrowsers::probeBrowser(environment, browser, *claimed, timeoutSeconds);
    co_await probing;
  } catch (...) {
    // The failure is kept for later because co_await is not allowed inside a catch handler, and
    // both retiring and shutting down must be awaited.
    failure = std::current_exception();
  }
  if (claimed) {
    auto retiring = pool->retire(*claimed);
    co_await retiring;
  }
  auto shutting = pool->shutdown();
  co_await shutting;
  // Rethrown only after the shutdown has finished, so the caller sees the original failure once
  // the pool is done.
  if (failure) std::rethrow_exception(failure);
  verifyBrowsersCommandLog(environment, display + ": OK");
}

// The options, path and browser list are taken by value so that the coroutine frame owns them
// across suspensions. The environment is a reference and must outlive the task, which holds
// because run blocks until the task ends.
Task<void> verification(VerificationEnvironment& environment, VerifyBrowsers::Options options, fs::path dir,
                        std::vector<const VerifyBrowsers::Browser*> browsers) {
  if (options.skipPostinstall) {
    verifyBrowsersCommandLog(environment, "skipping catalog postinstall (--skip-postinstall)");
  } else {
    auto applying = applyCatalogPostinstall(environment, environment.makeEngine(dir));
    co_await applying;
  }
  // Strictly one at a time: a browser's pool is shut down before the next one is created, and a
  // throw skips the remaining browsers.
  for (const auto* browser : browsers) {
    auto checking = checkBrowserBoots(environment, *browser, dir, static_cast<double>(options.browserTimeout));
    co_await checking;
  }
}

}  // namespace

const VerifyBrowsers::Browser* VerifyBrowsers::browserNamed(const std::string& name) {
  if (name == "chromium") return &kBrowsers[0];
  if (name == "chrome") return &kBrowsers[1];
  return nullptr;
}

// Only the browser differs between checks; GPU, WebGL and audio are off and the other settings
// keep their VMConfig defaults.
VMConfig VerifyBrowsers::sessionConfig(BrowserChoice choice) {
  VMConfig config;
  config.browser = choice;
  config.enableGPU = false;
  config.enableWebGL = false;
  config.enableAudio = false;
  return config;
}

// Builds one shell line that asks the DevTools port for its version up to the given number of
// times, sleeping a second after each empty answer. On the first answer it finds the oldest
// process carrying the port flag, counts the lines of the target list that say page, extracts the
// product name, prints one report and leaves the loop. The end marker follows in both cases, so a
// successful run prints the report and then the end. With tries at 180 the loop header becomes seq
// 1 180.
std::string VerifyBrowsers::probeLine(std::int64_t tries) {
  // The marker lives in $M, so the console's echo of this line is neither a
  // report line nor the end marker.
  const std::string fetch = "curl -s -m 2 --noproxy '*' http://127.0.0.1:9222";
  // Each request is capped at two seconds and bypasses proxies. The bare double dash keeps pgrep
  // from reading the pattern as an option, and the braces in the end marker keep the shell from
  // looking up a variable called M_END.
  return "M=HALCYTE_VERIFY_BROWSER; for i in $(seq 1 " + std::to_string(tries) +
         "); do V=$(" + fetch + "/json/version 2>/dev/null); "
         "if [ -n \"$V\" ]; then "
         "P=$(pgrep -o -f -- --remote-debugging-port=9222); "
         "C=$(" + fetch + "/json/list 2>/dev/null | grep -c '\"type\": *\"page\"'); "
         "B=$(printf '%s' \"$V\" | tr -d '\\r\\n' | sed -n 's/.*\"Browser\": *\"\\([^\"]*\\)\".*/\\1/p'); "
         "echo \"$M exe=$(readlink -f /proc/$P/exe) pid=$P pages=$C product=$B\"; break; "
         "fi; sleep 1; done; echo \"${M}_END\"";
}

Task<void> VerifyBrowsers::probeBrowser(VerificationEnvironment& environment, const Browser& browser, WarmVM warm,
                                        double timeoutSeconds) {
  MainExecutor& executor = *environment.executor;
  const std::string display = browser.displayName;
  auto collector = std::make_shared<SerialLineCollector>();
  // Installed before the line is typed, so no part of the guest's answer is missed.
  ObserverScope observing(warm.serialWaiter, collector);

  // Whole seconds (within what the clock can hold), at least one try.
  double whole = std::floor(std::clamp(timeoutSeconds, 0.0, double(kLongestWaitSeconds)));
  // The value is clamped before this cast, since converting a double outside the integer's range
  // is undefined. For example 2.7 gives 2 seconds and 2 tries, while 0 gives 0 seconds but still 1
  // try.
  auto seconds = static_cast<std::int64_t>(whole);
  std::int64_t tries = std::max<std::int64_t>(1, seconds);
  // Without a console nothing is typed, and the loop below then has to end through one of its
  // other exits.
  if (warm.console) warm.console->type(probeLine(tries));

  // The grace lets the guest's loop finish and its end marker arrive first: a timeout of 180 sets
  // the deadline 195 seconds from now, and a timeout of 0 still leaves 15.
  auto deadline = executor.now() + std::chrono::seconds(seconds) + kDeadlineGrace;
  const std::string timedOut = "browser did not come up within " + std::to_string(seconds) +
                               "s (DevTools on 127.0.0.1:9222 never answered)";
  std::string reason;
  for (;;) {
    // Tested before the collector, so a report that is first seen at or after the deadline no
    // longer counts.
    if (executor.now() >= deadline) {
      reason = timedOut;
      break;
    }
    // Must come before the end marker test, because the guest prints the marker after a successful
    // report too and both may arrive between two polls.
    if (auto report = collector->browserReport()) {
      verifyBrowsersCommandLog(environment, display + ": DevTools up \u2014 exe=" + report->exe + " pid=" + report->pid +
                           " pages=" + std::to_string(report->pages) + " product=" + report->product);
      if (report->exe.find(browser.executableFragment) == std::string::npos) {
        // An answer from the wrong program fails at once. This throw and the next one skip the
        // console excerpts, since the report already names the cause.
        throw SandboxError::vmStartFailed(display + ": DevTools is served by " + report->exe +
                                          ", expected a binary under " + browser.executableFragment +
                                          " \u2014 the profile's browser choice did not take effect");
      }
      if (report->pages == 0) {
        throw SandboxError::vmStartFailed(display + ": browser process is up (" + report->exe +
                                          ") but has no page target \u2014 no window/tab was created");
      }
      co_return;
    }
    // The guest has used up its tries without an answer, so there is no point in waiting for the
    // deadline.
    if (collector->sawEnd()) {
      reason = timedOut;
      break;
    }
    // A guest that ended on its own leaves its machine stopped, or in error
    // when its process died: either way the browser is gone.
    auto state = warm.vm ? warm.vm->state() : VirtualMachineState::stopped;
    // A missing machine was mapped to stopped above, so it ends the wait as well.
    if (state == VirtualMachineState::stopped || state == VirtualMachineState::error || collector->sawPoweroff()) {
      reason =
          "the session VM powered itself off \u2014 the browser exited right after launch (missing binary, crash on "
          "start, or X never came up)";
      break;
    }
    auto pausing = sleepFor(executor, kPollInterval);
    co_await pausing;
  }

  auto interesting = collector->interestingLines();
  // Keeps the newest lines: with 55 collected, the first 15 are dropped and 40 remain.
  if (interesting.size() > kProbeInterestingLines)
    interesting.erase(interesting.begin(), interesting.end() - static_cast<std::ptrdiff_t>(kProbeInterestingLines));
  throw SandboxError::vmStartFailed(display + ": " + reason + ".\n--- guest lines mentioning xinitrc/X/browser/errors ---\n" +
                                    joined(interesting, "\n") + "\n--- last serial lines ---\n" +
                                    joined(collector->lastLines(kProbeTailLines), "\n"));
}

void VerifyBrowsers::run(const Options& options, VerificationEnvironment& environment) {
  // Every argument is checked before anything is written into the directory.
  std::vector<const Browser*> browsers;
  std::vector<std::string> names;
  // Names are checked in the order given, and a name given twice is checked twice.
  for (auto& name : options.browsers) {
    const Browser* browser = browserNamed(name);
    if (!browser) throw CommandValidationError("unknown browser '" + name + "' (expected chromium or chrome)");
    browsers.push_back(browser);
    names.emplace_back(browser->displayName);
  }
  fs::path dir = commandPath(options.dir);
  LinuxImageManager manager(dir);
  if (!manager.hasBootFiles()) {
    throw CommandValidationError(dir.string() + " must contain linux-base.img, vmlinuz and initrd");
  }
  std::error_code ec;
  // The pools are created with requireImageVersion set, so a directory without a version file gets
  // the current version written. An existing file is left untouched, whatever it says.
  if (!fs::exists(manager.imageVersionURL(), ec)) {
    auto written = writeFileAtomically(manager.imageVersionURL(), LinuxImageManager::imageVersion);
    if (!written) throw std::runtime_error(written.error().description());
  }

  // Blocks this thread until the whole verification has ended, which keeps the references held by
  // the coroutine valid.
  auto error = runOnMainSequence(environment, verification(environment, options, dir, browsers));
  if (error) std::rethrow_exception(error);
  printLine(environment.out, "Browser verification passed: " + joined(names, ", "));
}

SubcommandRun VerifyBrowsers::define(CLI::App& command) {
  return define(command, VerificationEnvironment::platform);
}

SubcommandRun VerifyBrowsers::define(CLI::App& command, std::function<VerificationEnvironment()> environment) {
  // The parser writes into these fields after define has returned, so they live on the heap and
  // the returned callback shares them.
  auto options = std::make_shared<Options>();
  command
      .add_option("--dir", options->dir,
                  "Directory holding linux-base.img, vmlinuz and initrd \u2014 a DISPOSABLE copy (postinstall and "
                  "the session boots write into it). A provisioner-vmlinuz/provisioner-initrd pair there runs the "
                  "postinstall, as on a client install.")
      ->required()
      ->check(folderPath("--dir"));
  command
      .add_option("--browser-timeout", options->browserTimeout,
                  "Seconds to wait for each browser to come up once its session is claimed.")
      ->default_str("180")
      ->check(CLI::Range(std::int64_t(0), kLongestWaitSeconds));
  command.add_flag("--skip-postinstall", options->skipPostinstall,
                   "Skip the catalog postinstall (the image already carries Chrome).");
  command.add_option("--browsers", options->browsers, "Browsers to check: chromium, chrome. Default: both.")
      ->expected(1, -1);
  // The environment is made when the subcommand runs, not when it is defined, so other subcommands
  // do not pay for it and it is created on the running thread.
  return [options, environment = std::move(environment)] {
    auto env = environment();
    run(*options, env);
  };
}

}  // namespace halcyte
