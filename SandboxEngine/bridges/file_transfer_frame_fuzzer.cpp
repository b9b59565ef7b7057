// Feeds arbitrary guest bytes through the file-transfer frame reader and the
// receiver, in two reads, and checks that splitting changes nothing.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path spool = [] {
    char pattern[] = "/tmp/halcyte-ft-fuzz-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (run(spool, bytes, size / 2) != run(spool, bytes, size)) __builtin_trap();
  return 0;
}
