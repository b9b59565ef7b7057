/*
 * Runs a small HTTP proxy, bound to one IPv4 gateway address, that lets a guest fetch from a fixed
 * list of upstream hosts. Accepts run one at a time on a serial queue; an admitted peer gets its
 * own blocking thread, which reads one request head and answers it. GET and HEAD go through the
 * HTTP client over https, while CONNECT becomes a two-way byte tunnel. Both paths check host and
 * port, then resolve, then check the resolved addresses, and connect to those same addresses, so
 * this order must be kept. The state lives in a shared Core that accept handlers and connection
 * threads hold, so it can outlive the proxy object.
 */
#include "SandboxEngine/image/alpine_package_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 16384;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kSpliceBuffer = 65536;

void alpinePackageProxyLog(const std::string& message) { logErrorLine("ac-proxy", message); }

// Takes the address in host byte order and prints the top byte first, so 0x01020304 reads 1.2.3.4.
std::string ipString(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Walks the text one encoded character at a time: the lead byte gives the length, then each
// continuation byte is checked against its allowed range. Empty text is valid.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // Length 0 marks a byte that cannot start a character: a stray continuation byte, 0xC0 and
    // 0xC1 (overlong forms) or anything above 0xF4.
    std::size_t length = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                                                     : (lead >= 0xF0 && lead <= 0xF4)   ? 4
                                                                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto byte = static_cast<unsigned char>(text[i + k]);
      // Just the first continuation byte can have a narrower range. After 0xE0 and 0xF0 it shuts
      // out overlong forms, after 0xED the surrogates, after 0xF4 values past U+10FFFF. For
      // example, ED A0 80 fails because A0 is above 9F.
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      if (byte < low || byte > high) return false;
    }
    i += length;
  }
  return true;
}

// Sends a complete reply without a body. The send result is ignored because callers have nothing
// more to write afterwards and the connection is closed next.
void writeStatus(int fd, int status, const std::string& reason) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  sendAll(fd, head);
}

// A status outside the table still gets a phrase: 207 falls to the default and reads "OK", 418
// reads "Unknown".
const char* reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 200 && status < 300 ? "OK" : "Unknown";
  }
}

