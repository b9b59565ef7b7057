/*
 * Accepts loopback connections on one thread and hands each to a thread of its own, which does the
 * TLS handshake if there is a context, reads one request, records it, finds the handler by path
 * and sends the head and then the body in pieces. mutex_ guards the handlers, the recorded
 * requests, the open descriptors, the thread list and stopping_. The port and TLS context are set
 * before the accept thread starts, so the threads read them without the lock. On destruction a
 * flag, socket shutdowns, a condition variable and a pipe byte end the waits before the threads
 * are joined.
 */
#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace halcyte::testing {
namespace {

// A request head longer than this is answered 431; no test client sends one.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Request bodies are collected in memory; tests send small ones.
constexpr std::size_t kMaxRequestBodyBytes = 64u << 20;
constexpr std::size_t kSendChunkBytes = 256 * 1024;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  auto end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// One accepted connection, plain or TLS.
struct HTTPTestServer::Channel {
  int fd = -1;
  SSL* ssl = nullptr;

  // Ends the TLS session but leaves fd open: serveConnection() closes it afterwards, under the
  // server's lock.
  ~Channel() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  ssize_t receive(char* buffer, std::size_t capacity) {
    if (!ssl) return ::recv(fd, buffer, capacity, 0);
    int n = SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)));
    // TLS end of stream and TLS errors both become -1; readRequest() treats every result of zero
    // or less as the end of the connection.
    return n > 0 ? n : -1;
  }

  bool sendAll(const char* data, std::size_t length) {
    while (length > 0) {
      ssize_t n;
      if (ssl) {
        int written = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
        n = written > 0 ? written : -1;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

namespace {

// Reads until the blank line that ends the head, then splits the head and collects the body.
// Returns false when the peer closes early, the request line lacks its two spaces, or a size limit
// or Content-Length check fails.
bool readRequest(HTTPTestServer::Channel& channel, HTTPTestServer::Request& request) {
  std::string data;
  char buffer[8192];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes) return false;
    ssize_t n = channel.receive(buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, headEnd);
  // The last receive may have run past the head, so these bytes are the start of the body.
  std::string rest = data.substr(headEnd + 4);

  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  auto firstSpace = requestLine.find(' ');
  auto secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Without a "?" find() returns npos and the whole target is the path; "/a?b=1" gives "/a".
  request.path = request.target.substr(0, request.target.find('?'));

  std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (position < head.size()) {
    std::size_t end = head.find("\r\n", position);
    // The head was cut before its final line break, so the last header has none and runs to the
    // end.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    if (auto colon = line.find(':'); colon != std::string::npos)
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    position = end + 2;
  }

  std::size_t length = 0;
  if (auto declared = request.header("Content-Length")) {
    try {
      // Text that is no number and a number too large for the type both throw, and the request is
      // refused. Without the header the length stays 0 and the body is empty.
      length = std::stoull(*declared);
    } catch (const std::exception&) {
      return false;
    }
    if (length > kMaxRequestBodyBytes) return false;
  }
  request.body = rest.substr(0, length);
  while (request.body.size() < length) {
    // Asks for no more than the missing bytes, so the body ends at exactly the declared length.
    ssize_t n = channel.receive(buffer, std::min(sizeof buffer, length - request.body.size()));
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> HTTPTestServer::Request::header(const std::string& name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

HTTPTestServer::Response HTTPTestServer::Response::text(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

HTTPTestServer::Response HTTPTestServer::Response::file(const std::filesystem::path& path) {
  Response response;
  // The size is taken here but the bytes are read when a response is sent, so the file must not
  // change in between.
  response.contentLength = std::filesystem::file_size(path);
  response.source = [path]() -> BodySource {
    // std::function needs a copyable callable and a stream is not one, hence the shared pointer;
    // copies of the source share one read position.
    auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*stream) throw std::runtime_error("cannot open " + path.string());
    return [stream](char* buffer, std::size_t capacity) -> std::size_t {
      stream->read(buffer, static_cast<std::streamsize>(capacity));
      return static_cast<std::size_t>(stream->gcount());
    };
  };
  return response;
}

HTTPTestServer::BodySourceFactory HTTPTestServer::repeating(char fill, std::optional<std::uint64_t> length) {
  return [fill, length]() -> BodySource {
    // The counter is made anew for each response. With a length of 10 and a capacity of 8 the
    // source returns 8, then 2, then 0, which ends the body; without a length it never returns 0.
    auto remaining = std::make_shared<std::optional<std::uint64_t>>(length);
    return [fill, remaining](char* buffer, std::size_t capacity) -> std::size_t {
      std::size_t n = capacity;
      if (*remaining) n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, **remaining));
      std::memset(buffer, fill, n);
      if (*remaining) **remaining -= n;
      return n;
    };
  };
}

HTTPTestServer::HTTPTestServer() { start(); }

HTTPTestServer::HTTPTestServer(const TLSOptions& tls) {
  // OpenSSL writes through plain write(2): a client that hangs up must not
  // end the test process with SIGPIPE (the application ignores it too).
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) throw std::runtime_error("SSL_CTX_new failed");
  tlsContext_ = context;
  // A constructor that throws never reaches the destructor, so the context has to be freed here.
  auto fail = [&](const char* what) {
    SSL_CTX_free(context);
    tlsContext_ = nullptr;
    throw std::runtime_error(std::string("test server TLS: ") + what);
  };
  auto readPEM = [](const std::string& pem, auto reader) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto* object = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
  };
  X509* certificate = readPEM(tls.server.certificatePEM, PEM_read_bio_X509);
  EVP_PKEY* key = readPEM(tls.server.privateKeyPEM, PEM_read_bio_PrivateKey);
  bool ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context holds its own references after the calls above, so the local ones are dropped
  // whether or not they succeeded; both functions accept null.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!ok) fail("server certificate");
  if (tls.clientCAPEM) {
    X509* ca = readPEM(*tls.clientCAPEM, PEM_read_bio_X509);
    ok = ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca) == 1;
    X509_free(ca);
    if (!ok) fail("client CA");
    // SSL_VERIFY_PEER alone would ask for a certificate but accept a client that sends none; the
    // second flag makes that fail.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  start();
}

void HTTPTestServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which is read back below for port_.
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  socklen_t size = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down, not closing, wakes threads blocked in a read or send, while the descriptor
    // still belongs to its connection thread.
    for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  }
  stopSignal_.notify_all();
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wakePipe_[1], &byte, 1);
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    // The accept thread has ended, so the list no longer grows. It is moved out because the joins
    // must run without the lock, which each connection thread takes to finish.
    threads.swap(connectionThreads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string HTTPTestServer::baseURL() const {
  return std::string(tlsContext_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string HTTPTestServer::url(const std::string& path) const {
  return baseURL() + (path.rfind('/', 0) == 0 ? path.substr(1) : path);
}

void HTTPTestServer::serve(const std::string& path, Response response) {
  // The handler returns a copy each time, so serveConnection() may move the body out and the
  // script stays whole.
  serve(path, Handler([response = std::move(response)](const Request&) { return response; }));
}

void HTTPTestServer::serve(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<HTTPTestServer::Request> HTTPTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HTTPTestServer::requestCount(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; }));
}

void HTTPTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The destructor may have set the flag between poll() and here. Its pass over the open
    // connections is then over, so this one would not be cut and must be closed at once.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openConnections_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

bool HTTPTestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for() returns the predicate's value, so a pause that ran its full time gives true and one
  // ended by the destructor gives false.
  return !stopSignal_.wait_for(lock, duration, [this] { return stopping_; });
}

