/*
 * Tests marker waits, silence limits, trimming and console decoding on a manual clock, so that
 * long timeouts cost no real time. The fixture's start spawns a wait and lets it make its first
 * poll; a test then appends text, advances the clock and reads the outcome from the shared Wait.
 * The feed test pushes raw byte chunks and compares both the buffer and the reported events.
 */
#include "SandboxEngine/image/console_buffer.h"

#include <gtest/gtest.h>

#include <optional>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/console_feed.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// One wait on a manual clock: its outcome once it has ended.
struct Wait {
  bool done = false;
  std::exception_ptr error;

  // Empty when there is no error. For a SandboxError this is the full description, with "Failed to
  // start virtual machine: " ahead of the text.
  std::string errorText() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const SandboxError& e) {
      return e.description();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

class ConsoleBufferTest : public ::testing::Test {
 protected:
  std::shared_ptr<Wait> start(std::string marker, double timeout, std::vector<ConsoleBuffer::FailMarker> fail = {},
                              CancellationToken cancellation = CancellationToken::none()) {
    auto wait = std::make_shared<Wait>();
    spawn(buffer.waitFor(std::move(marker), timeout, {}, std::move(fail), cancellation),
          [wait](std::exception_ptr error) {
            wait->done = true;
            wait->error = error;
          });
    // Runs the wait up to its first sleep, so one that can end at once is already done when start
    // returns.
    executor.runPending();
    return wait;
  }

  testing::FakeMainExecutor executor;
  ConsoleBuffer buffer{executor};
};

TEST_F(ConsoleBufferTest, MarkerBeforeAndDuringTheWait) {
  buffer.append("boot ... localhost login: ");
  auto early = start("login:", 10);
  EXPECT_TRUE(early->done);  // the first poll, no sleep
  EXPECT_FALSE(early->error);

  auto late = start("SANDBOX_SETUP_DONE", 10);
  // Two silent seconds are well inside the limit of 10, so the wait stays open.
  executor.advance(2s);
  EXPECT_FALSE(late->done);
  buffer.append("xx SANDBOX_SETUP_DONE yy");
  executor.advance(500ms);
  EXPECT_TRUE(late->done);
  EXPECT_FALSE(late->error);
}

TEST_F(ConsoleBufferTest, FailMarkersInListOrderAfterTheMarker) {
  auto first = std::make_exception_ptr(SandboxError::vmStartFailed("first"));
  auto second = std::make_exception_ptr(SandboxError::vmStartFailed("second"));
  buffer.append("ERROR-B then ERROR-A");
  // ERROR-B comes first in the text but ERROR-A first in the list, and the list decides.
  auto wait = start("DONE", 10, {{"ERROR-A", first}, {"ERROR-B", second}});
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->errorText(), "Failed to start virtual machine: first");

  buffer.append(" DONE");  // the marker wins over failure markers
  // ERROR-A is still in the buffer from above, so both markers are present here.
  auto won = start("DONE", 10, {{"ERROR-A", first}});
  EXPECT_TRUE(won->done);
  EXPECT_FALSE(won->error);
}

TEST_F(ConsoleBufferTest, SilenceAgainstSteadyOutput) {
  auto steady = start("never", 2);
  for (int i = 0; i < 40; ++i) {  // 20 s of output, ten times the limit
    buffer.append("line\n");
    executor.advance(500ms);
  }
  EXPECT_FALSE(steady->done);
  // With no more output, the 2 s limit runs out within these 3 s.
  executor.advance(3s);
  ASSERT_TRUE(steady->done);
  EXPECT_EQ(steady->errorText(),
            "Failed to start virtual machine: Timed out waiting for 'never' \u2014 No console output received for 2s.");
}

TEST_F(ConsoleBufferTest, SilenceReasons) {
  // The third case puts APKINDEX 2,000 characters before the end, outside the 1,024-character
  // tail, so the silence reason is given. The last shows 1.5 cut to 1s.
  struct Case {
    std::string text;
    double timeout;
    std::string reason;
  } cases[] = {
      {"(1/20) fetch http://mirror/APKINDEX.tar.gz", 3.9, "The VM appears to be waiting on a network operation."},
      {"waiting on apkindex", 3, "The VM appears to be waiting on a network operation."},
      {"APKINDEX" + std::string(2000, '.'), 3, "No console output received for 3s."},
      {"quiet", 1.5, "No console output received for 1s."},
  };
  // A clock and buffer per case keep text and elapsed time from carrying over.
  for (const auto& c : cases) {
    testing::FakeMainExecutor clock;
    ConsoleBuffer console(clock);
    console.append(c.text);
    std::exception_ptr error;
    spawn(console.waitFor("marker", c.timeout, {}, {}), [&](std::exception_ptr e) { error = e; });
    clock.runPending();
    clock.advance(10s);
    ASSERT_TRUE(error) << c.text;
    try {
      std::rethrow_exception(error);
    } catch (const SandboxError& e) {
      EXPECT_EQ(e.code(), SandboxError::Code::vmStartFailed);
      // rfind from position 0 succeeds only if the text begins with this prefix.
      EXPECT_EQ(e.text().rfind("Timed out waiting for 'marker' \u2014 ", 0), 0u) << e.text();
      EXPECT_NE(e.text().find(c.reason), std::string::npos) << e.text();
    }
  }
}