struct Request {
  std::string method, path, version;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Expects the head without its closing blank line, as readRequest cuts it. Fails on bytes that are
// not UTF-8 or a request line with fewer than three pieces; odd header lines do not fail it.
std::optional<Request> parseHeaders(std::string_view data) {
  if (!isValidUTF8(data)) return std::nullopt;
  std::vector<std::string> lines;
  // The last piece, which has no CRLF after it, is stored before the loop ends. So there is at
  // least one line, even for empty input, and lines.front() below exists.
  for (std::size_t start = 0;;) {
    auto end = data.find("\r\n", start);
    lines.emplace_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // The request line: at most three pieces, empty pieces dropped; the third keeps further blanks.
  const std::string& line = lines.front();
  std::vector<std::string> pieces;
  std::size_t at = 0;
  // Takes the method and the target. Runs of blanks count as one separator, so "GET  /a HTTP/1.1"
  // still gives GET and /a; `at` is left on the blank after the second piece, or at npos when the
  // line ends there.
  while (pieces.size() < 2) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) break;
    auto end = line.find(' ', at);
    pieces.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
    if (end == std::string::npos) break;
  }
  // The rest of the line becomes the third piece whole: "GET /a b HTTP/1.1" gives the target /a
  // and the third piece "b HTTP/1.1".
  if (pieces.size() == 2 && at != std::string::npos) {
    at = line.find_first_not_of(' ', at);
    if (at != std::string::npos) pieces.push_back(line.substr(at));
  }
  if (pieces.size() != 3) return std::nullopt;
  Request request{pieces[0], pieces[1], pieces[2], {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    // A line without a colon is skipped instead of failing the request. The split is at the first
    // colon, so "Host: a:80" keeps "a:80" as its value.
    if (lines[i].empty() || colon == std::string::npos) continue;
    request.headers.emplace_back(trimmed(lines[i].substr(0, colon)), trimmed(lines[i].substr(colon + 1)));
  }
  return request;
}

// Reads the request head: at most 16384 bytes before the terminator (tested
// before each read), bytes after it ignored.
std::optional<Request> readRequest(int fd) {
  std::string accumulated;
  char buffer[kReadChunk];
  // The size is tested before the read, so a buffer of 16383 bytes may still take a full chunk and
  // reach 20479. A head whose terminator arrives in that last chunk is accepted.
  while (accumulated.size() < kMaxHeadBytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Covers a guest that closed early and one that stayed silent past the receive timeout serve()
    // set; the caller answers both with 400.
    if (n <= 0) return std::nullopt;
    accumulated.append(buffer, static_cast<std::size_t>(n));
    // Searches the whole buffer again, because the four terminator bytes may be split across two
    // reads.
    auto end = accumulated.find("\r\n\r\n");
    if (end != std::string::npos) return parseHeaders(std::string_view(accumulated).substr(0, end));
  }
  return std::nullopt;
}

// `option` is SO_RCVTIMEO or SO_SNDTIMEO. 1500 ms becomes 1 s and 500000 microseconds; a duration
// of 0 means the socket waits without limit, which handleConnect uses to clear the request
// timeouts.
void setTimeout(int fd, int option, std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// The parts of an absolute URL (libcurl's parser), or none.
struct URLParts {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
};

// No parser flags are passed, so text without a scheme is refused and no default port is filled
// in. The host of an IPv6 URL keeps its square brackets.
std::optional<URLParts> parseURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // libcurl allocates the returned string, so it is copied and released here with curl_free. A
    // missing part comes back as an error code and turns into nullopt.
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string copy = value;
    curl_free(value);
    return copy;
  };
  URLParts parts;
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  parts.host = *host;
  if (auto port = part(CURLUPART_PORT)) {
    unsigned long value = std::strtoul(port->c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.path = part(CURLUPART_PATH).value_or("/");
  parts.query = part(CURLUPART_QUERY);
  return parts;
}

// Digits only, with no sign or blanks. The limit of five characters keeps stoul from overflowing
// and throwing; 65536 passes that limit and is refused by the range test.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long value = std::stoul(text);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Gives "?" for a family other than IPv4 and IPv6, so the result is never empty. refusedAddress
// relies on that, as it uses empty text to mean allowed.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// Ends our side first and reads what the guest still sends for a moment, so
// that unread request bytes do not turn the close into a reset that could
// discard our reply before the guest has read it.
void closeGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  setTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(200));
  char buffer[4096];
  // Two limits end the drain: the 200 ms receive timeout for a guest that goes quiet without
  // closing, and the byte cap for one that keeps sending.
  for (std::size_t drained = 0; drained < 65536;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Owns the address list. When `error` is 0 the list is not null; otherwise `error` holds a
// getaddrinfo code for gai_strerror.
struct Resolved {
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{nullptr, freeaddrinfo};
  int error = 0;
};

// Blocks the calling connection thread while the name is looked up. Fixing the socket type and
// protocol keeps an address from being listed once per socket type; both address families are
// asked for.
Resolved resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  Resolved resolved;
  resolved.error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  // The list is taken over only on success, since getaddrinfo leaves nothing to free when it
  // fails.
  if (resolved.error == 0) resolved.list.reset(list);
  if (resolved.error == 0 && !list) resolved.error = EAI_NONAME;
  return resolved;
}

// Accepts IPv6 with or without square brackets, because parseURL returns it with them. A literal
// needs no pin, as there is no name that could resolve differently later.
bool isAddressLiteral(const std::string& host) {
  in6_addr scratch{};
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  return ::inet_pton(AF_INET, bare.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &scratch) == 1;
}

// The resolve pin of `host` to the addresses it resolved to.
std::string pinnedAddressEntry(const std::string& host, std::uint16_t port, const Resolved& resolved) {
  // Builds libcurl's resolve format: for an IPv4 address A and an IPv6 address B the entry reads
  // "host:443:A,[B]". The brackets keep the colons of the IPv6 text apart from the field
  // separators.
  std::string entry = host + ":" + std::to_string(port) + ":";
  bool first = true;
  for (auto* address = resolved.list.get(); address; address = address->ai_next) {
    if (address->ai_addr->sa_family != AF_INET && address->ai_addr->sa_family != AF_INET6) continue;
    std::string text = addressText(address->ai_addr);
    if (address->ai_addr->sa_family == AF_INET6) text = "[" + text + "]";
    entry += (first ? "" : ",") + text;
    first = false;
  }
  return entry;
}

}  // namespace

// Shared state of the proxy. The pending accept handler and the connection threads hold a
// shared_ptr to it, so a detached thread can finish after the AlpinePackageProxy is destroyed. The
// settings and the allow list are filled in by the constructor, and the gateway and guest address
// by start() before the first accept is posted; connection threads read them without a lock.
struct AlpinePackageProxy::Core : std::enable_shared_from_this<AlpinePackageProxy::Core> {
  Settings settings;
  std::string cdnHost;
  std::uint16_t cdnPort = 443;
  // Matched exactly, with no subdomains or wildcards. An entry without a port is stored with 443.
  std::vector<std::pair<std::string, std::uint16_t>> allowed;  // lower-cased host, port

  // Guards both contactedHosts and acceptedCount.
  mutable std::mutex contactedLock;
  std::map<std::string, std::int64_t> contactedHosts;
  std::int64_t acceptedCount = 0;

  // 0 means not listening, which guestBase() uses to refuse building a URL. Atomic because callers
  // read it from other threads without a lock.
  std::atomic<std::uint16_t> port{0};
  // Host byte order, so that acceptOne can compare it numerically. It stays 0 until start(), and
  // acceptOne refuses every peer while it is 0.
  std::uint32_t gateway = 0;
  // When set, this is the one peer admitted; when empty, any other address sharing the gateway's
  // upper 24 bits is.
  std::optional<std::uint32_t> guestAddress;
  std::string gatewayText;

  std::mutex acceptMutex;  // guards acceptor
  std::unique_ptr<SerialQueue> acceptQueue;
  // Null before start() and after closeAcceptor(), which is how acceptNext knows to stop. The
  // handler of a pending accept holds its own reference.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;

  mutable std::mutex activeMutex;
  std::condition_variable activeChanged;
  // Connection threads that are still serving or closing their socket.
  std::size_t active = 0;

  // The sockets of open tunnels, so that stop() can close them. A socket is
  // taken out under the lock before it is closed, so stop() never touches a
  // descriptor that was reused.
  std::mutex tunnelMutex;
  std::set<int> tunnelSockets;
  bool stopped = false;  // guarded by tunnelMutex: no further tunnel opens

