// The serial line collectors of the browser check and the test command: line
// splitting over awkward chunkings, the bounds, and the questions asked of
// the collected lines.

#include "halcyte/commands/serial_line_collector.h"

#include <gtest/gtest.h>

#include <memory>

#include "halcyte/commands/test_output_collector.h"

namespace halcyte {
namespace {

using Report = SerialLineCollector::BrowserReport;

// A well-formed report without its line end, so that each case decides when, and with which
// ending, the line is complete.
const std::string kReport = "HALCYTE_VERIFY_BROWSER exe=/usr/lib/chromium/chromium pid=412 pages=2 product=Chrome/131.0";

// The collector holds a mutex and can be neither copied nor moved, so the filled object is handed
// out through a pointer.
std::unique_ptr<SerialLineCollector> fed(const std::vector<std::string>& chunks) {
  auto collector = std::make_unique<SerialLineCollector>();
  for (auto& chunk : chunks) collector->feed(chunk);
  return collector;
}

// Compares the complete lines after each way of cutting the text. Text after the last line end is
// not a line yet: "abc" and then "def\nghi" give "abcdef" alone, with "ghi" still pending.
TEST(SerialLineCollector, SplitsChunksIntoLines) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // A line end is judged within one chunk, which is why a CR and LF that arrive apart close two
  // lines. The case with a NUL gives its lengths, 6 bytes in and 5 out, because a plain literal
  // would end at the NUL.
  for (auto& c : std::vector<Case>{
           {"a line split around its end", {"abc", "def\nghi"}, {"abcdef"}},
           {"CR LF, lone CR and LF in one chunk", {"a\r\nb\rc\nd"}, {"a", "b", "c"}},
           {"CR and LF in separate chunks make an extra empty line", {"a\r", "\nb\n"}, {"a", "", "b"}},
           {"empty lines are kept", {"\n\n"}, {"", ""}},
           {"NUL bytes and invalid UTF-8 are data", {std::string("a\0b\xff\xfe\n", 6)}, {std::string("a\0b\xff\xfe", 5)}},
       }) {
    SCOPED_TRACE(c.what);
    auto collector = fed(c.chunks);
    EXPECT_EQ(collector->lastLines(100), c.lines);
  }
}

// Checks both bounds: the number of lines kept and the length of a line that has no end.
TEST(SerialLineCollector, StaysWithinItsBounds) {
  SerialLineCollector collector;
  std::string many;
  for (int i = 1; i <= 2001; ++i) many += "line " + std::to_string(i) + "\n";
  collector.feed(many);
  EXPECT_EQ(collector.lineCount(), SerialLineCollector::kLineLimit);
  auto lines = collector.lastLines(SerialLineCollector::kLineLimit);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 2001");
  EXPECT_EQ(collector.lastLines(2), (std::vector<std::string>{"line 2000", "line 2001"}));

  // Text without a line feed is cut at the limit, however it is chunked.
  const std::size_t limit = SerialLineCollector::kPartialLineLimit;
  // The small piece reaches the limit part way through a later chunk, the large one passes it
  // within the first. Both must cut at the same bytes, since the chunking may not show in the
  // lines.
  for (std::size_t piece : {std::size_t(1000), limit + 5}) {
    SerialLineCollector endless;
    std::string text(limit * 2 + 3, 'x');
    for (std::size_t at = 0; at < text.size(); at += piece) endless.feed(text.substr(at, piece));
    // The text is 131075 bytes, which is two full lines of 65536 and 3 bytes over. Those 3 are
    // still pending and are not counted until the line end below completes them.
    EXPECT_EQ(endless.lineCount(), 2u);
    endless.feed("\n");
    auto cut = endless.lastLines(3);
    // Stops here on a wrong count, because the indexes below would reach past the end.
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].size(), limit);
    EXPECT_EQ(cut[2], "xxx");
  }
  // Exactly the limit and then a line end is one line.
  auto exact = fed({std::string(limit, 'y') + "\n"});
  // A full partial line is cut only when more text arrives, so the line end closes it and no empty
  // second line follows.
  EXPECT_EQ(exact->lineCount(), 1u);
}

