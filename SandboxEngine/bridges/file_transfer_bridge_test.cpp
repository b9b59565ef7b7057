/*
 * Plays the guest over a fake socket device against a real FileTransferBridge and checks the
 * frames, callbacks, spool files and connection endings that result. A test takes the guest's
 * descriptor from connect(), then writes or reads raw frames through it. What the bridge does on
 * its queue reaches the handlers through main_, so a test has to pump main_ before it looks at the
 * vectors the handlers fill. Progress and files are also noted together in heard_, because their
 * order relative to each other is part of what is checked.
 */
#include "SandboxEngine/bridges/file_transfer_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using testing::pumpUntil;
using Type = FileTransferFrameType;

// The type stays a raw byte, so expectations compare with the numbers on the wire.
struct SentFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The guest's view of what the host sent: the frames, in order, whole.
std::vector<SentFrame> framesOf(const std::string& bytes) {
  std::vector<SentFrame> frames;
  std::size_t at = 0;
  // `at` only moves past frames found whole, so this subtraction cannot wrap.
  while (bytes.size() - at >= kFileTransferHeaderBytes) {
    auto length = readWireSize(reinterpret_cast<const unsigned char*>(bytes.data() + at + 8));
    // A payload cut short stops the loop with `at` still on its header, and the check below then
    // fails.
    if (bytes.size() - at - kFileTransferHeaderBytes < length) break;
    frames.push_back({static_cast<std::uint8_t>(bytes[at]), bytes.substr(at + kFileTransferHeaderBytes, length)});
    at += kFileTransferHeaderBytes + length;
  }
  EXPECT_EQ(at, bytes.size()) << "the host sent whole frames only";
  return frames;
}

// Records every callback and leaves the scenario to the tests. The workers are real threads, while
// main_ runs callbacks only when a test pumps it.
class FileTransferBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.onConnectionChanged = [this](bool connected) { connections_.push_back(connected); };
    bridge_.onFileReceived = [this](const std::string& name, const fs::path& path) {
      received_.push_back({name, path});
      heard_.push_back("file " + name);
    };
    bridge_.onTransferProgress = [this](const std::string& name, std::uint64_t received, std::uint64_t) {
      progress_.push_back(received);
      heard_.push_back("progress " + name + " " + std::to_string(received));
    };
    bridge_.onFileListReceived = [this](const std::vector<std::string>& names) { lists_.push_back(names); };
  }

  // Returns the guest's end once the bridge reports a connection. The caller owns the descriptor:
  // resetting it is how a test makes the guest hang up.
  UniqueFd connect() {
    auto guest = device_.connectFromGuest(FileTransferBridge::kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_.isConnected(); }));
    return std::move(*guest);
  }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // later sendFile() opens it.
  void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  testing::TempDir spool_;
  testing::TempDir files_;
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  // Declared after the device, executor and workers it is given, so it is destroyed, and thereby
  // stopped, before them.
  FileTransferBridge bridge_{device_, spool_.path(), main_, workers_};
  std::vector<bool> connections_;
  std::vector<std::pair<std::string, fs::path>> received_;
  std::vector<std::uint64_t> progress_;
  std::vector<std::string> heard_;  // progress and files, in order
  std::vector<std::vector<std::string>> lists_;
};

TEST_F(FileTransferBridgeTest, SendFileFramesEmptyAndMultiChunkFiles) {
  UniqueFd guest = connect();
  // Two full 1 MiB chunks (2,097,152 bytes) and a short one of 402,848, so both chunk sizes are
  // covered.
  std::string contents(2'500'000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  writeFile(files_ / "empty.txt", "");
  writeFile(files_ / "big.bin", contents);
  bridge_.sendFile(files_ / "empty.txt");
  bridge_.sendFile(files_ / "big.bin");
  bridge_.requestFileList();

  // Eight headers of 16 bytes and payloads of 18, 16 and 2,500,000 bytes: 2,500,162. The size
  // passed to encodeFileMeta() does not matter here, as it always takes 8 bytes.
  std::size_t expected = 3 * 16 + encodeFileMeta("empty.txt", 0).size() + 16 + encodeFileMeta("big.bin", 0).size() +
                         3 * 16 + contents.size() + 16;
  auto frames = framesOf(testing::receive(guest, expected, 5000));
  std::vector<std::pair<int, std::size_t>> shape;
  for (auto& frame : frames) shape.push_back({frame.type, frame.payload.size()});
  // The list request can go out between the files' frames: it is its own frame.
  std::erase(shape, std::pair<int, std::size_t>{4, 0});
  // An empty file is FILE_META and FILE_END with no data frame between. The 18 is "empty.txt" (9),
  // the zero byte and the 8-byte size.
  EXPECT_EQ(shape, (std::vector<std::pair<int, std::size_t>>{{1, 18}, {3, 0}, {1, 16}, {2, 1048576}, {2, 1048576},
                                                              {2, 402848}, {3, 0}}));
  // Seven frames are left in `shape`, and erase would have removed any number of requests, so the
  // total of eight proves there was just one.
  ASSERT_EQ(frames.size(), 8u) << "one list request";
  std::string sent;
  std::vector<std::pair<std::string, std::uint64_t>> metas;
  for (auto& frame : frames) {
    if (frame.type == 2) sent += frame.payload;
    if (frame.type == 1) metas.push_back({parseFileMeta(frame.payload)->rawName, parseFileMeta(frame.payload)->size});
  }
  EXPECT_EQ(sent, contents);
  EXPECT_EQ(metas, (std::vector<std::pair<std::string, std::uint64_t>>{{"empty.txt", 0}, {"big.bin", 2'500'000}}));
}

TEST_F(FileTransferBridgeTest, ReceivesASpooledFileAndTheList) {
  UniqueFd guest = connect();
  // Five bytes past 3 MiB make the loop below write four data frames, the last with 5 bytes.
  std::string body(3 * 1024 * 1024 + 5, 'q');
  std::string stream = encodeFrame(Type::fileMeta, encodeFileMeta("../report.pdf", body.size()));
  for (std::size_t at = 0; at < body.size(); at += 1024 * 1024) {
    stream += encodeFrame(Type::fileData, std::string_view(body).substr(at, 1024 * 1024));
  }
  // The length 3 is given because a string built from the literal alone would end at its zero
  // byte.
  stream += encodeFrame(Type::fileEnd) + encodeFrame(Type::fileList, std::string("x\0y", 3));
  ASSERT_TRUE(testing::sendAll(guest, stream));
  // The list is the last frame of the stream and events keep their order, so once it is here the
  // file and its progress have been reported too.
  ASSERT_TRUE(pumpUntil(main_, [&] { return !lists_.empty(); }));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].first, "report.pdf");
  const fs::path& path = received_[0].second;
  EXPECT_EQ(path.parent_path(), spool_.path());
  EXPECT_EQ(fs::file_size(path), body.size());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Progress is paced, not one per read: fewer events, never out of order,
  // and the last one (the whole file) comes before the file.
  ASSERT_GE(heard_.size(), 2u);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(heard_[heard_.size() - 2], "progress report.pdf " + std::to_string(body.size()));
  EXPECT_EQ(heard_.back(), "file report.pdf");
  EXPECT_EQ(lists_[0], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(connections_, (std::vector<bool>{true}));
}

