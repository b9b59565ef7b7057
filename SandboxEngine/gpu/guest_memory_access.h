#pragma once

// A GPU device's access to guest memory: the memory table (the vhost-user
// front end's regions, see Platform/vm/guest_memory.h) with the device's pause
// state and memory generation. The device session takes a command from its
// queue together with the current generation and hands the command's
// transfers closures bound to it (reader(), writer()); every access then runs
// withMapping():
//   1. while the device is paused, wait; fail with "Stale guest memory
//      generation" when the session stopped or the generation moved on, both
//      before and after the wait;
//   2. under the device lock (held by setMemory() and pause() too): fail with
//      "Stale guest mapping" when the session stopped or the generation moved
//      on; start again at 1 when the device was paused in between; fail with
//      "Invalid guest memory range" unless the whole range lies in one region;
//      else run the body on the mapped bytes.
// A pause therefore stalls the command in progress, and a reset (a new
// generation) or a stop during the pause fails it instead. When pause()
// returns, no body is running and none starts until resume().
//
// Any thread. Bodies must be short copies and must not call back in here.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "Platform/core/result.h"
#include "Platform/vm/guest_memory.h"
#include "SandboxEngine/gpu/gpu_error.h"

namespace halcyte {

// Copies guest bytes at a guest physical address into `into`; yields how many.
using ReadGuest = std::function<Result<std::size_t, GPUError>(std::uint64_t address, std::span<std::uint8_t> into)>;
// Copies `bytes` into guest memory at a guest physical address.
using WriteGuest = std::function<Result<void, GPUError>(std::uint64_t address, std::span<const std::uint8_t> bytes)>;

class GuestMemoryAccess {
 public:
  using Body = std::function<Result<void, GPUError>(std::span<std::uint8_t> mapping)>;

  // Replaces the memory table (the front end sent a new one).
  void setMemory(GuestMemory memory);
  // Stops accesses from starting and waits for the one in progress.
  void pause();
  void resume();
  // A reset or restart of the device: accesses of older generations fail.
  std::uint64_t advanceGeneration();
  std::uint64_t generation() const;
  // For good: every waiting and later access fails.
  void stop();

  Result<void, GPUError> withMapping(std::uint64_t epoch, std::uint64_t address, std::size_t length,
                                     const Body& body);

  // The processor's closures for one command taken at generation `epoch`.
  ReadGuest reader(std::uint64_t epoch);
  WriteGuest writer(std::uint64_t epoch);

 private:
  mutable std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool paused_ = false;    // guarded by stateMutex_
  bool stopped_ = false;   // guarded by stateMutex_
  std::uint64_t generation_ = 1;  // guarded by stateMutex_

  std::mutex deviceMutex_;  // the device's side: the table and running bodies
  GuestMemory memory_;      // guarded by deviceMutex_
};

}  // namespace halcyte
