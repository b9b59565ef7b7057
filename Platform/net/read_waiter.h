#pragma once

// Lets a reader thread block on a descriptor and be woken from another thread
// (an eventfd), so that an interface can be shut down without closing the
// descriptor under the reader's feet.

#include <atomic>

#include "Platform/core/unique_fd.h"

namespace halcyte {

class ReadWaiter {
 public:
  enum class Outcome { readable, woken, failed };

  ReadWaiter();

  // Blocks until `fd` is readable (or hung up) or wake() was called.
  Outcome waitReadable(int fd) const;
  // Blocks until `fd` accepts more bytes, or wake() was called.
  Outcome waitWritable(int fd) const;
  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  bool valid() const { return event_.valid(); }

 private:
  Outcome wait(int fd, short events) const;

  UniqueFd event_;
  std::atomic<bool> woken_{false};
};

}  // namespace halcyte