  // Registers a tunnel's two sockets; false once the proxy has stopped.
  bool openTunnel(int client, int upstream) {
    std::lock_guard lock(tunnelMutex);
    if (stopped) return false;
    tunnelSockets.insert(client);
    tunnelSockets.insert(upstream);
    return true;
  }
  void closeTunnel(int client, int upstream) {
    std::lock_guard lock(tunnelMutex);
    tunnelSockets.erase(client);
    tunnelSockets.erase(upstream);
  }
  // Ends every open tunnel: both pumps of each see their sockets shut down.
  void stopTunnels() {
    std::lock_guard lock(tunnelMutex);
    stopped = true;
    // Only shuts the sockets down, which wakes the pumps blocked on them. The descriptors stay
    // open, because the connection's own thread closes them once it has left the tunnel.
    for (int fd : tunnelSockets) ::shutdown(fd, SHUT_RDWR);
  }

  // Called after the checks but before the upstream is contacted, so a request that later fails to
  // connect is counted too. A new host starts from 0.
  void recordHost(const std::string& host) {
    std::lock_guard lock(contactedLock);
    ++contactedHosts[host];
  }

  // Compares the lower-cased name with names stored in lower case, and the port must match as
  // well: allowing a host on 443 does not allow it on 8443.
  bool upstreamAllowed(const std::string& host, std::uint16_t upstreamPort) const {
    std::string key = lowered(host);
    if (key == cdnHost && upstreamPort == cdnPort) return true;
    for (const auto& [allowedHost, allowedPort] : allowed)
      if (allowedHost == key && allowedPort == upstreamPort) return true;
    return false;
  }

  // A predicate given in the settings replaces the public-address test entirely; it does not add
  // to it.
  bool addressAllowed(const sockaddr* address) const {
    return settings.addressAllowed ? settings.addressAllowed(address) : isPublicAddress(address);
  }

  // Every address the name resolves to must be allowed: one rebinding answer
  // among public ones is refused too. Empty text when allowed.
  std::string refusedAddress(const Resolved& resolved) const {
    for (auto* entry = resolved.list.get(); entry; entry = entry->ai_next)
      if (!addressAllowed(entry->ai_addr)) return addressText(entry->ai_addr);
    return {};
  }

  // Closes the listening socket on its own strand, so that no accept
  // handler runs alongside; later handlers find no acceptor.
  void closeAcceptor() {
    std::shared_ptr<asio::ip::tcp::acceptor> closing;
    {
      // Moving the acceptor out under the lock makes a second call return early and a running
      // handler's acceptNext stop. The lock must be released before the wait below: a handler on
      // the queue may need it, and the posted close could not run until that handler finished.
      std::lock_guard lock(acceptMutex);
      closing = std::move(acceptor);
    }
    port = 0;
    if (!closing) return;
    std::promise<void> closed;
    auto done = closed.get_future();
    // `closed` can be captured by reference because this function does not return before the
    // promise is set. For the same reason it must not be called from the accept queue, where it
    // would wait for itself.
    asio::post(acceptQueue->executor(), [closing, &closed] {
      std::error_code ignored;
      closing->close(ignored);
      closed.set_value();
    });
    done.wait();
  }

