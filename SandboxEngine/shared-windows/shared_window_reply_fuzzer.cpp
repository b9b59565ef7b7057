// Feeds arbitrary guest bytes to the shared-window controller's reply
// decoding and to the text that the log shows of a reply: no reply may crash
// either (a deep one is refused before it is parsed), and the logged text
// stays within its bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "SandboxEngine/shared-windows/shared_window_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  if (size > SharedWindowControllerBridge::lineLimit) return 0;
  // SAFETY: the fuzzer's bytes are read as characters, never written.
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nlohmann::json reply;
  try {
    reply = decodeSharedWindowReply(line, 1);
  } catch (const std::exception&) {
    return 0;  // refused: the channel's error or the parser's
  }
  if (!reply.is_object()) std::abort();
  const std::string logged = loggedSharedWindowReply(reply);
  if (logged.size() > kLoggedSharedWindowReplyBytes + 3) std::abort();
  if (auto error = reply.find("error"); error != reply.end()) (void)loggedSharedWindowReply(*error);
  return 0;
}
