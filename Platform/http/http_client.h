#pragma once

// HTTP(S) requests: the interface every engine component uses to reach a
// server (catalogs and image artifacts, the control plane, uploads), and the
// typed error of a failed transfer. An HTTP status is never an error here:
// callers decide what a 404 means to them.
//
// `perform` blocks the calling thread until the transfer ends, so callers run
// it on a worker thread (never on the main thread). It is safe to call from
// several threads at once; each call uses its own connection. The handlers of
// one call run on the calling thread, one at a time.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyte {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

class ClientIdentity;  // Platform/http/client_identity.h

// Chooses the client identity when a server asks for a certificate during
// the TLS handshake. Runs on the thread of `perform`, inside the handshake,
// once per connection that is asked. Returns the identity to present, or
// nullptr to fail the handshake (the transfer then throws
// clientCertificateRejected); an exception counts as nullptr.
using ClientIdentityProvider = std::function<std::shared_ptr<const ClientIdentity>()>;

// A client certificate for mutual TLS, held in memory as PEM text. The key is
// a secret: it is handed to the TLS library directly and never written to a
// file or a log.
struct ClientCertificate {
  std::string certificatePEM;  // the leaf certificate, optionally followed by its chain
  std::string privateKeyPEM;   // unencrypted PKCS#8 or traditional PEM
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL (file:// is read as a file)
  HTTPHeaders headers;
  std::string body;  // sent when not empty, or when the method is POST or PUT

  // Whole transfer, connection included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // The transfer fails when no byte moves for this long; zero means no limit.
  std::chrono::seconds stallTimeout{0};
  // Adds "Cache-Control: no-cache" and "Pragma: no-cache" so that proxies
  // revalidate with the origin (the client itself keeps no cache).
  bool noCache = false;
  std::optional<ClientCertificate> clientCertificate;
  // Asked only when the server requests a client certificate, and only when
  // `clientCertificate` is not set; a server that never asks never runs it.
  ClientIdentityProvider clientIdentityProvider;
  // Trusted roots (PEM) in place of the system's, for a pinned private CA.
  std::optional<std::string> trustedCertificatesPEM;
  // Addresses the URL's host is connected to instead of resolving it again,
  // for a caller that has checked them; the name still serves TLS and the
  // Host header. Each entry is "host:port:address[,address...]" (IPv6 in
  // brackets). Never used for a redirect's other host.
  std::vector<std::string> pinnedAddresses;
  // Redirects are followed (http and https only) up to this many; zero
  // returns the 3xx response itself.
  int maxRedirects = 10;
  // Where a redirect may lead. With `httpsOnly` a redirect to anything but
  // HTTPS fails with `redirectRefused` before any request goes there, for a
  // caller that trusts only what the named HTTPS servers send.
  enum class RedirectTargets { httpOrHTTPS, httpsOnly };
  RedirectTargets redirectTargets = RedirectTargets::httpOrHTTPS;
  // Without an `onBody` handler the body is collected into the response, up
  // to this many bytes; a longer body fails with `responseTooLarge`.
  std::size_t maxBodyBytes = 64u << 20;
};

struct HTTPResponse {
  long status = 0;  // 0 for a non-HTTP (file://) URL
  HTTPHeaders headers;  // of the final response, in arrival order, names as sent
  std::string body;     // empty when the request streamed its body to `onBody`
  std::string url;      // the URL that answered, after redirects

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, when the server sent a valid Content-Length.
  std::optional<std::int64_t> contentLength() const;
  bool successful() const { return status >= 200 && status <= 299; }
};

struct HTTPProgress {
  std::int64_t received = 0;
  std::int64_t expectedToReceive = 0;  // 0 when unknown
  std::int64_t sent = 0;
  std::int64_t expectedToSend = 0;
};

// Optional hooks into a transfer. Each one can stop the transfer by returning
// false; `perform` then throws HTTPError with code `stopped`, unless the
// handler threw, in which case its exception propagates unchanged.
struct HTTPTransferHandlers {
  // Once, when the final response's head has arrived and before any body
  // byte is handed over (body is empty in the argument).
  std::function<bool(const HTTPResponse& head)> onResponse;
  // Each piece of the body, in order. When set, the body is not collected.
  std::function<bool(std::string_view chunk)> onBody;
  // About once a second and whenever bytes move.
  std::function<bool(const HTTPProgress& progress)> onProgress;
};

class HTTPError : public std::exception {
 public:
  enum class Code {
    invalidURL,                 // malformed URL or an unsupported scheme
    cannotFindHost,             // name resolution failed
    cannotConnect,              // connection refused or unreachable
    timedOut,                   // the time limit or the stall limit was reached
    secureConnectionFailed,     // TLS handshake or server certificate failed
    clientCertificateRejected,  // our certificate or key could not be used or was refused
    connectionLost,             // the peer closed or reset mid-transfer, or sent less than announced
    badResponse,                // the peer did not speak HTTP, or sent a malformed response
    tooManyRedirects,
    redirectRefused,   // a redirect to a scheme the request does not allow; the detail is its address
    responseTooLarge,  // a collected body exceeded maxBodyBytes
    fileError,         // a file:// URL could not be read
    stopped,           // a handler returned false
    failed,            // anything else
  };

  HTTPError(Code code, std::string detail);

  Code code() const { return code_; }
  // Technical detail for the log (the library's message), never shown alone.
  const std::string& detail() const { return detail_; }
  // The user-facing text.
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Code code_;
  std::string detail_;
  std::string what_;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Runs one request to its end. Throws HTTPError when no complete response
  // arrived (or a handler stopped it); any HTTP status is a response.
  virtual HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers = {}) = 0;

  // The process's client (libcurl), created on first use.
  static HTTPClient& shared();
};

// Sets up the HTTP and TLS libraries now rather than at the first transfer;
// false when that failed (the transfers then fail). A component that keeps
// threads for transfers calls it before it makes them, so that the TLS
// library's clean-up at exit runs after those threads have been joined and
// each thread's TLS state is freed as it ends.
bool prepareHTTPLibraries();

// The libcurl client. Stateless between calls: no cookies, no cache, no
// connection reuse across calls.
std::unique_ptr<HTTPClient> makeCurlHTTPClient();

}  // namespace halcyte
