#include "SandboxEngine/network/frame_outbox.h"

namespace halcyte {

void FrameOutbox::flush() {
  for (std::size_t i = 0; i < used_; ++i) {
    Queue& queue = queues_[i];
    // Fire and forget: a full or closed peer loses these frames only.
    (void)queue.target->sendBatch(queue.frames);
    queue.frames.clear();
    queue.target.reset();
  }
  used_ = 0;
}

}  // namespace halcyte
