/*
 * Turns raw console chunks into text: the decoder, which carries state between chunks, is used
 * under the mutex, and its result goes outside the lock to the buffer and then to the callback.
 */
#include "SandboxEngine/image/console_feed.h"

#include <unistd.h>

#include <cerrno>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

void writeRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-length write drops the rest of this debug copy.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ConsoleFeed::ConsoleFeed(ConsoleBuffer& buffer, std::function<void(const ProgressEvent&)> progress)
    : buffer_(buffer), progress_(std::move(progress)) {}

void ConsoleFeed::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (halcyteDebug()) writeRaw(bytes);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = decoder_.decode(bytes);
  }
  deliver(std::move(text));
}

void ConsoleFeed::finish() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (decoder_.carriedBytes() > 0) text = "\uFFFD";
    decoder_ = ConsoleDecoder();
  }
  deliver(std::move(text));
}

void ConsoleFeed::deliver(std::string text) {
  if (text.empty()) return;
  // The buffer comes first because the next line moves the text away.
  buffer_.append(text);
  if (progress_) progress_(ProgressEvent::consoleOutput(std::move(text)));
}

}  // namespace halcyte
