#pragma once

// Session VMs for a VM pool on loopback machines running the simulated guest,
// on a manual clock. `drive` moves virtual time only while every guest and
// its console are quiet, so a guest answering a typed line is never raced by
// a time limit, and minutes of waiting pass in a moment of real time.
//
//   testing::SimPoolMachines sim;
//   sim.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=sim-agent 5000"};
//   VMPoolEnvironment env = sim.poolEnvironment();
//   ... sim.drive([&] { return finished; });

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "Platform/vm/loopback_machine.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/vm/mac_address_pool.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

namespace halcyte::testing {

class SimPoolMachines {
 public:
  struct Machine {
    VirtualMachineConfiguration configuration;
    std::vector<std::string> guestArguments;
    std::shared_ptr<VirtualMachine> machine;  // kept for the test's whole length
    LoopbackMachine* loopback = nullptr;
    pid_t pid = -1;
    UniqueFd consoleIn;   // a copy of the guest's console input (read end)
    UniqueFd consoleOut;  // a copy of the guest's console output (write end)
  };

  FakeMainExecutor executor;
  TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  std::shared_ptr<FakeVMNetworkProvider> network = std::make_shared<FakeVMNetworkProvider>();
  // Arguments of the next machines' guest; `argumentsFor`, when set, chooses
  // them per machine (0 first) instead.
  std::vector<std::string> guestArguments;
  std::function<std::vector<std::string>(std::size_t index)> argumentsFor;
  std::vector<std::shared_ptr<Machine>> machines;

  SimPoolMachines() {
    // Session clones go to this test's own temporary directory.
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }

  // Stand-in image files in <dir>/storage that pass the pool's checks.
  std::filesystem::path writeImage() { return writeBootableImage(dir.path()); }

  VMPoolEnvironment poolEnvironment() {
    VMPoolEnvironment env{executor, defaults, host, macPool, network};
    env.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      auto record = std::make_shared<Machine>();
      record->configuration = configuration;
      record->guestArguments = argumentsFor ? argumentsFor(machines.size()) : guestArguments;
      if (!configuration.serialPorts.empty()) {
        record->consoleIn.reset(::dup(configuration.serialPorts[0].guestInput));
        record->consoleOut.reset(::dup(configuration.serialPorts[0].guestOutput));
      }
      LoopbackMachineOptions options;
      options.guestProgram = guestSimulatorPath();
      options.guestArguments = record->guestArguments;
      options.socketRoot = dir.path();
      auto created = LoopbackMachine::create(std::move(configuration), executor, options);
      if (!created) return fail(created.error());
      record->loopback = created->get();
      record->machine = std::shared_ptr<VirtualMachine>(std::move(*created));
      machines.push_back(record);
      return record->machine;
    };
    env.cloneDisk = emptyFileCloner();
    env.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    return env;
  }

  // Turns the loop until `done`, moving virtual time 100 ms at a time
  // whenever the guests are quiet. False after `limit` of real time.
  bool drive(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runPending();
      if (done()) return true;
      bool calm = settle();
      executor.runPending();
      if (done()) return true;
      if (calm) executor.advance(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Every guest process has ended.
  bool guestsGone() {
    refreshPids();
    for (auto& record : machines)
      if (record->pid > 0 && ::kill(record->pid, 0) == 0) return false;
    return true;
  }

  // Machines neither stopped nor ended in error.
  std::size_t runningGuests() const {
    std::size_t count = 0;
    for (auto& record : machines) {
      auto state = record->machine->state();
      count += state != VirtualMachineState::stopped && state != VirtualMachineState::error;
    }
    return count;
  }

 private:
  // The pid is known once a machine has started.
  void refreshPids() {
    for (auto& record : machines)
      if (record->pid <= 0 && record->machine->state() != VirtualMachineState::stopped)
        record->pid = record->loopback->guestProcessID();
  }

  static int pending(int fd) {
    int bytes = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &bytes) != 0) return 0;
    return bytes;
  }

  // Running, or ended and not yet reaped.
  static bool busy(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state == 'R' || state == 'Z' || state == 'D' || state == 't' || state == 'T';
  }

  bool quiet() {
    refreshPids();
    for (auto& record : machines) {
      if (pending(record->consoleIn.get()) > 0 || pending(record->consoleOut.get()) > 0) return false;
      if (record->machine->state() != VirtualMachineState::stopped && busy(record->pid)) return false;
    }
    return true;
  }

  bool settle() {
    for (int i = 0; i < 50; ++i) {
      if (quiet()) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (quiet()) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
};

}  // namespace halcyte::testing
