/*
 * Exchanges length-prefixed JSON messages with a child process over its standard input and output.
 * start() spawns the child and keeps its two pipe ends; send() then writes a frame and receive()
 * reads one, both sleeping in waitReady() against a single deadline per call. stop() writes a byte
 * to a private pipe that every such wait also polls, so another thread can end the wait. That byte
 * is never drained, so a stopped object cannot converse again, even after another start().
 */
#include "BrowserBridges/credentials/native_messaging_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "BrowserBridges/credentials/password_helper_debug.h"
#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

// Rounds down, so less than a millisecond left counts as 0, and caps the result at 60,000 to fit
// poll()'s int timeout.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

enum class Wait { ready, timedOut, stopped };

// Waits until `fd` is ready for `events`, the deadline passes or `stop`
// becomes readable (stop() wrote to it).
Wait waitReady(int fd, short events, int stop, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Both revents start at 0, so the stop check below stays false when there is no stop pipe and
    // only the first entry is polled.
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    int timeout = millisecondsUntil(deadline);
    int n = ::poll(p, stop >= 0 ? 2 : 1, timeout);
    // Stop is tested first and wins when both descriptors are ready. A hang-up or error on `fd`
    // counts as ready, and the caller's next read or write finds out which it was.
    if (n > 0 && p[1].revents != 0) return Wait::stopped;
    if (n > 0) return Wait::ready;
    if (n < 0 && errno == EINTR) continue;
    // With 150 s left, poll() runs for 60, 60 and then 30 s; only a wait that began with timeout 0
    // ends as timed out.
    if (n == 0 && timeout > 0) continue;  // waited in slices of at most a minute
    return Wait::timedOut;
  }
}

}  // namespace

NativeMessagingHost::NativeMessagingHost(std::string path, std::optional<std::string> extensionOrigin,
                                         std::chrono::milliseconds deadline)
    : path_(std::move(path)), deadline_(deadline) {
  if (extensionOrigin) arguments_.push_back(std::move(*extensionOrigin));
  int ends[2];
  // Non-blocking, so that repeated stop() calls on a full pipe fail the write instead of hanging
  // with the mutex held. If the pipe cannot be made, both ends stay -1 and waits end only by
  // readiness or deadline.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopRead_ = ends[0];
    stopWrite_ = ends[1];
  }
}

NativeMessagingHost::~NativeMessagingHost() {
  std::lock_guard lock(mutex_);
  process_.reset();  // kills a helper that still runs and reaps it
  if (stopRead_ >= 0) ::close(stopRead_);
  if (stopWrite_ >= 0) ::close(stopWrite_);
}

Result<void, SubprocessFailure> NativeMessagingHost::start() {
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  SubprocessOptions options;
  options.argv.push_back(path_);
  options.argv.insert(options.argv.end(), arguments_.begin(), arguments_.end());
  options.pipeStdin = true;
  options.pipeStdout = true;
  if (devNull) options.inheritedDescriptors.push_back({devNull.get(), 2});
  auto spawned = Subprocess::spawn(options);
  if (!spawned) return fail(spawned.error());
  std::lock_guard lock(mutex_);
  process_.emplace(std::move(*spawned));
  stdin_ = process_->stdinFd();
  stdout_ = process_->stdoutFd();
  // Writes wait in poll(), bounded by the deadline, never in write().
  ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  running_ = true;
  passwordHelperDebug("native host started (pid=" + std::to_string(process_->pid()) + ")");
  return {};
}

void NativeMessagingHost::stop() {
  std::lock_guard lock(mutex_);
  if (process_ && process_->running() && !process_->poll()) ::kill(process_->pid(), SIGTERM);
  running_ = false;
  // The byte stays unread: every wait from now on, the one under way
  // included, ends at once, whether or not the helper heeds SIGTERM.
  if (stopWrite_ >= 0) (void)!::write(stopWrite_, "x", 1);
}

// Tells whether start() succeeded and stop() has not followed; a helper that exits by itself does
// not change it.
bool NativeMessagingHost::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Peeks with a zero timeout and leaves the byte in place for later waits.
bool NativeMessagingHost::stopRequested() const {
  pollfd p{stopRead_, POLLIN, 0};
  return stopRead_ >= 0 && ::poll(&p, 1, 0) == 1;
}

