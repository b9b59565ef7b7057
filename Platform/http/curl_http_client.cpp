// The libcurl implementation of HTTPClient: one easy handle per request.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Platform/http/client_identity.h"
#include "Platform/http/curl_handles.h"
#include "Platform/http/http_client.h"

namespace halcyte {
namespace curl {

bool ensureGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace curl

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool hasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// Everything one transfer's callbacks share. Lives on the stack of perform().
struct Transfer {
  CURL* handle = nullptr;
  const HTTPRequest* request = nullptr;
  const HTTPTransferHandlers* handlers = nullptr;
  HTTPResponse response;
  std::string answeredFrom;  // the address whose response is being read
  bool headRelayed = false;
  bool stoppedByHandler = false;
  bool bodyTooLarge = false;
  bool identityRefused = false;  // the provider had no identity for the server's request
  std::exception_ptr handlerException;

  // Fills status and URL and hands the head to onResponse once. False stops.
  bool relayHead() {
    if (headRelayed) return true;
    headRelayed = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      response.url = effective;
    if (!handlers->onResponse) return true;
    return runHandler([&] { return handlers->onResponse(response); });
  }

  template <class F>
  bool runHandler(F&& handler) {
    try {
      if (handler()) return true;
      stoppedByHandler = true;
    } catch (...) {
      handlerException = std::current_exception();
    }
    return false;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  std::string_view line(data, size * count);
  if (line.empty()) return 0;
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx): its headers replace the last ones.
    transfer.response.headers.clear();
    char* effective = nullptr;
    curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &effective);
    transfer.answeredFrom = effective ? effective : "";
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.response.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = transfer.response.headers.back().second;
    value += ' ';
    value += trim(line);
  } else if (auto colon = line.find(':'); colon != line.npos) {
    transfer.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  // Returning a count other than `length` makes libcurl end the transfer.
  if (!transfer.relayHead()) return length == 0 ? 1 : 0;
  std::string_view chunk(data, length);
  if (transfer.handlers->onBody) {
    if (!transfer.runHandler([&] { return transfer.handlers->onBody(chunk); })) return length == 0 ? 1 : 0;
    return length;
  }
  if (transfer.response.body.size() + length > transfer.request->maxBodyBytes) {
    transfer.bodyTooLarge = true;
    return length == 0 ? 1 : 0;
  }
  transfer.response.body.append(chunk);
  return length;
}

int onTransferProgress(void* context, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                       curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(context);
  HTTPProgress progress{downloaded, downloadTotal, uploaded, uploadTotal};
  return transfer.runHandler([&] { return transfer.handlers->onProgress(progress); }) ? 0 : 1;
}

// The slot of each TLS context that points back at its Transfer.
int transferSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's client-certificate callback: runs inside the handshake, only when
// the server sent a certificate request. Returning a negative value stops the
// handshake there, so that a request without its identity never goes on
// anonymously to a server that merely prefers a certificate.
int presentClientIdentity(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  auto* transfer = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferSlot()));
  if (!transfer) return 0;
  if (transfer->identityRefused) return -1;
  std::shared_ptr<const ClientIdentity> identity;
  try {
    identity = transfer->request->clientIdentityProvider();
  } catch (...) {
    identity = nullptr;
  }
  if (!identity) {
    transfer->identityRefused = true;
    return -1;
  }
  // OpenSSL takes one reference of each and keeps the identity's own.
  auto* leaf = static_cast<X509*>(identity->certificate());
  auto* privateKey = static_cast<EVP_PKEY*>(identity->privateKey());
  if (X509_up_ref(leaf) != 1) return -1;
  if (EVP_PKEY_up_ref(privateKey) != 1) {
    X509_free(leaf);
    return -1;
  }
  *certificate = leaf;
  *key = privateKey;
  return 1;
}

