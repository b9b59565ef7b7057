// Feeds arbitrary bytes to the DevTools client's parsers of peer input: the
// WebSocket reader (as the stream after a handshake), the handshake answer
// check and the URL parser (target ids come from the guest).

#include <cstddef>
#include <cstdint>
#include <string>

#include "halcyte/mcp/endpoint_url.h"
#include "halcyte/mcp/websocket_frame.h"
#include "halcyte/mcp/websocket_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // No descriptor: once the bytes are used up the reader sees the end.
  halcyte::WebSocketReader reader(4096, bytes);
  std::string payload;
  for (int i = 0; i < 1000; ++i) {
    auto event = reader.next(-1, payload);
    if (event != halcyte::WebSocketReader::Event::message && event != halcyte::WebSocketReader::Event::ping) break;
  }
  (void)halcyte::isWebSocketUpgradeAnswer(bytes, "dGhlIHNhbXBsZSBub25jZQ==");
  (void)halcyte::parseEndpointURL(bytes);
  return 0;
}
