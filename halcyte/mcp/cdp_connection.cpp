#include "halcyte/mcp/cdp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "Platform/core/random.h"
#include "halcyte/automation/socket_io.h"
#include "halcyte/mcp/endpoint_url.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/tcp_connect.h"
#include "halcyte/mcp/websocket_frame.h"
#include "halcyte/mcp/websocket_reader.h"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a Sec-WebSocket-Key before Base64 (RFC 6455, section 4.1).
constexpr std::size_t kKeyBytes = 16;
// Pongs and close answers are tiny; a peer that does not take them within
// this time is not reading at all.
constexpr auto kControlWriteLimit = std::chrono::seconds(5);
// Page waits are capped so that the milliseconds stay a plain integer.
constexpr double kMaxPageWaitSeconds = 24 * 3600;
// The target list is one array of flat objects; a few levels spare.
constexpr int kMaxTargetListNesting = 8;

}  // namespace

CDPConnection::CDPConnection(std::string url, Options options) : url_(std::move(url)), options_(std::move(options)) {}

CDPConnection::~CDPConnection() { disconnect(); }

void CDPConnection::connect() {
  std::lock_guard lifecycle(lifecycleMutex_);
  auto url = parseEndpointURL(url_);
  if (!url) throw MCPError::cdpFailed("Invalid CDP URL");
  const auto deadline = Clock::now() + options_.handshakeTimeLimit;
  auto connected = connectTCP(url->host, url->port, deadline);
  if (!connected)
    throw MCPError::cdpFailed(connected.error() == TCPConnectError::socketFailed ? "Socket failed" : "Connect failed");
  UniqueFd fd = std::move(*connected);

  const std::string key = base64Encode(randomBytes(kKeyBytes));
  std::string request = "GET " + url->path + " HTTP/1.1\r\n";
  request += "Host: " + url->host + ":" + std::to_string(url->port) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  if (options_.token) request += "Authorization: Bearer " + *options_.token + "\r\n";
  request += "\r\n";
  if (!automation::sendAll(fd.get(), request, deadline)) throw MCPError::cdpFailed("WebSocket upgrade failed");

  // The answer's head, however it is split across reads; what follows it is
  // already frame data.
  std::string answer;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    if (answer.size() > mcp::kMaxHandshakeHead) throw MCPError::cdpFailed("WebSocket upgrade failed");
    char chunk[4096];
    std::size_t n = automation::receiveSome(fd.get(), chunk, sizeof chunk, deadline);
    if (n == 0) throw MCPError::cdpFailed("WebSocket upgrade failed");
    answer.append(chunk, n);
    headEnd = answer.find("\r\n\r\n");
  }
  std::string_view head(answer.data(), headEnd + 4);
  if (!isValidUTF8(head) || !isWebSocketUpgradeAnswer(head, key)) throw MCPError::cdpFailed("WebSocket upgrade failed");

  fd_ = fd.release();
  isConnected_ = true;
  receiver_ = std::thread([this, rest = answer.substr(headEnd + 4)]() mutable { receiveLoop(std::move(rest)); });
}

bool CDPConnection::writeFrame(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
  std::string frame = encodeWSFrame(static_cast<WSOpcode>(opcode), payload);
  std::lock_guard write(writeMutex_);
  int fd = fd_.load();
  return fd >= 0 && automation::sendAll(fd, frame, deadline);
}

void CDPConnection::receiveLoop(std::string initialBytes) {
  WebSocketReader reader(options_.maxMessage, std::move(initialBytes));
  const int fd = fd_.load();
  std::string payload;  // its capacity serves every message
  while (isConnected_.load()) {
    auto event = reader.next(fd, payload);
    if (event == WebSocketReader::Event::message) {
      handleMessage(payload);
    } else if (event == WebSocketReader::Event::ping) {
      writeFrame(static_cast<std::uint8_t>(WSOpcode::pong), payload, Clock::now() + kControlWriteLimit);
    } else {
      // A close frame is answered with its status code (RFC 6455, section 5.5.1).
      if (event == WebSocketReader::Event::close)
        writeFrame(static_cast<std::uint8_t>(WSOpcode::close), std::string_view(payload).substr(0, 2),
                   Clock::now() + kControlWriteLimit);
      break;
    }
  }
  isConnected_ = false;
  // The socket stays allocated until disconnect() closes it, so that no
  // descriptor opened later is read or written in its place.
  ::shutdown(fd, SHUT_RDWR);
  failPending(disconnecting_.load() ? "Disconnected" : "Connection closed");
}

std::optional<CDPReply> readCDPReply(const std::string& payload) {
  bool tooDeep = false;
  // Cut rather than refused, so that the request the reply names fails at once.
  auto message = parseOutsideJSONCutting(payload, mcp::kMaxCDPNesting, tooDeep);
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;  // a protocol event
  CDPReply reply;
  reply.id = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>()) : id->get<std::int64_t>();
  auto error = message.find("error");
  if (tooDeep) {
    reply.error = "The browser's answer nests deeper than " + std::to_string(mcp::kMaxCDPNesting) + " levels";
  } else if (error != message.end() && error->is_object()) {
    auto text = error->find("message");
    reply.error = text != error->end() && text->is_string() ? text->get<std::string>() : "CDP error";
  } else {
    auto result = message.find("result");
    reply.result = result != message.end() && result->is_object() ? std::move(*result) : nlohmann::json::object();
  }
  return reply;
}

