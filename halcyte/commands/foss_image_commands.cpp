#include "halcyte/commands/foss_image_commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/terminal_progress.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

namespace {

// The free-software image does not depend on the build host's layout, locale or display.
LocalBuildRequest fossBuild() {
  LocalBuildRequest request;
  request.diskSizeMB = 5120;
  request.keyboardLayout = "us";
  request.naturalScrolling = true;
  request.locale = "en_US";
  request.displayScale = 2;
  request.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
  request.fossOnly = true;
  return request;
}

Task<void> buildImageThenProvisioner(MainExecutor& executor, std::shared_ptr<InstallationEngine> engine,
                                     TerminalProgress& progress) {
  InstallationEngine::Progress report = [&progress](const ProgressEvent& event) { progress.handle(event); };
  auto token = CancellationToken::none();
  auto building = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->createBaseImage(fossBuild(), token, report, std::move(done));
  });
  std::exception_ptr error = co_await building;
  // The provisioner is not built over a failed image.
  if (error) std::rethrow_exception(error);
  auto provisioning = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->buildProvisioner(token, report, std::move(done));
  });
  error = co_await provisioning;
  if (error) std::rethrow_exception(error);
}

Task<void> provisionerOnly(MainExecutor& executor, std::shared_ptr<InstallationEngine> engine,
                           TerminalProgress& progress) {
  InstallationEngine::Progress report = [&progress](const ProgressEvent& event) { progress.handle(event); };
  auto token = CancellationToken::none();
  auto provisioning = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->buildProvisioner(token, report, std::move(done));
  });
  std::exception_ptr error = co_await provisioning;
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::string InitFossImage::buildInfo(std::chrono::system_clock::time_point builtAt) {
  double seconds = std::chrono::duration<double>(builtAt.time_since_epoch()).count();
  nlohmann::json info = {
      {"alpineRelease", LinuxImageManager::alpineRelease},
      {"builtAt", formatISO8601(seconds)},
      {"description", LinuxImageManager::imageDescription},
      {"version", LinuxImageManager::imageVersion},
  };
  return info.dump(2) + "\n";  // std::map keys: sorted
}

void InitFossImage::run(const Options& options, const ImageCommandEnvironment& environment) {
  auto dir = commandPath(options.output);
  std::filesystem::create_directories(dir);  // throws when it cannot be created
  LinuxImageManager manager(dir);
  auto engine = environment.makeEngine(dir, std::nullopt);
  printLine(environment.out, "=== Halcyte: FOSS browser image build (publish pipeline) ===");

  AsioMainExecutor executor;
  TerminalProgress progress(environment.err);
  auto error = runToCompletion(executor, buildImageThenProvisioner(executor, engine, progress));
  progress.finish();
  if (error) std::rethrow_exception(error);

  auto written = writeFileAtomically(dir / "build-info.json", buildInfo(environment.wallClock()));
  if (!written) throw std::runtime_error(written.error().description());
  printLine(environment.out, "Free-software browser image ready: " + manager.linuxDiskURL().string());
}

SubcommandRun InitFossImage::define(CLI::App& command) {
  return define(command, ImageCommandEnvironment::platform());
}

SubcommandRun InitFossImage::define(CLI::App& command, ImageCommandEnvironment environment) {
  auto options = std::make_shared<Options>();
  command
      .add_option("--output", options->output,
                  "Directory the artifacts land in (linux-base.img, vmlinuz, initrd, build-info.json, "
                  "provisioner-vmlinuz, provisioner-initrd).")
      ->required();
  return [options, environment = std::move(environment)] { run(*options, environment); };
}

void BuildProvisioner::run(const Options& options, const ImageCommandEnvironment& environment) {
  // The directory is not created: the pipeline names one that exists.
  auto dir = commandPath(options.output);
  LinuxImageManager manager(dir);
  auto engine = environment.makeEngine(dir, std::nullopt);

  AsioMainExecutor executor;
  TerminalProgress progress(environment.err);
  auto error = runToCompletion(executor, provisionerOnly(executor, engine, progress));
  progress.finish();
  if (error) std::rethrow_exception(error);
  printLine(environment.out, "Provisioner ready: " + manager.provisionerKernelURL().string() + " + " +
                             manager.provisionerInitrdURL().string());
}

SubcommandRun BuildProvisioner::define(CLI::App& command) {
  return define(command, ImageCommandEnvironment::platform());
}

SubcommandRun BuildProvisioner::define(CLI::App& command, ImageCommandEnvironment environment) {
  auto options = std::make_shared<Options>();
  command
      .add_option("--output", options->output, "Directory the provisioner-vmlinuz / provisioner-initrd pair lands in.")
      ->required();
  return [options, environment = std::move(environment)] { run(*options, environment); };
}

}  // namespace halcyte
