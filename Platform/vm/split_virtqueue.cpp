/*
 * Serves the device side of a virtio split ring that lives in guest memory. create() checks and
 * maps the three ring areas; pop() copies descriptors out of the next available chain and
 * translates its buffers; pushUsed() hands a finished chain back, and needsNotification() then
 * tells whether to interrupt the guest. Both sides run concurrently, so the shared indices are
 * atomic and positions are kept as free-running 16-bit counters, reduced by the ring size when a
 * slot is addressed.
 */
#include "Platform/vm/split_virtqueue.h"

#include <atomic>
#include <cstring>

namespace halcyte {

std::string_view describe(VirtqueueError error) {
  switch (error) {
    case VirtqueueError::badSize: return "The virtqueue size is not a power of two up to 32768.";
    case VirtqueueError::badRingAddress: return "A virtqueue ring lies outside guest memory.";
    case VirtqueueError::badHeadIndex: return "The guest offered a descriptor index past the ring.";
    case VirtqueueError::badNextIndex: return "A descriptor chain links past the ring.";
    case VirtqueueError::chainTooLong: return "A descriptor chain is longer than the ring.";
    case VirtqueueError::indirectDescriptor: return "The guest used an indirect descriptor, which was not offered.";
    case VirtqueueError::badBufferAddress: return "A descriptor's buffer lies outside guest memory.";
    case VirtqueueError::readableAfterWritable: return "A descriptor chain has a readable buffer after a writable one.";
    case VirtqueueError::availableIndexOverrun: return "The guest offered more buffers than the ring holds.";
  }
  return "Unknown virtqueue error.";
}

namespace {

constexpr std::uint16_t nextFlag = 1;
constexpr std::uint16_t writeFlag = 2;
constexpr std::uint16_t indirectFlag = 4;
constexpr std::uint16_t noInterruptFlag = 1;  // the available ring's flags
constexpr std::uint16_t noNotifyFlag = 1;     // the used ring's flags
constexpr std::size_t descriptorSize = 16;

// Copies the value out, so the pointer needs no alignment and later guest writes do not change
// what was read.
template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Acquire order: once a new index is seen, the entries the guest wrote before publishing it are
// seen too.
std::uint16_t loadIndex(std::uint8_t* p) {
  return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(p)).load(std::memory_order_acquire);
}

// Release order: what was written before this store is visible to a guest that reads the new
// value.
void storeIndex(std::uint8_t* p, std::uint16_t value) {
  std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(p)).store(value, std::memory_order_release);
}

// The virtio rule for event indices: true when `event` lies in [old, now).
bool passed(std::uint16_t event, std::uint16_t now, std::uint16_t old) {
  // Unsigned 16-bit arithmetic survives the wrap. With old 10 and now 13, event 11 gives 1 < 3,
  // true, and event 13 gives 65535 < 3, false. With old 65534 and now 2, event 65535 gives 2 < 4,
  // true.
  return static_cast<std::uint16_t>(now - event - 1) < static_cast<std::uint16_t>(now - old);
}

}  // namespace

// A 64-bit sum, as several 32-bit lengths can exceed 32 bits.
std::uint64_t DescriptorChain::readableLength() const {
  std::uint64_t total = 0;
  for (const auto& b : buffers) total += b.writable ? 0 : b.length;
  return total;
}

std::uint64_t DescriptorChain::writableLength() const {
  std::uint64_t total = 0;
  for (const auto& b : buffers) total += b.writable ? b.length : 0;
  return total;
}

Result<SplitVirtqueue, VirtqueueError> SplitVirtqueue::create(const GuestMemory& memory, std::uint16_t size,
                                                              Layout layout, std::uint16_t nextAvailable,
                                                              bool eventIndex) {
  // A power of two shares no bit with its predecessor: 256 & 255 is 0, 6 & 5 is 4. It also divides
  // 65536, so slots stay consecutive when a 16-bit index wraps.
  if (size == 0 || size > maximumSize || (size & (size - 1)) != 0) return fail(VirtqueueError::badSize);
  // Alignment the virtio ring layout requires; the index fields are accessed atomically.
  if (layout.descriptorUser % 16 || layout.availableUser % 2 || layout.usedUser % 4)
    return fail(VirtqueueError::badRingAddress);
  SplitVirtqueue queue;
  queue.memory_ = &memory;
  queue.size_ = size;
  queue.descriptors_ = memory.translateUser(layout.descriptorUser, std::uint64_t{descriptorSize} * size);
  // Two bytes each for flags, index and the trailing event field, plus the entries: 518 bytes for
  // size 256. The used ring below has 8-byte entries and takes 2054.
  queue.available_ = memory.translateUser(layout.availableUser, 6 + 2ull * size);
  queue.used_ = memory.translateUser(layout.usedUser, 6 + 8ull * size);
  if (!queue.descriptors_ || !queue.available_ || !queue.used_) return fail(VirtqueueError::badRingAddress);
  queue.nextAvailable_ = nextAvailable;
  // Used entries continue from the index already in guest memory.
  queue.nextUsed_ = loadIndex(queue.used_ + 2);
  queue.eventIndex_ = eventIndex;
  // A ring that starts (or restarts) at any index asks for the next kick,
  // whatever a previous run of the device left in the used ring.
  storeIndex(queue.used_, 0);
  if (eventIndex) storeIndex(queue.used_ + 4 + 8 * std::size_t{size}, nextAvailable);
  return queue;
}

