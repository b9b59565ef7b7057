/*
 * Runs the guest's test suite under a list of session configurations and turns the results into
 * printed lines and an exit. A parsed command goes through run(), which resolves the scenarios and
 * checks for the base image, then runScenarios(), which drives one coroutine over the list on the
 * main sequence. For each entry that coroutine creates a pool, warms and claims a VM, waits for
 * the done marker while a collector gathers serial output, and tears the pool down before the next
 * begins. A failed check is counted and the run goes on, whereas an exception ends it.
 */
#include "halcyte/commands/test_command.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/option_checks.h"
#include "halcyte/commands/test_output_collector.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// The common baseline: every field at its default except what the suite
// needs, with the suite switched on.
VMConfig baseline() {
  VMConfig config;
  config.memorySize = 4294967296ull;
  config.displayWidth = 1920;
  config.displayHeight = 1080;
  config.pixelsPerInch = 144;
  config.enableAudio = true;
  config.audioVolume = 100;
  config.homePage = VMConfig::defaultHomePage();
  config.browser = BrowserChoice::chromium;
  config.enableGPU = true;
  config.enableMetalRenderer = true;
  config.enableWebGL = false;
  config.testSuite = true;
  config.traceLevel = TraceLevel::disabled;
  config.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
  return config;
}

// The scenario names in run order: the filter and the help text read them
// without building a configuration (which looks at the host).
const char* const kScenarioNames[] = {"defaults",      "dark-mode",         "gpu-off", "audio-off", "audio-50pct",
                                      "clipboard-on",  "file-transfer",     "downloads-blocked", "privacy", "proxy",
                                      "link-sender",   "custom-cas",        "locale-fr"};

struct RunTotals {
  bool allPassed = true;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
};

// Stops a VM that still runs; throws the stop's error.
Task<void> stopIfRunning(MainExecutor& executor, std::shared_ptr<VirtualMachine> vm) {
  // A missing VM or one in another state needs no stop and is not an error.
  if (!vm || vm->state() != VirtualMachineState::running) co_return;
  auto stopping = awaitCallback<Result<void, VirtualMachineFailure>>(
      executor, [vm](std::function<void(Result<void, VirtualMachineFailure>)> resume) { vm->stop(resume); });
  auto stopped = co_await stopping;
  if (!stopped) throw SandboxError::vmStartFailed(stopped.error().description());
}

