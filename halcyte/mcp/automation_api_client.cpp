/*
 * Performs one blocking request in a fixed sequence: parse the URL, connect, send, read to the
 * end, then check and parse. A single deadline spans all the network steps, so a slow connect
 * leaves less time for the answer. The checks run from cheap to costly, and the first that fails
 * decides the error text.
 */
#include "halcyte/mcp/automation_api_client.h"

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "halcyte/automation/socket_io.h"
#include "halcyte/mcp/endpoint_url.h"
#include "halcyte/mcp/tcp_connect.h"

namespace halcyte {
namespace {

// Data stays absent unless a body was split off, which lets callers tell a broken transport from
// an unparsable body.
APIExchange failure(const char* error, std::optional<std::string> data = std::nullopt) {
  return {nlohmann::json{{"error", error}}, std::move(data)};
}

std::string requestHead(const std::string& method, const EndpointURL& url, std::size_t bodyLength,
                        const std::optional<std::string>& token) {
  std::string head = method + " " + url.target + " HTTP/1.1\r\n";
  head += "Host: " + url.host + ":" + std::to_string(url.port) + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  if (token) head += "Authorization: Bearer " + *token + "\r\n";
  // The read loop ends when the server closes; a connection kept open would run into the deadline.
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

APIExchange rawHTTP(const std::string& base, const std::string& method, const std::string& path,
                    const std::optional<std::string>& bodyData, const APIClientOptions& options) {
  using namespace api_client_errors;
  auto url = parseEndpointURL(base + path);
  if (!url) return failure(kInvalidURL);
  const auto deadline = automation::deadlineAfter(options.timeLimit);

  auto connected = connectTCP(url->host, url->port, deadline);
  if (!connected)
    return failure(connected.error() == TCPConnectError::socketFailed ? kSocketFailed : kConnectFailed);
  UniqueFd fd = std::move(*connected);

  // Write failures are not looked at: a server that took part of the request
  // still answers (or closes), and the read below sees which.
  std::string head = requestHead(method, *url, bodyData ? bodyData->size() : 0, options.token);
  // The body follows only a head that went out whole.
  if (automation::sendAll(fd.get(), head, deadline) && bodyData) automation::sendAll(fd.get(), *bodyData, deadline);

  std::string response;
  for (;;) {
    // Room for one byte past the cap tells a full response from an oversized one. With a cap of 10
    // and 10 bytes held, room is 1: a close keeps the 10, an 11th byte fails. Room therefore never
    // reaches 0, which would look like a close.
    std::size_t room = std::min(mcp::kAPIReadChunk, options.maxResponse + 1 - response.size());
    std::size_t before = response.size();
    response.resize(before + room);
    std::size_t n = automation::receiveSome(fd.get(), response.data() + before, room, deadline);
    // Trims the unused room, so the size counts received bytes only.
    response.resize(before + n);
    if (response.size() > options.maxResponse) return failure(kInvalidResponse);
    if (n == 0) break;
  }
  // receiveSome answers 0 for a close, a failure and the deadline alike; only
  // the deadline makes the answer unusable.
  if (std::chrono::steady_clock::now() >= deadline) return failure(kInvalidResponse);
  fd.reset();

  // Covers the head as well as the body.
  if (!isValidUTF8(response)) return failure(kInvalidResponse);
  auto blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return failure(kInvalidResponse);
  // With nothing after the blank line this is an empty string, which then fails as JSON.
  std::string body = response.substr(blank + 4);
  auto parsed = parseOutsideJSON(body, mcp::kMaxAPIAnswerNesting);  // a tool prints it recursively
  if (parsed.is_discarded() || !parsed.is_object()) return failure(kInvalidJSON, std::move(body));
  return {std::move(parsed), std::move(body)};
}

}  // namespace halcyte