// A transfer cut short still reports the last bytes that arrived, although
// the pacer may have held that progress back: it goes out at its time or
// when the connection ends.
TEST_F(FileTransferBridgeTest, TheLastProgressOfATransferCutShortArrives) {
  UniqueFd guest = connect();
  ASSERT_TRUE(testing::sendAll(guest, encodeFrame(Type::fileMeta, encodeFileMeta("cut.bin", 100)) +
                                          encodeFrame(Type::fileData, "abc")));
  // The first progress goes out at once. Waiting for it puts the next bytes in a later read, whose
  // progress the pacer can hold back.
  ASSERT_TRUE(pumpUntil(main_, [&] { return !progress_.empty(); }));
  ASSERT_TRUE(testing::sendAll(guest, encodeFrame(Type::fileData, "defg")));
  guest.reset();
  // The two entries are the connect and the hang-up. No FILE_END was sent, so the 7 of 100 bytes
  // never become a received file.
  ASSERT_TRUE(pumpUntil(main_, [&] { return connections_.size() == 2; }));
  ASSERT_TRUE(pumpUntil(main_, [&] { return progress_.back() == 7; }));
  EXPECT_EQ(heard_.back(), "progress cut.bin 7");
  EXPECT_TRUE(received_.empty());
}

// A frame past 16 MiB ends the connection with the always-printed line; a
// replaced connection's end is not reported; stop() reports the end.
TEST_F(FileTransferBridgeTest, ConnectionEndings) {
  LogCapture log;
  UniqueFd first = connect();
  ASSERT_TRUE(testing::sendAll(first, encodeFrame(Type::fileMeta, encodeFileMeta("partial", 100)) +
                                          encodeFrame(Type::fileData, "abc")));
  UniqueFd second = connect();
  EXPECT_TRUE(testing::peerClosed(first));
  // Runs whatever the replacement queued, so that a wrongly reported end of the first connection
  // would show up in the next check.
  main_.runPending();
  EXPECT_EQ(connections_, (std::vector<bool>{true, true}));
  // The header alone is enough: the announced length, one byte past the limit, is refused before
  // any payload is read.
  ASSERT_TRUE(testing::sendAll(second, encodeFrameHeader(Type::fileData, kMaxFramePayload + 1)));
  ASSERT_TRUE(pumpUntil(main_, [&] { return connections_.size() == 3; }));
  EXPECT_EQ(connections_.back(), false);
  EXPECT_TRUE(log.contains("[FileTransfer] dropping connection: frame payload 16777217 exceeds 16777216\n"));
  EXPECT_TRUE(testing::peerClosed(second));
  // Spool files are handled on the bridge's queue, not on main_, so pumping would not wait for the
  // removal. The expectation after it gives the verdict.
  testing::waitUntil([&] { return fs::is_empty(spool_.path()); });
  EXPECT_TRUE(fs::is_empty(spool_.path())) << "the lost transfer's spool file is removed";

  UniqueFd third = connect();
  bridge_.stop();
  // Nothing is pumped between stop() and this check: the end has to be reported before stop()
  // returns.
  EXPECT_EQ(connections_.back(), false);
  EXPECT_FALSE(device_.hasListener(FileTransferBridge::kPort));
  bridge_.sendFile(files_ / "none");  // no connection: nothing happens
  EXPECT_TRUE(received_.empty());
}

}  // namespace
}  // namespace halcyte
