#pragma once

// Caps of the client-stream inspector of relayed WebSocket connections.

#include <cstddef>
#include <string_view>

namespace halcyte::VizaRovavWebSocket {

// One text frame's payload, one uncompressed text message, and the inflated
// size of a compressed one: text is held whole until it is judged, so this
// bounds what one connection keeps in memory.
inline constexpr std::size_t maxTextMessageBytes = 4194304;

// One binary frame's payload (relayed without buffering), and the
// still-compressed payload of a compressed text message.
inline constexpr std::size_t maxRawFramePayloadBytes = 16777216;

// Control frames carry at most this much payload (RFC 6455 section 5.5).
inline constexpr std::size_t maxControlPayloadBytes = 125;

// Close frames sent to the client carry at most this many bytes of reason.
inline constexpr std::size_t maxCloseReasonBytes = 120;

inline constexpr std::string_view textMessageTooLarge = "websocket text message exceeds 4194304 byte limit";

}  // namespace halcyte::VizaRovavWebSocket
