#pragma once

// Boot detection on a VM's serial console: waits for a login or root prompt,
// types the boot command once, and then feeds all later output to the VM's
// SerialWaiter. Completion runs on the main sequence, `settleDelay` after the
// prompt, or at `bootLimit` without one (the waiter is handed over either way).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "SandboxEngine/vm/boot_prompt_scan.h"
#include "SandboxEngine/vm/console_reader.h"
#include "SandboxEngine/vm/serial_waiter.h"

namespace halcyte {

struct BootTimings {
  MainExecutor::Duration bootLimit = std::chrono::seconds(60);  // time allowed until a prompt shows
  MainExecutor::Duration settleDelay = std::chrono::milliseconds(500);  // after the prompt, before handing over
};

class BootDetector : public std::enable_shared_from_this<BootDetector> {
 public:
  using Completion = std::function<void(std::shared_ptr<SerialWaiter> waiter, bool promptSeen)>;

  // Starts reading `consoleOutput`; types `command` + "\n" into `consoleInput`
  // (not owned) once a prompt ("localhost:~#" or "login:") appears.
  static std::shared_ptr<BootDetector> start(MainExecutor& executor, UniqueFd consoleOutput, int consoleInput,
                                             std::string command, BootTimings timings, Completion done);

  // Stops the reader before anything else goes: its handler uses this object.
  ~BootDetector();

  // Stops reading the console (retirement); pending waits then only time out.
  void stop();

  const std::shared_ptr<SerialWaiter>& waiter() const { return waiter_; }

 private:
  BootDetector(MainExecutor& executor) : executor_(executor), waiter_(SerialWaiter::create(executor)) {}
  void onText(std::string_view text);
  // Marks the boot resolved; true for the one caller that got there first.
  bool resolve();

  MainExecutor& executor_;
  std::shared_ptr<SerialWaiter> waiter_;
  ConsoleReader reader_;
  int consoleInput_ = -1;
  std::string command_;
  BootTimings timings_;
  Completion done_;
  MainExecutor::Clock::time_point started_;
  MainExecutor::TimerId limitTimer_ = 0;

  std::mutex mutex_;
  bool resolved_ = false;
  BootPromptScan prompts_;
};

}  // namespace halcyte
