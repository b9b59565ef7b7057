#include "Platform/net/passt_uplink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"

namespace halcyte {

namespace {

// The descriptor number passt finds its end of the socketpair under.
constexpr int kChildSocketFd = 3;
// How often the start looks whether passt has ended while it waits.
constexpr auto kExitCheck = std::chrono::milliseconds(20);
// How long a passt that closed its end of the stream is given to exit.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// The most of passt's log a failed start quotes.
constexpr std::size_t kPasstLogTailBytes = 1024;

// passt's standard output and error: a file of its own in the runtime
// directory, so its lines (its warning when run as root, its complaints when
// there is no system logger) never reach the terminal of the command that
// started it. /dev/null when the file cannot be made.
PasstLog openPasstLog() {
  if (auto dir = runtimeDirectory()) {
    std::string path = (*dir / "passt-XXXXXX.log").string();
    int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd >= 0) return PasstLog(path, UniqueFd(fd));
  }
  return PasstLog({}, UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

void putMAC(std::uint8_t* at, std::uint64_t mac) {
  for (int i = 0; i < 6; ++i) at[i] = static_cast<std::uint8_t>(mac >> (40 - 8 * i));
}

void putIP(std::uint8_t* at, std::uint32_t address) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
}

// A broadcast ARP request from the guest for the gateway, with its length header.
std::vector<std::uint8_t> gatewayARPRequest(const PasstOptions& options) {
  std::vector<std::uint8_t> framed(4 + 42, 0);
  framed[3] = 42;
  std::uint8_t* frame = framed.data() + 4;
  putMAC(frame, 0xFFFFFFFFFFFF);
  putMAC(frame + 6, options.guestMAC);
  const std::uint8_t header[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::copy(std::begin(header), std::end(header), frame + 12);
  putMAC(frame + 22, options.guestMAC);
  putIP(frame + 28, options.guestAddress);
  putIP(frame + 38, options.gateway);
  return framed;
}

bool isGatewayARPReply(const std::vector<std::uint8_t>& frame, std::uint32_t gateway) {
  if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x06 || frame[20] != 0x00 || frame[21] != 0x02) {
    return false;
  }
  std::uint8_t expected[4];
  putIP(expected, gateway);
  return std::equal(expected, expected + 4, frame.begin() + 28);
}

// Waits for passt's answer on the stream, reading no byte beyond the frames
// it consumes, so the uplink's own reader starts at a frame boundary.
class StartHandshake {
 public:
  StartHandshake(int fd, Subprocess& process, Clock::time_point deadline)
      : fd_(fd), process_(process), deadline_(deadline) {}

  enum class Outcome { answered, exited, closed, timedOut, failed };

  Outcome run(const PasstOptions& options) {
    auto request = gatewayARPRequest(options);
    if (auto sent = writeAll(request); sent != Outcome::answered) return sent;
    std::vector<std::uint8_t> frame;
    for (;;) {
      std::uint8_t header[4];
      if (auto got = readExactly(header, 4); got != Outcome::answered) return got;
      std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | header[3];
      if (length > kMaxStreamFrameLength) {
        error_ = "its stream is out of step (a frame of " + std::to_string(length) + " bytes)";
        return Outcome::failed;
      }
      frame.resize(length);
      if (auto got = readExactly(frame.data(), length); got != Outcome::answered) return got;
      if (isGatewayARPReply(frame, options.gateway)) return Outcome::answered;
    }
  }

  const std::string& error() const { return error_; }
  std::optional<ExitStatus> status() const { return status_; }

 private:
  // Waits until the stream is ready for `events`, looking at the process
  // meanwhile; `answered` means ready.
  Outcome await(short events) {
    for (;;) {
      if ((status_ = process_.poll())) return Outcome::exited;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Outcome::timedOut;
      pollfd p{fd_, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kExitCheck)).count()));
      if (ready > 0) return Outcome::answered;
      if (ready < 0 && errno != EINTR) {
        error_ = SystemError::fromErrno("poll").description();
        return Outcome::failed;
      }
    }
  }

  Outcome writeAll(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      if (auto ready = await(POLLOUT); ready != Outcome::answered) return ready;
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return endOfStream();
      }
    }
    return Outcome::answered;
  }

  Outcome readExactly(std::uint8_t* into, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      if (auto ready = await(POLLIN); ready != Outcome::answered) return ready;
      ssize_t n = ::recv(fd_, into + done, size - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return endOfStream();
      }
    }
    return Outcome::answered;
  }

  // The stream ended: passt is ending, or closed its end while running on.
  // Either way the start has failed; a short wait tells the two apart.
  Outcome endOfStream() {
    const auto until = std::min(deadline_, Clock::now() + kExitGrace);
    while (Clock::now() < until) {
      if ((status_ = process_.poll())) return Outcome::exited;
      std::this_thread::sleep_for(kExitCheck);
    }
    return Outcome::closed;
  }

  int fd_;
  Subprocess& process_;
  Clock::time_point deadline_;
  std::optional<ExitStatus> status_;
  std::string error_;
};

}  // namespace

