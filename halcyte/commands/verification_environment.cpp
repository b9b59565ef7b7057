/*
 * Builds the set of collaborators the verification commands run on, and turns their coroutines
 * into one blocking call. The executor pointer and runUntil borrow from a single shared parts
 * block, which the environment's owner field keeps alive. A command hands its task to
 * runOnMainSequence, which turns the executor on the calling thread until the task ends and
 * returns the failure instead of throwing it.
 */
#include "halcyte/commands/verification_environment.h"

#include "Platform/core/asio_main_executor.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/linux_installation_engine.h"

namespace halcyte {

namespace {

struct VerificationPlatformParts {
  AsioMainExecutor executor;
  SecretServiceKeychain keychain;
  // Declared last because its initializer uses the executor and the keychain, and members are
  // built in declaration order.
  AppState::Environment app;

  VerificationPlatformParts()
      : app(AppState::platformEnvironment(executor, UserDefaults::standard(), HostSettings::current(), keychain)) {}
};

}  // namespace

VerificationEnvironment VerificationEnvironment::platform() {
  auto parts = std::make_shared<VerificationPlatformParts>();
  VerificationEnvironment environment;
  environment.executor = &parts->executor;
  AsioMainExecutor* executor = &parts->executor;
  // The condition is tested before each slice, so work that has already ended returns without
  // turning the executor.
  environment.runUntil = [executor](const std::function<bool()>& done) {
    while (!done()) executor->runFor(std::chrono::milliseconds(100));
  };
  environment.poolEnvironment = parts->app.poolEnvironment;
  environment.makeEngine = [](const std::filesystem::path& storageDir) {
    return std::make_shared<LinuxInstallationEngine>(storageDir, std::nullopt);
  };
  environment.baselineCatalog = [] { return ImageDistribution::browser().loadBaseline(); };
  environment.defaultStorageDirectory = [] { return VMConfig::defaultStorageDirectory(); };
  environment.owner = parts;
  return environment;
}

std::exception_ptr runOnMainSequence(VerificationEnvironment& environment, Task<void> work) {
  bool done = false;
  std::exception_ptr error;
  // The callback writes to this function's locals by reference, which holds because runUntil does
  // not return before done is set.
  spawn(std::move(work), [&](std::exception_ptr failure) {
    error = failure;
    done = true;
  });
  environment.runUntil([&] { return done; });
  return error;
}

std::string errorDescription(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // The type behind an exception_ptr shows only by rethrowing it; SandboxError comes first so
    // that its own description is used.
    std::rethrow_exception(error);
  } catch (const SandboxError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

void printLine(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace halcyte