Result<void, SRPError> NativeMessagingHost::send(const nlohmann::json& message) {
  if (stdin_ < 0) return fail(SRPError::invalidMessage("Native host not started"));
  // Needed up front: a write that fits in the pipe never reaches waitReady(), so it would not
  // notice the stop.
  if (stopRequested()) return fail(SRPError::invalidMessage("Native host was stopped"));
  std::string body;
  try {
    // dump() throws on strings that are not valid UTF-8.
    body = message.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(SRPError::invalidMessage("Message cannot be encoded as JSON"));
  }
  if (body.size() > 0xffffffffu) return fail(SRPError::invalidMessage("Message too large to frame"));
  auto length = std::uint32_t(body.size());
  // Low byte first: a body of 300 bytes (0x12c) gets the prefix 2c 01 00 00.
  std::string frame{char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
                    char((length >> 24) & 0xff)};
  frame += body;
  auto deadline = std::chrono::steady_clock::now() + deadline_;
  std::size_t sent = 0;
  // A write may take only part of the frame, so `sent` marks where the next one resumes. A failure
  // midway leaves a partial frame in the pipe.
  while (sent < frame.size()) {
    ssize_t n = ::write(stdin_, frame.data() + sent, frame.size() - sent);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      switch (waitReady(stdin_, POLLOUT, stopRead_, deadline)) {
        case Wait::ready: continue;
        case Wait::timedOut: return fail(SRPError::invalidMessage("Native host did not take the message in time"));
        case Wait::stopped: return fail(SRPError::invalidMessage("Native host was stopped"));
      }
    }
    return fail(SRPError::invalidMessage("Native host closed its input"));
  }
  passwordHelperDebug("-> " + body);
  return {};
}

NativeMessagingHost::ReadEnd NativeMessagingHost::readExactly(std::size_t length, std::string& out,
                                                              std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (out.size() < length) {
    switch (waitReady(stdout_, POLLIN, stopRead_, deadline)) {
      case Wait::ready: break;
      case Wait::timedOut: return ReadEnd::timedOut;
      case Wait::stopped: return ReadEnd::stopped;
    }
    // Asks for no more than is still missing, so bytes of the next frame stay in the pipe.
    ssize_t n = ::read(stdout_, chunk, std::min(sizeof chunk, length - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::endOfStream;
    out.append(chunk, std::size_t(n));
  }
  return ReadEnd::complete;
}

Result<nlohmann::json, SRPError> NativeMessagingHost::receive() {
  if (stdout_ < 0) return fail(SRPError::invalidMessage("Native host not started"));
  // One deadline covers prefix and body together; a helper that sends the prefix late has less
  // time left for the body.
  auto deadline = std::chrono::steady_clock::now() + deadline_;
  const auto timedOut = SRPError::invalidMessage("Native host did not answer in time");
  const auto stopped = SRPError::invalidMessage("Native host was stopped");
  std::string prefix;
  switch (readExactly(4, prefix, deadline)) {
    case ReadEnd::complete: break;
    case ReadEnd::timedOut: return fail(timedOut);
    case ReadEnd::stopped: return fail(stopped);
    case ReadEnd::endOfStream: return fail(SRPError::invalidMessage("Native host closed connection"));
  }
  // Each char goes through uint8_t first, or bytes from 0x80 up could sign-extend and corrupt the
  // higher bits.
  std::uint32_t length = std::uint32_t(std::uint8_t(prefix[0])) | std::uint32_t(std::uint8_t(prefix[1])) << 8 |
                         std::uint32_t(std::uint8_t(prefix[2])) << 16 | std::uint32_t(std::uint8_t(prefix[3])) << 24;
  // Checked before reserve(), since a garbled prefix could otherwise ask for almost 4 GiB.
  if (length == 0 || length > kMaxInboundBytes)
    return fail(SRPError::invalidMessage("Invalid message length: " + std::to_string(length)));
  std::string body;
  body.reserve(length);
  switch (readExactly(length, body, deadline)) {
    case ReadEnd::complete: break;
    case ReadEnd::timedOut: return fail(timedOut);
    case ReadEnd::stopped: return fail(stopped);
    case ReadEnd::endOfStream: return fail(SRPError::invalidMessage("Unexpected EOF"));
  }
  passwordHelperDebug("<- " + (isValidUTF8(body) ? body : std::string()));
  return parseMessage(body);
}

// Static and free of any process state, so the fuzz check can call it on raw bytes. Arrays, bare
// strings and numbers are refused even when they are valid JSON.
Result<nlohmann::json, SRPError> NativeMessagingHost::parseMessage(std::string_view body) {
  auto object = parseOutsideJSON(body, kMaxMessageNesting);
  if (object.is_discarded() || !object.is_object())
    return fail(SRPError::invalidMessage("Invalid JSON from native host"));
  return object;
}

}  // namespace halcyte
