/*
 * Runs the D-Bus display client against an in-process fake QEMU peer, the two joined by a socket
 * pair. Listener calls made by the peer travel through the client to the executor and show up in
 * frame(), cursor() and the handlers. Input goes the other way, and the peer records it as text
 * lines whose order is compared. Nothing reaches the test's side unless the executor is run, so
 * each step pumps it and waits on a condition with a time limit. Two further tests cover the key
 * number table and the fuzz corpus.
 */
#include "Platform/vm/guest_display_dbus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/log.h"
#include "Platform/vm/guest_display_fuzz_check_test_support.h"
#include "testing/fake_qemu_display_peer.h"
#include "testing/fuzz_corpus.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::FakeQemuDisplayPeer;
constexpr std::uint32_t kX8 = guest_display::formatX8R8G8B8;

struct DisplayPair {
  explicit DisplayPair(DBusDisplayOptions options = {}) : client(executor, options) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    peer = std::make_unique<FakeQemuDisplayPeer>(UniqueFd(pair[1]));
    // Both handlers are in place before start(), so the first frame is counted too. They capture
    // this, so the pair has to stay where it was built.
    client.setFrameHandler([this](const GuestDisplayRect& rect) { dirty.push_back(rect); });
    client.setCursorHandler([this] { ++cursorChanges; });
    // Kept here rather than started at once, so that a test can still set up the peer before the
    // handshake begins.
    ours = UniqueFd(pair[0]);
  }
  // Works once per pair, because it moves the socket into the client.
  bool connect() {
    client.start(std::move(ours));
    // Our end of the listener handshake may finish before the peer's does.
    return executor.runUntil([&] { return client.connected() && peer->listenerReady(); }, 10s);
  }
  std::string settle(std::future<std::string> reply) {
    // The reply comes once the client has taken the call; its main-sequence
    // half follows through the executor.
    executor.runUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s);
    executor.runFor(20ms);
    // The wait above may have run out of time, and get() would then block for good, so readiness
    // is checked again. An accepted call yields an empty string, which "no reply" can't be
    // mistaken for.
    return reply.wait_for(0s) == std::future_status::ready ? reply.get() : "no reply";
  }
  bool waitForCalls(std::size_t count) {
    return executor.runUntil([&] { return peer->callCount() >= count; }, 10s);
  }

  // Comes before the client, which keeps a reference to it: members are destroyed in reverse
  // order, so the executor outlives the client.
  AsioMainExecutor executor;
  DBusDisplayClient client;
  std::unique_ptr<FakeQemuDisplayPeer> peer;
  UniqueFd ours;
  // Never cleared, so a comparison covers every rectangle since the pair was built.
  std::vector<GuestDisplayRect> dirty;
  int cursorChanges = 0;
};

TEST(DBusDisplayClientTest, FramesUpdatesAndCursorArriveOnTheMainSequence) {
  DisplayPair pair;
  ASSERT_TRUE(pair.connect());
  // A stride wider than the rows: only the pixels are kept.
  EXPECT_EQ(pair.settle(pair.peer->scanout(4, 3, 20, kX8, FakeQemuDisplayPeer::solid(4, 3, 20, 0xff102030))), "");
  ASSERT_EQ(pair.client.frame().width, 4);
  ASSERT_EQ(pair.client.frame().height, 3);
  // 4 x 3 gives 12 pixels; keeping the 4 spare bytes of each 20-byte row would give 15.
  EXPECT_EQ(pair.client.frame().pixels, std::vector<std::uint32_t>(12, 0xff102030));
  EXPECT_EQ(pair.settle(pair.peer->update(1, 1, 2, 1, 8, kX8, FakeQemuDisplayPeer::solid(2, 1, 8, 0xffabcdef))), "");
  // The update starts at x 1, y 1, so its two pixels land at 1 * 4 + 1 = 5 and at 6; index 7 is x
  // 3 of the same row and keeps the old colour.
  EXPECT_EQ(pair.client.frame().pixels[5], 0xffabcdefu);
  EXPECT_EQ(pair.client.frame().pixels[6], 0xffabcdefu);
  EXPECT_EQ(pair.client.frame().pixels[7], 0xff102030u);
  // A scanout reports the whole frame as changed, an update only its own rectangle.
  EXPECT_EQ(pair.dirty, (std::vector<GuestDisplayRect>{{0, 0, 4, 3}, {1, 1, 2, 1}}));

  EXPECT_EQ(pair.settle(pair.peer->cursorDefine(2, 2, 1, 0, FakeQemuDisplayPeer::solid(2, 2, 8, 0x80ffffff))), "");
  EXPECT_EQ(pair.settle(pair.peer->mouseSet(3, 2, true)), "");
  EXPECT_EQ(pair.client.cursor().width, 2);
  EXPECT_EQ(pair.client.cursor().hotX, 1);
  EXPECT_EQ(pair.client.cursor().x, 3);
  EXPECT_TRUE(pair.client.cursor().visible);
  EXPECT_EQ(pair.cursorChanges, 2);

  EXPECT_EQ(pair.settle(pair.peer->callListener("Disable", nullptr)), "");
  EXPECT_TRUE(pair.client.frame().empty());
}