void HTTPTestServer::serveConnection(int fd) {
  auto channel = std::make_unique<Channel>();
  channel->fd = fd;
  auto finish = [&] {
    channel.reset();  // TLS close before the descriptor goes
    std::lock_guard lock(mutex_);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), fd), openConnections_.end());
    ::close(fd);
  };

  Request request;
  if (tlsContext_) {
    channel->ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
    if (!channel->ssl || SSL_set_fd(channel->ssl, fd) != 1 || SSL_accept(channel->ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
    if (X509* peer = SSL_get1_peer_certificate(channel->ssl)) {
      char name[256] = {};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name) > 0)
        request.clientCommonName = name;
      X509_free(peer);
    }
  }
  if (!readRequest(*channel, request)) {
    const char* answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    channel->sendAll(answer, std::strlen(answer));
    finish();
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs and before any answer, so a client that has its response
    // can count on the request being listed.
    requests_.push_back(request);
    if (auto found = handlers_.find(request.path); found != handlers_.end()) handler = found->second;
  }
  // The handler runs on a copy and without the lock, so it can call serve() or requests() on this
  // server without a deadlock.
  Response response = handler ? handler(request) : Response::text(404, "not found");
  if (response.closeWithoutAnswer || (response.delayBeforeHead.count() > 0 && !pause(response.delayBeforeHead))) {
    finish();
    return;
  }

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!response.omitContentLength) {
    std::optional<std::uint64_t> length = response.contentLength;
    // A source without an announced length gets no Content-Length, and the client learns of the
    // end when the connection closes.
    if (!length && !response.source) length = response.body.size();
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!channel->sendAll(head.data(), head.size()) || request.method == "HEAD") {
    finish();
    return;
  }

  std::uint64_t limit = response.closeAfterBodyBytes.value_or(UINT64_MAX);
  std::uint64_t sent = 0;
  std::string fixed = std::move(response.body);
  std::size_t fixedOffset = 0;
  std::vector<char> buffer(kSendChunkBytes);
  BodySource source = response.source ? response.source() : BodySource();
  for (;;) {
    // The pause also comes before the round that finds the end: a body of one piece waits twice,
    // once before its bytes and once before the close.
    if (response.delayBetweenChunks.count() > 0 && !pause(response.delayBetweenChunks)) break;
    // Never asks for more than the limit leaves. With closeAfterBodyBytes at 300000 and full
    // pieces, 262144 bytes go out, then 37856, and then the capacity is 0 and the loop ends.
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - sent));
    if (capacity == 0) break;
    std::size_t n = 0;
    if (source) {
      n = source(buffer.data(), capacity);
    } else {
      n = std::min(capacity, fixed.size() - fixedOffset);
      std::memcpy(buffer.data(), fixed.data() + fixedOffset, n);
      fixedOffset += n;
    }
    if (n == 0 || !channel->sendAll(buffer.data(), n)) break;
    sent += n;
    // Counts a piece only after all of it was sent; one that failed partway adds nothing.
    bodyBytesSent_ += n;
  }
  finish();
}

}  // namespace halcyte::testing
