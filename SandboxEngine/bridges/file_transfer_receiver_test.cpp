/*
 * Checks the receiver together with the frame reader and the name, metadata and list parsers, by
 * running encoded streams through them. The helpers build frames as strings, feed() cuts them into
 * frames, hands those to a receiver and renders the events as text, and the tests compare that
 * text with literal lists. Spool files are made in a temporary directory per test, so counting its
 * entries shows whether dropped or released transfers left something behind. Some tests call the
 * receiver or a parser directly to reach states that the text does not show.
 */
#include "SandboxEngine/bridges/file_transfer_receiver.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Platform/core/log.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using Type = FileTransferFrameType;
using Event = FileTransferReceiver::Event;

std::string readReceived(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // For an empty file this insertion copies nothing and sets the fail bit on `text`, but str()
  // still returns an empty string, which is what the zero-byte transfer expects.
  text << in.rdbuf();
  return text.str();
}

std::string meta(std::string_view name, std::uint64_t size) {
  return encodeFrame(Type::fileMeta, encodeFileMeta(name, size));
}
std::string data(std::string_view bytes) { return encodeFrame(Type::fileData, bytes); }
std::string end() { return encodeFrame(Type::fileEnd); }

// Feeds `stream` in the given pieces and describes what came out: one text
// per event, a received file with its contents.
struct FeedResult {
  std::vector<std::string> events;
  bool oversized = false;
  // Set together with `oversized`: the length that the reader gave in its error.
  std::optional<std::uint64_t> oversizedLength;
};

// The events are collected first and rendered after the last piece. A received file is still
// readable then because its event holds a reference to the spool file, and the files go when
// `events` is destroyed on return.
FeedResult feed(const fs::path& spool, const std::vector<std::string_view>& pieces) {
  FileTransferFrameReader frames;
  FileTransferReceiver receiver(spool);
  FeedResult run;
  std::vector<Event> events;
  for (auto piece : pieces) {
    for (;;) {
      // next() takes `piece` by reference and advances it, so the inner loop draws several frames
      // from one piece.
      auto next = frames.next(piece);
      if (!next) {
        run.oversized = true;
        run.oversizedLength = next.error().length;
        break;
      }
      // An empty value means that the reader needs more input; what it has taken so far stays in
      // `frames` for the next piece.
      if (!next.value()) break;
      receiver.handle(*next.value(), events);
    }
    // The break above leaves just the inner loop; this one stops feeding the stream after a
    // refused length.
    if (run.oversized) break;
  }
  for (auto& event : events) {
    switch (event.kind) {
      case Event::Kind::progress:
        run.events.push_back("progress " + event.name + " " + std::to_string(event.received) + "/" +
                             std::to_string(event.total));
        break;
      case Event::Kind::fileReceived: run.events.push_back("file " + event.name + " " + readReceived(event.file->path())); break;
      case Event::Kind::fileList: {
        std::string text = "list";
        for (auto& name : event.names) text += " " + name;
        run.events.push_back(text);
        break;
      }
    }
  }
  return run;
}

class FileTransferReceiverTest : public ::testing::Test {
 protected:
  std::size_t spoolFiles() const {
    // A default-constructed directory_iterator is the end iterator, so the distance is the number
    // of entries.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(spool_.path()), fs::directory_iterator()));
  }
  testing::TempDir spool_;
};

