/*
 * Declares the command line of the GPU browser test and refuses option combinations the run could
 * not carry out. define() binds the options to a shared Options object and returns a closure; when
 * the command is run, that closure validates the parsed values, builds the environment and hands
 * both to run(). Validation comes first, so a refused command line never creates an environment.
 */
#include "halcyte/gpu-commands/gpu_browser.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "halcyte/commands/command_exit.h"

namespace halcyte {

// CLI11 keeps references to these fields and writes them while parsing, after this function has
// returned. The object must therefore stay alive until then; define() ensures it by capturing the
// shared pointer in its closure.
std::shared_ptr<GPUBrowser::Options> GPUBrowser::addOptions(CLI::App& command) {
  auto o = std::make_shared<Options>();
  command.add_option("--storage-dir", o->storageDir)->required();
  // An option that is not given leaves its field untouched, so the initializers in Options serve
  // as the defaults, and the optional fields stay empty.
  command.add_option("--seconds", o->seconds);
  command.add_option("--display-scale", o->displayScale);
  command.add_option("--simultaneous-vms", o->simultaneousVMs);
  command.add_option("--guest-probe", o->guestProbe);
  command.add_option("--profile-picker-preview", o->profilePickerPreview);
  command.add_option("--test-profile-dir", o->testProfileDir);
  command.add_option("--shared-scanouts", o->sharedScanouts);
  command.add_option("--chrome-flags", o->chromeFlags);
  command.add_option("--kernel-options", o->kernelOptions, "Extra kernel options for this explicitly selected test image.");
  command.add_option("--save-updated-image", o->saveUpdatedImage);
  command.add_flag("--require-gpu-check", o->requireGPUCheck);
  command.add_flag("--interactive", o->interactive);
  command.add_flag("--native-chrome", o->nativeChrome);
  command.add_flag("--shared-native-windows", o->sharedNativeWindows);
  command.add_option("--shared-native-window-count", o->sharedNativeWindowCount,
                     "Initial native windows for a matched shared-VM benchmark.");
  command.add_flag("--shared-input-check", o->sharedInputCheck);
  command.add_flag("--shared-ime-check", o->sharedIMECheck);
  command.add_flag("--shared-lifecycle-check", o->sharedLifecycleCheck);
  command.add_flag("--shared-quit-check", o->sharedQuitCheck);
  command.add_flag("--shared-menu-check", o->sharedMenuCheck);
  command.add_flag("--liquid-tab-detach-check", o->liquidTabDetachCheck);
  command.add_flag("--liquid-click-check", o->liquidClickCheck,
                   "Check that one click on the current tab does not edit its address.");
  command.add_flag("--shared-menu-root-close-check", o->sharedMenuRootCloseCheck);
  command.add_flag("--history-completion-check", o->historyCompletionCheck);
  command.add_flag("--resize-check", o->resizeCheck);
  command.add_option("--resize-width", o->resizeWidth);
  command.add_option("--resize-height", o->resizeHeight);
  command.add_flag("--cursor-check", o->cursorCheck);
  command.add_flag("--menu-check", o->menuCheck);
  command.add_flag("--input-check", o->inputCheck);
  command.add_flag("--frame-trace", o->frameTrace);
  command.add_flag("--stress-check", o->stressCheck);
  command.add_option("--stress-vcpus", o->stressVcpus);
  command.add_flag("--without-audio", o->withoutAudio);
  command.add_flag("--output-only-audio", o->outputOnlyAudio);
  command.add_flag("--allow-older-test-image", o->allowOlderTestImage);
  command.add_flag("--profile-metal-off-check", o->profileMetalOffCheck,
                   "Check a profile opt-out against a pool prewarmed for the GPU renderer.");
  command.add_flag("--postinstall-check", o->postinstallCheck,
                   "Verify postinstall imports the validated guest graphics marker in the selected test image.");
  command.add_flag("--apple-virtio-gpu", o->appleVirtioGPU,
                   "Benchmark QEMU’s own virtio GPU device, without the GPU renderer.");
  command.add_option("--check-timeout", o->checkTimeout);
  command.add_option("--url", o->url);
  return o;
}

// Uses the platform's own environment; the other overload lets a caller supply a different one.
SubcommandRun GPUBrowser::define(CLI::App& command) { return define(command, GPUTestEnvironment::platform); }

SubcommandRun GPUBrowser::define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment) {
  auto options = addOptions(command);
  return [options, environment] {
    validate(*options);
    // The post-install check opens no window.
    auto made = environment(!options->postinstallCheck);
    // run() takes the environment by reference, so it is kept in a local that lives until the run
    // returns.
    run(*options, made);
  };
}