// CURLOPT_SSL_CTX_FUNCTION: libcurl makes a fresh TLS context for every
// connection and hands it here before the handshake.
CURLcode prepareTLSContext(CURL*, void* context, void* transfer) {
  auto* tls = static_cast<SSL_CTX*>(context);
  if (transferSlot() < 0 || SSL_CTX_set_ex_data(tls, transferSlot(), transfer) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_client_cert_cb(tls, &presentClientIdentity);
  return CURLE_OK;
}

HTTPError::Code codeFor(CURLcode result) {
  using Code = HTTPError::Code;
  switch (result) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Code::invalidURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return Code::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Code::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
      return Code::secureConnectionFailed;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Code::clientCertificateRejected;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Code::connectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Code::badResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return Code::tooManyRedirects;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_READ_ERROR:
      return Code::fileError;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return Code::stopped;
    default:
      return Code::failed;
  }
}

class CurlHTTPClient final : public HTTPClient {
 public:
  HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers) override {
    if (!curl::ensureGlobalInit()) throw HTTPError(HTTPError::Code::failed, "curl_global_init failed");
    curl::Easy easy(curl_easy_init());
    if (!easy) throw HTTPError(HTTPError::Code::failed, "curl_easy_init failed");
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.handle = handle;
    transfer.request = &request;
    transfer.handlers = &handlers;

    char errorText[CURL_ERROR_SIZE] = {};
    curl::Slist headers, pinned;
    configure(handle, request, handlers, transfer, headers, errorText);
    if (!request.pinnedAddresses.empty()) {
      for (const auto& entry : request.pinnedAddresses) {
        if (hasLineBreakOrNul(entry) || !pinned.append(entry.c_str()))
          throw HTTPError(HTTPError::Code::failed, "invalid pinned address");
      }
      set(handle, CURLOPT_RESOLVE, pinned.get());
    }

    const CURLcode result = curl_easy_perform(handle);
    if (transfer.handlerException) std::rethrow_exception(transfer.handlerException);
    if (result == CURLE_OK && !transfer.relayHead()) {
      if (transfer.handlerException) std::rethrow_exception(transfer.handlerException);
    }
    if (transfer.identityRefused)
      throw HTTPError(HTTPError::Code::clientCertificateRejected, "no client identity for the server's request");
    if (transfer.stoppedByHandler) throw HTTPError(HTTPError::Code::stopped, "stopped by the caller");
    if (transfer.bodyTooLarge)
      throw HTTPError(HTTPError::Code::responseTooLarge,
                      "body exceeds " + std::to_string(request.maxBodyBytes) + " bytes");
    // A redirect's scheme is checked before it is followed: the address it
    // names is then the effective one, and nothing was sent there.
    long redirects = 0;
    if (result == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0) {
      char* effective = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
      std::string target = effective ? effective : "";
      // A target libcurl could make no address of (data:, mailto:) leaves
      // the effective address at the one that redirected: name the target
      // as the server sent it.
      if (target == transfer.answeredFrom) target = transfer.response.header("Location").value_or(target);
      throw HTTPError(HTTPError::Code::redirectRefused, target);
    }
    if (result != CURLE_OK) {
      std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      throw HTTPError(codeFor(result), detail);
    }
    return std::move(transfer.response);
  }

 private:
  template <class T>
  static void set(CURL* handle, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
      throw HTTPError(code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT ? HTTPError::Code::invalidURL
                                                                                         : HTTPError::Code::failed,
                      std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
  }

  static void setBlob(CURL* handle, CURLoption option, const std::string& bytes) {
    curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
    CURLcode code = curl_easy_setopt(handle, option, &blob);
    if (code != CURLE_OK)
      throw HTTPError(HTTPError::Code::clientCertificateRejected,
                      std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
  }

  static void configure(CURL* handle, const HTTPRequest& request, const HTTPTransferHandlers& handlers,
                        Transfer& transfer, curl::Slist& headers, char* errorText) {
    using Code = HTTPError::Code;
    if (request.url.empty() || hasLineBreakOrNul(request.url)) throw HTTPError(Code::invalidURL, request.url);
    if (request.method.empty() || hasLineBreakOrNul(request.method) || request.method.find(' ') != std::string::npos)
      throw HTTPError(Code::failed, "invalid method");

    set(handle, CURLOPT_ERRORBUFFER, errorText);
    set(handle, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from worker threads
    set(handle, CURLOPT_URL, request.url.c_str());
    // A server's redirect can never lead to a local file or another protocol.
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https,file");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR,
        request.redirectTargets == HTTPRequest::RedirectTargets::httpsOnly ? "https" : "http,https");
    if (request.maxRedirects > 0) {
      set(handle, CURLOPT_FOLLOWLOCATION, 1L);
      set(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    }
    set(handle, CURLOPT_USERAGENT, "Halcyte");
    if (request.timeout.count() > 0) set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.stallTimeout.count() > 0) {
      // Below one byte per second for stallTimeout seconds ends the transfer.
      set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallTimeout.count()));
      set(handle, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.stallTimeout).count()));
    }

    if (request.method == "GET") {
      set(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(handle, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(handle, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    for (const auto& [name, value] : request.headers) {
      if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) || name.find(':') != name.npos)
        throw HTTPError(Code::failed, "invalid header " + name);
      std::string line = name + ": " + value;
      if (!headers.append(line.c_str())) throw HTTPError(Code::failed, "out of memory");
    }
    if (request.noCache) {
      if (!headers.append("Cache-Control: no-cache") || !headers.append("Pragma: no-cache"))
        throw HTTPError(Code::failed, "out of memory");
    }
    // No "Expect: 100-continue" round trip before a body, and no "Accept: */*"
    // of libcurl's own: a request carries only the headers its caller set.
    if (!headers.append("Expect:")) throw HTTPError(Code::failed, "out of memory");
    const bool callerAccepts = std::any_of(request.headers.begin(), request.headers.end(),
                                           [](const auto& header) { return equalsIgnoringCase(header.first, "Accept"); });
    if (!callerAccepts && !headers.append("Accept:")) throw HTTPError(Code::failed, "out of memory");
    set(handle, CURLOPT_HTTPHEADER, headers.get());

    if (request.clientCertificate) {
      setBlob(handle, CURLOPT_SSLCERT_BLOB, request.clientCertificate->certificatePEM);
      set(handle, CURLOPT_SSLCERTTYPE, "PEM");
      setBlob(handle, CURLOPT_SSLKEY_BLOB, request.clientCertificate->privateKeyPEM);
      set(handle, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!request.clientCertificate && request.clientIdentityProvider) {
      set(handle, CURLOPT_SSL_CTX_FUNCTION, &prepareTLSContext);
      set(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
    }
    if (request.trustedCertificatesPEM) setBlob(handle, CURLOPT_CAINFO_BLOB, *request.trustedCertificatesPEM);

    set(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    if (handlers.onProgress) {
      set(handle, CURLOPT_NOPROGRESS, 0L);
      set(handle, CURLOPT_XFERINFOFUNCTION, &onTransferProgress);
      set(handle, CURLOPT_XFERINFODATA, &transfer);
    }
  }
};

}  // namespace

bool prepareHTTPLibraries() { return curl::ensureGlobalInit(); }

HTTPError::HTTPError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {
  what_ = description();
  if (!detail_.empty()) what_ += " (" + detail_ + ")";
}

std::string HTTPError::description() const {
  switch (code_) {
    case Code::invalidURL:
      return "The address is not a valid URL.";
    case Code::cannotFindHost:
      return "The server could not be found.";
    case Code::cannotConnect:
      return "Could not connect to the server.";
    case Code::timedOut:
      return "The request timed out.";
    case Code::secureConnectionFailed:
      return "A secure connection to the server could not be made.";
    case Code::clientCertificateRejected:
      return "The client certificate could not be used.";
    case Code::connectionLost:
      return "The network connection was lost.";
    case Code::badResponse:
      return "The server sent a response that could not be read.";
    case Code::tooManyRedirects:
      return "The server redirected too many times.";
    case Code::redirectRefused:
      return "The server redirected to an address that is not allowed.";
    case Code::responseTooLarge:
      return "The server's response is too large.";
    case Code::fileError:
      return "The file could not be read.";
    case Code::stopped:
      return "The transfer was stopped.";
    case Code::failed:
      break;
  }
  return "The request failed.";
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::optional<std::int64_t> HTTPResponse::contentLength() const {
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

std::unique_ptr<HTTPClient> makeCurlHTTPClient() { return std::make_unique<CurlHTTPClient>(); }

HTTPClient& HTTPClient::shared() {
  static const std::unique_ptr<HTTPClient> client = makeCurlHTTPClient();
  return *client;
}

}  // namespace halcyte