TEST(DBusDisplayClientTest, BadFramesAreRefusedAndTheLastGoodFrameStays) {
  DisplayPair pair;
  ASSERT_TRUE(pair.connect());
  LogCapture log;
  using Bytes = std::vector<std::uint8_t>;
  // Before any scanout, an update has nothing to land in.
  EXPECT_NE(pair.settle(pair.peer->update(0, 0, 1, 1, 4, kX8, Bytes(4))), "");
  // The colour differs from the zero bytes sent below, so even a partly applied bad frame would
  // show.
  ASSERT_EQ(pair.settle(pair.peer->scanout(4, 4, 16, kX8, FakeQemuDisplayPeer::solid(4, 4, 16, 0xff000001))), "");

  struct Case {
    const char* name;
    std::function<std::future<std::string>(FakeQemuDisplayPeer&)> call;
  };
  // Sizes sit just past a limit where there is one: a 4 x 4 scanout at stride 16 needs 64 bytes
  // and gets 63, and an update at x 3 of width 2 ends at 5 in a frame 4 wide. The last entry would
  // empty the frame if the path were ignored.
  std::vector<Case> cases{
      {"zero width", [](auto& p) { return p.scanout(0, 4, 16, kX8, Bytes(64)); }},
      {"over 16384", [](auto& p) { return p.scanout(16385, 1, 16385 * 4, kX8, Bytes(16385 * 4)); }},
      {"stride below width x 4", [](auto& p) { return p.scanout(4, 4, 12, kX8, Bytes(64)); }},
      {"short scanout data", [](auto& p) { return p.scanout(4, 4, 16, kX8, Bytes(63)); }},
      {"unknown format", [](auto& p) { return p.scanout(4, 4, 16, 0x1234, Bytes(64)); }},
      {"update outside", [](auto& p) { return p.update(3, 3, 2, 1, 8, kX8, Bytes(8)); }},
      {"negative update", [](auto& p) { return p.update(-1, 0, 1, 1, 4, kX8, Bytes(4)); }},
      {"short update", [](auto& p) { return p.update(0, 0, 2, 2, 8, kX8, Bytes(11)); }},
      {"cursor byte count", [](auto& p) { return p.cursorDefine(2, 2, 0, 0, Bytes(15)); }},
      {"dmabuf", [](auto& p) { return p.callListener("UpdateDMABUF", g_variant_new("(iiii)", 0, 0, 1, 1)); }},
      {"other path", [](auto& p) { return p.callListener("Disable", nullptr, "/org/qemu/Display1/Other"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(pair.settle(c.call(*pair.peer)), "");
    EXPECT_EQ(pair.client.frame().width, 4);
    EXPECT_EQ(pair.client.frame().pixels, std::vector<std::uint32_t>(16, 0xff000001));
  }
  EXPECT_TRUE(log.contains("[GuestDisplay] refused Scanout: stride 12 below width x 4"));
  // This call comes last on the shared connection, so its log line also shows that the earlier
  // refusals did not end the connection.
  EXPECT_TRUE(log.contains("[GuestDisplay] refused a call on /org/qemu/Display1/Other"));
  EXPECT_EQ(pair.client.cursor().width, 0);
}

TEST(DBusDisplayClientTest, InputGoesOutInOrderWithMotionCoalescedAndPositionsInsideTheConsole) {
  DisplayPair pair;
  ASSERT_TRUE(pair.connect());
  // Sets the console size that pointer positions are limited to: x 0 to 99, y 0 to 49.
  ASSERT_EQ(pair.settle(pair.peer->scanout(100, 50, 400, kX8, std::vector<std::uint8_t>(400 * 50))), "");
  // With replies held, the first position stays unanswered, so which moves are coalesced does not
  // depend on timing.
  pair.peer->holdMotionReplies(true);
  pair.client.pressKey(0x1e);
  pair.client.movePointer(10, 10);    // sent; its reply is held
  pair.client.movePointer(20, 20);    // coalesced away
  pair.client.movePointer(500, -3);   // kept inside the console: x < width, y >= 0
  pair.client.pressButton(GuestPointerButton::left);  // the latest position goes first
  pair.client.releaseButton(GuestPointerButton::left);
  pair.client.movePointer(30, 30);    // waits for an answer
  pair.client.releaseKey(0x1e);
  pair.client.requestSize(1280, 800);
  // Seven calls go out while replies are held; the move to 30,30 is not among them, and the key
  // release and size request overtake it.
  ASSERT_TRUE(pair.waitForCalls(7));
  pair.peer->releaseMotion();
  ASSERT_TRUE(pair.waitForCalls(8));
  // Leaves time for an unwanted ninth call to arrive before the whole list is compared.
  pair.executor.runFor(50ms);
  EXPECT_EQ(pair.peer->calls(), (std::vector<std::string>{"Press 30", "SetAbsPosition 10 10", "SetAbsPosition 99 0",
                                                          "MousePress 0", "MouseRelease 0", "Release 30",
                                                          "SetUIInfo 1280 800", "SetAbsPosition 30 30"}));
}

TEST(DBusDisplayClientTest, APeerThatNeverRegistersTheListenerLeavesTheDisplayClosedAfterTheLimit) {
  DisplayPair pair(DBusDisplayOptions{.handshakeTimeLimit = 200ms});
  // Has to come before start(), or the peer might already have answered.
  pair.peer->answerRegisterListener(false);
  LogCapture log;
  pair.client.start(std::move(pair.ours));
  EXPECT_TRUE(pair.executor.runUntil([&] { return !pair.client.threadRunning(); }, 10s));
  EXPECT_FALSE(pair.client.connected());
  EXPECT_TRUE(log.contains("[GuestDisplay] no display connection within 200 ms"));
  pair.client.pressKey(0x1e);  // dropped, no crash
}

TEST(GuestDisplayKeyTableTest, LinuxCodesMapToQemuKeyNumbers) {
  struct Row {
    std::uint32_t linux, qemu;
  };
  // In these rows a plain key keeps its code, while an E0 key is its second byte with 0x80 set: E0
  // 1D gives 0x1d + 0x80 = 0x9d. Zero means there is no key, also for codes beyond the table such
  // as 999.
  for (auto row : std::vector<Row>{{1, 0x01},     // escape
                                   {30, 0x1e},    // a
                                   {42, 0x2a},    // left shift
                                   {88, 0x58},    // F12
                                   {97, 0x9d},    // right control: E0 1D
                                   {100, 0xb8},   // AltGr: E0 38
                                   {103, 0xc8},   // up: E0 48
                                   {111, 0xd3},   // delete: E0 53
                                   {125, 0xdb},   // left meta: E0 5B
                                   {84, 0},       // unassigned
                                   {0, 0},
                                   {999, 0}}) {
    EXPECT_EQ(guest_display::keyNumberForLinuxCode(row.linux), row.qemu) << row.linux;
  }
}

// The display fuzzer's seeds (frames, updates and cursors taken and refused) keep its checks.
TEST(GuestDisplayFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("guest_display");
  for (const auto& input : inputs) fuzz::guestDisplay(input);
  // With an empty corpus the loop would pass without checking anything.
  EXPECT_GT(inputs.size(), 3u);
}

}  // namespace
}  // namespace halcyte
