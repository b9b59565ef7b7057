/*
 * Runs a ListeningBridge against a fake socket device and a main executor pumped by the test, then
 * a bare GuestConnection over a real socketpair. The bridge's handlers record lines, connections
 * and endings in the fixture, and the tests pump the main executor until the expected record
 * appears. make() has to come before connect(), because the bridge supplies the listener that the
 * guest side connects to.
 */
#include "SandboxEngine/bridges/listening_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "SandboxEngine/bridges/line_reader.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using testing::sendAll;
using Ending = GuestConnection::Ending;

constexpr VsockPort kPort = 6001;

class ListeningBridgeTest : public ::testing::Test {
 protected:
  void make(std::size_t maxOutgoing = 64 * 1024) {
    bridge_ = std::make_unique<ListeningBridge>(
        device_, main_, workers_,
        ListeningBridge::Options{kPort, "Test", "io.halcyte.test", GuestConnection::Limits{4096, maxOutgoing}},
        ListeningBridge::Handlers{
            [this](ListeningBridge::ConnectionPoster poster) {
              // The generation is read before the poster is moved into the reader. As a prefix it
              // shows which connection a line came from: "a" on the first connection is recorded
              // as "1:a".
              std::uint64_t generation = poster.generation();
              return std::make_unique<LineReader>(1024, std::move(poster), [this, generation](auto lines) {
                for (auto& line : lines) lines_.push_back(std::to_string(generation) + ":" + line);
              });
            },
            [this](int) { ++connected_; },
            [this](Ending ending) { endings_.push_back(ending); }});
  }

  // Takes the connection count before connecting, so a second call waits for its own connection
  // and is not satisfied by the first. EXPECT does not end the function, so a refused connection
  // yields an empty descriptor.
  UniqueFd connect() {
    int before = connected_;
    auto guest = device_.connectFromGuest(kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return connected_ > before; }));
    return guest ? std::move(*guest) : UniqueFd();
  }

  // The bridge is built from the executor, workers and device, so it is declared after them and
  // destroyed before them.
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  std::unique_ptr<ListeningBridge> bridge_;
  std::vector<std::string> lines_;
  std::vector<Ending> endings_;
  int connected_ = 0;
};

// The newest connection is current; the replaced one is closed by the host,
// and its late end and late input change nothing.
TEST_F(ListeningBridgeTest, TheNewestConnectionReplacesTheLast) {
  make();
  UniqueFd first = connect();
  ASSERT_TRUE(sendAll(first, "a\n"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return lines_.size() == 1; }));
  UniqueFd second = connect();
  EXPECT_TRUE(testing::peerClosed(first)) << "the replaced connection is closed";
  // Runs whatever the replaced connection may still have posted; without this the check for no
  // endings could pass too early.
  main_.runPending();
  EXPECT_TRUE(bridge_->isConnected());
  EXPECT_TRUE(endings_.empty()) << "a replaced connection's end is not reported";

  // Two lines in one write: with the earlier "a" that makes three records, the new ones carrying
  // generation 2.
  ASSERT_TRUE(sendAll(second, "b\nover\n"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return lines_.size() == 3; }));
  EXPECT_EQ(lines_, (std::vector<std::string>{"1:a", "2:b", "2:over"}));

  second.reset();
  ASSERT_TRUE(pumpUntil(main_, [&] { return !endings_.empty(); }));
  EXPECT_EQ(endings_, (std::vector<Ending>{Ending::closedByPeer}));
  EXPECT_FALSE(bridge_->isConnected());
  EXPECT_FALSE(bridge_->send("late\n")) << "nothing is queued without a connection";
}

TEST_F(ListeningBridgeTest, StopRemovesTheListenerAndClosesTheConnection) {
  make();
  UniqueFd guest = connect();
  bridge_->stop();
  EXPECT_FALSE(device_.hasListener(kPort));
  EXPECT_FALSE(bridge_->isConnected());
  EXPECT_TRUE(testing::peerClosed(guest));
  // Gives a late end notification its chance to run, so an empty record shows that stop() itself
  // reports no ending.
  main_.runPending();
  EXPECT_TRUE(endings_.empty());
  bridge_->stop();  // idempotent
  bridge_.reset();
}

