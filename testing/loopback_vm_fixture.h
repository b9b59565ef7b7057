#pragma once

// A LoopbackMachine running the simulated guest, wired small for tests of
// anything guest-facing: console pipes, a hybrid-vsock socket device and
// optional network descriptors. The helpers drive the guest through its
// console (see testing/guest-sim/guest_sim.cpp) and wait with deadlines.
//
//   testing::LoopbackVM vm(executor);
//   ASSERT_TRUE(vm.boot());
//   vm.machine().socketDevice()->setListener(5000, ...);
//   int channel = vm.guestConnect(5000);
//   vm.guestSend(channel, "{\"type\":\"status\"}");
//   ASSERT_TRUE(vm.waitForGuestReceived(channel, "{...}\n"));

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/loopback_machine.h"

namespace halcyte::testing {

// The simulated guest executable built by the project.
std::filesystem::path guestSimulatorPath();

class LoopbackVM {
 public:
  struct Options {
    bool socketDevice = true;
    bool memoryBalloon = true;
    std::vector<int> networkDescriptors;     // borrowed datagram sockets
    std::vector<std::string> bootCommands;   // run by the guest after its prompt
    std::uint64_t memorySize = 1ull << 30;
    std::vector<VirtualMachineConfiguration::Display> displays;  // the fake display source
  };

  static constexpr std::chrono::milliseconds defaultTimeout{10000};

  explicit LoopbackVM(MainExecutor& executor) : LoopbackVM(executor, Options{}) {}
  LoopbackVM(MainExecutor& executor, Options options);
  ~LoopbackVM();

  LoopbackMachine& machine() { return *machine_; }
  SocketDevice& socketDevice() { return *machine_->socketDevice(); }

  // Starts the machine and waits for the login prompt.
  bool boot(std::chrono::milliseconds timeout = defaultTimeout);

  // Console.
  void type(const std::string& line);  // adds the line feed
  std::string console() const;
  bool waitForConsole(const std::string& text, std::chrono::milliseconds timeout = defaultTimeout);
  // Closes the host's end of the console input (the guest keeps running).
  int consoleInputDescriptor() const { return consoleIn_[1].get(); }

  // Guest-side channels. Ids are the guest's; -1 when it failed.
  bool guestListen(std::uint32_t port);
  int guestConnect(std::uint32_t port, std::chrono::milliseconds timeout = defaultTimeout);
  int waitForGuestAccepted(std::uint32_t port, std::chrono::milliseconds timeout = defaultTimeout);
  void guestSend(int channel, const std::string& line);  // adds the line feed
  void guestSendBytes(int channel, const std::string& bytes);
  void guestClose(int channel);
  std::string guestReceived(int channel) const;
  bool waitForGuestReceived(int channel, const std::string& bytes, std::chrono::milliseconds timeout = defaultTimeout);
  bool waitForGuestChannelClosed(int channel, std::chrono::milliseconds timeout = defaultTimeout);

  // Guest-side network: frame in hex on device `index`.
  void guestSendFrame(std::size_t index, const std::string& frame);

 private:
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  void readConsole();
  int findChannelEvent(const std::string& suffix, std::size_t from) const;

  MainExecutor& executor_;
  UniqueFd consoleIn_[2];   // guest reads [0]; the host writes [1]
  UniqueFd consoleOut_[2];  // guest writes [1]; the host reads [0]
  std::unique_ptr<LoopbackMachine> machine_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string console_;
};

}  // namespace halcyte::testing
