#pragma once

// Name resolution for the proxy host check: whether a host name resolves to
// addresses. The system's resolver runs getaddrinfo on a thread of its own,
// with the resolver's own time limits; tests answer when they choose.

#include <functional>
#include <string>

namespace halcyte {

class HostResolver {
 public:
  virtual ~HostResolver() = default;

  // Calls `done` once, on any thread, with whether `host` resolved.
  virtual void resolve(const std::string& host, std::function<void(bool resolved)> done) = 0;

  // getaddrinfo, one detached thread per lookup: a lookup can take as long
  // as the system resolver allows and is never cancelled.
  static HostResolver& system();
};

// True when `host` is an IPv4 or an IPv6 address literal (inet_pton).
bool isAddressLiteral(const std::string& host);

}  // namespace halcyte