  // Keeps one accept pending at a time; the handler starts the next one when it is done. Holding
  // the mutex across async_accept is fine, since asio does not run the handler from inside that
  // call.
  void acceptNext() {
    std::lock_guard lock(acceptMutex);
    if (!acceptor) return;
    auto self = shared_from_this();
    acceptor->async_accept([self, keep = acceptor](const std::error_code& error, auto socket) {
      // Closing the acceptor ends the pending accept with this error. Returning releases the
      // handler's references to the Core and the acceptor. Any other error is passed over and
      // accepting goes on.
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        std::error_code failed;
        auto remote = socket.remote_endpoint(failed);
        // A peer whose address cannot be read or is not IPv4 becomes 0, which the subnet test in
        // acceptOne turns away for any gateway whose upper 24 bits are not all zero.
        std::uint32_t peer = !failed && remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
        // Takes the descriptor away from asio; from here acceptOne must close it or hand it to a
        // thread.
        int fd = socket.release(failed);
        if (!failed && fd >= 0) self->acceptOne(fd, peer);
      }
      self->acceptNext();
    });
  }

  void acceptOne(int fd, std::uint32_t peer) {
    // The XOR is at most 255 exactly when the upper 24 bits agree. With gateway 0x0A000001, peer
    // 0x0A000005 gives 4 and is inside, while 0x0A000105 gives 0x104, or 260, and is refused. The
    // gateway's own address is refused too.
    bool inSubnet = gateway != 0 && peer != gateway && (peer ^ gateway) <= 255;
    if (!inSubnet || (guestAddress && peer != *guestAddress)) {
      alpinePackageProxyLog("refused a connection from " + ipString(peer) +
          (inSubnet ? " (not the build VM's address)" : " (not the guest's subnet)"));
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(contactedLock);
      // Counts admitted peers only, so stop() can tell that no guest connection came even if
      // others were turned away.
      ++acceptedCount;
    }
    // Sockets from asio are non-blocking; the connection's own thread blocks.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    {
      std::lock_guard lock(activeMutex);
      // Raised before the thread starts, so activeConnections() cannot miss a connection that is
      // about to be served.
      ++active;
    }
    // This thread owns `fd`. The count drops only after closeGracefully has closed it, so a count
    // of 0 means that no admitted connection still holds its descriptor.
    std::thread([self = shared_from_this(), fd] {
      self->serve(fd);
      closeGracefully(fd);
      std::lock_guard lock(self->activeMutex);
      --self->active;
      self->activeChanged.notify_all();
    }).detach();
  }

  // Handles one request per connection, and each refusal writes its own status line. The caller
  // closes the socket, so no path here may do so.
  void serve(int fd) {
    setTimeout(fd, SO_RCVTIMEO, settings.receiveTimeout);
    setTimeout(fd, SO_SNDTIMEO, settings.stallTimeout);  // a guest that stops reading ends its transfer
    auto request = readRequest(fd);
    if (!request) return writeStatus(fd, 400, "Bad Request");
    if (request->method == "CONNECT") {
      // Clears the request timeouts, so that no socket limit applies while the upstream is being
      // connected; splice() then sets the tunnel's idle limit on both sockets.
      setTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0));
      setTimeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(0));
      return handleConnect(fd, request->path);
    }
    if (request->method != "GET" && request->method != "HEAD") return writeStatus(fd, 405, "Method Not Allowed");

    const std::string& target = request->path;
    std::string url, host, logText;
    std::uint16_t upstreamPort = 443;
    // An absolute target, as sent by a guest configured to use a proxy. The prefix test is
    // case-sensitive; a target starting with "/" takes the next branch and goes to the configured
    // origin.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      auto parts = parseURL(target);
      if (!parts) return writeStatus(fd, 400, "Bad Path");
      host = parts->host;
      upstreamPort = parts->port.value_or(443);
      url = "https://" + host + (parts->port ? ":" + std::to_string(*parts->port) : "") + parts->path +
            (parts->query ? "?" + *parts->query : "");
      logText = request->method + " " + url;
    } else if (!target.empty() && target[0] == '/') {
      // The request line is split at spaces and the head at CRLF pairs, so a tab or a lone CR or
      // LF can still sit inside the target and is refused here.
      if (target.find_first_of(" \t\r\n") != std::string::npos) return writeStatus(fd, 400, "Bad Path");
      host = cdnHost;
      upstreamPort = cdnPort;
      // The constructor removed trailing slashes from the origin, so the join has just the slash
      // that starts the target.
      url = settings.cdnOrigin + target;
      if (!parseURL(url)) return writeStatus(fd, 400, "Bad Path");
      logText = request->method + " " + target;
    } else {
      return writeStatus(fd, 400, "Bad Path");
    }
    // Tested before resolving, so a refused name causes no DNS lookup.
    if (!upstreamAllowed(host, upstreamPort)) {
      alpinePackageProxyLog("refused " + request->method + " " + url + " (not an allowed upstream)");
      return writeStatus(fd, 403, "Forbidden");
    }
    auto resolved = resolve(host, upstreamPort);
    if (resolved.error != 0) {
      alpinePackageProxyLog("getaddrinfo(" + host + ") failed: " + ::gai_strerror(resolved.error));
      return writeStatus(fd, 502, "Bad Gateway");
    }
    if (auto refused = refusedAddress(resolved); !refused.empty()) {
      alpinePackageProxyLog("refused " + request->method + " " + url + " (" + host + " resolves to " + refused + ")");
      return writeStatus(fd, 403, "Forbidden");
    }
    recordHost(host);

    HTTPRequest upstream;
    upstream.method = request->method;
    upstream.url = url;
    upstream.timeout = settings.transferTimeout;
    upstream.stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(settings.stallTimeout);
    // The cast drops fractions of a second: 500 ms becomes 0 and is raised to 1 s, while 1500 ms
    // becomes 1 s.
    if (upstream.stallTimeout.count() == 0) upstream.stallTimeout = std::chrono::seconds(1);
    upstream.maxRedirects = 0;  // a redirect goes back to the guest, whose next request is checked again
    // Connect to the addresses just checked: resolving again could answer
    // differently (a rebinding name) and reach a refused one.
    if (!isAddressLiteral(host)) upstream.pinnedAddresses = {pinnedAddressEntry(host, upstreamPort, resolved)};
    upstream.trustedCertificatesPEM = settings.trustedCertificatesPEM;
    for (const auto& [name, value] : request->headers) {
      std::string key = lowered(name);
      // Host follows from the URL and Connection describes only the guest's own hop, so neither is
      // forwarded; the guest's Accept-Encoding is not passed on either.
      if (key == "host" || key == "connection" || key == "accept-encoding") continue;
      // A repeated header is sent once: the last value wins and the first spelling and position
      // stay. "X-A: 1" followed by "x-a: 2" goes out as "X-A: 2".
      auto same = std::find_if(upstream.headers.begin(), upstream.headers.end(),
                               [&](const auto& header) { return lowered(header.first) == key; });
      if (same != upstream.headers.end())
        same->second = value;
      else
        upstream.headers.emplace_back(name, value);
    }
    alpinePackageProxyLog(logText);
    streamRequest(fd, upstream, request->method == "HEAD");
  }

  // Runs the transfer on this thread: the head and every body chunk are
  // written to the guest from inside it, so nothing is written once it has
  // returned, and the caller closes the socket only after that. The whole
  // transfer is bounded by `transferTimeout`; reaching it cancels the
  // transfer inside the client before it returns.
  void streamRequest(int fd, const HTTPRequest& upstream, bool isHead) {
    // Once the head is out, an error can no longer be reported with a status line; the guest then
    // just sees the connection close.
    bool headersSent = false;
    bool clientGone = false;
    HTTPTransferHandlers handlers;
    // Runs before the body arrives. Returning false stops the transfer, which perform() reports as
    // an HTTPError.
    handlers.onResponse = [&](const HTTPResponse& response) {
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers) {
        // Connection, Keep-Alive and Transfer-Encoding belong to the upstream hop, and the body is
        // written to the guest without chunk framing. Content-Length is left out here because it
        // is written once below.
        std::string key = lowered(name);
        // The body is passed on as it came (not decoded), so Content-Encoding stays.
        if (key == "connection" || key == "transfer-encoding" || key == "content-length" || key == "keep-alive")
          continue;
        head += name + ": " + value + "\r\n";
      }
      if (isHead)
        head += "Content-Length: 0\r\n";
      else if (auto length = response.contentLength(); length && *length >= 0)
        head += "Content-Length: " + std::to_string(*length) + "\r\n";
      // When the upstream gave no length, closing the connection is what tells the guest that the
      // body has ended.
      head += "Connection: close\r\n\r\n";
      if (!sendAll(fd, head)) {
        clientGone = true;
        return false;
      }
      headersSent = true;
      // For HEAD the head is the whole answer, so the transfer is stopped here; the catch below
      // takes the resulting `stopped` error as success.
      return !isHead;
    };
    handlers.onBody = [&](std::string_view chunk) {
      if (!sendAll(fd, chunk)) {
        clientGone = true;
        return false;
      }
      return true;
    };
    try {
      (settings.client ? *settings.client : HTTPClient::shared()).perform(upstream, handlers);
    } catch (const HTTPError& error) {
      if (isHead && headersSent && error.code() == HTTPError::Code::stopped) return;
      if (!clientGone && error.code() == HTTPError::Code::timedOut && headersSent)
        alpinePackageProxyLog("transfer of " + upstream.url + " ended at its time limit");
      // A 502 is possible only while nothing has been sent and the guest still takes bytes. After
      // the head, its text would land in the middle of the body.
      if (!headersSent && !clientGone) writeStatus(fd, 502, "Bad Gateway");
    } catch (const std::exception&) {
      if (!headersSent && !clientGone) writeStatus(fd, 502, "Bad Gateway");
    }
  }

  // Opens a raw tunnel to "host:port" after the same host, resolve and address checks as in
  // serve(). It returns when the tunnel has ended; the upstream socket is closed here, the guest's
  // by the caller.
  void handleConnect(int fd, const std::string& target) {
    std::vector<std::string> pieces;
    // Splits at the first colon and drops empty pieces, so "host", "host:" and ":443" leave one
    // piece and get a 400. In "a:b:443" the rest, "b:443", is not a number and fails in parsePort;
    // IPv6 targets are refused as well.
    auto colon = target.find(':');
    std::string first = target.substr(0, colon);
    if (!first.empty()) pieces.push_back(first);
    if (colon != std::string::npos && colon + 1 < target.size()) pieces.push_back(target.substr(colon + 1));
    std::optional<std::uint16_t> upstreamPort;
    if (pieces.size() == 2) upstreamPort = parsePort(pieces[1]);
    if (!upstreamPort || pieces[0].find_first_of("[] \t") != std::string::npos)
      return writeStatus(fd, 400, "Bad CONNECT target");
    const std::string& host = pieces[0];
    if (!upstreamAllowed(host, *upstreamPort)) {
      alpinePackageProxyLog("refused CONNECT " + host + ":" + std::to_string(*upstreamPort) + " (not an allowed upstream)");
      return writeStatus(fd, 403, "Forbidden");
    }
    auto resolved = resolve(host, *upstreamPort);
    if (resolved.error != 0) {
      alpinePackageProxyLog("getaddrinfo(" + host + ") failed: " + ::gai_strerror(resolved.error));
      return writeStatus(fd, 502, "Bad Gateway");
    }
    if (auto refused = refusedAddress(resolved); !refused.empty()) {
      alpinePackageProxyLog("refused CONNECT " + host + ":" + std::to_string(*upstreamPort) + " (" + host + " resolves to " + refused +
          ")");
      return writeStatus(fd, 403, "Forbidden");
    }
    recordHost(host);
    alpinePackageProxyLog("CONNECT " + host + ":" + std::to_string(*upstreamPort));
    int upstream = openTCP(resolved, host + ":" + std::to_string(*upstreamPort));
    if (upstream < 0) return writeStatus(fd, 502, "Bad Gateway");
    // The size minus one leaves out the terminating zero byte, which would otherwise reach the
    // guest as the first byte of the tunnel.
    static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(fd, std::string_view(kEstablished, sizeof kEstablished - 1))) {
      ::close(upstream);
      return;
    }
    // stop() may have run while this thread was connecting. Checking the flag and registering the
    // sockets under one lock means a tunnel is either refused here or seen by stopTunnels().
    if (!openTunnel(fd, upstream)) {
      ::close(upstream);
      return;
    }
    splice(fd, upstream, settings.tunnelIdleTimeout);
    // Must come before either socket is closed: the upstream on the next line, the guest's in
    // closeGracefully.
    closeTunnel(fd, upstream);
    ::close(upstream);
  }

  // A connected blocking socket to one of the resolved addresses, or -1:
  // connects start on all of them at once, the first to complete wins.
  int openTCP(const Resolved& resolved, const std::string& name) {
    // The descriptors are non-blocking while they connect; the saved flags put the winner back
    // into blocking mode, which the pumps need for their timeouts to work.
    std::vector<std::pair<int, int>> pending;  // descriptor, saved flags
    std::size_t tried = 0;
    // Passing -1 closes every pending socket, as no descriptor has that value.
    auto closePending = [&](int except) {
      for (auto& [descriptor, flags] : pending)
        if (descriptor != except) ::close(descriptor);
    };
    for (auto* entry = resolved.list.get(); entry; entry = entry->ai_next) {
      int descriptor = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
      if (descriptor < 0) continue;
      ++tried;
      int flags = ::fcntl(descriptor, F_GETFL);
      ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
      // A connect can complete at once even on a non-blocking socket. This descriptor is not in
      // `pending`, so closing all of those leaves it open.
      if (::connect(descriptor, entry->ai_addr, entry->ai_addrlen) == 0) {
        ::fcntl(descriptor, F_SETFL, flags);
        closePending(-1);
        return descriptor;
      }
      if (errno == EINPROGRESS)
        pending.emplace_back(descriptor, flags);
      else
        ::close(descriptor);
    }
    if (pending.empty()) {
      alpinePackageProxyLog("could not connect to " + name + " (no address accepted a connect)");
      return -1;
    }
    // One deadline covers all addresses together, not one each.
    auto deadline = Clock::now() + settings.connectTimeout;
    // Also ends before the deadline when every attempt has failed and `pending` is empty.
    while (!pending.empty() && Clock::now() < deadline) {
      std::vector<pollfd> polls;
      for (auto& [descriptor, flags] : pending) polls.push_back({descriptor, POLLOUT, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Waits at most one second per round and then tests the deadline again: with 2500 ms left it
      // waits up to 1000. The lower bound matters because a negative timeout would make poll wait
      // forever.
      int ready = ::poll(polls.data(), polls.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      std::vector<std::pair<int, int>> still;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        auto [descriptor, flags] = pending[i];
        if (polls[i].revents == 0) {
          still.emplace_back(descriptor, flags);
          continue;
        }
        // A failed connect wakes poll as well, so the socket's pending error decides whether the
        // connection was really made.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
        if ((polls[i].revents & POLLOUT) && error == 0) {
          ::fcntl(descriptor, F_SETFL, flags);
          // The losers are in two places: sockets already looked at this round and still waiting
          // are in `still`, those not yet looked at follow index i. Failed ones were closed when
          // they were found.
          for (auto& [other, ignored] : still) ::close(other);
          for (std::size_t k = i + 1; k < polls.size(); ++k) ::close(pending[k].first);
          return descriptor;
        }
        ::close(descriptor);
      }
      pending = std::move(still);
    }
    closePending(-1);
    alpinePackageProxyLog("could not connect to " + name + " within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.connectTimeout).count()) +
        "s (all " + std::to_string(tried) + " resolved address(es) failed or timed out)");
    return -1;
  }

  // One tunnel's two sockets and when a byte last moved either way.
  struct Tunnel {
    int client, upstream;
    std::chrono::milliseconds idleLimit;
    // Clock ticks in an atomic, because both pumps write and read it from their own threads.
    std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
    std::atomic<bool> ended{false};

    void moved() { lastActivity = Clock::now().time_since_epoch().count(); }
    // A wait timed out: true when neither direction moved within the limit,
    // and then the whole tunnel is shut down (the other pump ends too).
    bool idle() {
      auto last = Clock::time_point(Clock::duration(lastActivity.load()));
      // One quiet direction is not enough: with a limit of 60 s, a pump that waited 60 s goes on
      // if the other moved a byte 10 s ago. This keeps a long one-way download open.
      if (Clock::now() - last < idleLimit) return false;
      end("idle for " + std::to_string(idleLimit.count()) + " ms");
      return true;
    }
    void end(const std::string& why) {
      // Both pumps may get here; the exchange lets just the first one log and shut the sockets
      // down.
      if (ended.exchange(true)) return;
      alpinePackageProxyLog("tunnel closed (" + why + ")");
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    }
  };

  // Copies both ways until each side has closed its sending direction; each
  // direction's end is passed on as a half close. A tunnel in which no byte
  // moves either way for `idleLimit`, or whose peer stops taking bytes for
  // that long, is closed.
  static void splice(int client, int upstream, std::chrono::milliseconds idleLimit) {
    // Lives on this stack frame and is used by both threads, so the join below must come before
    // the return.
    Tunnel tunnel{client, upstream, idleLimit};
    // Every blocking read and write wakes after the limit to look at the tunnel as a whole.
    for (int fd : {client, upstream}) {
      setTimeout(fd, SO_RCVTIMEO, idleLimit);
      setTimeout(fd, SO_SNDTIMEO, idleLimit);
    }
    // The new thread carries guest to upstream, this one upstream to guest. If one direction ends
    // first, the other goes on until its own end.
    std::thread upward(pump, client, upstream, std::ref(tunnel));
    pump(upstream, client, tunnel);
    upward.join();
  }

  // Reads errno, so it must be called straight after the failed call. On these blocking sockets
  // EAGAIN means that the timeout set in splice() ran out.
  static bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  // One direction: through a 64 KiB kernel pipe with splice(2), so the bytes
  // never pass through user space; read and write through a 64 KiB buffer
  // where splice cannot be used.
  static void pump(int from, int to, Tunnel& tunnel) {
    // splice(2) needs a pipe at one end, so socket-to-socket copying takes two steps: socket into
    // pipe, then pipe into socket.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) == 0) {
      ::fcntl(pipe[0], F_SETPIPE_SZ, static_cast<int>(kSpliceBuffer));
      bool fallBack = false;
      for (;;) {
        // The leading :: picks the system call, since the member function splice would otherwise
        // hide it. A result of 0 means the sender closed its direction.
        ssize_t in = ::splice(from, nullptr, pipe[1], nullptr, kSpliceBuffer, SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR) continue;
        if (in < 0 && timedOut() && !tunnel.idle()) continue;
        // Here splice does not work for this socket. The inner loop empties the pipe before the
        // next read, so no bytes are left in it when the plain copy below takes over.
        if (in < 0 && (errno == EINVAL || errno == ENOSYS)) fallBack = true;
        if (in <= 0) break;
        tunnel.moved();
        bool failed = false;
        // One call may move fewer bytes than asked: with 65536 in the pipe and 20000 taken, 45536
        // remain for the next turn.
        for (ssize_t left = in; left > 0;) {
          ssize_t out = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
          if (out < 0 && errno == EINTR) continue;
          // Unlike on the reading side, a timeout here is final: the receiver accepted nothing for
          // the whole idle limit.
          if (out <= 0) {
            // Bytes read could not be passed on: the tunnel cannot go on.
            tunnel.end(out < 0 && timedOut() ? "peer stopped reading" : "write failed");
            failed = true;
            break;
          }
          tunnel.moved();
          left -= out;
        }
        if (failed) break;
      }
      ::close(pipe[0]);
      ::close(pipe[1]);
      // The normal end passes on a half close so that the other direction can finish. After a
      // fallback, or if no pipe could be made, the loop below does the copying instead.
      if (!fallBack) {
        ::shutdown(to, SHUT_WR);
        return;
      }
    }
    std::vector<char> buffer(kSpliceBuffer);
    for (;;) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && timedOut() && !tunnel.idle()) continue;
      if (n <= 0) break;
      tunnel.moved();
      if (!sendAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        tunnel.end("write failed");
        break;
      }
      // Marked again after the send, which may itself have blocked for a while; without this the
      // other pump could take that time for idleness.
      tunnel.moved();
    }
    ::shutdown(to, SHUT_WR);
  }
};

