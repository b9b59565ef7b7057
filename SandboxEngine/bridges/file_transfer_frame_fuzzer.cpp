// Feeds arbitrary guest bytes through the file-transfer frame reader and the
// receiver, in two reads, and checks that splitting changes nothing.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "SandboxEngine/bridges/file_transfer_receiver.h"

namespace {

using namespace halcyte;

// Event kinds and sizes of one run; the spooled files are deleted with the events.
std::string run(const std::filesystem::path& spool, std::string_view bytes, std::size_t cut) {
  FileTransferFrameReader frames;
  FileTransferReceiver receiver(spool);
  std::vector<FileTransferReceiver::Event> events;
  std::string summary;
  for (auto piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    for (;;) {
      auto next = frames.next(piece);
      if (!next) return summary + "oversized";
      if (!next.value()) break;
      if (next.value()->payload.size() > kMaxFramePayload) __builtin_trap();
      receiver.handle(*next.value(), events);
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& event = events[i];
    // A data frame split across reads reports progress per slice: only the
    // newest progress before another event is compared.
    bool laterProgress = event.kind == FileTransferReceiver::Event::Kind::progress && i + 1 < events.size() &&
                         events[i + 1].kind == event.kind && events[i + 1].name == event.name;
    if (laterProgress) continue;
    summary += std::to_string(static_cast<int>(event.kind)) + ":" + event.name + ":" + std::to_string(event.received);
    for (auto& name : event.names) summary += "," + name;
    summary += ";";
  }
  return summary;
}

// The spool folder of every run, made once: in /dev/shm where there is one, so
// that the spool files an input makes and deletes stay in memory (a disk
// folder costs a journal write per file), removed at exit.
class SpoolFolder {
 public:
  SpoolFolder() {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/halcyte-ft-fuzz-XXXXXX"
                                                                     : "/tmp/halcyte-ft-fuzz-XXXXXX";
    // Without a folder every transfer would be dropped unseen.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~SpoolFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SpoolFolder folder;
  const std::filesystem::path& spool = folder.path();
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (run(spool, bytes, size / 2) != run(spool, bytes, size)) __builtin_trap();
  return 0;
}
