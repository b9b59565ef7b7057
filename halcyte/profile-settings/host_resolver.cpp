/*
 * Tells whether a host name resolves, and whether a text is already a numeric address. A lookup
 * can block for a long time, so each one runs getaddrinfo on its own detached thread and hands the
 * result to the callback there. Callers that keep state on another thread must pass the answer
 * across themselves, and whatever the callback uses must still exist when it runs.
 */
#include "halcyte/profile-settings/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <thread>

namespace halcyte {
namespace {

class SystemHostResolver final : public HostResolver {
 public:
  void resolve(const std::string& host, std::function<void(bool)> done) override {
    // The host and the callback go into the thread by value, because resolve returns before the
    // lookup ends. A failed lookup also calls back, with false.
    std::thread([host, done = std::move(done)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      // The address list is not used, just the fact that there is one; it is freed before the
      // callback runs.
      bool resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found;
      if (found) ::freeaddrinfo(found);
      done(resolved);
    }).detach();
  }
};

}  // namespace

HostResolver& HostResolver::system() {
  // Created on first use and not destroyed, so the reference stays valid even while the program
  // shuts down.
  static auto* resolver = new SystemHostResolver;
  return *resolver;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace halcyte
