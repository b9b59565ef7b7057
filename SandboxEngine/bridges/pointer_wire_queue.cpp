/*
 * Holds outgoing frames and writes them to a socket as far as it will take them. enqueueFrame()
 * adds or merges at the tail while drain() consumes from the front, and offset_ remembers how much
 * of the front frame is already out, so a later drain() resumes in mid-frame.
 */
#include "SandboxEngine/bridges/pointer_wire_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace halcyte {

// to_chars gives the shortest text that reads back to the same value. A result such as "1" becomes
// "1.0", while "1e-05" is left alone.
std::string PointerWireQueue::formatDouble(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  std::string result(text, error == std::errc() ? end : text);
  if (result.find_first_of(".eEn") == std::string::npos) result += ".0";  // n: inf and nan carry letters already
  return result;
}

std::string PointerWireQueue::pointerJSON(double x, double y, int buttons) {
  return "{\"x\":" + formatDouble(x) + ",\"y\":" + formatDouble(y) + ",\"buttons\":" + std::to_string(buttons) + "}";
}

bool PointerWireQueue::enqueue(double x, double y, int buttons, bool coalescingMotion) {
  return enqueueFrame(pointerJSON(x, y, buttons) + "\n", coalescingMotion);
}

bool PointerWireQueue::enqueueFrame(std::string_view frame, bool coalescingMotion) {
  if (frame.empty() || frame.size() > kMaxFrameBytes || frame.back() != '\n') return false;
  // Merging is tried before the capacity check, so a full queue still accepts newer motion.
  if (coalescingMotion && !frames_.empty() && frames_.back().motion) {
    // Once part of the front frame is out, replacing its text would join the start of one line to
    // the rest of another. Such motion is appended instead.
    bool partlyWritten = frames_.size() == 1 && offset_ > 0;
    if (!partlyWritten) {
      frames_.back().data.assign(frame);
      return true;
    }
  }
  if (frames_.size() >= kMaxFrames) return false;
  frames_.push_back({std::string(frame), coalescingMotion});
  return true;
}

bool PointerWireQueue::drain(int fd) {
  while (!frames_.empty()) {
    const std::string& data = frames_.front().data;
    ssize_t n = ::send(fd, data.data() + offset_, data.size() - offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset_ += static_cast<std::size_t>(n);
      if (offset_ == data.size()) {
        frames_.pop_front();
        offset_ = 0;
      }
      continue;
    }
    if (n == 0) throw std::system_error(EPIPE, std::generic_category(), "pointer write");
    // An interrupted send is retried at once; a full socket ends the call with offset_ kept.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "pointer write");
  }
  return true;
}

void PointerWireQueue::clear() {
  frames_.clear();
  offset_ = 0;
}

}  // namespace halcyte
