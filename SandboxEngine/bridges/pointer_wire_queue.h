#pragma once

// A bounded, non-blocking outgoing queue of newline-terminated frames (at
// most kMaxFrameBytes each, at most kMaxFrames held). A motion frame replaces
// an unsent motion frame at the tail, so a stalled reader costs at most the
// newest position. drain() writes into a non-blocking socket with partial
// writes and never blocks or raises SIGPIPE.
//
// Used by the guest pointer bridge and by the multi-display input of the
// paravirtual GPU; it knows nothing of pointers beyond the motion flag. Not
// thread-safe: one sender owns it.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace halcyte {

class PointerWireQueue {
 public:
  static constexpr std::size_t kMaxFrameBytes = 1025;
  static constexpr std::size_t kMaxFrames = 256;

  // One pointer line: {"x":<x>,"y":<y>,"buttons":<buttons>} and a line feed,
  // the values as given. Returns what enqueueFrame answers.
  bool enqueue(double x, double y, int buttons, bool coalescingMotion);

  // True when the frame was queued or merged into the tail; false for a frame
  // that is empty, too long, not ended by a line feed, or when the queue is full.
  bool enqueueFrame(std::string_view frame, bool coalescingMotion);

  // Writes queued frames into `fd` (a non-blocking stream socket). True when
  // the queue is empty afterwards, false when the socket would block (the
  // rest stays queued, a partial frame where it stopped). Throws
  // std::system_error for a failed write; a write of 0 bytes is EPIPE.
  bool drain(int fd);

  // Empties the queue.
  void clear();
  // Sends the partly written first frame again from its start.
  void rewind() { offset_ = 0; }

  std::size_t frameCount() const { return frames_.size(); }
  std::size_t offset() const { return offset_; }
  const std::string& frame(std::size_t index) const { return frames_[index].data; }

  // A pointer line's JSON object, without the line feed.
  static std::string pointerJSON(double x, double y, int buttons);
  // The shortest text that reads back to `value`, always with a fraction or
  // an exponent (0 is "0.0", 1e-05 stays "1e-05").
  static std::string formatDouble(double value);

 private:
  struct Frame {
    std::string data;
    bool motion = false;
  };
  std::deque<Frame> frames_;
  std::size_t offset_ = 0;  // bytes of the first frame already written
};

}  // namespace halcyte
