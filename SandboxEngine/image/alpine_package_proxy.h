#pragma once

// The host's HTTP/1.1 forward proxy for one build VM. The guest fetches its
// Alpine packages over plain HTTP from the proxy, which fetches them over
// HTTPS from the package CDN (origin-form targets) or from the host an
// absolute-form target names; guest tools that need TLS end to end use
// CONNECT tunnels through the same port. Every connection carries one request.
//
// What the proxy will reach is fixed: the CDN's host on its origin port and
// the hosts of an allow-list setting (on port 443 unless an entry names
// another), for absolute-form targets and CONNECT alike; and a name that
// resolves to a loopback, link-local, private or unspecified address is
// refused too (403, logged), so no guest can use the proxy to reach the
// host's own services or the LAN.
//
// It listens only on the guest network's gateway address (never on every
// interface) and accepts only the build VM: a peer in the gateway's /24 other
// than the gateway itself, and exactly the VM's own address when the caller
// knows it.
//
// Threads: accepting runs on an asio strand ("io.halcyte.ac.alpineproxy.accept");
// each connection is served by a thread of its own ("io.halcyte.ac.alpineproxy.work"),
// which blocks in its transfer and writes the body to the guest as it
// arrives, so a slow guest slows the upstream transfer (no buffering beyond
// one chunk). A tunnel copies with one 64 KiB buffer per direction.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/http/http_client.h"

namespace halcyte {

class AlpinePackageProxy {
 public:
  class Error : public std::exception {
   public:
    enum class Code { gateway, socket, bind, listen };
    Error(Code code, std::string gatewayText, int error);
    Code code() const { return code_; }
    const std::string& gatewayText() const { return gatewayText_; }
    int errorNumber() const { return errno_; }
    std::string description() const;
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    Code code_;
    std::string gatewayText_;
    int errno_;
    std::string what_;
  };

  static constexpr const char* kDefaultCDNOrigin = "https://dl-cdn.alpinelinux.org";

  struct Settings {
    // The package CDN: "https://host" or "https://host:port".
    std::string cdnOrigin = kDefaultCDNOrigin;
    // Trusted roots (PEM) for the upstreams in place of the system's.
    std::optional<std::string> trustedCertificatesPEM;
    // Further upstreams: "host" (port 443) or "host:port", compared without case.
    std::vector<std::string> allowedUpstreams;
    // Whether a resolved upstream address may be used. Default: public
    // unicast addresses only (isPublicAddress).
    std::function<bool(const sockaddr* address)> addressAllowed;
    std::chrono::milliseconds receiveTimeout{30000};  // for the request head
    std::chrono::milliseconds stallTimeout{60000};    // no byte moving upstream, or a guest not reading
    std::chrono::milliseconds transferTimeout{600000};  // a whole GET or HEAD
    std::chrono::milliseconds connectTimeout{15000};    // a CONNECT's upstream connect
    // A tunnel in which no byte moves either way this long is closed: long
    // enough for a TLS client's pause between two fetches, short enough that
    // a forgotten tunnel does not hold a thread and an upstream connection
    // for the rest of the host's run.
    std::chrono::milliseconds tunnelIdleTimeout{120000};
    HTTPClient* client = nullptr;  // default: HTTPClient::shared()
  };

  AlpinePackageProxy();
  explicit AlpinePackageProxy(Settings settings);
  ~AlpinePackageProxy();  // stop()
  AlpinePackageProxy(const AlpinePackageProxy&) = delete;
  AlpinePackageProxy& operator=(const AlpinePackageProxy&) = delete;

  // Listens on `guestGateway` (dotted quad) at an ephemeral port. With
  // `guestAddress` only that peer is served. Throws Error. Callers start
  // each instance at most once.
  void start(const std::string& guestGateway, const std::optional<std::string>& guestAddress = std::nullopt);
  // The listening port; 0 while the proxy is not usable.
  std::uint16_t port() const;
  // "http://<host>:<port>"; none while `port` is 0.
  std::optional<std::string> guestBase(const std::string& host) const;
  // Stops accepting, closes every open CONNECT tunnel and logs the summary
  // of the upstream hosts contacted. GET and HEAD transfers being served go
  // on until they end (each within its own limits). A second call logs the
  // summary again.
  void stop();

  std::int64_t acceptedCount() const;
  std::map<std::string, std::int64_t> contactedHosts() const;
  // Connections still being served (for tests and the benchmark).
  std::size_t activeConnections() const;

  // Neither loopback, link-local, private (RFC 1918, unique-local, shared
  // address space), unspecified, multicast nor broadcast.
  static bool isPublicAddress(const sockaddr* address);

  struct Core;  // shared with the serving threads

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace halcyte
