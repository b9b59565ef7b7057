#pragma once

// A split virtqueue as the device sees it: the guest offers descriptor chains
// on the available ring, the device returns them on the used ring.
//
// The rings live in guest RAM and the guest may change them at any time, so
// every field is read once into local memory and checked there: indices
// within the ring, chains no longer than the ring, buffers inside one memory
// region. Indirect descriptors are not offered and are refused.
//
// Notifications: with the event index negotiated the device asks for a kick
// only once it has found the ring empty or is about to wait (by publishing
// the available index it waits for), so a guest adding buffers while the
// device is busy does not kick, and it signals the guest only once the used index passes the one the
// guest asked for. Without it the guest's "no interrupt" flag is honoured,
// and the device's "no notify" flag stands for a published index: set while
// the device is busy, cleared before it waits.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/vm/guest_memory.h"

namespace halcyte {

enum class VirtqueueError {
  badSize,
  badRingAddress,
  badHeadIndex,
  badNextIndex,
  chainTooLong,
  indirectDescriptor,
  badBufferAddress,
  readableAfterWritable,
  availableIndexOverrun,
};

std::string_view describe(VirtqueueError error);

struct DescriptorBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  bool writable = false;
};

struct DescriptorChain {
  std::uint16_t head = 0;
  std::vector<DescriptorBuffer> buffers;  // readable ones first, then writable ones

  std::uint64_t readableLength() const;
  std::uint64_t writableLength() const;
};

class SplitVirtqueue {
 public:
  static constexpr std::uint16_t maximumSize = 32768;

  // Ring layout in front-end addresses, as SET_VRING_ADDR gives it.
  struct Layout {
    std::uint64_t descriptorUser = 0;
    std::uint64_t availableUser = 0;
    std::uint64_t usedUser = 0;
  };

  SplitVirtqueue() = default;

  // Checks that all three rings of `size` entries lie in guest memory.
  // `eventIndex`: VIRTIO_RING_F_EVENT_IDX was negotiated.
  static Result<SplitVirtqueue, VirtqueueError> create(const GuestMemory& memory, std::uint16_t size,
                                                       Layout layout, std::uint16_t nextAvailable,
                                                       bool eventIndex = false);

  // When the guest is asked to kick: once pop() finds the ring empty, or
  // only through armKick(), for a device that looks at the ring on every turn
  // of its loop and arms the kick just before it waits (a guest adding
  // chains while the device is busy then does not kick).
  enum class KickRequest { whenEmpty, byArmKick };

  // The next chain the guest offers, or nullopt when there is none. An error
  // means the ring is broken and the device must stop.
  Result<std::optional<DescriptorChain>, VirtqueueError> pop(KickRequest kicks = KickRequest::whenEmpty);
  // Asks the guest to kick for its next chain. True when a chain is already
  // there: the caller takes it instead of waiting.
  bool armKick();
  // Tells the guest it need not kick until armKick() or a pop() that finds
  // the ring empty (with the event index the published index already says so).
  void suppressKicks();
  // Gives back the last chain popped, unused: the next pop() returns it again.
  void unpop() { --nextAvailable_; }
  // True when the guest has offered a chain not yet popped.
  bool hasAvailable() const;
  // Returns a chain to the guest with `written` bytes written into it.
  void pushUsed(std::uint16_t head, std::uint32_t written);
  // Whether the guest wants a signal for the chains used since the last
  // signal; the answer counts as that signal. With the event index the
  // first after creation is always yes.
  bool needsNotification();

  std::uint16_t nextAvailable() const { return nextAvailable_; }
  std::uint16_t size() const { return size_; }

 private:
  const GuestMemory* memory_ = nullptr;
  std::uint16_t size_ = 0;
  std::uint8_t* descriptors_ = nullptr;
  std::uint8_t* available_ = nullptr;
  std::uint8_t* used_ = nullptr;
  std::uint16_t nextAvailable_ = 0;
  std::uint16_t nextUsed_ = 0;
  bool eventIndex_ = false;
  bool kicksSuppressed_ = false;  // the used ring's "no notify" flag is set
  std::optional<std::uint16_t> signalledUsed_;  // the used index at the last signal
};

}  // namespace halcyte
