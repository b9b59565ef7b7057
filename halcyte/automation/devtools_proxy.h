#pragma once

// The DevTools proxy's pieces, each on a connection's worker with blocking
// I/O: the split of a "/cdp/<session id><guest path>" path, the rewrite of
// the client's request head for the guest browser, the byte-transparent pump
// of an upgraded WebSocket, and the relay of one HTTP response. None of them
// closes a descriptor; the caller closes the client socket and drops the
// guest connection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halcyte/automation/automation_limits.h"

namespace halcyte {

struct DevToolsTarget {
  std::string sessionID;  // the text between the prefix and the next "/"
  std::string innerPath;  // the rest from that "/" on, query included; "/" when nothing follows
};

// `path` begins with the DevTools prefix.
DevToolsTarget splitDevToolsPath(std::string_view path);

// The head the guest receives: the request line's `path` becomes
// `innerPath`, every "Host: " line names the guest's own DevTools address,
// and the Origin and Authorization headers are dropped (the API token never
// reaches a guest).
std::string rewriteDevToolsRequest(std::string_view request, std::string_view path, std::string_view innerPath);

// "Upgrade: websocket", exactly: any other spelling is one HTTP exchange.
bool isWebSocketUpgrade(std::string_view request);

// Pumps bytes between the client stream `fd1` and the guest stream `fd2`
// until one side closes or fails, or both stay silent for the idle limit.
// `onFd1Activity` (may be empty) hears of client data at most once per
// activity interval. Nothing is buffered beyond one read.
void bridgeLoop(int fd1, int fd2, const std::function<void()>& onFd1Activity,
                const automation::AutomationLimits& limits = {});

enum class RelayOutcome {
  relayed,        // a head (and its declared body) went to the client
  incomplete,     // the guest ended before a whole head or body; what came was passed on
  headTooLarge,   // no blank line within kMaxRelayHead bytes: nothing relayed
  bodyTooLarge,   // a declared body above kMaxRelayBody: nothing relayed
  timedOut,       // the relay time limit passed; what came was passed on
  clientFailed,   // the client did not take the response
};

// Relays one HTTP response from `guestFd` to `clientFd` unchanged: the head,
// then as many body bytes as its Content-Length declares, streamed through.
RelayOutcome relayResponse(int guestFd, int clientFd, const automation::AutomationLimits& limits = {});

}  // namespace halcyte
