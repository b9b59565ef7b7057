#include "SandboxEngine/vm/serial_waiter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/core/log.h"
#include "SandboxEngine/base/console_decoder.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/vm/boot_detector.h"
#include "SandboxEngine/vm/guest_console_fuzz_check_test_support.h"
#include "SandboxEngine/vm/network_probe.h"
#include "testing/fake_main_executor.h"
#include "testing/fuzz_corpus.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using WaitResult = SerialWaiter::WaitResult;

TEST(ConsoleDecoder, CarriesSplitCharactersAndReplacesInvalidBytes) {
  ConsoleDecoder decoder;
  std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(decoder.decode("price " + euro.substr(0, 1)), "price ");
  EXPECT_EQ(decoder.carriedBytes(), 1u);
  EXPECT_EQ(decoder.decode(euro.substr(1, 1)), "");
  EXPECT_EQ(decoder.decode(euro.substr(2) + " login:"), euro + " login:");
  EXPECT_EQ(decoder.decode(std::string("a\xFF" "b\xC3(c\0d", 9)), std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD(c\0d", 13));
  EXPECT_EQ(decoder.decode("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is never valid
  EXPECT_EQ(utf8Length("a" + euro + "b"), 3u);
}

struct Waits : ::testing::Test {
  testing::FakeMainExecutor executor;
  std::shared_ptr<SerialWaiter> waiter = SerialWaiter::create(executor);
  std::vector<std::string> order;

  SerialWaiter::Completion record(std::string name) {
    return [this, name](WaitResult r) { order.push_back(name + (r == WaitResult::found ? ":found" : ":timeout")); };
  }
};

TEST_F(Waits, FindsMarkersAcrossChunksAndAlreadyBufferedOnes) {
  waiter->feed("booting... HALCYTE_NE");
  waiter->waitFor("HALCYTE_NET_OK", 15s, record("wait"));
  waiter->probe("halcyte_net_ok", 15s, record("lowercase"));  // exact case only
  waiter->feed("T_OK\n");
  waiter->probe("booting", 1s, record("buffered"));
  executor.runPending();
  EXPECT_EQ(order, (std::vector<std::string>{"wait:found", "buffered:found"}));
  executor.advance(15s);
  EXPECT_EQ(order.back(), "lowercase:timeout");
}

// Two waits for one marker each get their own result: a stale time-out never
// ends the other wait early.
TEST_F(Waits, TimeOutsEndOnlyTheirOwnWait) {
  LogCapture log;
  waiter->waitFor("MARK", 10s, record("first"));
  executor.advance(5s);
  waiter->waitFor("MARK", 10s, record("second"));
  executor.advance(5s);  // first times out
  EXPECT_EQ(order, std::vector<std::string>{"first:timeout"});
  EXPECT_TRUE(log.contains("[VMPool] Marker wait timed out: MARK"));
  waiter->feed("MARK");
  executor.runPending();
  EXPECT_EQ(order.back(), "second:found");
}

TEST_F(Waits, OneChunkCompletesPlainWaitsBeforeProbesAndOldTextIsCut) {
  waiter->probe("A", 5s, record("probeA"));
  waiter->waitFor("B", 5s, record("waitB"));
  waiter->waitFor("A", 5s, record("waitA"));
  waiter->feed("A B");
  executor.runPending();
  EXPECT_EQ(order, (std::vector<std::string>{"waitB:found", "waitA:found", "probeA:found"}));
  waiter->feed("OLDMARKER" + std::string(5000, '.'));
  EXPECT_EQ(utf8Length(waiter->bufferedText()), SerialWaiter::kBufferKeep);
  order.clear();
  waiter->probe("OLDMARKER", 1s, record("old"));
  executor.advance(1s);
  EXPECT_EQ(order, std::vector<std::string>{"old:timeout"});
}

// The line record: only a line that begins with the marker word counts, from
// the record's start on, and a hit stays however much output follows it.
TEST_F(Waits, LineRecordCountsOnlyLinesBeginningWithTheMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // fed after the record starts
    bool found;
  } cases[] = {
      {"a line of its own", {"HALCYTE_GPU_PASS\n"}, true},
      {"with details, split across chunks, CR LF", {"noise\r\nHALCYTE_GP", "U_PASS frames=3\r\n"}, true},
      {"a tab after the word", {"HALCYTE_GPU_PASS\tok\n"}, true},
      {"a line quoting it", {"error: expected HALCYTE_GPU_PASS\n"}, false},
      {"indented", {"  HALCYTE_GPU_PASS\n"}, false},
      {"a longer word", {"HALCYTE_GPU_PASSED\n"}, false},
      {"the line not yet ended", {"HALCYTE_GPU_PASS"}, false},
  };
  for (const auto& c : cases) {
    auto w = SerialWaiter::create(executor);
    w->startLineRecord();
    for (const auto& chunk : c.chunks) w->feed(chunk);
    EXPECT_EQ(w->hasRecordedLine("HALCYTE_GPU_PASS"), c.found) << c.name;
  }

  // A marker with a space in it is the start of a line: the rest of the
  // line is the guest's and is not read, a line quoting it counts for
  // nothing, and the hit is kept however much output follows.
  const std::string prepare = "HALCYTE_SHARED_LIFECYCLE_PASS {\"phase\": \"prepare\"";
  const std::string tail(6000, '.');
  struct PrefixCase {
    const char* name;
    std::string text;
    bool found;
  } prefixCases[] = {
      {"the marker and its JSON", prepare + ", \"windows\": 2}\n", true},
      {"the marker and a kilobyte after it", prepare + "}\n" + tail + "\n" + tail, true},
      {"another phase", "HALCYTE_SHARED_LIFECYCLE_PASS {\"phase\": \"close\"}\n", false},
      {"a line quoting it", "error: no " + prepare + "}\n", false},
      {"the line not yet ended", prepare + "}", false},
  };
  for (const auto& c : prefixCases) {
    auto w = SerialWaiter::create(executor);
    w->startLineRecord();
    w->feed(c.text);
    EXPECT_EQ(w->hasRecordedLine(prepare), c.found) << c.name;
    EXPECT_FALSE(w->hasRecordedLine(prepare + "x")) << c.name;
  }

  // Before the record starts nothing counts; the line in progress at its start does.
  waiter->feed("HALCYTE_EARLY\nHALCYTE_SPAN");
  waiter->startLineRecord();
  waiter->feed("\n");
  EXPECT_FALSE(waiter->hasRecordedLine("HALCYTE_EARLY"));
  EXPECT_TRUE(waiter->hasRecordedLine("HALCYTE_SPAN"));

  // A hit survives the tail's cut, and a wait begun later still sees it.
  waiter->feed("HALCYTE_GPU_PASS\n" + std::string(6000, '.') + "\n");
  waiter->waitForLine("HALCYTE_GPU_PASS", 1s, record("late"));
  waiter->probe("HALCYTE_GPU_PASS", 1s, record("tail"));
  executor.advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"late:found", "tail:timeout"}));

  // A pending wait completes when the line ends, and a quoting line does not end it.
  order.clear();
  waiter->waitForLine("HALCYTE_DONE", 5s, record("done"));
  waiter->feed("echo HALCYTE_DONE\nHALCYTE_DONE");
  executor.runPending();
  EXPECT_TRUE(order.empty());
  waiter->feed("\n");
  executor.runPending();
  EXPECT_EQ(order, std::vector<std::string>{"done:found"});
}

