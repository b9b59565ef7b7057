#pragma once

// Compression negotiation of relayed WebSocket connections. The client's
// extension offer is rewritten so that the only compression the server can
// accept is permessage-deflate with client_no_context_takeover (each client
// message then inflates on its own); the server's answer says whether it did.
// Pure functions; safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_http.h"

namespace halcyte::VizaRovavWebSocket {

// The values of every Sec-WebSocket-Extensions line of the client's upgrade
// request, in order -> the value to send upstream instead (absent: send no
// offer), or a Rejection with status 400 for a malformed offer.
Result<std::optional<std::string>, VizaRovavHTTP::Rejection> rewrittenExtensionOffer(
    const std::vector<std::string>& headerValues);

// True when the server's handshake response head accepts permessage-deflate.
bool negotiatedCompression(std::string_view responseHeader);

}  // namespace halcyte::VizaRovavWebSocket
