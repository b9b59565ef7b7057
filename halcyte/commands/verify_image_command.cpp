/*
 * Boots one image through the installation engine and turns the outcome into a pass line or an
 * exception. The three paths are checked first, then a small coroutine wraps the engine's callback
 * interface and runs on the main sequence while the calling thread waits. The define overloads
 * bind the command-line options and differ only in where the environment comes from.
 */
#include "halcyte/commands/verify_image_command.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/option_checks.h"

namespace halcyte {

namespace fs = std::filesystem;

// Chosen at compile time from the target architecture; the result is a string literal, so callers
// need not free or copy it.
const char* hostArchitectureName() {
#if defined(__aarch64__)
  return "ARM64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "host-architecture";
#endif
}

std::string VerifyImage::kernelHelp() {
  return std::string("Path to the raw ") + hostArchitectureName() + " kernel (vmlinuz artifact).";
}

void VerifyImage::run(const Options& options, VerificationEnvironment& environment) {
  fs::path disk = commandPath(options.disk);
  fs::path kernel = commandPath(options.kernel);
  fs::path initrd = commandPath(options.initrd);
  for (const fs::path* file : {&disk, &kernel, &initrd}) {
    // With an error code, exists does not throw: a path that cannot be examined is reported as a
    // missing file.
    std::error_code ec;
    if (!fs::exists(*file, ec)) throw CommandValidationError("no file at " + file->string());
  }

  // The engine works over the directory that holds the disk image.
  auto engine = environment.makeEngine(disk.parent_path());
  double timeout = static_cast<double>(options.timeout);
  std::FILE* err = environment.err;
  // Only the text messages: the guest's console is not echoed.
  InstallationEngine::Progress progress = [err](const ProgressEvent& event) {
    if (event.kind == ProgressEvent::Kind::message) printLine(err, "[verify-image] " + event.text);
  };
  // The lambda captures nothing and takes its inputs as parameters, because parameters are copied
  // into the coroutine frame while captures would stay in the closure object.
  auto verifying = [](MainExecutor& executor, std::shared_ptr<InstallationEngine> engine, fs::path disk,
                      fs::path kernel, fs::path initrd, double timeout,
                      InstallationEngine::Progress progress) -> Task<void> {
    // The start function copies what it needs, and the completion's error becomes the result of
    // the co_await, null on success.
    auto ended = awaitEngine(executor, [=](InstallationEngine::Completion done) {
      engine->verifyImageBoots(disk, kernel, initrd, timeout, CancellationToken::none(), progress, std::move(done));
    });
    std::exception_ptr error = co_await ended;
    if (error) std::rethrow_exception(error);
  };
  auto error = runOnMainSequence(environment, verifying(*environment.executor, engine, disk, kernel, initrd,
                                                        timeout, std::move(progress)));
  if (error) std::rethrow_exception(error);
  printLine(environment.out, "Image boot verification passed: " + disk.string());
}

SubcommandRun VerifyImage::define(CLI::App& command) { return define(command, VerificationEnvironment::platform); }

SubcommandRun VerifyImage::define(CLI::App& command, std::function<VerificationEnvironment()> environment) {
  // Shared with the returned callback, since the parser fills the fields only after define has
  // returned.
  auto options = std::make_shared<Options>();
  command.add_option("--disk", options->disk, "Path to the disk image to boot (a disposable clone).")
      ->required()
      ->check(filePath("--disk"));
  command.add_option("--kernel", options->kernel, kernelHelp())->required()->check(filePath("--kernel"));
  command.add_option("--initrd", options->initrd, "Path to the initramfs (initrd artifact).")
      ->required()
      ->check(filePath("--initrd"));
  // default_str only sets the text shown in the help; the value itself comes from the Options
  // initializer, so the two must be changed together.
  command.add_option("--timeout", options->timeout, "Boot timeout in seconds.")
      ->default_str("300")
      ->check(CLI::Range(std::int64_t(0), kLongestWaitSeconds));
  return [options, environment = std::move(environment)] {
    auto env = environment();
    run(*options, env);
  };
}

}  // namespace halcyte
