/*
 * Stands in for a virtual machine whose whole state is one enum, current, which pause(), resume()
 * and stop() write and state() reads back. Completions run inline on the caller's thread, before
 * the call returns. The socket device and display are members, so the pointers handed out stay
 * valid only as long as the machine does.
 */
#pragma once

// A running VirtualMachine for session window tests: a socketpair socket
// device and a guest display that records the keys it is sent. Pausing,
// resuming and stopping complete at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/vm/guest_display.h"
#include "Platform/vm/virtual_machine.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {

class RecordingGuestDisplay final : public GuestDisplay {
 public:
  // Presses and releases go to separate lists, so the order within each is kept but not how they
  // interleave.
  std::vector<std::uint32_t> pressed, released;
  void pressKey(std::uint32_t key) override { pressed.push_back(key); }
  void releaseKey(std::uint32_t key) override { released.push_back(key); }
  void movePointer(std::int32_t, std::int32_t) override {}
  void pressButton(GuestPointerButton) override {}
  void releaseButton(GuestPointerButton) override {}
  void requestSize(std::uint32_t, std::uint32_t) override {}
  void close() override {}
};

class FakeSessionMachine final : public VirtualMachine {
 public:
  VirtualMachineState current = VirtualMachineState::running;
  FakeSocketDevice sockets;
  RecordingGuestDisplay screen;
  // When false, socketDevice() returns null, although sockets itself still exists.
  bool hasSocketDevice = true;

  VirtualMachineState state() const override { return current; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override {
    // The state changes before done runs, so a completion that reads state() already sees paused;
    // resume() and stop() keep the same order.
    current = VirtualMachineState::paused;
    done({});
  }
  void resume(Completion done) override {
    current = VirtualMachineState::running;
    done({});
  }
  // Reports success but leaves current alone; only stop() moves it to stopped.
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override {
    current = VirtualMachineState::stopped;
    done({});
  }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return hasSocketDevice ? &sockets : nullptr; }
  GuestDisplay* display() override { return &screen; }
};

}  // namespace halcyte::testing
