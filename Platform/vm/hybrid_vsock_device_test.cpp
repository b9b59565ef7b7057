/*
 * Checks the host side of the vsock handshake with real Unix sockets in a temporary directory,
 * where a plain thread or the test body plays the guest. The parameterised tests run once per
 * ConnectForm: startConnect() hides the difference between the queued and the two-step connect,
 * and outcomeOf() bounds the wait for the result. Guest-side sockets come from listenAt() and
 * connectTo(), whose paths have to match the names the device uses. The last test needs no device
 * and exercises the line parsers directly.
 */
#include "Platform/vm/hybrid_vsock_device.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/posix/stream_descriptor.hpp>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "Platform/vm/descriptor_util.h"
#include "Platform/vm/hybrid_vsock_protocol.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The zeroed struct and the copy limit of one less than the array keep sun_path terminated. The
// path has to fit in that length to name the intended socket.
sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Once listen() has run, the kernel queues connections, so a host connect can succeed before the
// test calls accept(). A failed bind gives an empty descriptor.
UniqueFd listenAt(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = unixAddress(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  ::listen(fd.get(), 8);
  return fd;
}

// An empty result means nobody listens at the path, which the listener test uses to prove that a
// removed socket is unreachable.
UniqueFd connectTo(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = unixAddress(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Reads one byte at a time so that nothing beyond the newline is taken from the stream. On end of
// stream or an error it returns what came so far, without a newline, so a comparison with a whole
// line fails.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A stream read may return fewer bytes than asked, hence the loop. If the stream ends early the
// string is cut to what arrived, so the caller's comparison shows the shortfall.
std::string readExactly(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, out.data() + done, count - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The count includes the "." and ".." entries and the descriptor opendir() itself holds. These are
// the same in each call, so only the difference between two counts means anything.
int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

using Connection = Result<UniqueFd, SocketDeviceFailure>;

// The two ways of connecting: through the device's queue, and in halves on
// the callers' threads (begun on this one, finished on another).
enum class ConnectForm { queued, onCaller };

// In the onCaller form beginConnect() has run before this returns, and only finishConnect() moves
// to the other thread. Its 60 s deadline is longer than outcomeOf() waits, so a timeout seen
// earlier comes from the device's own limit. The device is captured by reference and must outlive
// the future. The queued form takes no cancel descriptor and ignores cancelFd.
std::future<Connection> startConnect(HybridVsockDevice& device, VsockPort port, ConnectForm form, int cancelFd = -1) {
  if (form == ConnectForm::onCaller) {
    auto attempt = std::make_shared<SocketDevice::ConnectAttempt>(device.beginConnect(port));
    return std::async(std::launch::async, [&device, attempt, cancelFd] {
      return device.finishConnect(std::move(*attempt), std::chrono::steady_clock::now() + 60s, cancelFd);
    });
  }
  // A promise can't be copied; holding it through a shared pointer keeps the lambda copyable.
  auto promise = std::make_shared<std::promise<Connection>>();
  device.connect(port, [promise](Connection result) { promise->set_value(std::move(result)); });
  return promise->get_future();
}

// Turns a completion that never arrives into ioFailed, an error no test expects, instead of
// blocking in get(). A future from std::async still waits for its task when it is destroyed, so in
// the onCaller form a stuck finishConnect() would hold up the return.
Connection outcomeOf(std::future<Connection> future) {
  if (future.wait_for(10s) != std::future_status::ready)
    return fail(SocketDeviceFailure{SocketDeviceError::ioFailed, "test: no completion"});
  return future.get();
}

class HybridVsockConnect : public ::testing::TestWithParam<ConnectForm> {
 protected:
  Connection connectAndWait(HybridVsockDevice& device, VsockPort port) {
    return outcomeOf(startConnect(device, port, GetParam()));
  }
};

// The generator gives readable names, such as
// Forms/HybridVsockConnect.ConnectWithoutAGuestIsRefused/Queued.
INSTANTIATE_TEST_SUITE_P(Forms, HybridVsockConnect, ::testing::Values(ConnectForm::queued, ConnectForm::onCaller),
                         [](const auto& info) { return info.param == ConnectForm::queued ? "Queued" : "OnCaller"; });

// The host's connect must hand over exactly the bytes after the guest's
// acknowledgement, even when the guest starts talking in the same write.
TEST_P(HybridVsockConnect, HostConnectPerformsTheHandshakeAndKeepsTheFollowingBytes) {
  TempDir dir;
  UniqueFd guestListener = listenAt(dir / "vsock");
  std::thread guest([&] {
    UniqueFd channel(::accept(guestListener.get(), nullptr, nullptr));
    EXPECT_EQ(readLine(channel.get()), "CONNECT 5008\n");
    // One write puts the acknowledgement and the first payload bytes in the socket together, so a
    // device that read past the newline and dropped the rest would fail the check below.
    std::string reply = "OK 5008\nfirst bytes";
    ASSERT_EQ(::write(channel.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(readExactly(channel.get(), 4), "ping");
  });
  HybridVsockDevice device(dir.path());
  auto connection = connectAndWait(device, 5008);
  ASSERT_TRUE(connection) << connection.error().detail;
  // Only the onCaller form promises a non-blocking descriptor. It has to be made blocking here
  // because readExactly() takes EAGAIN for the end of the stream.
  if (GetParam() == ConnectForm::onCaller) {
    EXPECT_NE(::fcntl(connection->get(), F_GETFL) & O_NONBLOCK, 0);  // left for the caller's polls
    descriptor::setBlocking(connection->get());
  }
  EXPECT_EQ(readExactly(connection->get(), 11), "first bytes");
  ASSERT_EQ(::write(connection->get(), "ping", 4), 4);
  guest.join();
}

// A guest that answers garbage, the wrong port, too much, nothing, or closes at
// once gives a clear error, and no descriptor is left behind.
TEST_P(HybridVsockConnect, BadAcknowledgementsAreClearErrorsAndLeakNothing) {
  struct Case {
    const char* name;
    std::string reply;  // written before the guest closes; "<silent>" waits instead
    SocketDeviceError expected;
  };
  // "OK 05000" carries the right number but not its canonical form, and 40 bytes without a newline
  // exceed the 32-byte line limit. The last two cases close before a whole line arrived, which
  // counts as a refusal, not as a malformed answer.
  const Case cases[] = {
      {"silence", "<silent>", SocketDeviceError::timedOut},
      {"garbage line", "HELLO THERE\n", SocketDeviceError::handshakeFailed},
      {"wrong port", "OK 5001\n", SocketDeviceError::handshakeFailed},
      {"leading zero", "OK 05000\n", SocketDeviceError::handshakeFailed},
      {"overlong line", std::string(40, 'O'), SocketDeviceError::handshakeFailed},
      {"closed at once", "", SocketDeviceError::connectionRefused},
      {"half a line then close", "OK 50", SocketDeviceError::connectionRefused},
  };
  TempDir dir;
  UniqueFd guestListener = listenAt(dir / "vsock");
  // The short limit is what ends the "<silent>" case; the other cases finish as soon as the guest
  // writes or closes.
  HybridVsockDevice device(dir.path(), WorkerPool::shared(), 300ms);
  {
    // The pool's reactor opens its own descriptors on first use; count after that.
    asio::posix::stream_descriptor warmUp(WorkerPool::shared().context());
  }
  int before = -1;  // counted after the first case, once the I/O threads have set up their own descriptors
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread guest([&] {
      UniqueFd channel(::accept(guestListener.get(), nullptr, nullptr));
      // Takes the request off the socket first, since closing with unread data can show up at the
      // host as a reset instead of a plain end of stream.
      readLine(channel.get());
      if (c.reply == "<silent>") {
        char byte;
        ::read(channel.get(), &byte, 1);  // until the host gives up and closes
        return;
      }
      ::write(channel.get(), c.reply.data(), c.reply.size());
    });
    auto connection = connectAndWait(device, 5000);
    // The guest's end is closed once the thread is joined, so it can't disturb the descriptor
    // count.
    guest.join();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().error, c.expected) << connection.error().detail;
    EXPECT_FALSE(connection.error().description().empty());
    if (before < 0) before = openDescriptorCount();
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

// Nothing is bound at the "vsock" path here. In the onCaller form the error still has to come out
// of finishConnect(), as beginConnect() returns only an attempt.
TEST_P(HybridVsockConnect, ConnectWithoutAGuestIsRefused) {
  TempDir dir;
  HybridVsockDevice device(dir.path());
  auto connection = connectAndWait(device, 5000);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().error, SocketDeviceError::connectionRefused);
}

TEST(HybridVsockDevice, ListenerAcceptsGuestConnectionsUntilRemoved) {
  TempDir dir;
  HybridVsockDevice device(dir.path());
  std::promise<UniqueFd> accepted;
  std::atomic<int> calls{0};
  ASSERT_TRUE(device.setListener(5900, [&](UniqueFd fd) {
    // A promise accepts one value only, so later calls are just counted.
    if (calls++ == 0) accepted.set_value(std::move(fd));
  }));

  UniqueFd guest = connectTo(dir / "vsock_5900");
  ASSERT_TRUE(guest);
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  UniqueFd host = future.get();
  ASSERT_EQ(::write(guest.get(), "event\n", 6), 6);
  EXPECT_EQ(readLine(host.get()), "event\n");

  device.removeListener(5900);
  EXPECT_FALSE(std::filesystem::exists(dir / "vsock_5900"));
  EXPECT_FALSE(connectTo(dir / "vsock_5900"));
  EXPECT_EQ(calls.load(), 1);
}

// Replacing the listener of a port keeps the socket and routes new
// connections to the new handler only.
TEST(HybridVsockDevice, SettingAListenerAgainReplacesTheHandler) {
  TempDir dir;
  HybridVsockDevice device(dir.path());
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(device.setListener(5000, [&](UniqueFd) { ++first; }));
  ASSERT_TRUE(device.setListener(5000, [&](UniqueFd) { ++second; }));
  UniqueFd guest = connectTo(dir / "vsock_5000");
  ASSERT_TRUE(guest);
  // The handler runs on the device's queue, some time after connect() has returned on this thread,
  // so the test has to poll.
  EXPECT_TRUE(testing::waitUntil([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
}

TEST_P(HybridVsockConnect, ShutdownFailsPendingAndLaterCallsAndRemovesSockets) {
  TempDir dir;
  UniqueFd guestListener = listenAt(dir / "vsock");  // accepts, never answers
  HybridVsockDevice device(dir.path(), WorkerPool::shared(), 10s);
  ASSERT_TRUE(device.setListener(5100, [](UniqueFd) {}));

  auto pending = startConnect(device, 5000, GetParam());
  UniqueFd guestSide(::accept(guestListener.get(), nullptr, nullptr));
  // Having read the request, the test knows that the connect is waiting for its answer when
  // shutdown() comes.
  EXPECT_EQ(readLine(guestSide.get()), "CONNECT 5000\n");
  device.shutdown();
  auto stopped = outcomeOf(std::move(pending));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error, SocketDeviceError::deviceStopped);

  EXPECT_FALSE(std::filesystem::exists(dir / "vsock_5100"));
  auto again = device.setListener(5200, [](UniqueFd) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, SocketDeviceError::deviceStopped);
  auto later = connectAndWait(device, 5000);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().error, SocketDeviceError::deviceStopped);
}

// The caller's cancel descriptor and deadline end a wait for the
// acknowledgement; the guest sees its connection closed.
TEST(HybridVsockDevice, FinishingOnTheCallerStopsAtItsCancelAndDeadline) {
  TempDir dir;
  UniqueFd guestListener = listenAt(dir / "vsock");  // accepts, never answers
  // The device's limit and the deadline in startConnect() are both 60 s, so only the cancel
  // descriptor can end the first wait in time.
  HybridVsockDevice device(dir.path(), WorkerPool::shared(), 60s);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  auto cancelled = startConnect(device, 5000, ConnectForm::onCaller, cancel.get());
  UniqueFd guestSide(::accept(guestListener.get(), nullptr, nullptr));
  EXPECT_EQ(readLine(guestSide.get()), "CONNECT 5000\n");
  std::uint64_t one = 1;
  // A non-zero eventfd counter makes the descriptor readable, which is what wakes the wait.
  ASSERT_EQ(::write(cancel.get(), &one, sizeof one), 8);
  auto outcome = outcomeOf(std::move(cancelled));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, SocketDeviceError::deviceStopped);
  char byte;
  // Zero bytes means end of stream: the host has closed its end.
  EXPECT_EQ(::read(guestSide.get(), &byte, 1), 0);

  auto attempt = device.beginConnect(5000);
  UniqueFd secondGuest(::accept(guestListener.get(), nullptr, nullptr));
  // Here -1 stands for no cancel descriptor, and the caller's 50 ms deadline wins over the
  // device's 60 s.
  auto late = device.finishConnect(std::move(attempt), std::chrono::steady_clock::now() + 50ms, -1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, SocketDeviceError::timedOut);
}

TEST(HybridVsockProtocol, ParsesOnlyWellFormedLines) {
  EXPECT_EQ(hybrid_vsock::parseConnectLine("CONNECT 5000\n"), 5000u);
  EXPECT_EQ(hybrid_vsock::parseOkLine("OK 0\n"), 0u);
  EXPECT_EQ(hybrid_vsock::parseOkLine("OK 4294967295\n"), 4294967295u);
  // 4294967296 is one more than 32 bits hold. "OK 12\r\n" leaves "12\r" as the digits and fails on
  // the carriage return, and "OK \n" is shorter than the shortest valid line, "OK 0\n".
  for (const char* bad : {"OK 4294967296\n", "OK 12\r\n", "OK  12\n", "OK -1\n", "OK 12", "ok 12\n", "OK \n",
                          "CONNECT 12\n", "OK 1 2\n"})
    EXPECT_FALSE(hybrid_vsock::parseOkLine(bad)) << bad;
}

}  // namespace
}  // namespace halcyte