// description() reads the other three members, so what_ must be initialized after them; that order
// comes from the class declaration, not from this list.
AlpinePackageProxy::Error::Error(Code code, std::string gatewayText, int error)
    : code_(code), gatewayText_(std::move(gatewayText)), errno_(error), what_(description()) {}

std::string AlpinePackageProxy::Error::description() const {
  switch (code_) {
    // start() also uses this code for a guest address that is not IPv4; the text then holds that
    // address.
    case Code::gateway: return "not an IPv4 gateway address: " + gatewayText_;
    case Code::socket: return std::string("socket: ") + std::strerror(errno_);
    case Code::bind: return std::string("bind: ") + std::strerror(errno_);
    case Code::listen: return std::string("listen: ") + std::strerror(errno_);
  }
  return "proxy error";
}

AlpinePackageProxy::AlpinePackageProxy() : AlpinePackageProxy(Settings{}) {}

AlpinePackageProxy::AlpinePackageProxy(Settings settings) : core_(std::make_shared<Core>()) {
  core_->settings = std::move(settings);
  // If the origin does not parse, cdnHost stays empty and cdnPort stays 443.
  if (auto origin = parseURL(core_->settings.cdnOrigin)) {
    core_->cdnHost = lowered(origin->host);
    core_->cdnPort = origin->port.value_or(443);
  }
  // Targets sent to the origin start with "/", so a slash kept here would double it.
  while (!core_->settings.cdnOrigin.empty() && core_->settings.cdnOrigin.back() == '/')
    core_->settings.cdnOrigin.pop_back();
  for (const auto& entry : core_->settings.allowedUpstreams) {
    // "host" is stored with port 443 and "host:8443" with its own. An empty entry, or one whose
    // text after the last colon is not a port, such as "host:abc", is logged and skipped.
    auto colon = entry.rfind(':');
    std::optional<std::uint16_t> entryPort;
    if (colon != std::string::npos) entryPort = parsePort(entry.substr(colon + 1));
    if (colon != std::string::npos && entryPort)
      core_->allowed.emplace_back(lowered(entry.substr(0, colon)), *entryPort);
    else if (colon == std::string::npos && !entry.empty())
      core_->allowed.emplace_back(lowered(entry), 443);
    else
      alpinePackageProxyLog("ignored an allowed upstream that is not host or host:port: " + entry);
  }
}

