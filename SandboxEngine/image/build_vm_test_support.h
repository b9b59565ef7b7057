#pragma once

// Build VMs on the loopback machine for the image tests: each machine runs
// the simulated guest with the test's arguments, on the manual clock. The
// driver moves virtual time only while the guest and the console are quiet,
// so a real guest answering a typed line is never raced by a silence limit.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "Platform/vm/loopback_machine.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// An operation's outcome as a test compares it: "success", the SandboxError's
// description, "cancelled", or "other: " and the message.
inline std::string describe(const std::exception_ptr& error) {
  if (!error) return "success";
  try {
    std::rethrow_exception(error);
  } catch (const SandboxError& e) {
    return e.description();
  } catch (const OperationCancelled&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "unknown";
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SimBuildVMs {
 public:
  struct Machine {
    VirtualMachineConfiguration configuration;
    std::vector<std::string> guestArguments;
    LoopbackMachine* machine = nullptr;  // while it exists
    pid_t pid = -1;
    UniqueFd consoleIn;   // a copy of the guest's console input (read end)
    UniqueFd consoleOut;  // a copy of the guest's console output (write end)
    int hardStops = 0;
  };

  FakeMainExecutor executor;
  TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  // Arguments of the next machines' guest; `argumentsFor`, when set, chooses
  // them by the machine's configuration instead.
  std::vector<std::string> guestArguments = {"--login", "root"};
  std::function<std::vector<std::string>(const VirtualMachineConfiguration&)> argumentsFor;
  // The network each VM gets: a fake filter, and this gateway for the proxy.
  std::optional<std::string> guestProxyHost;
  std::vector<std::shared_ptr<FakeVMNetworkAttachment>> filters;
  // Runs when a machine is created (the step share can be looked at then).
  std::function<void(const VirtualMachineConfiguration&)> onCreate;
  std::vector<std::shared_ptr<Machine>> machines;

  std::filesystem::path storage() const { return dir / "storage"; }
  std::filesystem::path resources() const { return dir / "resources"; }

  SimBuildVMs() {
    std::filesystem::create_directories(storage());
    std::filesystem::create_directories(resources() / "vm-setup" / "configs");
    std::ofstream(resources() / "vm-setup" / "postinstall.sh") << "exit 0\n";
    std::ofstream(resources() / "vm-setup" / "configs" / "graphics-capabilities.json")
        << R"({"configVersion": 1, "graphicsBackends": ["software", "virgl"]})";
  }

  // Netboot files in the storage root, so that nothing is downloaded.
  void writeNetbootFiles() {
    std::ofstream(storage() / "netboot-vmlinuz") << "KERNEL";
    std::ofstream(storage() / "netboot-initramfs") << "INITRAMFS";
  }

  BuildVMServices services() {
    BuildVMServices services(executor, [this](const VirtualMachineConfiguration& configuration)
                                           -> Result<BuildMachine, VirtualMachineFailure> {
      auto record = std::make_shared<Machine>();
      record->configuration = configuration;
      record->guestArguments = argumentsFor ? argumentsFor(configuration) : guestArguments;
      LoopbackMachineOptions options;
      options.guestProgram = guestSimulatorPath();
      options.guestArguments = record->guestArguments;
      options.socketRoot = dir.path();
      auto created = LoopbackMachine::create(configuration, executor, options);
      if (!created) return fail(created.error());
      record->machine = created->get();
      if (!configuration.serialPorts.empty()) {
        record->consoleIn.reset(::dup(configuration.serialPorts[0].guestInput));
        record->consoleOut.reset(::dup(configuration.serialPorts[0].guestOutput));
      }
      machines.push_back(record);
      if (onCreate) onCreate(configuration);
      BuildMachine built;
      built.machine = std::make_unique<Tracked>(std::move(*created), record);
      return built;
    });
    services.makeNetwork = [this] {
      auto filter = std::make_shared<FakeVMNetworkAttachment>();
      filters.push_back(filter);
      ProvisionerNetwork network;
      network.device = VirtualMachineConfiguration::NetworkDevice{
          VirtualMachineConfiguration::FileHandleNetworkAttachment{filter->vmDescriptor()}, std::nullopt};
      network.filter = filter;
      network.guestProxyHost = guestProxyHost;
      return network;
    };
    // The machine's real free space plays no part.
    services.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    services.defaults = &defaults;
    services.resources = resources();
    services.processorCount = 8;
    services.netboot.cdnOrigin = "https://cdn.example";
    services.netboot.architecture = "x86_64";
    services.fontFolders = {dir / "fonts-system", dir / "fonts-local"};
    return services;
  }

  // Turns the loop until `done`, moving virtual time one console poll at a time
  // whenever the guest and its console are quiet. False after `limit` of
  // real time.
  bool drive(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      executor.runPending();
      if (done()) return true;
      bool calm = settle();
      executor.runPending();
      if (done()) return true;
      if (calm) executor.advance(std::chrono::milliseconds(500));
    }
    return false;
  }

  // Runs `task` to its end on the virtual clock; its error, if any.
  std::exception_ptr run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    bool finished = false;
    std::exception_ptr error;
    spawn(std::move(task), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    if (!drive([&] { return finished; }, limit)) return std::make_exception_ptr(std::runtime_error("did not end"));
    return error;
  }

  // Runs a blocking operation on a worker thread while the loop turns.
  std::exception_ptr runBlocking(const std::function<void()>& operation,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        operation();
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    });
    bool ended = drive([&] { return finished.load(); }, limit);
    if (!ended) {
      worker.detach();
      return std::make_exception_ptr(std::runtime_error("did not end"));
    }
    worker.join();
    return error;
  }

  MainExecutor::Clock::time_point now() const { return executor.now(); }

  // Every guest process has ended.
  bool guestsGone() const {
    for (auto& record : machines)
      if (record->pid > 0 && ::kill(record->pid, 0) == 0) return false;
    return true;
  }

 private:
  // Forwards to the loopback machine and remembers its guest's pid.
  class Tracked final : public VirtualMachine {
   public:
    Tracked(std::unique_ptr<LoopbackMachine> machine, std::shared_ptr<Machine> record)
        : machine_(std::move(machine)), record_(std::move(record)) {}
    ~Tracked() override { record_->machine = nullptr; }
    VirtualMachineState state() const override { return machine_->state(); }
    void start(Completion done) override {
      machine_->start([this, done = std::move(done)](Result<void, VirtualMachineFailure> result) {
        record_->pid = machine_->guestProcessID();
        done(result);
      });
    }
    void pause(Completion done) override { machine_->pause(std::move(done)); }
    void resume(Completion done) override { machine_->resume(std::move(done)); }
    Result<void, VirtualMachineFailure> requestStop() override { return machine_->requestStop(); }
    void stop(Completion done) override {
      ++record_->hardStops;
      machine_->stop(std::move(done));
    }
    Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) override {
      return machine_->setMemoryBalloonTarget(bytes);
    }
    std::uint64_t memoryBalloonTarget() const override { return machine_->memoryBalloonTarget(); }
    SocketDevice* socketDevice() override { return machine_->socketDevice(); }

   private:
    std::unique_ptr<LoopbackMachine> machine_;
    std::shared_ptr<Machine> record_;
  };

  static int pending(int fd) {
    int bytes = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &bytes) != 0) return 0;
    return bytes;
  }

  // Running, or ended and not yet reaped (the machine has yet to learn it).
  static bool busy(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    // Running, exiting (zombie), in uninterruptible I/O, or held by a tracer
    // (the sanitizer's leak check at exit): the guest has not settled.
    return state == 'R' || state == 'Z' || state == 'D' || state == 't' || state == 'T';
  }

  bool quiet() const {
    for (auto& record : machines) {
      if (!record->machine) continue;
      if (pending(record->consoleIn.get()) > 0 || pending(record->consoleOut.get()) > 0) return false;
      if (busy(record->pid)) return false;
    }
    return true;
  }

  // Waits (briefly, in real time) until the guests have answered what they
  // were sent and the console reader has taken their output; false when
  // they are still busy (the loop then turns before time moves).
  bool settle() const {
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