PasstLog::~PasstLog() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
}

std::string PasstLog::tail() const {
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.size() > kPasstLogTailBytes) text.erase(0, text.size() - kPasstLogTailBytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string PasstFailure::description() const {
  std::string text;
  switch (error) {
    case PasstError::notInstalled:
      text = "The network uplink (passt) is not installed";
      break;
    case PasstError::startFailed:
      text = "The network uplink (passt) could not be started";
      break;
    case PasstError::exited:
      text = "The network uplink (passt) stopped at start";
      break;
    case PasstError::noAnswer:
      text = "The network uplink (passt) did not answer in time";
      break;
  }
  if (guestAddress != 0) text.insert(text.find(')') + 1, " for guest " + dotted(guestAddress));
  return detail.empty() ? text : text + ": " + detail;
}

std::vector<std::string> PasstUplink::arguments(const PasstOptions& options, int fd) {
  return {options.program,
          "--foreground",
          "--quiet",
          "--one-off",  // exit when our end of the socket closes
          "--fd",
          std::to_string(fd),
          "--no-map-gw",
          "--tcp-ports",
          "none",
          "--udp-ports",
          "none",
          "--ipv4-only",
          "--no-dhcp",
          "--mtu",
          std::to_string(options.mtu),
          "--address",
          dotted(options.guestAddress),
          "--netmask",
          std::to_string(options.prefixLength),
          "--gateway",
          dotted(options.gateway),
          "--dns-forward",
          dotted(options.gateway)};
}

Result<std::unique_ptr<PasstUplink>, PasstFailure> PasstUplink::start(const PasstOptions& options) {
  const auto deadline = Clock::now() + options.startTimeout;
  auto failure = [&](PasstError error, std::string detail) {
    return fail(PasstFailure{error, std::move(detail), options.guestAddress});
  };
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return failure(PasstError::startFailed, SystemError::fromErrno("socketpair").description());
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  if (theirs.get() == kChildSocketFd) {
    // dup2 onto the same number would keep close-on-exec set.
    theirs.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildSocketFd + 1));
    if (!theirs) return failure(PasstError::startFailed, SystemError::fromErrno("dup").description());
  }

  auto log = std::make_unique<PasstLog>(openPasstLog());
  // What passt says at the end of a failed start is its reason.
  auto withLog = [&log](std::string detail) {
    std::string said = log->tail();
    return said.empty() ? detail : detail + "; passt said: " + said;
  };

  SubprocessOptions spawn;
  spawn.argv = arguments(options, kChildSocketFd);
  // The log first: its descriptor may be the socket's number in the child.
  spawn.inheritedDescriptors = {{log->fd(), 1}, {log->fd(), 2}, {theirs.get(), kChildSocketFd}};
  auto process = Subprocess::spawn(spawn);
  if (!process) {
    auto error = process.error().error == SubprocessError::programNotFound ? PasstError::notInstalled
                                                                           : PasstError::startFailed;
    return failure(error, process.error().detail);
  }
  theirs.reset();

  // A failed start drops `process`, which kills and reaps it.
  StartHandshake handshake(ours.get(), *process, deadline);
  switch (handshake.run(options)) {
    case StartHandshake::Outcome::answered:
      break;
    case StartHandshake::Outcome::exited:
      return failure(PasstError::exited, withLog(handshake.status()->description()));
    case StartHandshake::Outcome::closed:
      return failure(PasstError::startFailed, withLog("it closed its socket"));
    case StartHandshake::Outcome::timedOut:
      return failure(PasstError::noAnswer, "nothing came back within " + std::to_string(options.startTimeout.count()) + " ms");
    case StartHandshake::Outcome::failed:
      return failure(PasstError::startFailed, handshake.error());
  }
  std::size_t maxFrame = static_cast<std::size_t>(options.mtu) + kEthernetHeaderSize;
  return std::unique_ptr<PasstUplink>(
      new PasstUplink(std::move(process).value(), std::move(ours), maxFrame, std::move(log)));
}

PasstUplink::~PasstUplink() {
  stream_.shutdown();
  // Closing our end makes a --one-off passt exit; terminate() reaps it either way.
  if (process_.running()) process_.terminate(std::chrono::milliseconds(500));
}

}  // namespace halcyte