// Looks for the report through the whole collector, so a case passes only if splitting, searching
// from the newest line and reading the fields all work together.
TEST(SerialLineCollector, FindsTheNewestReport) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::optional<Report> report;
  };
  const Report chromium{"/usr/lib/chromium/chromium", "412", 2, "Chrome/131.0"};
  // The cases cover when a line counts, which report wins and which fields may be empty or odd. In
  // the line with two attempts, "pid=x" has no digits, so the search goes on to the next marker
  // and finds pid 2. The path of 60000 letters stays below the line limit, but a report is read
  // from 8192 bytes at most, so " pid=" is not reached and there is no report.
  for (auto& c : std::vector<Case>{
           {"a report in two chunks counts once its line end arrives", {kReport.substr(0, 30), kReport.substr(30)},
            std::nullopt},
           {"after the line end", {kReport.substr(0, 30), kReport.substr(30) + "\n"}, chromium},
           {"after a shell prompt", {"localhost:~# " + kReport + "\r\n"}, chromium},
           {"the newest of two wins",
            {kReport + "\n", "HALCYTE_VERIFY_BROWSER exe=/opt/google/chrome/chrome pid=9 pages=1 product=x\n"},
            Report{"/opt/google/chrome/chrome", "9", 1, "x"}},
           {"an empty product", {"HALCYTE_VERIFY_BROWSER exe=/b pid=1 pages=3 product=\n"}, Report{"/b", "1", 3, ""}},
           {"no process found: nothing between exe= and pid=", {"HALCYTE_VERIFY_BROWSER exe= pid= pages=0 product=\n"},
            std::nullopt},
           {"a relative path", {"HALCYTE_VERIFY_BROWSER exe=chromium pid=1 pages=1 product=x\n"}, std::nullopt},
           {"a page count beyond 64 bits reads as 0",
            {"HALCYTE_VERIFY_BROWSER exe=/b pid=1 pages=99999999999999999999 product=x\n"}, Report{"/b", "1", 0, "x"}},
           {"a broken first attempt, a good second on the line",
            {"HALCYTE_VERIFY_BROWSER exe=/a pid=x HALCYTE_VERIFY_BROWSER exe=/b pid=2 pages=1 product=p\n"},
            Report{"/b", "2", 1, "p"}},
           {"an endless path is no report and no crash",
            {"HALCYTE_VERIFY_BROWSER exe=/" + std::string(60000, 'a') + " pid=1 pages=1 product=x\n"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    // Compares optionals, so this checks the absence of a report as well as each of its fields.
    EXPECT_EQ(fed(c.chunks)->browserReport(), c.report);
  }
}

// Puts each line to all three questions, so a line meant for one of them is also shown not to
// answer the others.
TEST(SerialLineCollector, ClassifiesLines) {
  struct Case {
    std::string line;
    bool end, poweroff, interesting;
  };
  // The end marker counts at the start of a line or after a space, which lets a shell prompt
  // precede it but refuses "xHALCYTE_VERIFY_BROWSER_END". A reached target is a power-off only
  // with "poweroff.target" on the same line. The segmentation fault line matches through its last
  // word, since the pattern holds "segfault" and ignores case.
  for (auto& c : std::vector<Case>{
           {"HALCYTE_VERIFY_BROWSER_END", true, false, false},
           {"localhost:~# HALCYTE_VERIFY_BROWSER_END", true, false, false},
           // The echo of the typed line holds only the variable.
           {"M=HALCYTE_VERIFY_BROWSER; for i in $(seq 1 5); do sleep 1; done; echo \"${M}_END\"", false, false, false},
           {"xHALCYTE_VERIFY_BROWSER_END", false, false, false},
           {"[  12.3] reboot: Power down", false, true, false},
           {"[  OK  ] Reached target poweroff.target - System Power Off.", false, true, false},
           {"[  OK  ] Reached target multi-user.target", false, false, false},
           {"xinit: connection to X server lost", false, false, true},
           {"FATAL: kernel too old", false, false, true},
           {"Segmentation fault (core dumped)... SEGFAULT", false, false, true},
           {"sh: chromium: not found", false, false, true},
           {"ErRoR while loading", false, false, true},
           {"all good", false, false, false},
           {kReport, false, false, false},  // holds "chrom", but is the report
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SerialLineCollector::isEndMarker(c.line), c.end);
    EXPECT_EQ(SerialLineCollector::isPoweroff(c.line), c.poweroff);
    EXPECT_EQ(SerialLineCollector::isInteresting(c.line), c.interesting);
  }
  // The last piece has no line end, so the marker is pending while the two error lines are already
  // found; "boot" matches nothing and the report is left out for its marker word.
  auto collector = fed({"boot\nError one\n" + kReport + "\nX never came up: fatal\nHALCYTE_VERIFY_BROWSER_END"});
  EXPECT_EQ(collector->interestingLines(), (std::vector<std::string>{"Error one", "X never came up: fatal"}));
  EXPECT_FALSE(collector->sawEnd());  // no line end yet
  // An empty line end is enough to complete the pending marker and make it visible.
  collector->feed("\n");
  EXPECT_TRUE(collector->sawEnd());
  EXPECT_FALSE(collector->sawPoweroff());
}

// Checks the lines that are kept and the counts made from them. Unlike the collector above, this
// one also returns a last line that has no line end yet, as the first case shows.
TEST(TestOutputCollector, KeepsMarkerLinesAndCountsThem) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    TestOutputCollector::Counts counts;
  };
  // The expected counts are passes, failures, whether a summary line came, and the failed lines. A
  // readable number in the summary replaces the count so far, so three passes and "pass=7" give 7.
  // An unreadable one leaves it alone: "pass=x:fail=2" after three passes gives 3 and 2. The
  // summary flag is set even when neither number can be read.
  for (auto& c : std::vector<Case>{
           {"CR LF, lone CR and a summary without line end",
            {"  PASS: dark mode  \r\nFAIL: audio\rTEST_SUITE_DONE:pass=1:fail=1"},
            {"PASS: dark mode", "FAIL: audio", "TEST_SUITE_DONE:pass=1:fail=1"},
            {1, 1, true, {"FAIL: audio"}}},
           {"the summary wins over the lines before it",
            {"PASS: a\nPASS: b\n", "PASS: c\nTEST_SUITE_DONE:pass=7:fail=0\n"},
            {"PASS: a", "PASS: b", "PASS: c", "TEST_SUITE_DONE:pass=7:fail=0"},
            {7, 0, true, {}}},
           {"a malformed count changes nothing",
            {"PASS: a\nPASS: b\nPASS: c\nTEST_SUITE_DONE:pass=x:fail=2\n"},
            {"PASS: a", "PASS: b", "PASS: c", "TEST_SUITE_DONE:pass=x:fail=2"},
            {3, 2, true, {}}},
           {"overflowing, negative and trailing-garbage counts are ignored, lines after add",
            {"PASS: a\nTEST_SUITE_DONE:pass=99999999999999999999:fail=-1\nTEST_SUITE_DONE:pass=3x\nFAIL: late\n"},
            {"PASS: a", "TEST_SUITE_DONE:pass=99999999999999999999:fail=-1", "TEST_SUITE_DONE:pass=3x", "FAIL: late"},
            {1, 1, true, {"FAIL: late"}}},
           {"other lines, lower case and other suite lines",
            {"boot\npass: no\nTEST_SUITE_START\nxPASS: no\n"},
            {"TEST_SUITE_START"},
            {0, 0, false, {}}},
       }) {
    SCOPED_TRACE(c.what);
    TestOutputCollector collector;
    for (auto& chunk : c.chunks) collector.feed(chunk);
    auto lines = collector.lines();
    EXPECT_EQ(lines, c.lines);
    // Counting takes the collected lines as its argument, so the same list is checked for content
    // and for counts.
    EXPECT_EQ(TestOutputCollector::count(lines), c.counts);
  }
  // A partial line is cut at the limit rather than growing.
  TestOutputCollector endless;
  // Six bytes of prefix and twice the limit of text, with no line end, must come back as one line
  // of exactly the limit.
  endless.feed("PASS: " + std::string(TestOutputCollector::kPartialLineLimit * 2, 'x'));
  auto lines = endless.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), TestOutputCollector::kPartialLineLimit);
}

}  // namespace
}  // namespace halcyte
