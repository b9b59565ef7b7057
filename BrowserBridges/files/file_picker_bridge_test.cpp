#include "BrowserBridges/files/file_picker_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <fstream>

#include "BrowserBridges/files/file_request_fuzz_check_test_support.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "testing/fake_open_panel.h"
#include "testing/fake_socket_device.h"
#include "testing/fuzz_corpus.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using testing::sendAll;

bool hasGlob(const ContentType& type, const std::string& glob) {
  return std::find(type.globPatterns.begin(), type.globPatterns.end(), glob) != type.globPatterns.end();
}

void writeFile(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * 1024, 'x');
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

// The accept attribute keeps its pieces' order; pieces are trimmed and
// matched case-insensitively; unknown MIME types, other wildcards and
// unsafe extensions are skipped; an unknown extension still allows itself.
TEST(FilePickerAccept, ParsesEachKindOfPiece) {
  auto types = FilePickerBridge::parseAcceptAttribute("image/*, .PDF ,application/json");
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].name, "image/*");
  EXPECT_TRUE(hasGlob(types[0], "*.png"));
  EXPECT_TRUE(hasGlob(types[0], "*.svg"));
  EXPECT_FALSE(hasGlob(types[0], "*.pdf"));
  EXPECT_EQ(types[1].name, "application/pdf");
  EXPECT_TRUE(hasGlob(types[1], "*.pdf"));
  EXPECT_EQ(types[2].name, "application/json");

  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"application/*", {}},
      {"*/*", {}},
      {" , ,\t,", {}},
      {"text/x-no-such-type", {}},
      {".*", {}},
      {".a b", {}},
      {".", {}},
      {"video/*,AUDIO/*,text/*", {"video/*", "audio/*", "text/*"}},
      {".jpg,.jpg", {"image/jpeg", "image/jpeg"}},
      {".halcyteunknown", {"application/octet-stream"}},
  };
  for (const auto& [accept, names] : cases) {
    std::vector<std::string> got;
    for (const auto& type : FilePickerBridge::parseAcceptAttribute(accept)) got.push_back(type.name);
    EXPECT_EQ(got, names) << accept;
  }
  EXPECT_EQ(FilePickerBridge::parseAcceptAttribute(".halcyteunknown")[0].globPatterns,
            std::vector<std::string>{"*.halcyteunknown"});
}

// The MIME type comes from the extension after the last dot alone. An
// extension with a NUL in it names no file, and the type database's suffix
// lookup must never see one.
TEST(FilePickerAccept, NamesTheMIMETypeOfAFile) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"/x/report", "application/octet-stream"},       {"/x/photo.PNG", "image/png"},
      {"/x/a.pdf", "application/pdf"},                 {"/x/.bashrc", "application/octet-stream"},
      {"/x/a.halcyteunknown", "application/octet-stream"}, {"/x/notes.", "application/octet-stream"},
      {"/x/a.p\0ng"s, "application/octet-stream"},      {"/x/a." + std::string(64, '\0') + ",v", "application/octet-stream"},
  };
  for (const auto& [file, mime] : cases) EXPECT_EQ(FilePickerBridge::mimeType(file), mime) << file;
}

class FilePickerTest : public ::testing::Test {
 protected:
  FilePickerTest() {
    writeFile(dir_ / "report.pdf", 1234);
    bridge_.onSendFile = [this](const std::filesystem::path& file, std::function<void(bool)> sent) {
      sentFiles_.push_back(file);
      pendingSends_.push_back(std::move(sent));
    };
  }

