#pragma once

// Limits, ports and fixed texts of the automation HTTP server, its DevTools
// proxy and its guest shell exec channel. The defaults are the production
// values; tests shorten the time limits through AutomationLimits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace halcyte::automation {

using namespace std::chrono_literals;

// The port used when `automation.port` is 0 or absent.
inline constexpr std::uint16_t kDefaultPort = 9222;
// The bind address used when `automation.bindAddress` is absent: loopback
// only, so no other host and no guest reaches the API by default.
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
// Pending connections the kernel queues before accept.
inline constexpr int kListenBacklog = 32;
// One request is at most one receive buffer: the server never grows it, and
// whatever a client sends beyond it is never read.
inline constexpr std::size_t kReceiveBufferSize = 65536;
// SO_LINGER on accepted sockets: closing waits this long for unsent answer bytes.
inline constexpr int kLingerSeconds = 2;
// Connections served at once. Each costs a thread (a DevTools pump holds one
// for as long as its WebSocket lives); beyond the cap a connection is closed
// at once, so a flood cannot exhaust the process's threads.
inline constexpr std::size_t kMaxConnections = 64;
// A connection thread with no work waits this long for the next connection
// before it ends.
inline constexpr auto kIdleWorkerTime = std::chrono::seconds(30);

// The DevTools proxy's path prefix, followed by the session id.
inline constexpr const char* kDevToolsPrefix = "/cdp/";
// The Host header the guest browser expects: where it serves DevTools inside the VM.
inline constexpr const char* kGuestHostHeader = "Host: 127.0.0.1:9222";
// One pump buffer per proxied WebSocket, and the relay's read size.
inline constexpr std::size_t kPumpBufferSize = 65536;
// A guest response head larger than this is not HTTP from the DevTools
// server; the relay closes both streams rather than buffer it.
inline constexpr std::size_t kMaxRelayHead = 65536;
// The largest response body the relay carries (DevTools discovery answers are
// a few KiB); a larger declared length closes both streams.
inline constexpr std::size_t kMaxRelayBody = 16 * 1024 * 1024;

// Guest shell replies: a length of 0, or of this many bytes or more, is refused.
inline constexpr std::uint32_t kMaxShellReply = 104857600;
// The agent's command time limit when the request names none, in seconds.
inline constexpr std::int64_t kDefaultShellTimeout = 30;

// The name of the per-install API token file under the config directory.
inline constexpr const char* kTokenFileName = "automation-token";
// Random bytes in a token (written as 64 hexadecimal characters).
inline constexpr std::size_t kTokenBytes = 32;

// Time limits and retry counts, with their production values.
struct AutomationLimits {
  // A client must deliver its whole request within this time, else the
  // connection is closed without an answer (a stalled client would hold its
  // worker for ever).
  std::chrono::milliseconds receiveTimeLimit = 10s;
  // A client that does not take its answer within this time is dropped.
  std::chrono::milliseconds sendTimeLimit = 10s;
  // Lookups of a guest DevTools or shell connection: attempts and the pause
  // after each failed one (about 10 s in all: the VM may be resuming).
  int connectionAttempts = 100;
  std::chrono::milliseconds connectionRetryPause = 100ms;
  // A proxied WebSocket with no data in either direction for this long is closed.
  std::chrono::milliseconds pumpIdleLimit = 120s;
  // Client activity is reported at most once per interval, so that a busy
  // WebSocket does not flood the main sequence.
  std::chrono::milliseconds activityInterval = 10s;
  // The whole relay of one proxied HTTP response (head and body): a guest
  // that takes the request and never answers frees its worker after this.
  std::chrono::milliseconds relayTimeLimit = 30s;
  // Host-side limit of a shell exchange beyond the command's own timeout.
  std::chrono::milliseconds shellMargin = 10s;
  // The longest host-side wait for a shell reply, whatever timeout a client asks.
  std::chrono::milliseconds maxShellWait = 24h;
  // The clock of the activity throttle; empty means steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

}  // namespace halcyte::automation
