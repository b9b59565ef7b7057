/*
 * Exercises the download of the two model files with a real curl client against a test HTTP server
 * that hands out two short texts in place of the models. The fixture computes sizes and checksums
 * from those same texts, so an unaltered source downloads cleanly and a failure case spoils one
 * field of a fresh copy. The checks then compare what is left in the folder, which requests the
 * server saw and which progress values were recorded.
 */
#include "BrowserBridges/webcam/face_swap_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// A file that can't be read compares as "<missing>", so the assertion fails with readable text.
std::string fileText(const fs::path& path) { return readFile(path).valueOr("<missing>"); }

// Sorted because directory iteration has no defined order. Iterating a folder that does not exist
// throws, so the failure tests also need downloadModels to create the folder before it gives up.
std::vector<std::string> directoryNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The texts differ in letter and length, so files stored under each other's names would be
// noticed. The constructor body may use them and the server because members are initialised before
// it runs.
class FaceSwapModelsTest : public ::testing::Test {
 protected:
  FaceSwapModelsTest() {
    server_.serve("/arcface.onnx", testing::HTTPTestServer::Response::text(200, arcface_));
    server_.serve("/inswapper.onnx", testing::HTTPTestServer::Response::text(200, inswapper_));
  }
  ModelSource source() const {
    return {{FaceSwapModels::kArcfaceFileName, server_.url("arcface.onnx"), arcface_.size(), sha256Hex(arcface_)},
            {FaceSwapModels::kInswapperFileName, server_.url("inswapper.onnx"), inswapper_.size(),
             sha256Hex(inswapper_)}};
  }
  // Runs a download, recording its progress.
  void download(const ModelSource& models) {
    // Appends to progress_ without clearing it, so the values of a second call follow those of the
    // first.
    FaceSwapModels::downloadModels(
        [this](double value) {
          // The callback may come from another thread; the tests read progress_ only after the
          // call has returned.
          std::lock_guard lock(mutex_);
          progress_.push_back(value);
        },
        *client_, models, directory());
  }
  fs::path directory() const { return dir_.path() / "Models"; }

  // The expected messages below spell out 299999 and 300001, one off this length, so change them
  // together.
  const std::string arcface_ = std::string(300000, 'a');
  const std::string inswapper_ = std::string(500000, 'i');
  testing::TempDir dir_;
  testing::HTTPTestServer server_;
  std::unique_ptr<HTTPClient> client_ = makeCurlHTTPClient();
  std::mutex mutex_;
  std::vector<double> progress_;
};

// Both files arrive in order, the progress climbs from 0 through 0.5 to
// exactly 1, and a second call replaces existing files.
TEST_F(FaceSwapModelsTest, DownloadsBothFilesInOrderWithMonotonicProgress) {
  EXPECT_FALSE(FaceSwapModels::modelsExist(directory()));
  fs::create_directories(directory());
  // Leftover content under the second name shows that the download replaces a file instead of
  // keeping it.
  std::ofstream(directory() / FaceSwapModels::kInswapperFileName) << "stale";
  EXPECT_FALSE(FaceSwapModels::modelsExist(directory())) << "one file alone is not enough";

  download(source());
  EXPECT_TRUE(FaceSwapModels::modelsExist(directory()));
  EXPECT_EQ(fileText(directory() / FaceSwapModels::kArcfaceFileName), arcface_);
  EXPECT_EQ(fileText(directory() / FaceSwapModels::kInswapperFileName), inswapper_);
  EXPECT_EQ(directoryNames(directory()), (std::vector<std::string>{"inswapper_128.onnx", "w600k_r50.onnx"}));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/arcface.onnx");
  EXPECT_EQ(requests[1].path, "/inswapper.onnx");

  ASSERT_FALSE(progress_.empty());
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(progress_.back(), 1.0);
  // An exact comparison works because 0.5 has an exact binary representation.
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), 0.5), progress_.end()) << "the first file ends at one half";
  // A value strictly inside the first half shows that progress is reported during the transfer,
  // not just at its ends.
  EXPECT_GT(std::count_if(progress_.begin(), progress_.end(), [](double v) { return v > 0 && v < 0.5; }), 0);

  // Comes after the progress checks: a second run starts low again and would break the sorted
  // order.
  download(source());
  EXPECT_EQ(server_.requests().size(), 4u) << "every call fetches both files";
}

// A failure on a file leaves nothing at its destination or beside it: an
// HTTP status, a size or a checksum that differ from the pin.
TEST_F(FaceSwapModelsTest, AFailedFileLeavesNoFileAndNamesTheCause) {
  struct Case {
    const char* name;
    // The size cases leave text and checksum matching, so only the size check can reject them.
    std::function<void(ModelSource&)> change;
    std::string description;
    std::vector<std::string> left;  // in the models folder afterwards
    std::size_t requests;
  } cases[] = {
      {"404 for the first file",
       [&](ModelSource& s) { s.arcface.url = server_.url("gone.onnx"); },
       "Model download failed: HTTP 404 for w600k_r50.onnx", {}, 1},
      {"HTTP failure before the second file",
       [&](ModelSource& s) { s.inswapper.url = server_.url("gone.onnx"); },
       "Model download failed: HTTP 404 for inswapper_128.onnx", {"w600k_r50.onnx"}, 2},
      {"checksum mismatch", [&](ModelSource& s) { s.inswapper.sha256 = sha256Hex("other"); },
       "Model download failed: checksum mismatch for inswapper_128.onnx", {"w600k_r50.onnx"}, 2},
      {"larger than pinned", [&](ModelSource& s) { s.arcface.size -= 1; },
       "Model download failed: unexpected size for w600k_r50.onnx (expected 299999 bytes)", {}, 1},
      {"smaller than pinned", [&](ModelSource& s) { s.arcface.size += 1; },
       "Model download failed: unexpected size for w600k_r50.onnx (expected 300001 bytes)", {}, 1},
      {"no location", [&](ModelSource& s) { s.arcface.url.clear(); },
       "Model download failed: no pinned download location for w600k_r50.onnx", {}, 0},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(directory(), ignored);
    // The server's request list grows across cases, so each case counts from here.
    std::size_t before = server_.requests().size();
    ModelSource models = source();
    c.change(models);
    try {
      download(models);
      // Reached only when nothing was thrown; an exception of another type leaves the loop and
      // fails the test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FaceSwapError& error) {
      EXPECT_EQ(error.code(), FaceSwapError::Code::downloadFailed) << c.name;
      EXPECT_EQ(error.description(), c.description) << c.name;
    }
    EXPECT_EQ(directoryNames(directory()), c.left) << c.name;
    EXPECT_EQ(server_.requests().size() - before, c.requests) << c.name;
  }
}

TEST_F(FaceSwapModelsTest, TransferErrorsPassUnchanged) {
  auto models = source();
  // Nothing is expected to listen on this port, so the connection itself fails and no HTTP status
  // exists to report.
  models.arcface.url = "http://127.0.0.1:1/arcface.onnx";
  EXPECT_THROW(download(models), HTTPError);
  EXPECT_TRUE(directoryNames(directory()).empty());
}

}  // namespace
}  // namespace halcyte
