/*
 * Gates copies to and from guest memory by pause, stop and generation. stateMutex_ covers the
 * flags and the counter and is held briefly, while deviceMutex_ is held for a whole body, so that
 * the table cannot be replaced under a mapped pointer. Where both are held, deviceMutex_ is taken
 * first. reader() and writer() bind an epoch to withMapping(), which makes the checks.
 */
#include "SandboxEngine/gpu/guest_memory_access.h"

#include <cstring>

namespace halcyte {

void GuestMemoryAccess::setMemory(GuestMemory memory) {
  std::lock_guard device(deviceMutex_);
  memory_ = std::move(memory);
}

void GuestMemoryAccess::pause() {
  {
    // Released before deviceMutex_ is taken below: withMapping() holds deviceMutex_ while it locks
    // this one, so holding both here could deadlock.
    std::lock_guard lock(stateMutex_);
    paused_ = true;
  }
  // Waits out a body already running; later ones see the pause and wait.
  std::lock_guard device(deviceMutex_);
}

void GuestMemoryAccess::resume() {
  {
    std::lock_guard lock(stateMutex_);
    paused_ = false;
  }
  stateChanged_.notify_all();
}

std::uint64_t GuestMemoryAccess::advanceGeneration() {
  std::uint64_t now;
  {
    std::lock_guard lock(stateMutex_);
    now = ++generation_;
  }
  stateChanged_.notify_all();
  return now;
}

std::uint64_t GuestMemoryAccess::generation() const {
  std::lock_guard lock(stateMutex_);
  return generation_;
}

void GuestMemoryAccess::stop() {
  {
    std::lock_guard lock(stateMutex_);
    // paused_ may stay true: a waiter wakes on the notify and fails through stale() inside its
    // loop.
    stopped_ = true;
  }
  stateChanged_.notify_all();
}

Result<void, GPUError> GuestMemoryAccess::withMapping(std::uint64_t epoch, std::uint64_t address, std::size_t length,
                                                      const Body& body) {
  for (;;) {
    {
      std::unique_lock lock(stateMutex_);
      // Needs stateMutex_ held. With generation_ at 2, a closure bound to epoch 1 is stale.
      auto stale = [&] { return stopped_ || generation_ != epoch; };
      while (paused_) {
        if (stale()) return fail(GPUError::device("Stale guest memory generation"));
        stateChanged_.wait(lock);
      }
      if (stale()) return fail(GPUError::device("Stale guest memory generation"));
    }
    std::lock_guard device(deviceMutex_);
    {
      std::lock_guard lock(stateMutex_);
      // Checked again because a reset, stop or pause can land between releasing stateMutex_ and
      // getting deviceMutex_.
      if (stopped_ || generation_ != epoch) return fail(GPUError::device("Stale guest mapping"));
      if (paused_) continue;  // paused again in between: wait for the resume
    }
    std::uint8_t* mapped = memory_.translate(address, length);
    if (!mapped) return fail(GPUError::device("Invalid guest memory range"));
    return body(std::span<std::uint8_t>(mapped, length));
  }
}

ReadGuest GuestMemoryAccess::reader(std::uint64_t epoch) {
  return [this, epoch](std::uint64_t address, std::span<std::uint8_t> into) -> Result<std::size_t, GPUError> {
    auto copied = withMapping(epoch, address, into.size(), [&](std::span<std::uint8_t> mapping) -> Result<void, GPUError> {
      // The mapping is exactly into.size() bytes long (withMapping checked the range).
      std::memcpy(into.data(), mapping.data(), into.size());
      return {};
    });
    if (!copied) return fail(copied.error());
    return into.size();
  };
}

WriteGuest GuestMemoryAccess::writer(std::uint64_t epoch) {
  return [this, epoch](std::uint64_t address, std::span<const std::uint8_t> bytes) -> Result<void, GPUError> {
    return withMapping(epoch, address, bytes.size(), [&](std::span<std::uint8_t> mapping) -> Result<void, GPUError> {
      std::memcpy(mapping.data(), bytes.data(), bytes.size());
      return {};
    });
  };
}

}  // namespace halcyte