// Accepting ends first, so no new connection starts while the tunnels are being shut down. Threads
// still running are not waited for; their reference keeps the Core alive.
AlpinePackageProxy::~AlpinePackageProxy() {
  core_->closeAcceptor();
  core_->stopTunnels();
}

// Opens the listening socket and starts accepting, or throws an Error. The peer filter is set
// before the first accept is posted. SIGPIPE is ignored for the whole process, so that writing to
// a closed socket returns an error instead of ending the program.
void AlpinePackageProxy::start(const std::string& guestGateway, const std::optional<std::string>& guestAddress) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, guestGateway.c_str(), &parsed) != 1) throw Error(Error::Code::gateway, guestGateway, 0);
  core_->gateway = ntohl(parsed.s_addr);
  core_->gatewayText = guestGateway;
  if (guestAddress) {
    in_addr guest{};
    if (::inet_pton(AF_INET, guestAddress->c_str(), &guest) != 1) throw Error(Error::Code::gateway, *guestAddress, 0);
    core_->guestAddress = ntohl(guest.s_addr);
  }
  ::signal(SIGPIPE, SIG_IGN);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Error::Code::socket, guestGateway, errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = parsed;  // the gateway only, never every interface
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, and port()
  // reports it.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    throw Error(Error::Code::bind, guestGateway, error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t boundPort = ntohs(address.sin_port);
  if (::listen(fd, 16) != 0) {
    int error = errno;
    ::close(fd);
    throw Error(Error::Code::listen, guestGateway, error);
  }
  {
    std::lock_guard lock(core_->acceptMutex);
    core_->acceptQueue = std::make_unique<SerialQueue>(WorkerPool::shared(), "io.halcyte.ac.alpineproxy.accept");
    core_->acceptor = std::make_shared<asio::ip::tcp::acceptor>(core_->acceptQueue->executor());
    std::error_code error;
    // On success the acceptor owns the descriptor and closes it. On failure it was not taken over,
    // so it is closed here and the acceptor is reset, leaving the Core as if it were not
    // listening.
    core_->acceptor->assign(asio::ip::tcp::v4(), fd, error);
    if (error) {
      ::close(fd);
      core_->acceptor.reset();
      throw Error(Error::Code::listen, guestGateway, error.value());
    }
  }
  // Published only once the socket listens, so a nonzero port() means that guests can connect.
  core_->port = boundPort;
  alpinePackageProxyLog("listening on " + guestGateway + ":" + std::to_string(boundPort) + " for the guest subnet of " + guestGateway);
  // The first accept is started on the queue like the later ones, and the captured reference keeps
  // the Core alive until it runs.
  asio::post(core_->acceptQueue->executor(), [core = core_] { core->acceptNext(); });
}

