#include "BrowserBridges/credentials/native_messaging_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "BrowserBridges/credentials/password_helper_debug.h"
#include "Platform/core/encoding.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = millisecondsUntil(deadline);
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && timeout > 0) continue;  // waited in slices of at most a minute
    return false;
  }
}

}  // namespace

NativeMessagingHost::NativeMessagingHost(std::string path, std::optional<std::string> extensionOrigin,
                                         std::chrono::milliseconds deadline)
    : path_(std::move(path)), deadline_(deadline) {
  if (extensionOrigin) arguments_.push_back(std::move(*extensionOrigin));
}

NativeMessagingHost::~NativeMessagingHost() {
  std::lock_guard lock(mutex_);
  process_.reset();  // kills a helper that still runs and reaps it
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
}

bool NativeMessagingHost::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

Result<void, SRPError> NativeMessagingHost::send(const nlohmann::json& message) {
  if (stdin_ < 0) return fail(SRPError::invalidMessage("Native host not started"));
  std::string body;
  try {
    body = message.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(SRPError::invalidMessage("Message cannot be encoded as JSON"));
  }
  if (body.size() > 0xffffffffu) return fail(SRPError::invalidMessage("Message too large to frame"));
  auto length = std::uint32_t(body.size());
  std::string frame{char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
                    char((length >> 24) & 0xff)};
  frame += body;
  auto deadline = std::chrono::steady_clock::now() + deadline_;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::write(stdin_, frame.data() + sent, frame.size() - sent);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitReady(stdin_, POLLOUT, deadline)) continue;
    if (n < 0 && errno == EAGAIN) return fail(SRPError::invalidMessage("Native host did not take the message in time"));
    return fail(SRPError::invalidMessage("Native host closed its input"));
  }
  passwordHelperDebug("-> " + body);
  return {};
}

NativeMessagingHost::ReadEnd NativeMessagingHost::readExactly(std::size_t length, std::string& out,
                                                              std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (out.size() < length) {
    if (!waitReady(stdout_, POLLIN, deadline)) return ReadEnd::timedOut;
    ssize_t n = ::read(stdout_, chunk, std::min(sizeof chunk, length - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::endOfStream;
    out.append(chunk, std::size_t(n));
  }
  return ReadEnd::complete;
}

Result<nlohmann::json, SRPError> NativeMessagingHost::receive() {
  if (stdout_ < 0) return fail(SRPError::invalidMessage("Native host not started"));
  auto deadline = std::chrono::steady_clock::now() + deadline_;
  const auto timedOut = SRPError::invalidMessage("Native host did not answer in time");
  std::string prefix;
  switch (readExactly(4, prefix, deadline)) {
    case ReadEnd::complete: break;
    case ReadEnd::timedOut: return fail(timedOut);
    case ReadEnd::endOfStream: return fail(SRPError::invalidMessage("Native host closed connection"));
  }
  std::uint32_t length = std::uint32_t(std::uint8_t(prefix[0])) | std::uint32_t(std::uint8_t(prefix[1])) << 8 |
                         std::uint32_t(std::uint8_t(prefix[2])) << 16 | std::uint32_t(std::uint8_t(prefix[3])) << 24;
  if (length == 0 || length > kMaxInboundBytes)
    return fail(SRPError::invalidMessage("Invalid message length: " + std::to_string(length)));
  std::string body;
  body.reserve(length);
  switch (readExactly(length, body, deadline)) {
    case ReadEnd::complete: break;
    case ReadEnd::timedOut: return fail(timedOut);
    case ReadEnd::endOfStream: return fail(SRPError::invalidMessage("Unexpected EOF"));
  }
  passwordHelperDebug("<- " + (isValidUTF8(body) ? body : std::string()));
  auto object = nlohmann::json::parse(body, nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return fail(SRPError::invalidMessage("Invalid JSON from native host"));
  return object;
}

}  // namespace halcyte