TEST_F(ConsoleBufferTest, ZeroTimeoutFailsWithoutLooking) {
  buffer.append("marker");
  // The deadline equals the current time, so the loop ends before its first poll and the marker
  // already in the buffer goes unseen.
  auto wait = start("marker", 0);
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->errorText(),
            "Failed to start virtual machine: Timed out waiting for 'marker' \u2014 No console output received for 0s.");
}

TEST_F(ConsoleBufferTest, CancellationEndsTheSleep) {
  CancellationToken token;
  auto wait = start("never", 100, {}, token);
  // The clock is not advanced, so only the cancellation can have ended the 100 s wait.
  token.cancel();
  executor.runPending();
  ASSERT_TRUE(wait->done);
  EXPECT_THROW(std::rethrow_exception(wait->error), OperationCancelled);
}

// Past 64,000 characters only the last 32,000 stay, cut between grapheme
// clusters: "e" with a combining acute accent is one character of three bytes.
TEST_F(ConsoleBufferTest, TrimKeepsWholeCharacters) {
  buffer.append("OLD-MARKER");
  std::string cluster = "e\xCC\x81";
  std::string text;
  for (int i = 0; i < 70000; ++i) text += cluster;
  buffer.append(text);
  // The 210,010 bytes are under the append cap, so this poll makes the first cut. It still finds
  // the marker and counts 10 + 70,000 characters, because searching and counting come before the
  // trim.
  auto poll = buffer.pollAndTrim("OLD-MARKER");
  EXPECT_TRUE(poll.found);
  EXPECT_EQ(poll.length, 70010u);
  EXPECT_EQ(unicode::characters(poll.tail).size(), ConsoleBuffer::kTailLength);
  std::string kept = buffer.text();
  EXPECT_EQ(unicode::characters(kept).size(), ConsoleBuffer::kTrimKeep);
  // A whole cluster at the front shows that the cut fell on a character boundary.
  EXPECT_EQ(kept.substr(0, 3), cluster);
  EXPECT_FALSE(buffer.pollAndTrim("OLD-MARKER").found);

  ConsoleBuffer exact(executor);
  exact.append(std::string(ConsoleBuffer::kTrimThreshold, 'a'));
  exact.pollAndTrim("x");
  EXPECT_EQ(exact.text().size(), ConsoleBuffer::kTrimThreshold);  // at the threshold nothing goes
  // One character more makes 64,001, over the threshold, and the next poll cuts to 32,000. Each
  // letter is one byte, so size() counts characters here.
  exact.append("b");
  exact.pollAndTrim("x");
  EXPECT_EQ(exact.text().size(), ConsoleBuffer::kTrimKeep);
}

// A flood between two polls does not pile up: past the byte cap the text
// is trimmed as it arrives, and a marker after the flood is still found.
TEST_F(ConsoleBufferTest, FloodBetweenPollsIsTrimmedOnArrival) {
  // This is 4 MiB in chunks of 65,536 bytes. The 17th chunk passes the 1 MiB cap and cuts the text
  // to 32,000; the 33rd and 49th do so again.
  for (int i = 0; i < 64; ++i) buffer.append(std::string(64 * 1024, 'x'));
  EXPECT_LE(buffer.text().size(), ConsoleBuffer::kAppendCapBytes);
  buffer.append("MARKER");
  // The marker is at the very end, and this poll also trims the rest of the flood.
  EXPECT_TRUE(buffer.pollAndTrim("MARKER").found);
  EXPECT_LE(buffer.text().size(), ConsoleBuffer::kTrimKeep);
}

TEST(ConsoleFeed, CharactersSplitAcrossChunksAndInvalidBytes) {
  testing::FakeMainExecutor executor;
  ConsoleBuffer buffer(executor);
  std::vector<std::string> reported;
  ConsoleFeed feed(buffer, [&](const ProgressEvent& event) {
    ASSERT_EQ(event.kind, ProgressEvent::Kind::consoleOutput);
    reported.push_back(event.text);
  });
  std::string euro = "\xE2\x82\xAC";
  // The euro sign's three bytes arrive in three chunks. The text before it is reported at once,
  // while its first byte is held back until the others come.
  feed.feed("price: " + euro.substr(0, 1));
  feed.feed(euro.substr(1, 1));
  feed.feed("");
  // The byte FF never occurs in UTF-8, so it comes out as the replacement character U+FFFD.
  feed.feed(euro.substr(2) + " ok\xFF!");
  // Two bytes of an unfinished four-byte sequence are held until finish(), which turns them into a
  // single U+FFFD.
  feed.feed("\xF0\x9F");
  feed.finish();
  EXPECT_EQ(buffer.text(), "price: \xE2\x82\xAC ok\xEF\xBF\xBD!\xEF\xBF\xBD");
  // Chunks that complete no character, the empty one included, report no event.
  EXPECT_EQ(reported, (std::vector<std::string>{"price: ", "\xE2\x82\xAC ok\xEF\xBF\xBD!", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace halcyte