// The buffer counts characters, not code points: a console of combining
// sequences (fed split between a letter and its mark, and inside an emoji
// sequence) keeps a marker until 4,096 characters are buffered, then keeps
// exactly the last 1,024 whole characters.
TEST_F(Waits, KeepsAndCutsTheBufferByCharacters) {
  const std::string accented = "e\xCC\x81";                                  // e + combining acute
  const std::string technologist = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";  // woman, ZWJ, laptop
  auto characters = [&] { return unicode::characters(waiter->bufferedText()).size(); };
  waiter->feed("MARKER");
  for (std::size_t i = 6; i < SerialWaiter::kBufferLimit - 1; ++i) {
    waiter->feed("e");
    waiter->feed(accented.substr(1));
  }
  waiter->feed(technologist.substr(0, 7));
  waiter->feed(technologist.substr(7));
  ASSERT_EQ(characters(), SerialWaiter::kBufferLimit);
  waiter->probe("MARKER", 1s, record("marker"));
  executor.runPending();
  EXPECT_EQ(order, std::vector<std::string>{"marker:found"});

  waiter->feed(accented);
  std::string expected;
  for (std::size_t i = 0; i < SerialWaiter::kBufferKeep - 2; ++i) expected += accented;
  EXPECT_EQ(waiter->bufferedText(), expected + technologist + accented);
  EXPECT_EQ(characters(), SerialWaiter::kBufferKeep);

  // One endless character cannot grow the buffer without bound.
  waiter->feed("a");
  for (int i = 0; i < 40; ++i) {
    std::string marks;
    for (int j = 0; j < 1000; ++j) marks += accented.substr(1);
    waiter->feed(marks);
  }
  EXPECT_LE(waiter->bufferedText().size(), SerialWaiter::kBufferByteLimit);
  waiter->feed("END");
  EXPECT_NE(waiter->bufferedText().find("END"), std::string::npos);
}

TEST_F(Waits, NetworkProbeTakesTheFirstMarkerAndWithdrawsTheOthers) {
  std::optional<NetworkDiagnosis> result;
  probeNetwork(waiter, 15s, [&](NetworkDiagnosis d) { result = d; });
  executor.advance(3s);
  waiter->feed("HALCYTE_NET_NO_IP\n");
  executor.runPending();
  EXPECT_EQ(result, NetworkDiagnosis::noIP);
  EXPECT_EQ(executor.activeTimerCount(), 0u);  // the other probes are withdrawn

  result.reset();
  auto silent = SerialWaiter::create(executor);
  probeNetwork(silent, 15s, [&](NetworkDiagnosis d) { result = d; });
  executor.advance(14s);
  EXPECT_FALSE(result);
  executor.advance(1s);
  EXPECT_EQ(result, NetworkDiagnosis::unknown);
}

