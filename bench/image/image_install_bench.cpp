// The prebuilt image install against its own artifact fetches: the whole
// downloadBaseImage of a zero-heavy 1 GiB image (catalog, three artifacts,
// provisioner check, personalisation stand-in, promotion, records) from a
// loopback server, and fetchVerifiedArtifact of the same three artifacts
// alone, in the same run. Prints the ratio (goal >= 0.95) and the most
// compressed artifacts that lay on disk at once (goal: 1).
//
// Then BrowserInstallProgress::note over 100 MB of console output in
// unaligned chunks, against a plain split of the same chunks into lines.
// Prints the ratio and the resident-memory growth (goal: flat).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "Platform/core/random.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/catalog_test_support.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/image/browser_install_progress.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/fake_postinstall_runner.h"
#include "testing/gzip_test_file.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The colon in the prefix stops a field from matching a longer name that starts the same way. stol
// skips the blanks after it and stops at the unit, and a field that is absent gives -1.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Looks only at the top level of `dir` and recognises compressed downloads by name: a
// ".gz.partial" ending or ".download-" anywhere.
int compressedFilesIn(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".gz.partial") || name.find(".download-") != std::string::npos) ++count;
  }
  return count;
}

// Digest and compressed size are read from the file itself, so it must be complete by now. The
// expanded size is taken on the caller's word.
CatalogArtifact artifactFor(const fs::path& gz, const std::string& path, std::uint64_t expanded) {
  return {path, ImageFetch::sha256Streaming(gz), static_cast<std::int64_t>(fs::file_size(gz)),
          static_cast<std::int64_t>(expanded), "gzip"};
}

void installBench() {
  constexpr std::uint64_t kSize = 1ull << 30;
  testing::TempDir files;
  testing::HTTPTestServer server;
  ::setenv("HALCYTE_IMAGE_CATALOG_BASE", server.baseURL().c_str(), 1);

  // Writes periods of 1 MiB random data followed by zeros. `dataEvery` must be at least 1 MiB, or
  // the unsigned subtraction wraps, and must divide `size`, or the file expands to more than the
  // catalog states. The disk gets 16 periods of 64 MiB, each with 63 MiB of zeros.
  auto makeGz = [&](const char* name, std::uint64_t size, std::uint64_t dataEvery) {
    testing::GzipTestFile file(files / name);
    const std::uint64_t dataChunk = 1u << 20;
    for (std::uint64_t done = 0; done < size; done += dataEvery) {
      // Random bytes barely compress, so they set the size of the download: about 16 MiB for the
      // disk.
      file.data(randomBytes(dataChunk));
      file.zeros(dataEvery - dataChunk);
    }
    // Has to come before artifactFor, which hashes and measures the file.
    file.finish();
    server.serve(std::string("/img/") + name, testing::HTTPTestServer::Response::file(files / name));
    return artifactFor(files / name, std::string("img/") + name, size);
  };
  ImageCatalog catalog;
  RemoteBaseImage image;
  image.uuid = "BENCH";
  image.version = "1";
  image.description = "Bench";
  image.disk = makeGz("disk.gz", kSize, kSize / 16);
  RemoteBaseImage::BootFile kernel, initrd;
  // Assigns only the CatalogArtifact part of the boot file; the name is set separately.
  static_cast<CatalogArtifact&>(kernel) = makeGz("vmlinuz.gz", 16u << 20, 4u << 20);
  kernel.name = "vmlinuz";
  static_cast<CatalogArtifact&>(initrd) = makeGz("initrd.gz", 64u << 20, 8u << 20);
  initrd.name = "initrd";
  // Copies both boot files, so their names must be set by now. The originals stay for the baseline
  // loop.
  image.boot = std::vector<RemoteBaseImage::BootFile>{kernel, initrd};
  catalog.image = image;
  auto key = Ed25519PrivateKey::generate();
  // Signed only once the catalog is filled in. The matching public key goes to the store further
  // down.
  server.serve("/browser-images/img-catalog.json",
               testing::HTTPTestServer::Response::text(200, testing::signedCatalog(catalog, key).toJSON()));
  auto client = makeCurlHTTPClient();

  // Baseline: the three verified fetches alone.
  testing::TempDir plain;
  auto start = Clock::now();
  // The casts let the disk and both boot files go through one loop. substr(4) drops "img/", so
  // "img/disk.gz" gives the name "disk.gz" in `plain`.
  for (const auto* a : {static_cast<const CatalogArtifact*>(&image.disk), static_cast<const CatalogArtifact*>(&kernel),
                        static_cast<const CatalogArtifact*>(&initrd)})
    ImageFetch::fetchVerifiedArtifact(*client, a->path, a->sha256, a->compression, a->compressedBytes,
                                      a->uncompressedBytes, "x", plain / "x.gz", plain / a->path.substr(4), {});
  const double baseline = seconds(Clock::now() - start);

  // The whole install.
  testing::TempDir storage, support;
  const std::string publicKey = testing::publicKeyBase64(key);
  ImageCatalogStore store(ImageDistribution{"browser-images", testing::kTestMagic, "cache.json", "unused",
                                            [] { return ImageCatalog{}; }, [publicKey] { return publicKey; }},
                          support.path());
  testing::FakePostinstallRunner runner;
  ImageInstallServices services(runner);
  services.http = client.get();
  services.freeBytes = [](const fs::path&) { return std::nullopt; };
  LinuxImageManager manager(storage.path());
  // Sampled only when a progress message contains a percent sign, so it is the highest count seen,
  // not a continuous watch. The directory scans run inside the timed install and count against it.
  int mostCompressed = 0;
  start = Clock::now();
  manager.downloadBaseImage(store, {}, {},
                            [&](const ProgressEvent& event) {
                              if (event.kind == ProgressEvent::Kind::message && event.text.find('%') != std::string::npos)
                                mostCompressed = std::max(mostCompressed, compressedFilesIn(storage.path()));
                            },
                            services);
  const double ours = seconds(Clock::now() - start);

  std::printf("install of a 1 GiB image (%s compressed)\n",
              ImageFetch::formatByteCount(image.disk.compressedBytes).c_str());
  std::printf("fetchVerifiedArtifact x3:   %.3f s\n", baseline);
  std::printf("downloadBaseImage:          %.3f s\n", ours);
  // Below 1 when the install takes longer than the bare fetches: 1.9 s against 2.0 s gives 0.95.
  std::printf("ratio (baseline time / ours): %.3f  (goal >= 0.95)\n", baseline / ours);
  std::printf("most compressed artifacts on disk at once: %d  (goal 1)\n", mostCompressed);
}

