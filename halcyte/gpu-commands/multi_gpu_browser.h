#pragma once

// `halcyte multi-gpu-browser`: one Linux browser VM with 2 to 16 paravirtual
// GPU devices, one window per device. It can upload a guest probe over the
// serial console and wait for its pass marker, run the host input and window
// lifecycle checks, reports per-device frame counts, and exits 0 (pass) or 1.
// Without a duration it runs until every window is closed or the VM stops.
//
// Markers count only as console lines that begin with them, from the claim on
// (the serial waiter's line record), and the acceptance wait's limit starts
// when the probe upload has ended. Every way out after the pool exists
// closes the windows, retires the claimed VM and shuts the pool down.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/task.h"
#include "halcyte/commands/subcommand_run.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

// The run's fixed waits: the probe upload's settle time, the fixtures marker's
// limit, the status lines' interval and the monitoring loop's tick.
struct MultiGPUTimings {
  MainExecutor::Duration uploadDelay = std::chrono::seconds(12);
  MainExecutor::Duration fixturesLimit = std::chrono::seconds(60);
  MainExecutor::Duration statusInterval = std::chrono::seconds(10);
  MainExecutor::Duration tick = std::chrono::milliseconds(100);
};

class MultiGPUBrowser {
 public:
  static constexpr const char* name = "multi-gpu-browser";
  static constexpr const char* abstract = "Open accelerated browser windows backed by one Linux VM.";
  static constexpr const char* acceptanceMarker = "HALCYTE_MULTIGPU_ACCEPTANCE_PASS";
  static constexpr const char* fixturesMarker = "HALCYTE_MULTIGPU_FIXTURES_READY";
  static constexpr const char* defaultURL = "https://www.bbc.com/news";

  struct Options {
    std::string storageDir;
    std::int64_t seconds = 0;
    std::int64_t gpuCount = 2;
    std::int64_t memoryGB = 4;
    std::string url = defaultURL;
    std::optional<std::string> guestProbe;
    bool allowOlderTestImage = false;
    bool frameTrace = false;
    bool requireGPUCheck = false;
    bool inputCheck = false;
  };

  using Timings = MultiGPUTimings;

  static std::shared_ptr<Options> addOptions(CLI::App& command);
  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment);

  // Throws CommandValidationError with the message of the first broken rule.
  static void validate(const Options& options);
  static void run(const Options& options, GPUTestEnvironment& environment, Timings timings = {});
  static Task<void> browse(Options options, GPUTestEnvironment& environment, Timings timings = {});

  // The here-document that writes the probe to /tmp/multigpu-probe.py and runs it.
  static std::string uploadScript(const std::string& probe);
};

}  // namespace halcyte
