// Feeds arbitrary guest bytes through the VPN channel's framing and message
// parser: no line may crash it, and a parsed message has a type.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/bridges/line_framer.h"
#include "SandboxEngine/bridges/vpn_agent_message.h"
#include "SandboxEngine/bridges/vpn_connection_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LineFramer framer(1024 * 1024);
  std::vector<std::string> lines;
  framer.append(bytes.substr(0, size / 2), lines);
  framer.append(bytes.substr(size / 2), lines);
  for (const auto& line : lines) {
    auto message = VPNAgentMessage::parse(line);
    if (!message) continue;
    if (message->state) (void)VPNConnectionState::fromAgentWord(*message->state, message->error ? &*message->error : nullptr);
  }
  return 0;
}