// Boot detection through a real pipe: a prompt split across writes and a
// character split across reads are both seen; the command is typed once.
struct Boot : ::testing::Test {
  testing::FakeMainExecutor executor;
  int out[2]{}, in[2]{};
  std::shared_ptr<SerialWaiter> handed;
  std::optional<bool> promptSeen;
  std::shared_ptr<BootDetector> detector;

  void SetUp() override {
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    detector = BootDetector::start(executor, UniqueFd(out[0]), in[1], "/usr/local/bin/on-boot.sh", {},
                                   [this](std::shared_ptr<SerialWaiter> w, bool seen) {
                                     handed = std::move(w);
                                     promptSeen = seen;
                                   });
  }
  void TearDown() override {
    if (detector) detector->stop();
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
  }
  void guestWrites(const std::string& text) {
    ASSERT_EQ(::write(out[1], text.data(), text.size()), ssize_t(text.size()));
  }
  std::string typed() {
    ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buffer[256];
    ssize_t n = ::read(in[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, std::size_t(n)) : "";
  }
};

TEST_F(Boot, DetectsASplitPromptTypesTheCommandOnceAndFeedsTheRest) {
  LogCapture log;
  guestWrites("Welcome \xE2\x82");
  guestWrites("\xAC\nlocalhost lo");
  guestWrites("gin: ");
  std::string command;
  ASSERT_TRUE(testing::waitUntil([&] {
    command += typed();
    return command.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(command, "/usr/local/bin/on-boot.sh\n");
  guestWrites("localhost login: HALCYTE_NET_OK\n");
  ASSERT_TRUE(testing::waitUntil([&] { return !detector->waiter()->bufferedText().empty(); }));
  executor.advance(500ms);
  ASSERT_TRUE(promptSeen);
  EXPECT_TRUE(*promptSeen);
  EXPECT_EQ(typed(), "");  // a later prompt types nothing
  EXPECT_NE(handed->bufferedText().find("HALCYTE_NET_OK"), std::string::npos);
  EXPECT_TRUE(log.contains("[VMPool] Boot detected in 0.5s"));
}

TEST_F(Boot, HandsTheWaiterOverAtTheLimitWithoutTyping) {
  LogCapture log;
  executor.advance(60s);
  ASSERT_TRUE(promptSeen);
  EXPECT_FALSE(*promptSeen);
  EXPECT_TRUE(log.contains("[VMPool] Boot timed out after 60s"));
  guestWrites("localhost login:");
  ASSERT_TRUE(testing::waitUntil([&] { return !handed->bufferedText().empty(); }));
  EXPECT_EQ(typed(), "");
}

// A guest that prints a great deal before its prompt is answered as soon as
// the prompt comes: what came before is not searched again on every read.
TEST_F(Boot, APromptAfterMuchOutputIsStillSeenAtOnce) {
  std::thread guest([this] {
    const std::string block(1 << 20, 'l');  // each byte could begin a prompt
    for (int i = 0; i < 8; ++i) guestWrites(block);
    guestWrites("localhost lo");
    guestWrites("gin: ");
  });
  std::string command;
  EXPECT_TRUE(testing::waitUntil([&] { return (command += typed()).find('\n') != std::string::npos; }));
  guest.join();
  EXPECT_EQ(command, "/usr/local/bin/on-boot.sh\n");
}

// The owner may drop the detector while the reader thread is handing a chunk
// on: the drop waits for the reader, and the reader thread never ends up
// destroying the detector (it would have to join itself).
TEST_F(Boot, DroppingTheDetectorWhileAChunkIsHandledWaitsForTheReader) {
  guestWrites("localhost login:");
  std::string command;
  ASSERT_TRUE(testing::waitUntil([&] { return (command += typed()).find('\n') != std::string::npos; }));
  std::atomic<bool> inside{false}, dropped{false};
  detector->waiter()->setObserver([&](std::string_view) {
    inside = true;
    for (int i = 0; i < 100 && !dropped; ++i) std::this_thread::sleep_for(2ms);
  });
  guestWrites("HALCYTE_NET_OK\n");
  ASSERT_TRUE(testing::waitUntil([&] { return inside.load(); }));
  detector.reset();
  dropped = true;
  std::this_thread::sleep_for(20ms);  // the reader thread has nothing left to tear down
}

// The console fuzzer's seeds (prompts, markers, split and invalid UTF-8) keep its checks.
TEST(GuestConsoleFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("guest_console");
  for (const auto& input : inputs) fuzz::guestConsole(input);
  EXPECT_GT(inputs.size(), 3u);
}

}  // namespace
}  // namespace halcyte
