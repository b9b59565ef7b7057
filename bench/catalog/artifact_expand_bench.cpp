// Verifying and expanding a zero-heavy 1 GiB image artifact: our streaming
// SHA-256 plus in-process sparse gzip expansion, against
// `gunzip -c <file> | sha256sum` on the same file in the same run. Prints
// the throughput ratio (goal >= 1) and the resident-memory growth of our
// path (goal: about one 4 MiB chunk plus buffers, independent of image size).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "Platform/core/random.h"
#include "Platform/core/subprocess.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "testing/gzip_test_file.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident set size and its peak, in KiB, from /proc/self/status.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

int main() {
  using namespace halcyte;
  constexpr std::uint64_t kSize = 1ull << 30;
  testing::TempDir dir;
  const auto gz = dir / "image.gz";
  {
    // Mostly zero, with data spread over it like a freshly built root disk.
    testing::GzipTestFile file(gz);
    const std::uint64_t dataChunk = 2u << 20;
    for (int i = 0; i < 16; ++i) {
      file.data(randomBytes(dataChunk));
      file.zeros(kSize / 16 - dataChunk);
    }
    file.finish();
  }

  // Warm the page cache for both runs alike.
  (void)ImageFetch::sha256Streaming(gz);

  // Peak RSS is reset (clear_refs "5") so the growth belongs to our run.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rssBefore = statusKiB("VmRSS");
  auto start = Clock::now();
  const std::string digest = ImageFetch::sha256Streaming(gz);
  ImageFetch::expandGzipSparse(gz, dir / "image.raw", static_cast<std::int64_t>(kSize), {});
  const double ours = seconds(Clock::now() - start);
  const long peakGrowth = statusKiB("VmHWM") - rssBefore;

  start = Clock::now();
  auto shell = runSubprocess({"/bin/sh", "-c", "gunzip -c \"$0\" | sha256sum >/dev/null", gz.string()});
  const double baseline = seconds(Clock::now() - start);
  if (!shell || !shell->status.success()) {
    std::fprintf(stderr, "baseline pipeline failed\n");
    return 1;
  }

  std::printf("artifact: 1 GiB expanded, %s compressed digest %s\n",
              ImageFetch::formatByteCount(static_cast<std::int64_t>(std::filesystem::file_size(gz))).c_str(),
              digest.substr(0, 12).c_str());
  std::printf("hash+expand (ours):          %.3f s  (%.0f MB/s)\n", ours, kSize / ours / 1e6);
  std::printf("gunzip -c | sha256sum:       %.3f s  (%.0f MB/s)\n", baseline, kSize / baseline / 1e6);
  std::printf("throughput ratio (baseline time / ours): %.2f  (goal >= 1)\n", baseline / ours);
  std::printf("resident memory growth during our run: %ld KiB (chunk 4096 KiB)\n", peakGrowth);
  return 0;
}