std::uint16_t AlpinePackageProxy::port() const { return core_->port.load(); }

std::optional<std::string> AlpinePackageProxy::guestBase(const std::string& host) const {
  auto listening = port();
  if (listening == 0 || host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) return std::nullopt;
  std::string base = "http://" + host + ":" + std::to_string(listening);
  if (!parseURL(base)) return std::nullopt;
  return base;
}

// Stops accepting, ends open tunnels and logs a summary; GET transfers under way run on to their
// own end. The stopped flag is not cleared again, so this object opens no further tunnels
// afterwards.
void AlpinePackageProxy::stop() {
  core_->closeAcceptor();
  core_->stopTunnels();
  core_->port = 0;
  std::map<std::string, std::int64_t> hosts;
  std::int64_t accepted;
  {
    // Copies both values under one lock so that they match; the text is then built and logged
    // without holding up connection threads.
    std::lock_guard lock(core_->contactedLock);
    hosts = core_->contactedHosts;
    accepted = core_->acceptedCount;
  }
  if (!hosts.empty()) {
    std::string lines;
    for (const auto& [host, count] : hosts) {
      if (!lines.empty()) lines += "\n";
      lines += "  " + host + "  (" + std::to_string(count) + " request" + (count == 1 ? "" : "s") + ")";
    }
    alpinePackageProxyLog("upstream hosts contacted during this bake:\n" + lines);
  } else if (accepted == 0) {
    // If a guest was admitted but no request got as far as an upstream, neither message is logged.
    alpinePackageProxyLog("no guest connection reached the proxy during this bake");
  }
}