// Each refusal throws, so the order of the rules decides which message is shown when several are
// broken. The rules on combinations come before most of the plain range checks.
void GPUBrowser::validate(const Options& o) {
  auto refuse = [](const char* message) { throw CommandValidationError(message); };
  // The defaults are two windows and one scanout, so --shared-native-windows alone is refused. It
  // needs --shared-scanouts 2 or more, or a window count of 1.
  if (o.sharedNativeWindows && (o.sharedNativeWindowCount < 1 || o.sharedNativeWindowCount > o.sharedScanouts))
    refuse("Initial window count must fit the shared scanout capacity");
  if (o.sharedQuitCheck && !o.sharedNativeWindows) refuse("Shared quit check requires native shared windows");
  if (o.historyCompletionCheck && !(o.sharedNativeWindows && o.nativeChrome && o.seconds >= 60))
    refuse("History completion check requires shared native chrome and 60 seconds");
  // The window count defaults to 2, so this check needs it set to 1 explicitly. With at least two
  // scanouts, one is then left beside the initial window.
  if (o.liquidTabDetachCheck && !(o.sharedNativeWindows && o.nativeChrome && o.sharedScanouts >= 2 &&
                                  o.sharedNativeWindowCount == 1 && o.seconds >= 60))
    refuse("Liquid tab check needs native shared windows, one initial window, two scanouts and 60 seconds");
  if (o.sharedMenuRootCloseCheck && !(o.sharedMenuCheck && o.seconds >= 60))
    refuse("Root-close menu check requires menu check and at least 60 seconds");
  if (o.sharedMenuCheck && !(o.sharedNativeWindows && o.sharedScanouts >= 3 && o.seconds >= 40))
    refuse("Shared menu check requires at least three scanouts and 40 seconds");
  // Exactly two scanouts are required here, while the shared menu check above needs at least
  // three, so the two checks can never be combined in one run.
  if (o.sharedInputCheck && !(o.sharedNativeWindows && o.nativeChrome && o.sharedScanouts == 2 && o.seconds >= 60))
    refuse("Shared input check requires native Chrome, two shared native windows and at least 60 seconds");
  if (o.sharedIMECheck && !o.sharedInputCheck) refuse("IME check requires shared input check");
  // The input check's own rule has already passed at this point, so its window, Chrome and scanout
  // conditions hold here too. Only the minimum duration rises, from 60 to 90 seconds.
  if (o.sharedLifecycleCheck && !(o.sharedInputCheck && o.seconds >= 90))
    refuse("Lifecycle check requires shared input check and at least 90 seconds");
  // Applies to every run, with or without shared windows. The rules above set mostly lower bounds,
  // so a count of 20 can pass them and is refused here.
  if (o.sharedScanouts < 1 || o.sharedScanouts > 16) refuse("Scanouts must be 1 through 16");
  if (o.displayScale != 1 && o.displayScale != 2) refuse("Invalid display scale");
  if (o.resizeWidth < 64 || o.resizeWidth > 4096 || o.resizeHeight < 64 || o.resizeHeight > 4096)
    refuse("Invalid resize dimensions");
  if (o.simultaneousVMs < 1 || o.simultaneousVMs > 4) refuse("Simultaneous VMs must be between 1 and 4");
  if (o.seconds < 1 || o.seconds > 3600) refuse("Invalid duration");
  // The timeout must fit into the run. Its default is 30, so --seconds 20 alone is refused unless
  // --check-timeout is lowered as well.
  if (o.checkTimeout < 1 || o.checkTimeout > 3600 || o.checkTimeout > o.seconds) refuse("Invalid check timeout");
  if (o.saveUpdatedImage) {
    // Anything at the path (a dangling link too) is refused.
    std::error_code ec;
    // symlink_status looks at the link itself, not at its target. If the path cannot be examined,
    // the type is not not_found either, so that is refused too.
    if (std::filesystem::symlink_status(*o.saveUpdatedImage, ec).type() != std::filesystem::file_type::not_found)
      refuse("Updated image output must be a new directory");
  }
  if (o.requireGPUCheck && !(o.guestProbe && o.seconds >= 30))
    refuse("GPU acceptance requires a guest probe and at least 30 seconds");
}

}  // namespace halcyte