// A stream cut at every byte boundary gives the same events as the stream
// in one piece, but for the progress of a data frame cut in two: its bytes
// are written as they arrive.
TEST_F(FileTransferReceiverTest, EverySplitGivesTheSameEvents) {
  // The length is given because the payload contains zero bytes, at which a plain literal would
  // end. The two zeros in a row enclose an empty name, which the expected list "a b" leaves out.
  std::string listPayload("a\0\0b\0", 5);
  // Type 9 and the list request produce no event and must not disturb what follows them. The
  // zero-byte file is delivered without a progress event, as no data frame is sent for it.
  std::string stream = meta("notes.txt", 11) + data("hello ") + data("world") + end() +
                       encodeFrame(Type::fileList, listPayload) + encodeFrame(static_cast<Type>(9), "zz") +
                       encodeFrame(Type::fileListRequest) + meta("empty", 0) + end() + encodeFrame(Type::fileList);
  FeedResult whole = feed(spool_.path(), {stream});
  EXPECT_EQ(whole.events, (std::vector<std::string>{"progress notes.txt 6/11", "progress notes.txt 11/11",
                                                    "file notes.txt hello world", "list a b", "file empty ", "list"}));
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    std::string_view all(stream);
    FeedResult split = feed(spool_.path(), {all.substr(0, cut), all.substr(cut)});
    std::vector<std::string> kept;
    for (auto& event : split.events) {
      // A cut after "hel" reports "progress notes.txt 3/11", which the uncut run lacks, so it is
      // set aside. The check on the whole list still requires 6/11 and 11/11, in order.
      bool sliceProgress = event.starts_with("progress ") &&
                           std::find(whole.events.begin(), whole.events.end(), event) == whole.events.end();
      if (!sliceProgress) kept.push_back(event);
    }
    ASSERT_EQ(kept, whole.events) << "cut at " << cut;
  }
  EXPECT_EQ(spoolFiles(), 0u) << "spool files live only as long as their holders";
}

TEST_F(FileTransferReceiverTest, FrameLengthCap) {
  FileTransferFrameReader frames;
  std::string header = encodeFrameHeader(Type::fileData, kMaxFramePayload);
  std::string_view input(header);
  auto atCap = frames.next(input);
  ASSERT_TRUE(atCap);
  // The outer result holds no error while the inner value is empty: the length was accepted, but
  // no payload byte has come.
  EXPECT_FALSE(atCap.value()) << "16 MiB is accepted and waits for its payload";

  EXPECT_TRUE(feed(spool_.path(), {encodeFrameHeader(Type::fileData, kMaxFramePayload + 1)}).oversized);
  std::string topBit = encodeFrameHeader(Type::fileData, 0);
  // The length was encoded as 0, so this byte alone makes it huge. The reader is expected to
  // report 2^63 - 1, the largest signed 64-bit value, as the length.
  topBit[8] = static_cast<char>(0x80);
  FeedResult run = feed(spool_.path(), {topBit});
  EXPECT_TRUE(run.oversized);
  EXPECT_EQ(run.oversizedLength, 9223372036854775807ull);
}

// Announced sizes at and past the limit; the largest costs no memory.
TEST_F(FileTransferReceiverTest, AnnouncedSizeCap) {
  FileTransferReceiver receiver(spool_.path());
  std::vector<Event> events;
  // uordblks counts the heap bytes in use. The difference over one FILE_META has to stay under 1
  // MiB, which leaves room for the bookkeeping but not for a buffer of the announced size.
  auto before = ::mallinfo2().uordblks;
  // The frame is built directly, without the reader; type 1 is FILE_META, as the open transfer
  // below confirms.
  receiver.handle({1, encodeFileMeta("big.iso", kMaxReceivedFileBytes)}, events);
  EXPECT_TRUE(receiver.receiving());
  EXPECT_LT(::mallinfo2().uordblks - before, 1u << 20) << "nothing is reserved from the announced size";
  ASSERT_EQ(spoolFiles(), 1u);
  auto spooled = fs::directory_iterator(spool_.path())->path();
  EXPECT_EQ(fs::file_size(spooled), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(spooled.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // One byte over the limit is refused, yet it still ends the transfer opened above, because the
  // receiver drops that one before it looks at the new size.
  receiver.handle({1, encodeFileMeta("big.iso", kMaxReceivedFileBytes + 1)}, events);
  EXPECT_FALSE(receiver.receiving());
  EXPECT_EQ(spoolFiles(), 0u) << "the abandoned file's spool is gone";
  std::string topBit = encodeFileMeta("big.iso", 0);
  // The size takes up the last eight bytes of the payload; this sets the top bit of the first of
  // them, and the payload must not open a transfer.
  topBit[topBit.size() - 8] = static_cast<char>(0x80);
  receiver.handle({1, topBit}, events);
  EXPECT_FALSE(receiver.receiving());
  EXPECT_TRUE(events.empty());
}

TEST_F(FileTransferReceiverTest, NameRules) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"}, {"../x", "x"},      {"a/b/c.txt", "c.txt"}, {"dir/", "dir"},
      {"/etc/passwd", "passwd"},    {"", std::nullopt}, {".", std::nullopt},    {"..", std::nullopt},
      {"/", std::nullopt},          {"a/..", std::nullopt}, {"//", std::nullopt},
  };
  // The last path component counts and a trailing slash is skipped: "dir/" gives "dir". "a/.." has
  // ".." as its last component and so gives no name.
  for (const auto& c : cases) EXPECT_EQ(safeReceivedFileName(c.raw), c.name) << c.raw;

  EXPECT_EQ(parseFileMeta(encodeFileMeta("caf\xc3\xa9", 1))->rawName, "caf\xc3\xa9");
  EXPECT_EQ(parseFileMeta(encodeFileMeta("bad\xff", 1))->rawName, "unknown");
  // Three transfers, of which one is delivered. The second is ignored for its suffix and the third
  // refused for its name, so their data and end frames arrive with nothing open and leave no
  // event.
  FeedResult run = feed(spool_.path(), {meta("bad\xff", 1) + data("x") + end() + meta("page.crdownload", 1) + data("x") +
                                 end() + meta("../../.ssh/..", 1) + data("x") + end()});
  EXPECT_EQ(run.events, (std::vector<std::string>{"progress unknown 1/1", "file unknown x"}));
}

