#pragma once

// Guest RAM for GPU tests: one memfd region at a chosen guest physical
// address, mapped through the real memory table (Platform/vm/guest_memory.h)
// into a GuestMemoryAccess, so that transfers run the same withMapping path
// as a device. bytes() is the test's own view of the same memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "Platform/core/unique_fd.h"
#include "Platform/vm/guest_memory.h"
#include "SandboxEngine/gpu/guest_memory_access.h"

namespace halcyte::testing {

class FakeGuestMemory {
 public:
  explicit FakeGuestMemory(std::uint64_t base = 0x100000, std::size_t size = 1 << 20) : base_(base), size_(size) {
    UniqueFd fd(::memfd_create("guest-ram", MFD_CLOEXEC));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return;
    GuestMemoryRegion region{base, size, base, 0};
    UniqueFd fds[1] = {UniqueFd(::dup(fd.get()))};
    auto mapped = GuestMemory::map(std::span(&region, 1), fds);
    if (mapped) access.setMemory(std::move(*mapped));
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    view_ = view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
  }
  ~FakeGuestMemory() {
    if (view_) ::munmap(view_, size_);
  }
  FakeGuestMemory(const FakeGuestMemory&) = delete;
  FakeGuestMemory& operator=(const FakeGuestMemory&) = delete;

  std::uint64_t base() const { return base_; }
  // The test's view of guest physical [base, base + size).
  std::span<std::uint8_t> bytes() { return {view_, size_}; }
  std::span<std::uint8_t> at(std::uint64_t address, std::size_t length) {
    return bytes().subspan(static_cast<std::size_t>(address - base_), length);
  }

  ReadGuest reader() { return access.reader(access.generation()); }
  WriteGuest writer() { return access.writer(access.generation()); }

  GuestMemoryAccess access;

 private:
  std::uint64_t base_;
  std::size_t size_;
  std::uint8_t* view_ = nullptr;
};

}  // namespace halcyte::testing