// A guest that never reads fills its socket, then the bounded buffer; the
// host drops it instead of holding more, and no send ever waits.
TEST_F(ListeningBridgeTest, APeerThatStopsReadingIsDisconnected) {
  make(/*maxOutgoing=*/64 * 1024);
  UniqueFd guest = connect();
  // A small receive buffer makes the unread socket fill sooner, so the backlog builds up within a
  // few blocks.
  int small = 4096;
  ::setsockopt(guest.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<GuestConnection::WriteOutcome> outcomes;
  std::string block(16 * 1024, 'x');
  // The outgoing limit equals four 16 KiB blocks. The cap of 200 rounds, about 3.2 MB, keeps the
  // loop finite should no ending arrive.
  for (int i = 0; i < 200 && endings_.empty(); ++i) {
    ASSERT_TRUE(bridge_->send(block, [&](GuestConnection::WriteOutcome outcome) { outcomes.push_back(outcome); }) ||
                !endings_.empty());
    // The predicate stays false, so this is a plain 2 ms pause for the workers; pending main work
    // then runs on this thread.
    testing::waitUntil([] { return false; }, std::chrono::milliseconds(2));
    main_.runPending();
  }
  ASSERT_TRUE(pumpUntil(main_, [&] { return !endings_.empty(); }));
  EXPECT_EQ(endings_, (std::vector<Ending>{Ending::writeBacklog}));
  ASSERT_FALSE(outcomes.empty());
  EXPECT_FALSE(outcomes.back().complete);
  EXPECT_TRUE(testing::peerClosed(guest));
}

struct IgnoringReader : GuestConnection::Reader {
  bool consume(std::string_view) override { return true; }
};

// File ranges go out behind earlier writes and in order; a file that ends
// before the announced length fails its write and ends the connection, so a
// peer never sees a frame cut short.
TEST(GuestConnectionTest, FileRangesAreSentInOrderAndAShortFileEndsTheConnection) {
  testing::TempDir dir;
  std::string contents(300 * 1024, '\0');
  // The letters repeat every 26 bytes, so a range read from a wrong offset is noticed unless it is
  // off by a multiple of 26. Offset 1000 leaves 12 and therefore starts with 'm'.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "f", std::ios::binary) << contents;
  auto file = std::make_shared<const UniqueFd>(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(*file);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd host(fds[0]), guest(fds[1]);
  WorkerPool workers(2);
  SerialQueue queue(workers, "io.halcyte.test");
  // -1 stands for "not ended yet". The value is atomic because the ending callback runs through
  // the worker-backed queue while the test thread polls.
  std::atomic<int> ended = -1;
  auto connection = GuestConnection::start(
      queue.executor(), std::move(host), GuestConnection::Limits{4096, 1024 * 1024},
      std::make_unique<IgnoringReader>(),
      [&](Ending ending) { ended = static_cast<int>(ending); });

  std::vector<GuestConnection::WriteOutcome> outcomes;
  // Guards outcomes, which the write callbacks fill while the test thread may be reading it.
  std::mutex mutex;
  auto record = [&](GuestConnection::WriteOutcome outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(outcome);
  };
  connection->write("head:", record);
  connection->writeFile(file, 1000, 200 * 1024, record);
  connection->write(":tail", record);
  std::string expected = "head:" + contents.substr(1000, 200 * 1024) + ":tail";
  EXPECT_EQ(testing::receive(guest, expected.size()), expected);

  // Starts 10 bytes before the end of the file and asks for 20, so 10 bytes can be sent before the
  // data runs out.
  connection->writeFile(file, static_cast<off_t>(contents.size() - 10), 20, record);
  ASSERT_TRUE(testing::waitUntil([&] { return ended.load() >= 0; }));
  EXPECT_EQ(ended.load(), static_cast<int>(Ending::writeFailed));
  std::lock_guard lock(mutex);
  // Expecting all four outcomes here relies on the failed write being recorded before the
  // connection's ending is reported.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[1].complete);
  EXPECT_FALSE(outcomes[3].complete);
  EXPECT_EQ(outcomes[3].sent, 10u);
}

}  // namespace
}  // namespace halcyte
