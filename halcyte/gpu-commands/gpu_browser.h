#pragma once

// `halcyte gpu-browser`: the acceptance harness of the paravirtual GPU path.
// Its 42 options in order, their defaults and help texts, the validation of
// their combinations (the first broken rule ends it with its message), and
// the acceptance run: preparation (image, private profile, pools, claimed
// VMs and their windows), the background checks (guest probe upload and
// acceptance markers, presentation sampling, the shared-window proof), the
// monitoring loop, and the wind-down with its reports, optional image export
// and verdict.
//
// Markers count only as console lines that begin with them, from each
// claim on, and each VM's acceptance wait starts its limit when that VM's
// probe upload has ended. Every way out after the first pool exists retires
// every claimed VM, shuts every pool down and closes the windows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <string_view>

#include "Platform/core/task.h"
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "halcyte/commands/subcommand_run.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

// The run's fixed waits and sizes.
struct GPUBrowserTimings {
  MainExecutor::Duration probeDelay = std::chrono::seconds(12);
  std::size_t uploadChunk = 4096;
  MainExecutor::Duration uploadPause = std::chrono::milliseconds(50);
  MainExecutor::Duration proofDelay = std::chrono::seconds(14);
  MainExecutor::Duration samplingInterval = std::chrono::seconds(10);
  MainExecutor::Duration loopPause = std::chrono::milliseconds(2);
  MainExecutor::Duration powerOffLimit = std::chrono::seconds(120);
  MainExecutor::Duration powerOffPoll = std::chrono::milliseconds(50);
  SharedWindowControllerTiming controllerTiming;
};

class GPUBrowser {
 public:
  static constexpr const char* name = "gpu-browser";
  static constexpr const char* abstract = "Run a browser with the experimental sandboxed VirGL/OpenGL device.";
  static constexpr const char* acceptanceMarker = "HALCYTE_GPU_ACCEPTANCE_PASS";
  static constexpr std::string_view uploadHead =
      "stty -echo\nbase64 -d > /tmp/halcyte-gpu-probe.py <<'HALCYTE_GPU_PROBE_EOF'\n";
  static constexpr std::string_view uploadTail =
      "\nHALCYTE_GPU_PROBE_EOF\nstty echo\npython3 /tmp/halcyte-gpu-probe.py\n";
  static constexpr const char* testVMExport = "export HALCYTE_TEST_VM=";
  static constexpr const char* sharedWindowsKernelOption = " halcyte.shared_windows=16";
  static constexpr const char* postinstallMarker = "HALCYTE_POSTINSTALL_GRAPHICS_PASS";
  static constexpr const char* failurePrefix = "GPU browser failed: ";

  struct Options {
    std::string storageDir;
    std::int64_t seconds = 120;
    std::int64_t displayScale = 2;
    std::int64_t simultaneousVMs = 1;
    std::optional<std::string> guestProbe;
    std::optional<std::string> profilePickerPreview;
    std::optional<std::string> testProfileDir;
    std::int64_t sharedScanouts = 1;
    std::optional<std::string> chromeFlags;
    std::optional<std::string> kernelOptions;
    std::optional<std::string> saveUpdatedImage;
    bool requireGPUCheck = false;
    bool interactive = false;
    bool nativeChrome = false;
    bool sharedNativeWindows = false;
    std::int64_t sharedNativeWindowCount = 2;
    bool sharedInputCheck = false;
    bool sharedIMECheck = false;
    bool sharedLifecycleCheck = false;
    bool sharedQuitCheck = false;
    bool sharedMenuCheck = false;
    bool liquidTabDetachCheck = false;
    bool liquidClickCheck = false;
    bool sharedMenuRootCloseCheck = false;
    bool historyCompletionCheck = false;
    bool resizeCheck = false;
    std::int64_t resizeWidth = 800;
    std::int64_t resizeHeight = 500;
    bool cursorCheck = false;
    bool menuCheck = false;
    bool inputCheck = false;
    bool frameTrace = false;
    bool stressCheck = false;
    std::optional<std::int64_t> stressVcpus;
    bool withoutAudio = false;
    bool outputOnlyAudio = false;
    bool allowOlderTestImage = false;
    bool profileMetalOffCheck = false;
    bool postinstallCheck = false;
    bool appleVirtioGPU = false;
    std::int64_t checkTimeout = 30;
    std::string url = "chrome://gpu";
  };

  static std::shared_ptr<Options> addOptions(CLI::App& command);
  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment);

  using Timings = GPUBrowserTimings;

  // Throws CommandValidationError with the message of the first broken rule.
  static void validate(const Options& options);
  // Writes the process-scoped keys, checks the host, runs the acceptance run;
  // throws CommandFailure after printing the failure on standard error.
  static void run(const Options& options, GPUTestEnvironment& environment, Timings timings = {});
  static Task<void> browse(Options options, GPUTestEnvironment& environment, Timings timings = {});

  // What VM `vm` (1 first) is typed: the export line, then the upload head,
  // the probe in Base64 and the upload tail.
  static std::string uploadText(int vm, std::string_view probe);
  // The diagnostic line typed into VM 1's console (509 bytes with its line feed).
  static const std::string& diagnosticCommand();
};

}  // namespace halcyte
