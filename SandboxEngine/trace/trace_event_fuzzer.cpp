// Feeds arbitrary guest bytes through the trace channel's framing and the
// event decoder, and re-encodes whatever decodes.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "SandboxEngine/bridges/line_framer.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LineFramer framer(kTraceMaxBufferedBytes);  // as the bridge's line reader holds
  std::vector<std::string> lines;
  // Two reads, so that lines split between them are exercised.
  framer.append(bytes.substr(0, size / 2), lines);
  framer.append(bytes.substr(size / 2), lines);
  for (const auto& line : lines) {
    auto event = TraceEvent::decode(line);
    if (!event) continue;
    auto json = event->toJSON();
    if (!json) __builtin_trap();  // decoded events are always encodable
    auto again = TraceEvent::fromJSON(*json);
    if (!again || !(*again == *event)) __builtin_trap();
    (void)encodeTraceEvents({*event});
  }
  return 0;
}
