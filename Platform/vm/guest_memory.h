#pragma once

// The guest's RAM as a vhost-user back end sees it: the regions of the
// front end's memory table, each an fd mapped into this process.
//
// Every guest address the device touches goes through translate(), which
// yields memory only when the whole range lies inside one region. Addresses
// come from the guest and are never trusted.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

struct GuestMemoryRegion {
  std::uint64_t guestAddress = 0;
  std::uint64_t size = 0;
  std::uint64_t userAddress = 0;  // the front end's own mapping, used by ring addresses
  std::uint64_t mmapOffset = 0;   // where the region starts in its fd
};

enum class GuestMemoryError { tooManyRegions, fdCountMismatch, emptyRegion, addressOverflow, overlapping, mapFailed };

std::string_view describe(GuestMemoryError error);

class GuestMemory {
 public:
  // The most regions a memory table may hold.
  static constexpr std::size_t maximumRegions = 8;

  GuestMemory() = default;

  // Maps `regions[i]` from `fds[i]`. Regions must be non-empty, must not wrap
  // the address space and must not overlap, in guest or in front-end addresses.
  static Result<GuestMemory, GuestMemoryError> map(std::span<const GuestMemoryRegion> regions,
                                                   std::span<const UniqueFd> fds);

  // The host address of [guestAddress, guestAddress + length), or null when
  // any part of it lies outside a single region.
  std::uint8_t* translate(std::uint64_t guestAddress, std::uint64_t length) const;
  // The same for a front-end address (vring addresses are given this way).
  std::uint8_t* translateUser(std::uint64_t userAddress, std::uint64_t length) const;

  bool empty() const { return mappings_.empty(); }

 private:
  struct Mapping;
  std::vector<std::shared_ptr<const Mapping>> mappings_;
};

}  // namespace halcyte