  UniqueFd connectGuest() {
    auto guest = device_.connectFromGuest(FilePickerBridge::kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_.isConnected(); }));
    return guest ? std::move(*guest) : UniqueFd();
  }

  // The next `count` lines the host wrote, parsed.
  std::vector<nlohmann::json> replies(const UniqueFd& guest, std::size_t count) {
    std::vector<nlohmann::json> out;
    EXPECT_TRUE(pumpUntil(main_, [&] {
      buffer_ += testing::receive(guest, SIZE_MAX, 2);
      for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n')) {
        out.push_back(nlohmann::json::parse(buffer_.substr(0, feed)));
        buffer_.erase(0, feed + 1);
      }
      return out.size() >= count;
    })) << "got " << out.size();
    return out;
  }

  // True when nothing more arrives while the main sequence runs a while.
  bool quiet(const UniqueFd& guest) {
    for (int i = 0; i < 20; ++i) {
      main_.runPending();
      if (!testing::receive(guest, SIZE_MAX, 5).empty()) return false;
    }
    return buffer_.empty();
  }

  // Ends the sends under way; a file that does not exist never reaches the guest.
  void finishSends() {
    auto sends = std::move(pendingSends_);
    auto files = std::move(sentFiles_);
    for (std::size_t i = 0; i < sends.size(); ++i) sends[i](std::filesystem::exists(files[i]));
    main_.runPending();
  }

  LogCapture log_;
  testing::TempDir dir_;
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  testing::FakeOpenPanel panel_{main_};
  FilePickerBridge bridge_{device_, panel_, main_, workers_};
  std::vector<std::filesystem::path> sentFiles_;
  std::vector<std::function<void(bool)>> pendingSends_;
  std::string buffer_;
};

