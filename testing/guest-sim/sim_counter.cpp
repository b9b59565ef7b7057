/*
 * Prints a rising count from a detached thread and keeps its state in one struct reached through a
 * pointer, so a shared file mapped there carries the count past the process. Attaching comes
 * first, since starting, resuming and the thread itself all go through that pointer.
 */
#include "testing/guest-sim/sim_counter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

namespace {

// Layout of the guest's memory; all zero in a fresh guest.
struct CounterState {
  std::uint32_t running;
  std::uint32_t intervalMs;
  std::uint64_t value;
};

CounterState localState{};
CounterState* state = &localState;
std::atomic<bool> counting{false};

void countForever() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(state->intervalMs));
    std::string line = "count " + std::to_string(++state->value) + "\n";
    // One write per line: a pipe takes it whole, between other output lines.
    if (::write(1, line.data(), line.size()) < 0) return;
  }
}

void startCounting() {
  // The exchange lets only the first caller start a thread, so two never advance the same count.
  if (counting.exchange(true)) return;
  std::thread(countForever).detach();
}

}  // namespace

void simAttachMemory(int fd) {
  void* mapped = ::mmap(nullptr, sizeof(CounterState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped != MAP_FAILED) state = static_cast<CounterState*>(mapped);
}

void simCount(const std::string& arguments) {
  std::istringstream args(arguments);
  std::uint32_t ms = 0;
  // Missing or non-numeric text leaves ms at 0, which the check below rejects.
  args >> ms;
  if (ms == 0 || state->running) return;
  state->intervalMs = ms;
  state->running = 1;
  startCounting();
}

void simResumeFromMemory() {
  if (state->running && state->intervalMs > 0) startCounting();
}
