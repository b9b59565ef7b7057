/*
 * Turns a guest's byte stream into display changes and host input into lines on the same socket.
 * The reader thread parses, checks and packs each message, then posts the result, so the display's
 * frame and cursor change only on the main sequence. Input methods all end in one non-blocking
 * send. The channel starts once and cannot restart: close() shuts the socket down to wake the
 * reader and joins it, while a stream that ends by itself posts its own disconnect.
 */
#include "Platform/vm/guest_display_loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

constexpr const char* kGuestDisplayLoopbackTag = "GuestDisplay";
// Bounds what a line without a newline can make the reader store: 256 characters pass, the 257th
// ends the channel.
constexpr std::size_t kMaximumHeader = 256;

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool readExactly(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  // A stream socket may deliver a payload in pieces, say 600 bytes and then 400 of 1000, so reads
  // continue where the last one stopped. A size of zero succeeds without reading.
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

LoopbackDisplay::LoopbackDisplay(MainExecutor& executor) : executor_(executor) {}

// The order matters: dropping alive_ first disarms tasks still queued, and clearing the handler
// keeps the disconnect in close() from calling out of a dying object. Destroy on the main
// sequence, as that is where tasks test alive_.
LoopbackDisplay::~LoopbackDisplay() {
  alive_.reset();
  setConnectionHandler(nullptr);
  close();
  if (reader_.joinable()) reader_.join();
}

void LoopbackDisplay::start(UniqueFd socket) {
  if (socket_ || closed_) return;
  socket_ = std::move(socket);
  // Set before the thread exists; set afterwards, it could overwrite the false of a reader that
  // had already ended.
  running_ = true;
  reader_ = std::thread([this] { read(); });
  applyConnected(true);
}

void LoopbackDisplay::close() {
  // The exchange lets one caller alone shut down and report, while later calls still reach the
  // join below. Calling from the reader thread skips the join, since a thread cannot join itself.
  bool first = !closed_.exchange(true);
  // Wakes the reader; the descriptor is closed once it has stopped.
  if (first && socket_) ::shutdown(socket_.get(), SHUT_RDWR);
  // The reader posts to the main executor: once closed, nothing of it may
  // outlive the call, since the executor may go next.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (first) applyConnected(false);
}

void LoopbackDisplay::toMain(std::function<void(LoopbackDisplay&)> task) {
  // The weak pointer is tested when the task runs, not when it is posted, so a task that outlives
  // the display does nothing.
  executor_.post([alive = std::weak_ptr<bool>(alive_), this, task = std::move(task)] {
    if (alive.lock()) task(*this);
  });
}

void LoopbackDisplay::read() {
  int fd = socket_.get();
  // The reader's own record of the frame size. The display's frame belongs to the main sequence
  // and may lag behind messages already read, so updates are checked against this instead.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scanout;
  std::string header;
  auto drop = [](const std::string& why) { logLine(kGuestDisplayLoopbackTag, "refused from the guest: " + why); };
  while (!closed_) {
    header.clear();
    char c = 0;
    bool ended = false;
    while (true) {
      // One byte at a time, because the payload starts right after the newline and a larger read
      // would swallow part of it.
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      header += c;
      if (header.size() > kMaximumHeader) {
        ended = true;
        logLine(kGuestDisplayLoopbackTag, "the guest's display header is too long; channel closed");
        break;
      }
    }
    if (ended) break;
    // An empty line leaves the kind empty, which matches no message and ends the channel.
    std::istringstream words(header);
    std::string kind;
    words >> kind;
    auto payload = [&](std::size_t size, std::vector<std::uint8_t>& out) {
      // Tested before the resize, so an announced size cannot force a huge allocation. The refused
      // payload stays unread and the next header cannot be found, hence callers end the channel.
      if (size > maximumPayload) return false;
      out.resize(size);
      return readExactly(fd, reinterpret_cast<char*>(out.data()), size);
    };
    std::vector<std::uint8_t> bytes;
    if (kind == "scanout") {
      std::uint32_t width = 0, height = 0, stride = 0, format = 0;
      std::size_t size = 0;
      if (!(words >> width >> height >> stride >> format >> size) || !payload(size, bytes)) break;
      // The payload has been read in full by now, so after a refusal the loop continues exactly at
      // the next header.
      if (auto why = guest_display::checkScanout(width, height, stride, format, size); !why.empty()) {
        drop(why);
        continue;
      }
      GuestFrame frame{int(width), int(height), guest_display::packRows(bytes.data(), width, height, stride)};
      // Recorded only once the check has passed: a refused scanout leaves later updates measured
      // against the last good size.
      scanout = std::make_pair(width, height);
      // The lambda is mutable so that the captured frame can be moved into the display; a const
      // capture would be copied.
      toMain([frame = std::move(frame)](LoopbackDisplay& display) mutable { display.applyScanout(std::move(frame)); });
    } else if (kind == "update") {
      std::int32_t x = 0, y = 0, width = 0, height = 0;
      std::uint32_t stride = 0, format = 0;
      std::size_t size = 0;
      if (!(words >> x >> y >> width >> height >> stride >> format >> size) || !payload(size, bytes)) break;
      if (auto why = guest_display::checkUpdate(x, y, width, height, stride, format, size, scanout); !why.empty()) {
        drop(why);
        continue;
      }
      auto pixels = guest_display::packRows(bytes.data(), std::uint32_t(width), std::uint32_t(height), stride);
      GuestDisplayRect rect{x, y, width, height};
      toMain([rect, pixels = std::move(pixels)](LoopbackDisplay& display) { display.applyUpdate(rect, pixels); });
    } else if (kind == "cursor") {
      std::int32_t width = 0, height = 0, hotX = 0, hotY = 0;
      std::size_t size = 0;
      if (!(words >> width >> height >> hotX >> hotY >> size) || !payload(size, bytes)) break;
      if (auto why = guest_display::checkCursor(width, height, hotX, hotY, size); !why.empty()) {
        drop(why);
        continue;
      }
      GuestCursor cursor;
      cursor.width = width;
      cursor.height = height;
      cursor.hotX = hotX;
      cursor.hotY = hotY;
      cursor.pixels = guest_display::packRows(bytes.data(), std::uint32_t(width), std::uint32_t(height),
                                              std::uint32_t(width) * 4);
      toMain([cursor = std::move(cursor)](LoopbackDisplay& display) mutable {
        display.applyCursorShape(std::move(cursor));
      });
    } else if (kind == "mouse") {
      int x = 0, y = 0, on = 0;
      if (!(words >> x >> y >> on)) break;
      toMain([x, y, on](LoopbackDisplay& display) { display.applyCursorPosition(x, y, on != 0); });
    } else if (kind == "disable") {
      // Updates that follow are checked against no size until the next good scanout.
      scanout.reset();
      toMain([](LoopbackDisplay& display) { display.applyDisable(); });
    } else {
      logLine(kGuestDisplayLoopbackTag, "unknown message from the guest's display; channel closed");
      break;
    }
  }
  running_ = false;
  // Runs however the loop ended. Setting closed_ on the main sequence stops input there together
  // with the disconnect; a later close() then skips the shutdown and report but still joins the
  // thread.
  toMain([](LoopbackDisplay& display) {
    display.closed_ = true;
    display.applyConnected(false);
  });
}

void LoopbackDisplay::send(const std::string& line) {
  if (closed_ || !socket_) return;
  std::string text = line + "\n";
  // Never blocks the main sequence: a guest that does not read (paused)
  // loses input, as a stopped VM would.
  ssize_t n = ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // An error and a partial send both count as dropped, and the flag limits the log to one line per
  // display. MSG_NOSIGNAL makes a closed peer an error here, not a SIGPIPE that could end the
  // process.
  if (n != ssize_t(text.size()) && !sendFailureLogged_) {
    sendFailureLogged_ = true;
    logLine(kGuestDisplayLoopbackTag, "input to the guest's display dropped");
  }
}

void LoopbackDisplay::pressKey(std::uint32_t keyNumber) { send("key press " + std::to_string(keyNumber)); }
void LoopbackDisplay::releaseKey(std::uint32_t keyNumber) { send("key release " + std::to_string(keyNumber)); }

void LoopbackDisplay::movePointer(std::int32_t x, std::int32_t y) {
  // Without a frame the upper bound would be -1, below the lower bound, which std::clamp does not
  // allow. With a width of 800, x = 900 becomes 799 and x = -5 becomes 0.
  if (frame().empty()) return;
  x = std::clamp(x, 0, frame().width - 1);
  y = std::clamp(y, 0, frame().height - 1);
  send("pointer " + std::to_string(x) + " " + std::to_string(y));
}

void LoopbackDisplay::pressButton(GuestPointerButton button) {
  send("button press " + std::to_string(std::uint32_t(button)));
}
void LoopbackDisplay::releaseButton(GuestPointerButton button) {
  send("button release " + std::to_string(std::uint32_t(button)));
}

// Only asks: the local frame keeps its size until the guest answers with a new scanout. Sizes
// outside 1 to maximumSide are ignored silently.
void LoopbackDisplay::requestSize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > guest_display::maximumSide || height > guest_display::maximumSide) return;
  send("size " + std::to_string(width) + " " + std::to_string(height));
}

}  // namespace halcyte
