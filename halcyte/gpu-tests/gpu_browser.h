#pragma once

// `halcyte gpu-browser`: the acceptance harness of the paravirtual GPU path.
// Its 42 options in order, their defaults and help texts, and the validation
// of their combinations (the first broken rule ends it with its message).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halcyte/app/halcyte_command.h"
#include "halcyte/gpu-tests/gpu_test_environment.h"

namespace halcyte {

class GPUBrowser {
 public:
  static constexpr const char* name = "gpu-browser";
  static constexpr const char* abstract = "Run a browser with the experimental sandboxed VirGL/OpenGL device.";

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
  static HalcyteCommand::Run define(CLI::App& command);
  static HalcyteCommand::Run define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment);

  // Throws CommandValidationError with the message of the first broken rule.
  static void validate(const Options& options);
};

}  // namespace halcyte
