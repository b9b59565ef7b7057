/*
 * Runs shell commands for a host that listens on a Unix socket: the agent dials out and the host
 * sends its request down that connection. Each detached thread repeats one cycle of connecting,
 * reading a length-prefixed JSON request, running it in a scratch directory, replying with output
 * and exit code, and closing. The threads share no mutable state, so their number is also the
 * number of commands that can run at once. An unusable request gets no reply, just a closed
 * connection.
 */
#include "sim_shell_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/vm/hybrid_vsock_protocol.h"

namespace halcyte::guest_sim {
namespace {

using Clock = std::chrono::steady_clock;

// A request larger than this is not from the host's exec channel.
constexpr std::uint32_t kMaxRequest = 1u << 20;
// Output kept per stream; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 8u << 20;
constexpr std::int64_t kDefaultTimeout = 30;
constexpr auto kReconnectPause = std::chrono::milliseconds(20);

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A stream may deliver a frame in pieces, so this reads until size bytes are in; end of file
// before that counts as failure.
bool readExactly(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Outcome {
  std::string out, err;
  // Stays -1 when the pipes or the child could not be created.
  int exitCode = -1;
};

// Runs `command` with /bin/sh -c in `directory`; after `timeout` the whole
// process group is killed and the exit code is 124, as timeout(1) reports it.
Outcome run(const std::string& command, const std::string& directory, std::chrono::seconds timeout) {
  Outcome outcome;
  int outPipe[2], errPipe[2];
  // The originals close on exec while the dup2 copies on 1 and 2 stay open, so the shell holds no
  // spare pipe ends.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return outcome;
  }
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing >= 0) ::dup2(nothing, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; while it held them, its reads could never reach end
  // of file.
  if (child < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return outcome;
  }
  ::setpgid(child, child);  // also from here, so the group exists before any kill

  auto deadline = Clock::now() + timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  bool open[2] = {true, true};
  bool exited = false, timedOut = false;
  int status = 0;
  // Output may end before or after the child exits, so the loop waits for both streams and the
  // exit status.
  while (open[0] || open[1] || !exited) {
    if (!exited && ::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      ::kill(-child, SIGKILL);  // what the command left running in the background
    }
    if (!timedOut && Clock::now() >= deadline) {
      timedOut = true;
      ::kill(-child, SIGKILL);
    }
    pollfd entries[2];
    int count = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        entries[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    if (count == 0) {
      if (!exited) {
        ::waitpid(child, &status, 0);
        exited = true;
      }
      break;
    }
    // The 20 ms limit brings a silent command back to the exit and deadline checks above.
    if (::poll(entries, static_cast<nfds_t>(count), 20) < 0 && errno != EINTR) break;
    for (int k = 0; k < count; ++k) {
      if (!entries[k].revents) continue;
      char buffer[4096];
      ssize_t n = ::read(entries[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open[which[k]] = false;
        continue;
      }
      std::string& sink = *sinks[which[k]];
      // With 100 bytes of room left, a 4096-byte read adds 100; a full sink adds 0. Reading on
      // regardless keeps the command from blocking on a full pipe.
      sink.append(buffer, std::min(static_cast<std::size_t>(n), kMaxOutput - std::min(kMaxOutput, sink.size())));
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // Tested first, because the SIGKILL sent at the deadline would otherwise be reported as 128 + 9
  // = 137.
  if (timedOut) {
    outcome.exitCode = 124;
    outcome.err += "sim-shell: timed out\n";
  } else if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = 128 + WTERMSIG(status);
  }
  return outcome;
}

// Prefixes the length as four bytes, highest first: 300 bytes of JSON start with 0, 0, 1, 44.
std::string frame(const std::string& json) {
  auto size = static_cast<std::uint32_t>(json.size());
  std::string bytes{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return bytes + json;
}

// One exchange on `fd`: false when the host closed or sent no usable request.
bool serve(int fd) {
  char header[4];
  if (!readExactly(fd, header, sizeof header)) return false;
  // Going through uint8_t stops a signed char such as 0xC8 from widening to 0xFFFFFFC8 and
  // spoiling the length.
  std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) | (std::uint32_t(std::uint8_t(header[1])) << 16) |
                         (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
  // Checked before the body is allocated, as the length comes straight from the peer.
  if (length == 0 || length > kMaxRequest) return false;
  std::string body(length, '\0');
  if (!readExactly(fd, body.data(), length)) return false;
  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object test.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return false;
  std::int64_t timeout = kDefaultTimeout;
  if (request.contains("timeout") && request["timeout"].is_number_integer()) timeout = request["timeout"].get<std::int64_t>();
  if (timeout < 1) timeout = kDefaultTimeout;

  // A directory of its own for every command, removed afterwards.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sim-shell-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so from here pattern holds the real directory name.
  if (!::mkdtemp(pattern.data())) return false;
  auto outcome = run(request["cmd"].get<std::string>(), pattern, std::chrono::seconds(std::min<std::int64_t>(timeout, 86400)));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);

  nlohmann::json reply = {{"stdout", outcome.out}, {"stderr", outcome.err}, {"exit_code", outcome.exitCode}};
  // Command output need not be valid UTF-8; the replace handler substitutes bad bytes where dump
  // would otherwise throw.
  return writeAll(fd, frame(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

void startShellAgent(const std::string& vsockDir, std::uint32_t port, int connections) {
  std::string path = vsockDir + "/" + hybrid_vsock::listenerSocketName(port);
  for (int i = 0; i < connections; ++i) {
    // The path is captured by copy because these threads outlive this call.
    std::thread([path] {
      for (;;) {
        int fd = connectTo(path);
        if (fd < 0) {
          std::this_thread::sleep_for(kReconnectPause);  // the host does not listen (yet, or any more)
          continue;
        }
        serve(fd);
        ::close(fd);
      }
    }).detach();
  }
}

}  // namespace halcyte::guest_sim
