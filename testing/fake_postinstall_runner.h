#pragma once

// A post-install run without a VM: records what it was asked to do, reports
// a console line as the guest would, and then succeeds with scripted
// capability bytes or fails with a scripted error.

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SandboxEngine/image/postinstall_runner.h"

namespace halcyte::testing {

class FakePostinstallRunner : public PostinstallRunner {
 public:
  struct Call {
    std::vector<std::string> stepUUIDs;
    std::filesystem::path targetDisk;
    bool targetExisted = false;
    bool copyFonts = false;
    std::optional<ImagePersonalization> personalize;
    std::optional<InstallerEnvironment> environmentOverride;
  };

  std::optional<std::string> capabilities;  // returned on success
  std::exception_ptr failure;               // thrown instead when set
  std::vector<Call> calls;

  std::optional<std::string> runPostinstall(const std::vector<PostinstallStep>& steps,
                                            const std::filesystem::path& targetDisk, bool copyFonts,
                                            const std::optional<ImagePersonalization>& personalize,
                                            const std::optional<InstallerEnvironment>& environmentOverride,
                                            const Progress& progress, const CancellationToken&) override {
    Call call;
    for (const auto& step : steps) call.stepUUIDs.push_back(step.uuid);
    call.targetDisk = targetDisk;
    std::error_code ec;
    call.targetExisted = std::filesystem::exists(targetDisk, ec);
    call.copyFonts = copyFonts;
    call.personalize = personalize;
    call.environmentOverride = environmentOverride;
    calls.push_back(std::move(call));
    if (progress) progress(ProgressEvent::consoleOutput("[browser-postinstall] all done\n"));
    if (failure) std::rethrow_exception(failure);
    return capabilities;
  }
};

}  // namespace halcyte::testing