// True means a chain is already waiting: the caller must pop again instead of sleeping until a
// kick.
bool SplitVirtqueue::armKick() {
  // The guest kicks once it adds the next chain. Its index is read again
  // after the store, so a chain added in between is not missed.
  if (eventIndex_) {
    storeIndex(used_ + 4 + 8 * std::size_t{size_}, nextAvailable_);
  } else if (kicksSuppressed_) {
    storeIndex(used_, 0);
    kicksSuppressed_ = false;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return hasAvailable();
}

// With event indices the flag is left alone; the guest's kicks then follow the index that
// armKick() last stored.
void SplitVirtqueue::suppressKicks() {
  if (eventIndex_ || kicksSuppressed_) return;
  storeIndex(used_, noNotifyFlag);
  kicksSuppressed_ = true;
}

// An empty optional means nothing is waiting, while a failure means the ring contents are invalid.
// The position advances on success alone.
Result<std::optional<DescriptorChain>, VirtqueueError> SplitVirtqueue::pop(KickRequest kicks) {
  // Busy: the guest need not kick until armKick().
  if (kicks == KickRequest::byArmKick) suppressKicks();
  std::uint16_t availableIndex = loadIndex(available_ + 2);
  // The difference is right across the wrap: available index 2 with position 65534 gives 4 waiting
  // chains.
  std::uint16_t pending = static_cast<std::uint16_t>(availableIndex - nextAvailable_);
  // Re-enabling kicks found a chain added in the meantime, so the index is read again.
  if (pending == 0 && kicks == KickRequest::whenEmpty && armKick()) {
    availableIndex = loadIndex(available_ + 2);
    pending = static_cast<std::uint16_t>(availableIndex - nextAvailable_);
  }
  if (pending == 0) return std::optional<DescriptorChain>{};
  if (pending > size_) return fail(VirtqueueError::availableIndexOverrun);

  DescriptorChain chain;
  chain.head = load<std::uint16_t>(available_ + 4 + 2 * (nextAvailable_ % size_));
  if (chain.head >= size_) return fail(VirtqueueError::badHeadIndex);
  std::uint16_t index = chain.head;
  bool sawWritable = false;
  for (std::uint32_t count = 0;; ++count) {
    // A valid chain uses a descriptor once at most, so this also stops links that form a loop.
    if (count >= size_) return fail(VirtqueueError::chainTooLong);
    const std::uint8_t* d = descriptors_ + std::size_t{descriptorSize} * index;
    auto address = load<std::uint64_t>(d);
    auto length = load<std::uint32_t>(d + 8);
    auto flags = load<std::uint16_t>(d + 12);
    auto next = load<std::uint16_t>(d + 14);
    if (flags & indirectFlag) return fail(VirtqueueError::indirectDescriptor);
    bool writable = (flags & writeFlag) != 0;
    if (!writable && sawWritable) return fail(VirtqueueError::readableAfterWritable);
    sawWritable = sawWritable || writable;
    // An empty buffer is not translated or listed, though its direction still counts for the
    // ordering check above.
    if (length != 0) {
      auto* data = memory_->translate(address, length);
      if (!data) return fail(VirtqueueError::badBufferAddress);
      chain.buffers.push_back({data, length, writable});
    }
    if (!(flags & nextFlag)) break;
    if (next >= size_) return fail(VirtqueueError::badNextIndex);
    index = next;
  }
  ++nextAvailable_;
  return std::optional<DescriptorChain>(std::move(chain));
}

bool SplitVirtqueue::hasAvailable() const { return loadIndex(available_ + 2) != nextAvailable_; }

// The entry is filled before the index is published, so the guest does not see a half-written one.
// With size 256 and position 258 it goes to slot 2, at byte 20.
void SplitVirtqueue::pushUsed(std::uint16_t head, std::uint32_t written) {
  std::uint8_t* element = used_ + 4 + 8 * (nextUsed_ % size_);
  std::uint32_t id = head;
  std::memcpy(element, &id, sizeof id);
  std::memcpy(element + 4, &written, sizeof written);
  ++nextUsed_;
  storeIndex(used_ + 2, nextUsed_);
}

bool SplitVirtqueue::needsNotification() {
  // The used index must be visible before the guest's wish is read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool wanted;
  if (eventIndex_) {
    std::uint16_t usedEvent = loadIndex(available_ + 4 + 2 * std::size_t{size_});
    // With no used index recorded yet, the guest is notified. Later calls ask whether the guest's
    // event index was passed since the previous call.
    wanted = !signalledUsed_ || passed(usedEvent, nextUsed_, *signalledUsed_);
  } else {
    wanted = !(loadIndex(available_) & noInterruptFlag);
  }
  // Recorded even if no interrupt is wanted, so one call after several pushUsed() covers the whole
  // batch.
  signalledUsed_ = nextUsed_;
  return wanted;
}

}  // namespace halcyte
