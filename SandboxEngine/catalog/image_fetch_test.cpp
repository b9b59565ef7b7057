/*
 * Runs the fetch path end to end against a local HTTP server and checks the files, error texts and
 * progress lines it leaves behind. The fixture points the catalog's base address at that server
 * through an environment variable, so artifact paths resolve to /images/ there. Test artifacts
 * carry a digest and sizes that can be falsified one at a time, which steers each failure to the
 * intended stage. The remaining tests cover oversized responses, the spacing of download reports,
 * and the wording of byte counts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Platform/core/paths.h"
#include "Platform/core/random.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "testing/gzip_test_file.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::GzipTestFile;
using testing::HTTPTestServer;
namespace fs = std::filesystem;

// Shrinks the result to what was really read, so a file that ends too early gives a shorter string
// and fails the comparison instead of passing on padding zeros.
std::string readRange(const fs::path& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// What the catalog would say about an artifact. The digest and compressedBytes describe the gzip
// bytes as served, uncompressedBytes the expanded content.
struct Artifact {
  std::string path;
  std::string sha256;
  std::int64_t compressedBytes = 0;
  std::int64_t uncompressedBytes = 0;
};

class ImageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps an existing value so TearDown can put it back; an unset variable leaves oldBase_ empty
    // and is unset again, so later tests in the process see the same environment.
    if (const char* old = std::getenv("HALCYTE_IMAGE_CATALOG_BASE")) oldBase_ = old;
    ::setenv("HALCYTE_IMAGE_CATALOG_BASE", (server_.baseURL() + "images").c_str(), 1);
  }
  void TearDown() override {
    if (oldBase_)
      ::setenv("HALCYTE_IMAGE_CATALOG_BASE", oldBase_->c_str(), 1);
    else
      ::unsetenv("HALCYTE_IMAGE_CATALOG_BASE");
  }

  // Serves a small gzip artifact holding `content` at /images/<name>.
  Artifact serveSmall(const std::string& name, const std::string& content) {
    const std::string compressed = testing::gzipMember(content);
    server_.serve("/images/" + name, HTTPTestServer::Response::text(200, compressed));
    return {name, sha256Hex(compressed), static_cast<std::int64_t>(compressed.size()),
            static_cast<std::int64_t>(content.size())};
  }

  // Progress lines are appended to lines_ and not cleared between calls, so a test with several
  // fetches collects them all.
  void fetch(const Artifact& artifact, const std::string& compression = "gzip") {
    ImageFetch::fetchVerifiedArtifact(*client_, artifact.path, artifact.sha256, compression, artifact.compressedBytes,
                                      artifact.uncompressedBytes, "disk", scratch(), destination(),
                                      [this](const std::string& line) { lines_.push_back(line); });
  }

  // The user-facing text of the ImageFetchError that `fetch` throws.
  std::string fetchFailure(const Artifact& artifact, const std::string& compression = "gzip") {
    // Other exception types are not caught, so a transport or file error fails the test rather
    // than passing as an expected text. A fetch that succeeds returns a marker that matches none
    // of the expected descriptions.
    try {
      fetch(artifact, compression);
    } catch (const ImageFetchError& error) {
      return error.description();
    }
    return "<no ImageFetchError>";
  }

  fs::path scratch() const { return dir_ / "disk.img.gz"; }
  fs::path destination() const { return dir_ / "disk.img.staged"; }

  testing::TempDir dir_;
  HTTPTestServer server_;
  std::unique_ptr<HTTPClient> client_ = makeCurlHTTPClient();
  std::vector<std::string> lines_;
  std::optional<std::string> oldBase_;
};

// A 1 GiB image of mostly zeros arrives verified, exactly sized and sparse:
// only its data chunks occupy blocks, the trailing zeros are a hole, and
// the data sits at its offsets (one of them not chunk-aligned).
TEST_F(ImageFetchTest, ExpandsALargeZeroHeavyImageIntoASparseFile) {
  constexpr std::uint64_t kSize = 1ull << 30;
  // Random bytes hardly compress and are not zero, so these regions must be written. The head is 3
  // MiB, less than one chunk, so the first chunk is written whole with 1 MiB of zeros behind it.
  const std::string head = randomBytes(3 << 20);
  const std::string middle = randomBytes(1 << 20);
  // Not a multiple of 4 MiB, so the data starts inside a chunk; its chunk also carries the zeros
  // in front of it.
  const std::uint64_t middleOffset = (512ull << 20) + 12345;

  GzipTestFile gzip(dir_ / "served.gz");
  gzip.data(head);
  gzip.zeros(middleOffset - head.size());
  gzip.data(middle);
  gzip.zeros(kSize - middleOffset - middle.size());
  std::string digest = gzip.finish();
  // An upper-case digest has to match as well, which exercises the lowering in
  // fetchVerifiedArtifact.
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(gzip.expandedBytes(), kSize);
  server_.serve("/images/disk/base.img.gz", HTTPTestServer::Response::file(dir_ / "served.gz"));

  fetch({"disk/base.img.gz", digest, static_cast<std::int64_t>(gzip.compressedBytes()),
         static_cast<std::int64_t>(kSize)});

  struct stat st {};
  ASSERT_EQ(::stat(destination().c_str(), &st), 0);
  // The size comes from the final ftruncate, since the trailing zero chunks were never written.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);
  // Data is 4 MiB (head) + two 4 MiB chunks around the middle; allow slack
  // for file-system metadata, far below the size.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 32ull << 20);
  EXPECT_EQ(readRange(destination(), 0, head.size()), head);
  EXPECT_EQ(readRange(destination(), middleOffset, middle.size()), middle);
  // Reads from the hole at the end. A file that was too short would return fewer than 4096 bytes
  // and fail here.
  EXPECT_EQ(readRange(destination(), kSize - 4096, 4096), std::string(4096, '\0'));
  EXPECT_FALSE(fs::exists(scratch()));

  ASSERT_GE(lines_.size(), 4u);
  EXPECT_EQ(lines_.front().rfind("Downloading disk (", 0), 0u);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Verifying disk checksum\u2026"), lines_.end());
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Expanding disk\u2026"), lines_.end());
  // 512 MiB of 1 GiB is the fourth 128 MiB step, so this exact percentage must appear.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Expanding image\u2026 50%"), lines_.end());
}

// Every way an artifact can be wrong fails with its own text.
TEST_F(ImageFetchTest, RefusesArtifactsThatAreNotTheOnesTheCatalogNames) {
  // 400,000 bytes in total, far below one 4 MiB chunk, so the output is flushed in a single piece
  // after the input ends.
  const std::string content = randomBytes(100000) + std::string(300000, '\0');
  Artifact good = serveSmall("good.gz", content);

  const std::string compressed = testing::gzipMember(content);
  std::string corrupt = compressed;
  // XOR with a nonzero value always changes the byte, so the damage is certain whatever the random
  // content was.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  server_.serve("/images/corrupt.gz", HTTPTestServer::Response::text(200, corrupt));
  // A gzip member ends in an 8-byte trailer, so cutting 10 bytes also removes the end of the
  // compressed data, and the member never completes.
  const std::string truncated = compressed.substr(0, compressed.size() - 10);
  server_.serve("/images/truncated.gz", HTTPTestServer::Response::text(200, truncated));
  server_.serve("/images/trailing.gz", HTTPTestServer::Response::text(200, compressed + "garbage!"));

  Artifact wrongDigest = good;
  // The sizes stay right, so the download passes and the digest comparison is what fails.
  wrongDigest.sha256 = std::string(64, '0');
  Artifact missing = good;
  missing.path = "missing.gz";
  Artifact badPath = good;
  badPath.path = "bad path.gz";
  // Digest and size are those of the damaged bytes, so this artifact gets through the download and
  // the checksum and fails in the expansion. The next two are built the same way.
  Artifact corrupted{"corrupt.gz", sha256Hex(corrupt), static_cast<std::int64_t>(corrupt.size()), good.uncompressedBytes};
  Artifact shortened{"truncated.gz", sha256Hex(truncated), static_cast<std::int64_t>(truncated.size()),
                     good.uncompressedBytes};
  Artifact trailing{"trailing.gz", sha256Hex(compressed + "garbage!"), static_cast<std::int64_t>(compressed.size() + 8),
                    good.uncompressedBytes};
  Artifact oneMore = good;
  // One byte off in either direction: 400,000 bytes come out against 400,001 or 399,999 in the
  // catalog. In the smaller case the surplus byte is counted but not written.
  oneMore.uncompressedBytes += 1;
  Artifact oneLess = good;
  oneLess.uncompressedBytes -= 1;

  const std::string size = std::to_string(content.size());
  struct Case {
    Artifact artifact;
    std::string expected;  // the description, or its beginning when it ends in "*"
  };
  // The order matters: the missing artifact comes first, because later failures leave a scratch
  // file and would spoil the check that none exists. The last case fails after output was created,
  // which the check behind the loop needs.
  const Case cases[] = {
      {missing, "Download failed (HTTP 404)."},
      {badPath, "Could not expand the downloaded image: bad artifact path bad path.gz"},
      {wrongDigest, "Checksum invalid: good.gz: expected " + std::string(64, '0') + ", got " + good.sha256},
      {corrupted, "Could not expand the downloaded image: invalid gzip data: *"},
      {shortened, "Could not expand the downloaded image: invalid gzip data: unexpected end of stream"},
      {trailing, "Could not expand the downloaded image: invalid gzip data: *"},
      {oneMore, "Could not expand the downloaded image: expanded to " + size + " bytes, catalog says " +
                    std::to_string(content.size() + 1)},
      {oneLess, "Could not expand the downloaded image: expanded to " + size + " bytes, catalog says " +
                    std::to_string(content.size() - 1)},
  };
  for (const auto& c : cases) {
    std::string text = fetchFailure(c.artifact);
    // A trailing "*" compares just the beginning, because the rest of the message is zlib's own
    // wording.
    if (c.expected.back() == '*') {
      EXPECT_EQ(text.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // The 404 answer's body never became the scratch file.
    if (c.artifact.path == "missing.gz") {
      EXPECT_FALSE(fs::exists(scratch()));
    }
  }
  // The last failure left its partial destination for the caller to delete.
  EXPECT_TRUE(fs::exists(destination()));

  // The unchanged request count shows that the compression is refused before anything is
  // downloaded. "GZIP" is among the names because the comparison is case-sensitive.
  const std::size_t requestsBefore = server_.requestCount("/images/good.gz");
  for (const char* compression : {"GZIP", "zstd", ""})
    EXPECT_EQ(fetchFailure(good, compression),
              std::string("Unsupported image compression \u201c") + compression + "\u201d.");
  EXPECT_EQ(server_.requestCount("/images/good.gz"), requestsBefore);

  // Runs over the scratch and destination files left by the failures above, so it also shows that
  // leftovers do not disturb a later fetch.
  fetch(good);
  EXPECT_EQ(readFile(destination()).value(), content);
}

// A server that streams more than the catalog's size, or announces another
// size, is cut off at once instead of filling the disk before the digest
// check can fail.
TEST_F(ImageFetchTest, StopsAServerThatSendsMoreThanTheCatalogSays) {
  HTTPTestServer::Response endless;
  endless.source = HTTPTestServer::repeating('\x1f');
  // With no announced length the header check has nothing to compare, so the running count in the
  // body handler must stop the transfer.
  endless.omitContentLength = true;
  server_.serve("/images/endless.gz", endless);
  HTTPTestServer::Response lying = HTTPTestServer::Response::text(200, std::string(5000, 'x'));
  server_.serve("/images/lying.gz", lying);

  // The cap is 1 << 20, or 1048576 bytes. The made-up digest is never compared, because the
  // transfer fails first.
  EXPECT_EQ(fetchFailure({"endless.gz", std::string(64, 'a'), 1 << 20, 1 << 22}),
            "Checksum invalid: endless.gz: the server sent more than the catalog's 1048576 bytes");
  // The server may have sent more than the client accepted, through buffers on the way, so the
  // bound is well above the 1 MiB cap.
  EXPECT_LT(server_.bodyBytesSent(), 64ull << 20);
  EXPECT_EQ(fetchFailure({"lying.gz", std::string(64, 'a'), 4000, 8000}),
            "Checksum invalid: lying.gz: the server announced 5000 bytes, catalog says 4000");
  // Both transfers ended before the rename, so nothing ever took the scratch file's name.
  EXPECT_FALSE(fs::exists(scratch()));
}

// Download progress comes at most once per 16 MiB and at completion.
TEST_F(ImageFetchTest, ThrottlesDownloadProgress) {
  // Builds a new downloader for each size, so the mark of the last report starts at zero each
  // time.
  auto reportsFor = [&](std::uint64_t size) {
    HTTPTestServer::Response body;
    body.source = HTTPTestServer::repeating('p', size);
    body.contentLength = size;
    server_.serve("/blob", body);
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    LargeFileDownloader downloader(dir_ / "blob", [&](std::int64_t written, std::int64_t expected) {
      reports.emplace_back(written, expected);
    });
    downloader.run(server_.url("/blob"), *client_, static_cast<std::int64_t>(size));
    EXPECT_EQ(fs::file_size(dir_ / "blob"), size);
    return reports;
  };
  constexpr std::int64_t kMiB = 1 << 20;
  // The first 16 MiB mark and the end of the body coincide, and one condition covers both, so a
  // single report comes out.
  auto exact = reportsFor(16 * kMiB);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0], std::make_pair(16 * kMiB, 16 * kMiB));

  // Two reports come from the 16 MiB spacing and the third from completion, less than 16 MiB after
  // the second. The first two are tested as lower bounds because body chunks need not end exactly
  // on a mark.
  auto longer = reportsFor(40 * kMiB);
  ASSERT_EQ(longer.size(), 3u);
  EXPECT_GE(longer[0].first, 16 * kMiB);
  EXPECT_GE(longer[1].first - longer[0].first, 16 * kMiB);
  EXPECT_EQ(longer[2].first, 40 * kMiB);
}

// The cases sit where the rules change: 999 still counts in bytes, 1500 rounds to whole kilobytes,
// 1200000 keeps one decimal, 1234567890 two, and round values lose their trailing zeros.
TEST(ImageFetchFormat, FormatsByteCountsInDecimalUnits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},       {1, "1 byte"},        {999, "999 bytes"},        {1500, "2 KB"},
      {1200000, "1.2 MB"},  {2000000, "2 MB"},    {1234567890, "1.23 GB"},   {5000000000000, "5 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ImageFetch::formatByteCount(bytes), text) << bytes;
}

}  // namespace
}  // namespace halcyte