// One pick is served at a time: a second waits for the first's reply, a
// third is refused at once, and the chosen file's reply goes out only once
// its contents were sent.
TEST_F(FilePickerTest, ServesPicksOneAtATimeWithOneWaiting) {
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, R"({"type":"pick","requestId":"r1","accept":".pdf"})" "\n"
                             R"({"type":"pick","requestId":"r2"})" "\n"
                             R"({"type":"pick","requestId":"r3","accept":"image/*"})" "\n"));
  auto refused = replies(guest, 1);
  EXPECT_EQ(refused[0], (nlohmann::json{{"type", "pick_result"}, {"requestId", "r3"}, {"status", "cancelled"}}));
  ASSERT_EQ(panel_.opened.size(), 1u);
  EXPECT_EQ(panel_.opened[0].title, "Upload File");
  EXPECT_EQ(panel_.opened[0].prompt, "Upload");
  ASSERT_EQ(panel_.opened[0].allowedTypes.size(), 1u);
  EXPECT_EQ(panel_.opened[0].allowedTypes[0].name, "application/pdf");
  EXPECT_TRUE(log_.contains("[FilePicker] panel already open, queuing request r2"));

  panel_.choose(dir_ / "report.pdf");
  main_.runPending();
  ASSERT_EQ(sentFiles_, std::vector<std::filesystem::path>{dir_ / "report.pdf"});
  EXPECT_TRUE(quiet(guest)) << "the reply must wait for the file";
  EXPECT_FALSE(panel_.isOpen()) << "the next pick waits for the reply";

  finishSends();
  auto chosen = replies(guest, 1);
  EXPECT_EQ(chosen[0], (nlohmann::json{{"type", "pick_result"},
                                       {"requestId", "r1"},
                                       {"status", "ok"},
                                       {"filename", "report.pdf"},
                                       {"mimeType", "application/pdf"},
                                       {"size", 1234}}));
  ASSERT_TRUE(panel_.isOpen());
  EXPECT_TRUE(panel_.opened[1].allowedTypes.empty());
  panel_.cancel();
  auto cancelled = replies(guest, 1);
  EXPECT_EQ(cancelled[0], (nlohmann::json{{"type", "pick_result"}, {"requestId", "r2"}, {"status", "cancelled"}}));
  EXPECT_TRUE(log_.contains("[FilePicker] processing queued request r2"));
}

// Lines that are not a pick object and a pick without an id are each
// handled without a stray reply or a disconnect; a chosen file that never
// reached the guest is answered "cancelled", not announced.
TEST_F(FilePickerTest, IgnoresOtherLinesAndAnswersOddPicks) {
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, "\n\nnot json\n[\"pick\"]\n\"pick\"\n{\"type\":5}\n{\"type\":\"PICK\"}\n"
                             "{\"type\":\"drop\"}\n{\"requestId\":\"x\"}\n" +
                                 std::string(40, '[') + "\n"));
  EXPECT_TRUE(quiet(guest));
  EXPECT_TRUE(panel_.opened.empty());

  ASSERT_TRUE(sendAll(guest, R"({"type":"pick","requestId":7,"accept":3})" "\n"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return panel_.isOpen(); }));
  panel_.choose(dir_ / "gone.bin");
  main_.runPending();
  finishSends();
  auto reply = replies(guest, 1);
  EXPECT_EQ(reply[0], (nlohmann::json{{"type", "pick_result"}, {"requestId", ""}, {"status", "cancelled"}}));
  EXPECT_TRUE(log_.contains("[FilePicker] file not delivered: gone.bin"));
  EXPECT_TRUE(bridge_.isConnected());
}

// A reconnecting guest replaces the old connection; the old one's end is
// stale and the reply of a panel opened earlier goes to the new one.
TEST_F(FilePickerTest, AnswersOnTheNewConnectionAfterAReconnect) {
  UniqueFd first = connectGuest();
  ASSERT_TRUE(sendAll(first, R"({"type":"pick","requestId":"a"})" "\n{\"type\":\"pi"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return panel_.isOpen(); }));
  UniqueFd second = connectGuest();
  EXPECT_TRUE(testing::peerClosed(first));
  EXPECT_TRUE(log_.contains("[FilePicker] stale dispatch source cancelled (gen 1, current 2)"));
  // The half line of the old connection is gone with it.
  ASSERT_TRUE(sendAll(second, "ck\",\"requestId\":\"b\"}\n"));
  panel_.cancel();
  auto reply = replies(second, 1);
  EXPECT_EQ(reply[0]["requestId"], "a");
  EXPECT_TRUE(quiet(second));
  EXPECT_TRUE(bridge_.isConnected());
}

// More than 1 MiB without a line feed disconnects the guest.
TEST_F(FilePickerTest, DisconnectsAGuestOverTheBufferCap) {
  UniqueFd guest = connectGuest();
  std::string flood(FilePickerBridge::kMaxPendingBytes + 1, 'a');
  sendAll(guest, flood);
  ASSERT_TRUE(pumpUntil(main_, [&] { return !bridge_.isConnected(); }));
  EXPECT_TRUE(log_.contains("[FilePicker] buffer overflow, disconnecting"));
  EXPECT_TRUE(testing::peerClosed(guest));
}

// stop() forgets the waiting pick and closes the open panel: nothing is
// sent, no later panel opens.
TEST_F(FilePickerTest, StopClosesThePanelWithoutReplies) {
  UniqueFd guest = connectGuest();
  ASSERT_TRUE(sendAll(guest, R"({"type":"pick","requestId":"a"})" "\n" R"({"type":"pick","requestId":"b"})" "\n"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return log_.contains("queuing request b"); }));
  bridge_.stop();
  EXPECT_EQ(panel_.closedByOwner, 1);
  EXPECT_FALSE(panel_.isOpen());
  main_.runPending();
  EXPECT_EQ(panel_.opened.size(), 1u);
  EXPECT_TRUE(sentFiles_.empty());
  EXPECT_TRUE(testing::peerClosed(guest));
  EXPECT_FALSE(device_.hasListener(FilePickerBridge::kPort));
}

// Drag messages need a connection and are silent without one; a drop names
// its files only after every one was sent, and only those that arrived.
TEST_F(FilePickerTest, SendsDragsAndDropsAfterTheirFiles) {
  bridge_.sendDragEnter(1, 2);
  bridge_.sendDrop({dir_ / "report.pdf"}, 1, 2);
  EXPECT_TRUE(log_.contains("[FilePicker] sendDrop: no connection!"));
  EXPECT_TRUE(sentFiles_.empty());

  UniqueFd guest = connectGuest();
  bridge_.sendDragEnter(10, 20);
  bridge_.sendDragMove(-3, 40);
  bridge_.sendDrop({dir_ / "report.pdf", dir_ / "missing"}, 30, 40);
  auto drags = replies(guest, 2);
  EXPECT_EQ(drags[0], (nlohmann::json{{"type", "drag_enter"}, {"x", 10}, {"y", 20}}));
  EXPECT_EQ(drags[1], (nlohmann::json{{"type", "drag_move"}, {"x", -3}, {"y", 40}}));
  EXPECT_EQ(sentFiles_.size(), 2u);
  EXPECT_TRUE(quiet(guest));
  finishSends();
  // A drop none of whose files arrived says nothing.
  bridge_.sendDrop({dir_ / "missing"}, 5, 5);
  finishSends();
  bridge_.sendDragExit();
  bridge_.sendDrop({}, 0, 0);
  auto rest = replies(guest, 3);
  EXPECT_EQ(rest[0], (nlohmann::json{{"type", "drop"},
                                     {"files", {{{"filename", "report.pdf"}, {"size", 1234}}}},
                                     {"x", 30},
                                     {"y", 40}}));
  EXPECT_EQ(rest[1], (nlohmann::json{{"type", "drag_exit"}}));
  EXPECT_EQ(rest[2], (nlohmann::json{{"type", "drop"}, {"files", nlohmann::json::array()}, {"x", 0}, {"y", 0}}));
  EXPECT_TRUE(log_.contains("[FilePicker] sendDrop: no file reached the guest"));
}

// With the real file-transfer bridge on the same device, the chosen file's
// frames are on port 5100 before its pick result is on port 5600, even when
// the guest is slow to read them.
TEST(FilePickerWithFileTransfer, FileFramesPrecedeThePickResult) {
  LogCapture log;
  testing::TempDir dir;
  testing::FakeMainExecutor main;
  WorkerPool workers{2};
  testing::FakeSocketDevice device;
  testing::FakeOpenPanel panel{main};
  std::filesystem::create_directory(dir / "spool");
  FileTransferBridge transfer(device, dir / "spool", main, workers);
  FilePickerBridge picker(device, panel, main, workers);
  picker.onSendFile = [&](const std::filesystem::path& file, std::function<void(bool)> sent) {
    transfer.sendFile(file, std::move(sent));
  };
  // Larger than the socket buffers: the sender must wait for the guest.
  const std::size_t size = 24 * 1024 * 1024 + 5;
  writeFile(dir / "big.bin", size);

  auto files = device.connectFromGuest(FileTransferBridge::kPort);
  auto picks = device.connectFromGuest(FilePickerBridge::kPort);
  ASSERT_TRUE(files && picks);
  ASSERT_TRUE(pumpUntil(main, [&] { return transfer.isConnected() && picker.isConnected(); }));
  ASSERT_TRUE(sendAll(*picks, R"({"type":"pick","requestId":"p"})" "\n"));
  ASSERT_TRUE(pumpUntil(main, [&] { return panel.isOpen(); }));
  panel.choose(dir / "big.bin");
  for (int i = 0; i < 20; ++i) {
    main.runPending();
    ASSERT_TRUE(testing::receive(*picks, SIZE_MAX, 5).empty()) << "pick result before the file";
  }

  // The guest reads the whole transfer, then finds the result waiting.
  std::string frames;
  const std::size_t chunks = (size + kFileTransferChunkBytes - 1) / kFileTransferChunkBytes;
  const std::size_t meta = kFileTransferHeaderBytes + std::string_view("big.bin").size() + 1 + 8;
  const std::size_t expected = meta + chunks * kFileTransferHeaderBytes + size + kFileTransferHeaderBytes;
  ASSERT_TRUE(pumpUntil(main, [&] {
    frames += testing::receive(*files, SIZE_MAX, 2);
    return frames.size() >= expected;
  }));
  EXPECT_EQ(static_cast<unsigned char>(frames[frames.size() - kFileTransferHeaderBytes]),
            static_cast<unsigned char>(FileTransferFrameType::fileEnd));
  std::string reply;
  ASSERT_TRUE(pumpUntil(main, [&] {
    reply += testing::receive(*picks, SIZE_MAX, 2);
    return reply.find('\n') != std::string::npos;
  }));
  auto message = nlohmann::json::parse(reply.substr(0, reply.find('\n')));
  EXPECT_EQ(message["status"], "ok");
  EXPECT_EQ(message["size"], size);
  picker.stop();
  transfer.stop();
}

// The file request fuzzer's seeds (picks, relay requests, accept lists) keep its checks.
TEST(FileRequestFuzzCorpus, SeedsKeepTheirChecks) {
  auto inputs = testing::corpusInputs("file_request");
  for (const auto& input : inputs) fuzz::fileRequest(input);
  EXPECT_GT(inputs.size(), 5u);
}

}  // namespace
}  // namespace halcyte