// Takes the scenario and path by value so the coroutine frame owns them across suspensions;
// environment is a reference and must outlive the task.
Task<TestCommand::ScenarioResult> runScenario(VerificationEnvironment& environment, TestCommand::Scenario scenario,
                                              fs::path storageDir, std::int64_t timeout) {
  MainExecutor& executor = *environment.executor;
  VMPoolSettings settings;
  settings.storageDir = storageDir;
  settings.isolatePeers = true;
  settings.requireImageVersion = true;
  settings.automaticallyReplenishes = true;
  auto pool = VMPool::create(scenario.config, settings, environment.poolEnvironment());

  // Every way out retires the claimed VM and shuts the pool down, so neither
  // it nor a replacement the pool warmed meanwhile outlives the scenario.
  std::exception_ptr failure;
  std::optional<WarmVM> claimed;
  TestCommand::ScenarioResult result;
  try {
    if (!pool->baseImageExists()) throw SandboxError::baseImageNotFound();
    auto collector = std::make_shared<TestOutputCollector>();
    auto warming = pool->warmUp();
    co_await warming;
    // Observed before the claim, while the VM is still the pool's warm one, so lines printed
    // during the claim are collected too.
    if (auto warm = pool->currentWarmVM(); warm && warm->serialWaiter) {
      warm->serialWaiter->setObserver([collector](std::string_view chunk) { collector->feed(chunk); });
    }
    ClaimRequest request{scenario.config};
    auto claiming = pool->claim(std::move(request));
    claimed = co_await claiming;
    if (!claimed) {
      throw SandboxError::vmStartFailed("Failed to claim VM for test scenario '" + scenario.name + "'");
    }
    // Resumes on the marker or when the timeout runs out. The result is dropped, since the
    // collected lines decide below whether the suite finished.
    auto waiting = awaitCallback<SerialWaiter::WaitResult>(
        executor, [waiter = claimed->serialWaiter, timeout](std::function<void(SerialWaiter::WaitResult)> resume) {
          waiter->waitFor(TestCommand::kDoneMarker, std::chrono::seconds(timeout), resume);
        });
    (void)co_await waiting;

    // Also takes in a last line that has no line end yet.
    result.lines = collector->lines();
    auto counts = TestOutputCollector::count(result.lines);
    result.passed = counts.passed;
    result.failed = counts.failed;
    for (auto& line : counts.failLines) printLine(environment.out, "  \u2718 " + line);
    // A suite that never reported its end tested nothing that can be trusted.
    if (!counts.sawDone) {
      // Added to the failures counted so far: 12 passes and no marker give 12 passed, 1 failed.
      ++result.failed;
      printLine(environment.out, "  \u2718 FAIL: no " + std::string(TestCommand::kDoneMarker) + " within " +
                                     std::to_string(timeout) + "s");
    }
    printLine(environment.out, std::string("  ") + (result.failed > 0 ? "\u2718" : "\u2714") + " " + scenario.name +
                                   ": " + std::to_string(result.passed) + " passed, " +
                                   std::to_string(result.failed) + " failed");
    // A stop that fails throws from here, so the scenario ends as an error even after its summary
    // was printed.
    auto stopping = stopIfRunning(executor, claimed->vm);
    co_await stopping;
  } catch (...) {
    // A handler cannot contain co_await, so the exception is kept until the awaited cleanup below
    // has run.
    failure = std::current_exception();
  }
  // The pool's warm VM may still carry the observer if the claim did not succeed.
  if (auto warm = pool->currentWarmVM(); warm && warm->serialWaiter) warm->serialWaiter->setObserver(nullptr);
  if (claimed) {
    claimed->serialWaiter->setObserver(nullptr);
    auto retiring = pool->retire(*claimed);
    co_await retiring;
  }
  auto shutting = pool->shutdown();
  co_await shutting;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<void> runEach(VerificationEnvironment& environment, std::vector<TestCommand::Scenario> scenarios,
                        fs::path storageDir, std::int64_t timeout, RunTotals& totals) {
  // One at a time. An exception from a scenario leaves the loop, so the later ones do not run.
  for (auto& scenario : scenarios) {
    printLine(environment.out, "\n\u2501\u2501\u2501 Scenario: " + scenario.name + " \u2501\u2501\u2501");
    auto running = runScenario(environment, scenario, storageDir, timeout);
    auto result = co_await running;
    totals.passed += result.passed;
    totals.failed += result.failed;
    if (result.failed > 0) totals.allPassed = false;
  }
}

}  // namespace

// Starts each name from the same baseline and then applies the differences, so the order comes
// from kScenarioNames alone. "defaults" has no change and runs the baseline as it is.
std::vector<TestCommand::Scenario> TestCommand::allScenarios() {
  const VMConfig common = baseline();
  std::vector<Scenario> scenarios;
  for (const char* name : kScenarioNames) scenarios.push_back({name, common});
  // Matches by name; a name absent from the list changes nothing and raises no error, so both
  // places must be kept in step.
  auto change = [&scenarios](const char* name, const std::function<void(VMConfig&)>& apply) {
    for (auto& entry : scenarios)
      if (entry.name == name) apply(entry.config);
  };
  change("dark-mode", [](VMConfig& c) { c.forceDarkMode = true; });
  change("gpu-off", [](VMConfig& c) { c.enableGPU = false; });
  change("audio-off", [](VMConfig& c) { c.enableAudio = false; });
  change("audio-50pct", [](VMConfig& c) { c.audioVolume = 50; });
  change("clipboard-on", [](VMConfig& c) { c.enableClipboardSharing = true; });
  change("file-transfer", [](VMConfig& c) { c.enableFileTransfer = true; });
  // File transfer is on as well, so this differs from file-transfer by blockDownloads alone.
  change("downloads-blocked", [](VMConfig& c) {
    c.enableFileTransfer = true;
    c.blockDownloads = true;
  });
  change("privacy", [](VMConfig& c) {
    c.enableAdBlocking = true;
    c.blockMalwareSites = true;
    c.phishingWarning = true;
  });
  change("proxy", [](VMConfig& c) {
    // The .invalid domain is reserved and does not resolve, so no real proxy is contacted.
    c.proxyHost = "proxy.test.invalid";
    c.proxyPort = 8080;
    c.proxyUsername = "user";
    c.proxyPassword = "pass";
  });
  change("link-sender", [](VMConfig& c) { c.enableLinkSender = true; });
  change("custom-cas", [](VMConfig& c) { c.rootCAs = {"-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----"}; });
  change("locale-fr", [](VMConfig& c) {
    c.locale = "fr_FR";
    c.homePage = "https://www.qwant.com/?l=fr";
  });
  return scenarios;
}