CDPTargetList readCDPTargetList(const std::optional<std::string>& body) {
  // A list of flat objects; deeper is asked for again, as any unusable answer is.
  nlohmann::json targets = body ? parseOutsideJSON(*body, kMaxTargetListNesting) : nlohmann::json();
  CDPTargetList list;
  list.listed = targets.is_array() &&
                std::all_of(targets.begin(), targets.end(), [](const nlohmann::json& t) { return t.is_object(); });
  if (!list.listed) return list;
  auto page = std::find_if(targets.begin(), targets.end(), [](const nlohmann::json& target) {
    auto type = target.find("type");
    return type != target.end() && type->is_string() && type->get<std::string>() == "page";
  });
  if (page == targets.end()) return list;
  auto socketURL = page->find("webSocketDebuggerUrl");
  if (socketURL == page->end() || !socketURL->is_string()) return list;
  auto id = page->find("id");
  list.pageID = id != page->end() && id->is_string() ? id->get<std::string>() : "";
  return list;
}

void CDPConnection::handleMessage(const std::string& payload) {
  auto message = readCDPReply(payload);
  if (!message) return;

  std::lock_guard guard(lock_);
  auto entry = pending_.find(message->id);
  if (entry == pending_.end()) return;  // nobody waits for it
  auto reply = entry->second;
  pending_.erase(entry);
  reply->error = std::move(message->error);
  reply->result = std::move(message->result);
  reply->done = true;
  replied_.notify_all();
}

void CDPConnection::failPending(const std::string& message) {
  std::lock_guard guard(lock_);
  for (auto& [id, reply] : pending_) {
    reply->error = message;
    reply->done = true;
  }
  pending_.clear();
  replied_.notify_all();
}

nlohmann::json CDPConnection::send(const std::string& method, const std::optional<nlohmann::json>& params,
                                   std::optional<std::chrono::milliseconds> timeLimit) {
  if (fd_.load() < 0 || !isConnected_.load()) throw MCPError::cdpFailed("Not connected");
  std::int64_t id;
  {
    std::lock_guard guard(lock_);
    id = nextId_++;
  }
  nlohmann::json request{{"id", id}, {"method", method}};
  if (params) request["params"] = *params;
  std::string payload = request.dump();  // a serialisation failure is thrown to the caller

  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard guard(lock_);
    // Registered before the frame goes out, so an early reply finds its caller.
    pending_[id] = reply;
  }
  const auto deadline = Clock::now() + timeLimit.value_or(options_.sendTimeLimit);
  // A failed write needs no answer of its own: the receive thread sees the
  // broken connection and fails the request with "Connection closed".
  writeFrame(static_cast<std::uint8_t>(WSOpcode::text), payload, deadline);

  std::unique_lock guard(lock_);
  if (!replied_.wait_until(guard, deadline, [&] { return reply->done; })) {
    pending_.erase(id);  // a late reply is dropped
    throw MCPError::cdpFailed("Timed out waiting for the reply to " + method);
  }
  if (reply->error) throw MCPError::cdpFailed(*reply->error);
  return std::move(reply->result);
}

std::optional<nlohmann::json> CDPConnection::evaluate(const std::string& expression,
                                                      std::optional<std::chrono::milliseconds> timeLimit) {
  // REPL mode: the wait scripts "await" at their top level, which the browser
  // accepts in this mode only (elsewhere they are a syntax error).
  nlohmann::json params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"replMode", true}};
  nlohmann::json answer = send("Runtime.evaluate", params, timeLimit);
  auto details = answer.find("exceptionDetails");
  if (details != answer.end() && details->is_object()) {
    auto exception = details->find("exception");
    if (exception != details->end() && exception->is_object()) {
      auto description = exception->find("description");
      if (description != exception->end() && description->is_string())
        throw MCPError::cdpFailed(description->get<std::string>());
    }
  }
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return std::nullopt;
  auto value = result->find("value");
  if (value == result->end()) return std::nullopt;
  return std::move(*value);
}

std::string CDPConnection::loadWaitExpression(std::int64_t timeoutMilliseconds) {
  return "await new Promise(r => { if (document.readyState === 'complete') r(); else "
         "window.addEventListener('load', r, {once: true}); setTimeout(r, " +
         std::to_string(timeoutMilliseconds) + "); })";
}

void CDPConnection::waitForLoad(double timeoutSeconds) {
  double seconds = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, kMaxPageWaitSeconds) : 0.0;
  auto milliseconds = static_cast<std::int64_t>(seconds * 1000);
  auto limit = std::chrono::milliseconds(milliseconds) + mcp::kPageWaitMargin;
  try {
    send("Page.enable", std::nullopt, limit);
  } catch (const std::exception&) {
  }
  try {
    evaluate(loadWaitExpression(milliseconds), limit);
  } catch (const std::exception&) {
  }
}

void CDPConnection::disconnect() {
  std::lock_guard lifecycle(lifecycleMutex_);
  disconnecting_ = true;
  isConnected_ = false;
  int fd = fd_.load();
  // Shut down before closing: the receive thread's read returns, and the
  // descriptor cannot be reused under it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (receiver_.joinable()) receiver_.join();
  {
    std::lock_guard write(writeMutex_);
    fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  failPending("Disconnected");
}

}  // namespace halcyte
