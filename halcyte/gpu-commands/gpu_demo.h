#pragma once

// `halcyte gpu-demo`: drives the GPU renderer directly, without a VM. Seven
// virtio-gpu control commands clear a 64 x 64 render target to opaque red
// and show it; every reply must be success-without-data, and the frame the
// renderer hands back (the most recent one any reply carried) must be
// 64 x 64 with its first pixel exactly blue 0, green 0, red 255, alpha 255.
// Unless headless, the frame is then shown in a window through the host
// frame view for `--seconds`, and the view must have completed a frame.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/task.h"
#include "halcyte/commands/subcommand_run.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

class GPUDemo {
 public:
  static constexpr const char* name = "gpu-demo";
  static constexpr const char* abstract = "Demonstrate the experimental sandboxed OpenGL renderer.";
  static constexpr std::uint64_t fenceID = 123;
  static constexpr std::uint32_t side = 64;

  struct Options {
    bool headless = false;
    std::int64_t seconds = 30;
  };

  static std::shared_ptr<Options> addOptions(CLI::App& command);
  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment);

  // Throws CommandValidationError for an option value out of range.
  static void validate(const Options& options);
  // Validation, the renderer gate, the demonstration; returns on a pass and
  // throws CommandFailure (after the failure line) otherwise.
  static void run(const Options& options, GPUTestEnvironment& environment);

  // The seven commands, in order.
  static std::vector<std::vector<std::uint8_t>> demonstrationCommands();
  static Task<void> demonstrate(Options options, GPUTestEnvironment& environment);
};

}  // namespace halcyte
