#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of
// every HTTP client in the project. Each path gets a scripted response, or a
// handler that builds one from the request; unknown paths answer 404. The
// server records every request it read. Responses can misbehave on purpose:
// a wrong Content-Length, a body without a length that streams until the
// client gives up, a slow or stalled body, a peer that closes mid-body or
// before answering.
//
// Every connection is served on its own thread and closed after one response
// ("Connection: close"). The destructor stops accepting, cuts every open
// connection and joins the threads, so a test never hangs on a client that
// went away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_certificates.h"

namespace halcyte::testing {

class HTTPTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Over TLS: the common name of the client certificate, when one was presented.
    std::optional<std::string> clientCommonName;
    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(const std::string& name) const;
  };

  // Produces the body piece by piece: writes up to `capacity` bytes into
  // `buffer` and returns how many; 0 ends the body.
  using BodySource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
  // Makes a fresh source for each response, so a scripted path can be
  // fetched any number of times.
  using BodySourceFactory = std::function<BodySource()>;

  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;             // used when `source` is empty
    BodySourceFactory source;     // a streamed body (large or endless)
    // The announced length: by default body.size() (or none for a source
    // without `length`); set it to lie about the length.
    std::optional<std::uint64_t> contentLength;
    bool omitContentLength = false;  // the body ends when the server closes
    std::chrono::milliseconds delayBeforeHead{0};
    std::chrono::milliseconds delayBetweenChunks{0};  // a slow body: a pause before each piece
    std::optional<std::uint64_t> closeAfterBodyBytes;  // a dying peer
    bool closeWithoutAnswer = false;                   // reads the request, then closes

    static Response text(int status, std::string body);
    // A file's bytes, streamed with its size as the length.
    static Response file(const std::filesystem::path& path);
  };

  using Handler = std::function<Response(const Request&)>;
  struct Channel;  // one accepted connection (internal)

  // Serving HTTPS: the server's certificate (for 127.0.0.1) and, when
  // `clientCA` is set, a required client certificate signed by that CA
  // (mutual TLS); a client without one fails the handshake.
  struct TLSOptions {
    TestCertificate server;
    std::optional<std::string> clientCAPEM;
  };

  HTTPTestServer();
  explicit HTTPTestServer(const TLSOptions& tls);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/" ("https://" with TLS)
  std::string baseURL() const;
  // baseURL() followed by `path` without its leading "/".
  std::string url(const std::string& path) const;

  // Scripts `path` (e.g. "/catalog.json"); replaces an earlier script.
  void serve(const std::string& path, Response response);
  void serve(const std::string& path, Handler handler);

  std::vector<Request> requests() const;
  std::size_t requestCount(const std::string& path) const;
  // Bytes of body written to clients so far, over all responses.
  std::uint64_t bodyBytesSent() const { return bodyBytesSent_.load(); }

  // A source of `length` bytes (`fill` repeated), or endless without a length.
  static BodySourceFactory repeating(char fill, std::optional<std::uint64_t> length = std::nullopt);

 private:
  void start();
  void acceptLoop();
  void serveConnection(int fd);
  bool pause(std::chrono::milliseconds duration);  // false when stopping

  void* tlsContext_ = nullptr;  // SSL_CTX, when serving HTTPS
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
  std::vector<int> openConnections_;
  std::vector<std::thread> connectionThreads_;
  std::atomic<std::uint64_t> bodyBytesSent_{0};
};

}  // namespace halcyte::testing