void progressBench() {
  // Console output of a post-install run: ordinary lines with guest markers
  // among them, delivered in chunks that ignore line breaks.
  std::string sample;
  // Grows the sample to just over 1 MiB. Each END line names the step begun 25 lines earlier, so i
  // = 25 closes step-0. BEGIN lines end in CRLF and the others in LF, which mixes both line
  // endings.
  for (int i = 0; sample.size() < (1u << 20); ++i) {
    if (i % 50 == 0)
      sample += "[browser-postinstall] BEGIN step step-" + std::to_string(i) + "\r\n";
    else if (i % 50 == 25)
      sample += "[browser-postinstall] END   step step-" + std::to_string(i - 25) + "\n";
    else
      sample += "Setting up libexample" + std::to_string(i) + " (1.2.3-4ubuntu1) ...\n";
  }
  constexpr std::size_t kTotal = 100u * 1000 * 1000;
  constexpr std::size_t kChunk = 4093;
  std::vector<std::string> chunks;
  // Keeps whole chunks only and drops the short tail: 256 chunks, or 1,047,808 bytes. Each repeat
  // therefore joins the cut last line to the start of the first chunk.
  for (std::size_t at = 0; at + kChunk <= sample.size(); at += kChunk) chunks.push_back(sample.substr(at, kChunk));
  // The division rounds down and the 1 lifts it past the target: 95 + 1 = 96 rounds, about 100.6
  // MB.
  const std::size_t rounds = kTotal / (chunks.size() * kChunk) + 1;

  std::size_t lines = 0, lineBytes = 0;
  auto start = Clock::now();
  // Lives across chunks and rounds, since a line may begin in one chunk and end in the next.
  std::string carry;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const auto& chunk : chunks) {
      std::size_t pos = 0;
      // For "ab\ncd" this completes a line with "ab", moves `pos` to 3 and leaves "cd" to the
      // append after the loop. The counted bytes leave out the newline but include a carriage
      // return.
      for (auto end = chunk.find('\n'); end != std::string::npos; end = chunk.find('\n', pos)) {
        carry.append(chunk, pos, end - pos);
        ++lines;
        lineBytes += carry.size();
        carry.clear();
        pos = end + 1;
      }
      carry.append(chunk, pos, std::string::npos);
    }
  }
  const double split = seconds(Clock::now() - start);

  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs resets the peak resident size to the current one. Without that, VmHWM
  // would still hold any higher peak from the install benchmark or the line split.
  const long rssBefore = statusKiB("VmRSS");
  BrowserInstallProgress model;
  // Sent before the clock starts, so the model has the step announcement ahead of the console
  // output and the timing covers console chunks alone.
  model.note(ProgressEvent::message("Installing recommended packages (1000 step(s)) and personalizing\u2026"));
  start = Clock::now();
  // Building the event from each chunk is part of the measured time.
  for (std::size_t r = 0; r < rounds; ++r)
    for (const auto& chunk : chunks) model.note(ProgressEvent::consoleOutput(chunk));
  const double noted = seconds(Clock::now() - start);
  // Peak minus starting size, so memory that was taken and released again during the loop still
  // shows.
  const long growth = statusKiB("VmHWM") - rssBefore;

  std::printf("console: %.0f MB in %zu-byte chunks, %zu lines (%zu bytes)\n",
              static_cast<double>(rounds * chunks.size() * kChunk) / 1e6, kChunk, lines, lineBytes);
  std::printf("plain line split:           %.3f s\n", split);
  std::printf("BrowserInstallProgress:     %.3f s  (fraction %.3f)\n", noted, model.fraction());
  // Higher is better: 0.5 would mean that noting takes twice as long as splitting.
  std::printf("ratio (split time / note):  %.3f\n", split / noted);
  std::printf("resident memory growth while noting: %ld KiB\n", growth);
}

}  // namespace

int main() {
  installBench();
  progressBench();
  return 0;
}
