// The single running instance: what a forwarded message may hold, a second
// `halcyte` process handing over its link or a bare reopen, and the socket a
// killed instance left behind.

#include "halcyte/delegate/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/subprocess.h"
#include "testing/built_paths.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Message = SingleInstance::Message;

// Bad messages are dropped whole; single bad arguments are dropped from good ones.
TEST(SingleInstanceMessage, KeepsOnlyHttpLinks) {
  struct Row {
    std::string bytes;
    std::optional<Message> parsed;
  };
  const std::string a = "https://example.org/a", b = "http://example.net/b?q=1";
  for (const auto& row : {
           Row{SingleInstance::encode({a, b}), Message{Message::Kind::open, {a, b}}},
           Row{SingleInstance::encode({}), Message{Message::Kind::reopen, {}}},
           Row{SingleInstance::encode({"file:///etc/passwd", a, "javascript:alert(1)", "/tmp/x"}),
               Message{Message::Kind::open, {a}}},
           Row{SingleInstance::encode({"ftp://example.org/", "no link"}), std::nullopt},
           Row{"open\n" + std::string(SingleInstance::kMaxURLBytes, 'x') + "\n", std::nullopt},
           Row{"open\nhttps://example.org/\xff\xfe\n", std::nullopt},
           Row{"open\n" + std::string(SingleInstance::kMaxMessageBytes, 'a'), std::nullopt},
           Row{"reopen\n" + a + "\n", std::nullopt},
           Row{"launch\n" + a + "\n", std::nullopt},
           Row{"", std::nullopt},
       }) {
    EXPECT_EQ(SingleInstance::parse(row.bytes), row.parsed) << row.bytes.substr(0, 80);
  }
}

struct SingleInstanceFixture : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path socket() const { return dir / "halcyte" / SingleInstance::kSocketName; }
  void SetUp() override { std::filesystem::create_directories(dir / "halcyte"); }

  // Runs Qt's loop until `done` or a real-time guard passes.
  bool spinUntil(const std::function<bool()>& done) {
    return testing::waitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return done();
    });
  }
};

// A second process hands its link, or without one a reopen, to the running
// instance and ends with status 0 (it needs no display for that).
TEST_F(SingleInstanceFixture, SecondProcessForwardsAndExits) {
  std::vector<Message> received;
  SingleInstance instance(socket(), [&](Message m) { received.push_back(std::move(m)); });
  ASSERT_TRUE(instance.listen());
  struct stat info {};
  ASSERT_EQ(::stat(socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the socket is open to others";

  for (const auto& arguments : {std::vector<std::string>{"https://example.org/link"}, std::vector<std::string>{}}) {
    SubprocessOptions options;
    options.argv = {built::kHalcyteExecutable};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = {{"XDG_RUNTIME_DIR", dir.path().string()},
                           {"QT_QPA_PLATFORM", ""},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""},
                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                           {"XDG_DATA_HOME", (dir / "data").string()}};
    auto child = Subprocess::spawn(options);
    ASSERT_TRUE(child.ok());
    auto before = received.size();
    ASSERT_TRUE(spinUntil([&] { return received.size() > before; }));
    EXPECT_TRUE(child->wait().success());
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (Message{Message::Kind::open, {"https://example.org/link"}}));
  EXPECT_EQ(received[1], (Message{Message::Kind::reopen, {}}));
}

// `halcyte run` beside a running instance hands over like a second start, but
// the VM options it was given reach no VM: it says so and fails; without
// options it ends with status 0.
TEST_F(SingleInstanceFixture, RunBesideARunningInstanceSaysWhichOptionsWereNotApplied) {
  std::vector<Message> received;
  SingleInstance instance(socket(), [&](Message m) { received.push_back(std::move(m)); });
  ASSERT_TRUE(instance.listen());
  auto storage = testing::writeBootableImage(dir.path());
  // The default storage root holds an image too, for the run without options.
  std::filesystem::create_directories(dir / "data");
  std::filesystem::copy(storage, dir / "data" / "halcyte", std::filesystem::copy_options::recursive);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{"--memory", "8", "--storage-dir", storage.string()}, 1,
       "Halcyte is already running: it was asked to show its windows, but --memory and --storage-dir were not "
       "applied. Quit Halcyte and run the command again to use them."},
      {{"--no-audio", "--cpus", "2", "--width", "800", "--storage-dir", storage.string()}, 1,
       "but --cpus, --width, --no-audio and --storage-dir were not applied."},
      {{"--storage-dir", storage.string()}, 1, "but --storage-dir was not applied."},
      {{}, 0, "[Launch] handed over to the running instance"},
  };
  for (const auto& c : cases) {
    SubprocessOptions options;
    options.argv = {built::kHalcyteExecutable, "run"};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    options.environment = {{"XDG_RUNTIME_DIR", dir.path().string()},
                           {"QT_QPA_PLATFORM", ""},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""},
                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                           {"XDG_DATA_HOME", (dir / "data").string()}};
    options.pipeStdout = true;
    options.stderrToStdout = true;
    auto child = Subprocess::spawn(options);
    ASSERT_TRUE(child.ok());
    auto before = received.size();
    ASSERT_TRUE(spinUntil([&] { return received.size() > before; }));
    auto status = child->wait();
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->stdoutFd(), buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
    EXPECT_EQ(status.exitCode, c.status) << output;
    EXPECT_NE(output.find(c.sentence), std::string::npos) << output;
    EXPECT_EQ(received.back(), (Message{Message::Kind::reopen, {}}));
  }
}

// A socket nobody answers on (its instance was killed) is taken over; a live
// instance is left alone, and without one a sender finds nobody.
TEST_F(SingleInstanceFixture, TakesOverAStaleSocket) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, as after a SIGKILL
  }
  EXPECT_FALSE(SingleInstance::forward(socket(), {"https://example.org/"}));

  LogCapture log;
  std::vector<Message> received;
  SingleInstance first(socket(), [&](Message m) { received.push_back(std::move(m)); });
  ASSERT_TRUE(first.listen());
  EXPECT_TRUE(log.contains("[SingleInstance] took over a stale socket"));

  SingleInstance second(socket(), [](Message) {});
  EXPECT_FALSE(second.listen());
  EXPECT_TRUE(log.contains("[SingleInstance] another instance is running"));

  // The sender waits for the instance to read, so it runs beside this thread's loop.
  bool forwarded = false;
  std::thread sender([&] { forwarded = SingleInstance::forward(socket(), {"https://example.org/"}); });
  EXPECT_TRUE(spinUntil([&] { return !received.empty(); }));
  sender.join();
  EXPECT_TRUE(forwarded);
}

}  // namespace
}  // namespace halcyte
