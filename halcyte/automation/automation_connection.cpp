/*
 * Serves one HTTP request from start to finish on the calling thread. run() reads the bytes, has
 * them parsed, applies the admission and token checks, and only then passes the request to
 * handleCDPProxy or route. Refusals go out as JSON through sendResponse, while a proxied exchange
 * copies bytes between the client's socket and a guest stream. The time limits for all of this
 * come from shared_->limits.
 */
#include "halcyte/automation/automation_connection.h"

#include "Platform/core/encoding.h"
#include "halcyte/automation/devtools_proxy.h"
#include "halcyte/automation/socket_io.h"

namespace halcyte {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Unknown";
  }
}

}  // namespace

void AutomationConnection::run() {
  const auto& limits = shared_->limits;
  // One deadline covers every read of the request, so a client that trickles bytes does not gain
  // fresh time with each read.
  auto deadline = automation::deadlineAfter(limits.receiveTimeLimit);
  std::string buffer(automation::kReceiveBufferSize, '\0');
  std::size_t size = automation::receiveSome(socket_.get(), buffer.data(), buffer.size(), deadline);
  if (size == 0) return;  // closed, failed or silent: no answer
  std::size_t firstRead = size;
  // The first read has to contain the whole head; without a blank line in it the result is 0 and
  // the loop below does not run.
  std::size_t stillToRead = bodyBytesStillToRead(std::string_view(buffer.data(), size));
  while (stillToRead > 0 && size < buffer.size()) {
    // Asking for at most stillToRead bytes keeps the unsigned subtraction below from wrapping.
    std::size_t n = automation::receiveSome(socket_.get(), buffer.data() + size,
                                            std::min(buffer.size() - size, stillToRead), deadline);
    if (n == 0) {
      // A client that stalls mid-body gets no answer; one that closes early is
      // served with what it sent.
      if (std::chrono::steady_clock::now() >= deadline) return;
      break;
    }
    size += n;
    stillToRead -= n;
  }
  // Cuts off the zero filling, so that the parser sees received bytes only.
  buffer.resize(size);

  auto request = parseAutomationRequest(std::move(buffer), firstRead);
  if (!request) return sendError(400, "Bad request");
  if (!isAdmitted(request->text)) return sendError(403, "Forbidden");
  // A peer of the application's own user skips the token but not the admission check above.
  if (!peerIsOwnUser_) {
    auto token = bearerToken(request->text);
    if (!token || !constantTimeEquals(*token, shared_->token)) return sendError(401, "Unauthorized");
  }
  if (request->path.starts_with(automation::kDevToolsPrefix)) return handleCDPProxy(*request);
  route(*request);
}

void AutomationConnection::sendResponse(int status, const nlohmann::json& body) {
  std::string text;
  try {
    text = body.dump(2);
  } catch (const nlohmann::json::exception&) {
    text.clear();  // a value JSON cannot hold (text that is not UTF-8)
  }
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                         "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  response += text;
  (void)automation::sendAll(socket_.get(), response, automation::deadlineAfter(shared_->limits.sendTimeLimit));
}

void AutomationConnection::handleCDPProxy(const AutomationRequest& request) {
  DevToolsTarget target = splitDevToolsPath(request.path);
  // The lookup runs on the main sequence, once per attempt. An unset callback counts as a failed
  // lookup, so the 502 comes only after the last attempt.
  auto connection = obtainConnection<CDPProxyConnection>([this, id = target.sessionID]() -> std::optional<CDPProxyConnection> {
    const auto& slot = shared_->callbacks.onGetCDPConnection;
    return slot ? slot(id) : std::nullopt;
  });
  if (!connection)
    return sendError(502, "No CDP connection available for session " + target.sessionID + " after 10s");

  // A DevTools request is a bare head: bytes after the first read are not forwarded.
  std::string_view firstRead(request.text.data(), request.firstReadLength);
  // The whole text is valid UTF-8, but the first read may have ended inside a multi-byte
  // character, so this prefix is checked again.
  std::string head = isValidUTF8(firstRead) ? std::string(firstRead) : std::string();
  std::string rewritten = rewriteDevToolsRequest(head, request.path, target.innerPath);
  if (!automation::sendAll(connection->fd, rewritten, automation::deadlineAfter(shared_->limits.sendTimeLimit)))
    return sendError(502, "Failed to send to CDP");

  // Either branch blocks this thread until the exchange ends, and `connection` must stay in scope
  // that long because it owns the guest descriptor.
  if (isWebSocketUpgrade(rewritten))
    bridgeLoop(socket_.get(), connection->fd, connection->onClientActivity, shared_->limits);
  else
    (void)relayResponse(connection->fd, socket_.get(), shared_->limits);
  // Leaving drops the guest connection; the destructor closes the client.
}

}  // namespace halcyte
