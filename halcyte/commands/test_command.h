#pragma once

// `halcyte test`: runs integration scenarios inside real browser VMs. Each
// scenario is a fixed session configuration with the guest's test suite
// switched on; the guest prints one line per check on its serial console.
// Each scenario gets a pool of its own, its marker lines are counted and
// summarised, and the run fails when any check failed or a suite never
// reported its end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/subcommand_run.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

class TestCommand {
 public:
  static constexpr const char* name = "test";
  static constexpr const char* abstract = "Run integration tests inside a VM.";
  static constexpr const char* kDoneMarker = "TEST_SUITE_DONE";

  struct Options {
    std::optional<std::string> storageDir;
    std::string scenario = "all";
    std::int64_t timeout = 120;  // seconds
  };

  struct Scenario {
    std::string name;
    VMConfig config;
  };

  struct ScenarioResult {
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    std::vector<std::string> lines;
  };

  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<VerificationEnvironment()> environment);

  // Returns when every scenario ran without a failed check; throws
  // CommandFailure (status 1) otherwise and CommandValidationError for an
  // unknown scenario.
  static void run(const Options& options, VerificationEnvironment& environment);

  // Every scenario, in run order.
  static std::vector<Scenario> allScenarios();
  // The scenarios `filter` selects ("all", or one name); throws
  // CommandValidationError for a name that is no scenario.
  static std::vector<Scenario> buildScenarios(const std::string& filter);
  static std::string scenarioHelp();

  // Runs `scenarios` in order and prints their results; throws
  // CommandFailure when one failed or could not run.
  static void runScenarios(const std::vector<Scenario>& scenarios, const std::filesystem::path& storageDir,
                           std::int64_t timeout, VerificationEnvironment& environment);
};

}  // namespace halcyte