std::int64_t AlpinePackageProxy::acceptedCount() const {
  std::lock_guard lock(core_->contactedLock);
  return core_->acceptedCount;
}

std::map<std::string, std::int64_t> AlpinePackageProxy::contactedHosts() const {
  std::lock_guard lock(core_->contactedLock);
  return core_->contactedHosts;
}

// Includes connections that have been answered but are still draining in closeGracefully.
std::size_t AlpinePackageProxy::activeConnections() const {
  std::lock_guard lock(core_->activeMutex);
  return core_->active;
}

// The default address test when the settings give none. It lists what is refused and lets other
// IPv4 and IPv6 addresses through; an address of another family is refused.
bool AlpinePackageProxy::isPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    // Compares the top `bits` bits in host byte order. For 0xAC100000 with 12 bits, 0xAC1F0001
    // shifts to 0xAC1 and matches, while 0xAC200001 gives 0xAC2 and does not. `bits` must not be
    // 0, as shifting a 32-bit value by 32 is undefined.
    auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
             in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10) || in(0xE0000000, 4) ||
             in(0xF0000000, 4));
  }
  if (address->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // An IPv4 address can be wrapped in an IPv6 one. Its last four bytes are then judged by the
    // IPv4 rules, otherwise a private address could pass in this form.
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return isPublicAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    // The mask ignores the lowest bit of the first byte, so both 0xFC and 0xFD match, which covers
    // the unique local range.
    return !(IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
             IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) || (a.s6_addr[0] & 0xFE) == 0xFC);
  }
  return false;
}

}  // namespace halcyte
