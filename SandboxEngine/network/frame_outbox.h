#pragma once

// The frames a switch reader sends while it handles one batch of received
// frames, queued per interface and sent at the end of the batch with one
// sendBatch() per interface, each interface's frames in the order they were
// queued. The frames are not copied: each must stay valid until flush().
//
// Threading: an outbox belongs to one reader thread. Queueing writes to no
// socket, so it may be done under the switch's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/net/packet_interface.h"

namespace halcyte {

class FrameOutbox {
 public:
  FrameOutbox() = default;
  FrameOutbox(const FrameOutbox&) = delete;
  FrameOutbox& operator=(const FrameOutbox&) = delete;
  // Whatever is still queued is sent.
  ~FrameOutbox() { flush(); }

  // Queues `frame` for `target`, behind the frames already queued for it.
  template <class Interface>
  void add(const std::shared_ptr<Interface>& target, std::span<const std::uint8_t> frame) {
    queueFor(target.get(), [&] { return std::shared_ptr<PacketInterface>(target); }).frames.push_back(frame);
  }

  // Sends everything queued and lets go of the interfaces. A frame an
  // interface cannot take is lost alone, as with send().
  void flush();

  bool empty() const { return used_ == 0; }

 private:
  struct Queue {
    std::shared_ptr<PacketInterface> target;
    std::vector<std::span<const std::uint8_t>> frames;
  };

  template <class Make>
  Queue& queueFor(const PacketInterface* target, Make make) {
    // A batch reaches few interfaces (the uplink and the peers): a scan is enough.
    for (std::size_t i = 0; i < used_; ++i) {
      if (queues_[i].target.get() == target) return queues_[i];
    }
    if (used_ == queues_.size()) queues_.emplace_back();
    Queue& queue = queues_[used_++];
    queue.target = make();
    return queue;
  }

  // The first used_ are in use; the rest keep their capacity for the next batch.
  std::vector<Queue> queues_;
  std::size_t used_ = 0;
};

}  // namespace halcyte
