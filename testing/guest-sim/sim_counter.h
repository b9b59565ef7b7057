#pragma once

// The simulated guest's memory and the one workload that lives in it.
//
// The machine hands the guest a small shared memory file (--memory-fd), the
// guest's "RAM": what a saved state carries. `sim-count <ms>` prints
// "count <n>" every <ms> milliseconds from a thread of its own, keeping n in
// that memory, so a guest restored from a saved state (--resume-fd) counts on
// from where the saved one stopped.

#include <string>

// Maps the guest's memory; without it the counter keeps its state locally.
void simAttachMemory(int fd);
// sim-count <ms>
void simCount(const std::string& arguments);
// Picks up a counter the restored memory says was running.
void simResumeFromMemory();
