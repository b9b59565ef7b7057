/*
 * Maps a table of shared memory regions and turns guest or front-end addresses into host pointers.
 * The whole table is validated before the first region is mapped, and a failure midway releases
 * the mappings already made. Lookups walk the regions and share one bounds test, differing only in
 * which start address they compare. Copies of the object share the mappings, and pointers handed
 * out stay valid only while one copy lives.
 */
#include "Platform/vm/guest_memory.h"

#include <sys/mman.h>
#include <sys/stat.h>

namespace halcyte {

// Owns one mmap. The destructor needs the address and length mmap was given, not base, which may
// lie further in; a null mapped means there is nothing to release.
struct GuestMemory::Mapping {
  GuestMemoryRegion region;
  std::uint8_t* base = nullptr;  // the region's first byte
  void* mapped = nullptr;
  std::size_t mappedLength = 0;
  ~Mapping() {
    if (mapped) ::munmap(mapped, mappedLength);
  }
};

std::string_view describe(GuestMemoryError error) {
  switch (error) {
    case GuestMemoryError::tooManyRegions: return "The memory table has too many regions.";
    case GuestMemoryError::fdCountMismatch: return "The memory table's region count does not match its descriptors.";
    case GuestMemoryError::emptyRegion: return "A memory region is empty.";
    case GuestMemoryError::addressOverflow: return "A memory region wraps the address space.";
    case GuestMemoryError::overlapping: return "Two memory regions overlap.";
    case GuestMemoryError::mapFailed: return "A memory region could not be mapped.";
  }
  return "Unknown guest memory error.";
}

namespace {

// Compares the last byte, not the end, so a region may touch the very top: size 1 at UINT64_MAX
// fits, size 2 does not. The zero test comes first because size - 1 would wrap.
bool fits(std::uint64_t start, std::uint64_t size) { return size != 0 && start <= UINT64_MAX - (size - 1); }

// Both ranges must have passed fits(), or the inclusive ends could wrap. Neighbours do not
// overlap: 0x1000 bytes at 0x1000 end at 0x1fff, just below 0x2000.
bool overlaps(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return a <= b + (bSize - 1) && b <= a + (aSize - 1);
}

// Points at [address, address + length) inside a region starting at `start`.
std::uint8_t* within(std::uint8_t* base, std::uint64_t start, std::uint64_t size, std::uint64_t address,
                     std::uint64_t length) {
  if (address < start) return nullptr;
  std::uint64_t offset = address - start;
  // Compares with the room left because offset + length could wrap. In a region of 0x1000, offset
  // 0xff0 allows length 0x10 but not 0x11. Length zero at the very end gives a pointer that must
  // not be read.
  if (offset > size || length > size - offset) return nullptr;
  return base + offset;
}

}  // namespace

Result<GuestMemory, GuestMemoryError> GuestMemory::map(std::span<const GuestMemoryRegion> regions,
                                                       std::span<const UniqueFd> fds) {
  if (regions.size() > maximumRegions) return fail(GuestMemoryError::tooManyRegions);
  if (regions.size() != fds.size()) return fail(GuestMemoryError::fdCountMismatch);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    if (r.size == 0) return fail(GuestMemoryError::emptyRegion);
    if (!fits(r.guestAddress, r.size) || !fits(r.userAddress, r.size) || !fits(r.mmapOffset, r.size) ||
        r.mmapOffset + r.size > SIZE_MAX)
      return fail(GuestMemoryError::addressOverflow);
    // Comparing with earlier regions alone covers each pair once, and those have already passed
    // fits().
    for (std::size_t j = 0; j < i; ++j) {
      const auto& o = regions[j];
      if (overlaps(r.guestAddress, r.size, o.guestAddress, o.size) ||
          overlaps(r.userAddress, r.size, o.userAddress, o.size))
        return fail(GuestMemoryError::overlapping);
    }
  }
  GuestMemory memory;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    auto mapping = std::make_shared<Mapping>();
    mapping->region = regions[i];
    // Mapped from offset 0 so that an unaligned mmap offset still works.
    mapping->mappedLength = static_cast<std::size_t>(regions[i].mmapOffset + regions[i].size);
    // A mapping past the end of its file would fault on first touch.
    struct stat status {};
    if (::fstat(fds[i].get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) < mapping->mappedLength)
      return fail(GuestMemoryError::mapFailed);
    // MAP_SHARED makes writes visible to the guest; a private mapping would keep them here. The
    // mapping outlives its descriptor, so the caller may close fds afterwards.
    void* mapped = ::mmap(nullptr, mapping->mappedLength, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i].get(), 0);
    // MAP_FAILED is not null, so it must not reach mapped, where the destructor would try to unmap
    // it.
    if (mapped == MAP_FAILED) return fail(GuestMemoryError::mapFailed);
    mapping->mapped = mapped;
    mapping->base = static_cast<std::uint8_t*>(mapped) + regions[i].mmapOffset;
    memory.mappings_.push_back(std::move(mapping));
  }
  return memory;
}

// A range running from one region into the next yields null even if their guest addresses touch,
// since their host mappings need not be adjacent.
std::uint8_t* GuestMemory::translate(std::uint64_t guestAddress, std::uint64_t length) const {
  for (const auto& m : mappings_) {
    if (auto* p = within(m->base, m->region.guestAddress, m->region.size, guestAddress, length)) return p;
  }
  return nullptr;
}

std::uint8_t* GuestMemory::translateUser(std::uint64_t userAddress, std::uint64_t length) const {
  for (const auto& m : mappings_) {
    if (auto* p = within(m->base, m->region.userAddress, m->region.size, userAddress, length)) return p;
  }
  return nullptr;
}

}  // namespace halcyte
