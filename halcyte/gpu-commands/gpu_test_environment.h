#pragma once

// What the GPU commands (`gpu-demo`, `gpu-browser`, `multi-gpu-browser`)
// work with: their output streams, the main sequence and how the command's
// main thread turns it, the user defaults whose argument domain takes their
// process-scoped keys, the renderer program, the host's capability, and the
// VM pool's collaborators, the session windows, the image engine, the
// standard input of an interactive run and the process environment.
// `platform()` gives the real ones on Qt's loop; tests pass a manual clock,
// simulated guests, scripted GPU sessions and a scripted renderer.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/core/task.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/vm/serial_waiter.h"
#include "halcyte/app-state/installation_engine.h"
#include "halcyte/commands/verification_environment.h"  // printLine, errorDescription
#include "halcyte/delegate/gui_app_delegate.h"  // SessionFactory

namespace halcyte {

// A failed check of a test command: its description is the message alone.
struct GPUTestFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The renderer as the demonstration drives it: one command at a time, each
// completion exactly once; stop() ends it for good.
struct GPURendererConnection {
  std::function<void(std::vector<std::uint8_t> command, MacOS27RendererClient::Completion completion)> execute;
  std::function<void()> stop;
};

struct GPUTestEnvironment {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  MainExecutor* executor = nullptr;
  UserDefaults* defaults = nullptr;
  // Turns the main sequence until `done()` holds.
  std::function<void(const std::function<bool()>& done)> runUntil;
  // Cancelled when the process is asked to end (SIGTERM, SIGINT, SIGHUP):
  // the runs then take their clean-up path.
  CancellationToken quit;
  // Why this host cannot run the renderer at all, or none when it can.
  std::function<std::optional<std::string>()> rendererUnavailable;
  // Why this host cannot boot VMs with the paravirtual GPU, or none.
  std::function<std::optional<std::string>()> gpuVMUnavailable;
  // Starts the renderer and checks its version; blocks for the handshake, so
  // it runs on a worker thread.
  std::function<Result<GPURendererConnection, GPUError>()> connectRenderer;
  std::function<VMPoolEnvironment()> poolEnvironment;
  // Where profile secrets live (read by the profile opt-out check; none is read without a profile).
  Keychain* keychain = nullptr;
  // The browser window of a claimed VM (gpu-browser).
  GUIAppDelegate::SessionFactory makeSession;
  // The image engine over a storage directory (gpu-browser's post-install check).
  std::function<std::shared_ptr<InstallationEngine>(const std::filesystem::path& storageDir)> makeEngine;
  // Renders the profile picker's preview to a PNG file; throws on failure.
  std::function<void(const std::filesystem::path& path)> renderPickerPreview;
  // What an interactive run forwards to the primary VM's console.
  int standardInput = 0;
  // The process environment (HALCYTE_GPU_CAPTURE_TRACE).
  std::function<std::optional<std::string>(const char* name)> environmentVariable = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // The disk tool that flattens a qcow2 overlay.
  std::string qemuImg = "qemu-img";
  // Keeps what the functions above refer to alive.
  std::shared_ptr<void> owner;

  // The real ones, on a Qt application made here (on the calling thread): a
  // QApplication when the run opens windows (it then needs a display), a
  // QCoreApplication otherwise, so a headless run never meets the window system.
  static GPUTestEnvironment platform(bool windowed);
};

// Runs `work` as one task on the environment's main sequence, turning it until
// the task has ended; answers its error (null on success).
std::exception_ptr runOnMainSequence(GPUTestEnvironment& environment, Task<void> work);

// Suspends until a console line begins with `marker` (counting lines since
// the waiter's line record began), `timeout` passes or `cancel` is
// cancelled: true when the line came first.
Task<bool> awaitMarkerLine(MainExecutor& executor, std::shared_ptr<SerialWaiter> waiter, std::string marker,
                           MainExecutor::Duration timeout, CancellationToken cancel = CancellationToken::none());

// The gate of the commands: a HostConditionError (status 1, no usage) with
// "Requires the GPU renderer: " and the reason.
void requireCapability(const std::function<std::optional<std::string>()>& probe);

}  // namespace halcyte
