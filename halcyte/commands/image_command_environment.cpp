/*
 * Supplies the real engine, storage root and clock to the image commands, and joins the engine's
 * callback-style operations to commands that block until they are done. awaitEngine turns one
 * operation into an awaitable error value; a task built from such awaits goes to runToCompletion,
 * which turns the executor until the task has ended and hands back its error.
 */
#include "halcyte/commands/image_command_environment.h"

#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/linux_installation_engine.h"

namespace halcyte {

ImageCommandEnvironment ImageCommandEnvironment::platform() {
  ImageCommandEnvironment environment;
  environment.makeEngine = [](const std::filesystem::path& storageDir,
                               const std::optional<std::filesystem::path>& catalogSupportDir) {
    return std::make_shared<LinuxInstallationEngine>(storageDir, catalogSupportDir);
  };
  environment.defaultStorageDirectory = [] { return VMConfig::defaultStorageDirectory(); };
  environment.wallClock = [] { return std::chrono::system_clock::now(); };
  return environment;
}

std::filesystem::path commandPath(const std::string& path) { return std::filesystem::absolute(path); }

std::exception_ptr runToCompletion(AsioMainExecutor& executor, Task<void> operation) {
  bool done = false;
  std::exception_ptr error;
  // The callback writes to locals of this frame by reference; the loop below waits for done, so
  // error is set by the time it is returned.
  spawn(std::move(operation), [&](std::exception_ptr failure) {
    error = failure;
    done = true;
  });
  while (!done) executor.runFor(std::chrono::milliseconds(100));
  return error;
}

Task<std::exception_ptr> awaitEngine(MainExecutor& executor,
                                     std::function<void(InstallationEngine::Completion)> start) {
  auto ended = awaitCallback<std::exception_ptr>(executor, [start](std::function<void(std::exception_ptr)> resume) {
    try {
      start([resume](std::exception_ptr error) { resume(error); });
    } catch (...) {
      // A start that throws is reported through the same resume path, so the awaiting coroutine
      // sees one kind of failure and does not wait for a completion that will not come.
      resume(std::current_exception());
    }
  });
  co_return co_await ended;
}

}  // namespace halcyte
