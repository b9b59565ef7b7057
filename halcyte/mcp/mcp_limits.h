#pragma once

// Fixed texts, limits and time limits of the `mcp` command, its automation
// API client and its DevTools WebSocket client. Tests shorten the time limits
// through MCPServerOptions and CDPConnection::Options.

#include <chrono>
#include <cstddef>

namespace halcyte::mcp {

using namespace std::chrono_literals;

// What `initialize` answers, whatever the client asks for.
inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kServerName = "halcyte";
inline constexpr const char* kServerVersion = "1.0.0";
// The only JSON-RPC error code the server produces.
inline constexpr int kMethodNotFound = -32601;

// The line after an API failure that the application's absence explains (a
// listing refused, a target list whose connection was refused).
inline constexpr const char* kStartApplicationHint = "Start Halcyte and turn on Automation in its Settings.";

// The loopback-only automation API of a default install.
inline constexpr const char* kDefaultAPIURL = "http://127.0.0.1:9222";

// How deep a request line may nest arrays and objects: a request nests three
// levels around its tool's arguments, which nest two at most. The request
// thread copies and prints the id and the arguments, recursively, so a line
// nested deeper is dropped, as one that does not parse is.
inline constexpr int kMaxRequestNesting = 64;

// Standard input is read in pieces of this size and split into lines.
inline constexpr std::size_t kInputChunk = 65536;

// How deep an API answer may nest arrays and objects: the application's
// answers nest a few levels (a profile list, its settings). A tool prints the
// answer as its result, recursively, so a deeper one is "Invalid JSON".
inline constexpr int kMaxAPIAnswerNesting = 64;
// API responses are read in pieces of this size.
inline constexpr std::size_t kAPIReadChunk = 65536;
// The whole API exchange, from connect to the server's close. Above the
// slowest answer the API gives (a session creation waits for a VM claim, a
// debug shell command for its own timeout), so that only a server that has
// stopped answering ends it.
inline constexpr auto kAPITimeLimit = 300s;
// The largest API response read (a full-page screenshot's Base64 is the
// largest legitimate one); a server sending more is cut off.
inline constexpr std::size_t kMaxAPIResponse = 256u * 1024 * 1024;

// Listing a session's DevTools targets: attempts, and the pause after each
// failed one (the session's browser may still be starting).
inline constexpr int kTargetListAttempts = 30;
inline constexpr auto kTargetListPause = 1s;

// Connecting and the WebSocket opening handshake together.
inline constexpr auto kHandshakeTimeLimit = 30s;
// A handshake answer head larger than this is not a WebSocket upgrade.
inline constexpr std::size_t kMaxHandshakeHead = 16384;
// The GUID of the accept key (RFC 6455, section 1.3).
inline constexpr const char* kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How deep a DevTools answer may nest arrays and objects. A value deeper than
// this is dropped while parsing and its request fails: the guest shapes the
// answer, and everything that walks a value (printing, copying, freeing)
// recurses once per level.
inline constexpr int kMaxCDPNesting = 256;
// Socket reads of the receive thread.
inline constexpr std::size_t kWSReadChunk = 65536;
// The largest DevTools message (one frame, or the fragments of one message)
// accepted: room for a full-page capture's Base64. A peer announcing more is
// disconnected before anything is allocated for it.
inline constexpr std::size_t kMaxWSMessage = 128u * 1024 * 1024;
// A DevTools request waits this long for its reply when the caller names no
// limit of its own.
inline constexpr auto kDefaultSendTimeLimit = 60s;
// Added to a page wait's own time-out, so that the page's timer answers first.
inline constexpr auto kPageWaitMargin = 10s;

// halcyte_navigate waits this long (in the page) for the load event.
inline constexpr double kNavigateLoadWaitSeconds = 15;
// halcyte_screenshot's pause after the consent script.
inline constexpr auto kBannerWait = 400ms;
// search and get_page: the pause after opening their temporary session.
inline constexpr auto kTemporarySessionSettle = 5s;
// get_content and get_page: at most this many characters (extended grapheme
// clusters), then the marker.
inline constexpr std::size_t kContentLimit = 100000;
inline constexpr const char* kTruncationMarker = "\n\n[... truncated]";
// halcyte_wait_for's page time-out when the call names none, in milliseconds.
inline constexpr long long kDefaultWaitForTimeout = 10000;
// The results page of the web search (HTTPS, default port).
inline constexpr const char* kSearchURL = "https://www.google.com/search?q=";

}  // namespace halcyte::mcp