// Checks the name before any configuration is built: "gpu-off" yields one entry, "all" yields the
// full list, and "gpu" throws with the valid names, because the match is exact.
std::vector<TestCommand::Scenario> TestCommand::buildScenarios(const std::string& filter) {
  std::string names;
  bool known = filter == "all";
  for (const char* name : kScenarioNames) {
    names += (names.empty() ? "" : ", ") + std::string(name);
    known = known || filter == name;
  }
  if (!known) throw CommandValidationError("unknown scenario '" + filter + "' (expected all or one of " + names + ")");
  auto scenarios = allScenarios();
  if (filter == "all") return scenarios;
  std::erase_if(scenarios, [&filter](const Scenario& entry) { return entry.name != filter; });
  return scenarios;
}

std::string TestCommand::scenarioHelp() {
  std::string names;
  for (const char* name : kScenarioNames) names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
  return "Test scenario: " + names + ", or 'all'.";
}

void TestCommand::run(const Options& options, VerificationEnvironment& environment) {
  fs::path dir = options.storageDir ? commandPath(*options.storageDir) : environment.defaultStorageDirectory();
  // Done before the image check, so a mistyped scenario is reported even where no base image
  // exists.
  auto scenarios = buildScenarios(options.scenario);
  if (!LinuxImageManager(dir).baseImageExists()) {
    printLine(environment.out, "No base image. Run 'halcyte init' first.");
    throw CommandFailure();
  }

  runScenarios(scenarios, dir, options.timeout, environment);
}

void TestCommand::runScenarios(const std::vector<Scenario>& scenarios, const fs::path& storageDir,
                               std::int64_t timeout, VerificationEnvironment& environment) {
  RunTotals totals;
  // The scenarios are copied into the coroutine, but totals is passed by reference and must stay
  // alive until it ends.
  auto error = runOnMainSequence(environment, runEach(environment, scenarios, storageDir, timeout, totals));
  if (error) {
    printLine(environment.out, "\nTest run failed: " + errorDescription(error));
    throw CommandFailure();
  }
  printLine(environment.out, "\n\u2501\u2501\u2501 Results \u2501\u2501\u2501");
  printLine(environment.out,
            "Total: " + std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) + " failed");
  // Thrown after the summary, so the totals are printed for a failing run too.
  if (!totals.allPassed) throw CommandFailure();
}

SubcommandRun TestCommand::define(CLI::App& command) { return define(command, VerificationEnvironment::platform); }

// Takes a factory rather than an environment, so the environment is built when the subcommand runs
// and not while options are being defined.
SubcommandRun TestCommand::define(CLI::App& command, std::function<VerificationEnvironment()> environment) {
  // Held by the returned call as well, since parsing fills it in after this function returns.
  auto options = std::make_shared<Options>();
  command.add_option("--storage-dir", options->storageDir, "Custom storage directory.")
      ->check(folderPath("--storage-dir"));
  command.add_option("--scenario", options->scenario, scenarioHelp())->default_str("all");
  command.add_option("--timeout", options->timeout, "Timeout in seconds for the test suite.")
      ->default_str("120")
      ->check(CLI::Range(std::int64_t(0), kLongestWaitSeconds));
  return [options, environment = std::move(environment)] {
    auto env = environment();
    run(*options, env);
  };
}

}  // namespace halcyte
