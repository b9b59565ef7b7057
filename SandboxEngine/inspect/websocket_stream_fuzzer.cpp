// Feeds arbitrary client bytes to a WebSocket client stream, split into reads
// at points taken from the input, and checks that the same bytes fed whole give
// the same forwarded bytes and the same close reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "SandboxEngine/inspect/websocket_client_stream.h"

using namespace halcyte::VizaRovavWebSocket;

namespace {

MessageVerdict decide(const std::string& text) {
  if (text.find("deny") != std::string::npos) return MessageVerdict::deny("denied");
  if (text.find("audit") != std::string::npos) return MessageVerdict::audit("audited");
  return MessageVerdict::allow();
}

MessageTransform transform(const std::string& text) {
  if (text.find("swap") != std::string::npos) return MessageTransform::replaced("swapped");
  if (text.find("fail") != std::string::npos) return MessageTransform::failed("failed", text.size() % 2 == 0);
  return MessageTransform::unchanged();
}

struct Run {
  std::string forwarded;
  bool stopped = false;
  std::optional<std::string> reason;
};

Run feed(bool compression, bool withTransform, std::string_view bytes, std::size_t step) {
  ClientStream stream(compression, decide, [](const std::string&) {}, withTransform ? ClientStream::Transform(transform) : nullptr);
  Run run;
  for (std::size_t at = 0; at < bytes.size() && !run.stopped; at += step) {
    auto result = stream.feed(bytes.substr(at, step));
    run.forwarded += result.forward;
    run.stopped = result.stop;
  }
  run.reason = stream.closeReason();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool compression = data[0] & 1;
  const bool withTransform = data[0] & 2;
  const std::size_t step = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const Run whole = feed(compression, withTransform, bytes, bytes.size() + 1);
  const Run split = feed(compression, withTransform, bytes, step);
  // A replacement frame carries a fresh random key, so only its length is comparable.
  if (whole.reason != split.reason || whole.stopped != split.stopped ||
      (!withTransform && whole.forwarded != split.forwarded) || whole.forwarded.size() != split.forwarded.size()) {
    __builtin_trap();
  }
  return 0;
}