// A malformed FILE_META changes nothing; a second FILE_META restarts.
TEST_F(FileTransferReceiverTest, MalformedAndRestartedTransfers) {
  std::string noZero = encodeFrame(Type::fileMeta, "name-without-zero");
  // After the zero that ends the name there are two bytes, too few for the size.
  std::string shortSize = encodeFrame(Type::fileMeta, std::string("n\0\1\2", 4));
  // File a gets 2 bytes, two malformed announcements and 2 more bytes, and still completes at 4/4.
  // File b stops at 2 of 3 when c is announced, so it shows progress but is not delivered.
  FeedResult run = feed(spool_.path(), {meta("a", 4) + data("ab") + noZero + shortSize + data("cd") + end() + meta("b", 3) +
                                 data("12") + meta("c", 1) + data("z") + end()});
  EXPECT_EQ(run.events, (std::vector<std::string>{"progress a 2/4", "progress a 4/4", "file a abcd", "progress b 2/3",
                                                  "progress c 1/1", "file c z"}));
  EXPECT_EQ(spoolFiles(), 0u);
}

// A file that ends short of, or runs past, its announced size is dropped
// with a line, never delivered as complete.
TEST_F(FileTransferReceiverTest, OnlyWholeFilesAreDelivered) {
  LogCapture log;
  // short.zip reports 5/10 and is dropped at its end frame. long.zip is dropped at its data frame,
  // before a write or a progress event, and its end frame then finds nothing open.
  FeedResult run = feed(spool_.path(), {meta("short.zip", 10) + data("12345") + end() + meta("long.zip", 2) + data("123") +
                                 end() + meta("ok.zip", 2) + data("12") + end()});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"progress short.zip 5/10", "progress ok.zip 2/2", "file ok.zip 12"}));
  EXPECT_TRUE(log.contains("[FileTransfer] dropping transfer short.zip: received 5 of 10 bytes\n"));
  EXPECT_TRUE(log.contains("[FileTransfer] dropping transfer long.zip: more than the announced 2 bytes\n"));
  EXPECT_EQ(spoolFiles(), 0u);
}

TEST(FileTransferFrames, FileList) {
  EXPECT_EQ(parseFileList(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "b"}));
  // The literal is a zero byte followed by x, so the list starts with an empty name, which is
  // skipped.
  EXPECT_EQ(parseFileList(std::string("\0x", 2)), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(parseFileList("").empty());
  // The byte 0xff cannot occur in UTF-8; the result is an empty list, not a repaired name.
  EXPECT_TRUE(parseFileList("a\xff").empty());
}

}  // namespace
}  // namespace halcyte
