/*
 * Drives a live AlpinePackageProxy over loopback sockets and checks the bytes it answers, its log
 * lines and its counters. The fixture runs a TLS upstream and an echo server on ephemeral ports
 * and builds settings that name those ports, so the servers must exist before the settings. A test
 * starts a proxy, connects from a chosen 127.x source address that plays the guest, sends one
 * request and reads until the proxy closes. As a connection carries one request, end of stream
 * marks the end of the reply. Serving threads can outlast that close, so tests poll for an idle
 * proxy instead of looking once.
 */
#include "SandboxEngine/image/alpine_package_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/unique_fd.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::HTTPTestServer;

// A TCP connection from a chosen loopback address (the guest) to the proxy.
UniqueFd connectFrom(const char* source, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  return fd;
}

// A send may take only part of the bytes, so the view shrinks until it is empty; empty input sends
// nothing, which the silent peer case uses. MSG_NOSIGNAL turns a closed peer into an error instead
// of a SIGPIPE that would end the test run. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (bounded, so a hang fails the test).
std::string readToEnd(int fd, std::chrono::milliseconds limit = 30s) {
  std::string text;
  // The limit covers the whole read, not each wait, so a peer that keeps sending can run into it
  // too; large bodies need a longer one.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to the deadline even when the peer sends
    // nothing.
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close (0) and an error such as a reset (-1) both end the read, and the bytes
    // received so far are returned.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "the proxy did not close the connection";
  return text;
}

// Returns what follows the first blank line. A reply whose head never ended also gives "", so an
// empty result alone does not prove that a head arrived.
std::string body(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Stands in for the default address rule, which would refuse the loopback servers. IPv6 is covered
// because "localhost" may resolve to ::1.
bool loopbackAllowed(const sockaddr* address) {
  if (address->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (address->sa_family != AF_INET) return false;
  return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
}

// A TCP echo server on 127.0.0.1 that answers after the client's half close:
// it returns everything it read, prefixed, then closes.
class EchoServer {
 public:
  // Binds to port 0 and reads the chosen port back with getsockname. The socket listens before the
  // thread starts, so a client can connect as soon as the constructor returns.
  EchoServer() {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listen_.get(), 4);
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one at a time: the next accept waits until the current client has
        // ended its sending side. Any accept error ends the thread, which is how the destructor
        // stops it.
        int fd = ::accept(listen_.get(), nullptr, nullptr);
        if (fd < 0) return;
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        // Reached only once recv has returned 0 or an error, so nothing comes back while the
        // client is still sending; "ping-0" is answered with "echo:ping-0".
        std::string reply = "echo:" + got;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    // The shutdown above wakes a blocked accept; without it this join would hang. The join must
    // come before the members go, as the thread uses listen_ and destroying a joinable std::thread
    // terminates the process. A client connection still open would hold the join up.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest()
      : ca(testing::makeTestCA("proxy test CA")),
        upstream(HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), std::nullopt}) {}

  // Returns a fresh value each time, so a test can change limits or add upstreams without touching
  // another proxy's settings.
  AlpinePackageProxy::Settings settings() {
    AlpinePackageProxy::Settings s;
    s.cdnOrigin = "https://127.0.0.1:" + std::to_string(upstream.port());
    s.trustedCertificatesPEM = ca.certificatePEM;
    s.allowedUpstreams = {"LOCALHOST:" + std::to_string(upstream.port()), "127.0.0.1:" + std::to_string(echo.port())};
    s.addressAllowed = loopbackAllowed;  // the loopback servers stand in for the CDN
    // Bounds the silent peer case, which ends only by this limit. Pauses inside a request head
    // must stay shorter.
    s.receiveTimeout = 500ms;
    return s;
  }

  std::string exchange(AlpinePackageProxy& p, const std::string& request, const char* from = "127.0.0.2") {
    auto fd = connectFrom(from, p.port());
    sendAll(fd.get(), request);
    return readToEnd(fd.get());
  }

  void expectIdle(AlpinePackageProxy& p) {
    EXPECT_TRUE(testing::waitUntil([&] { return p.activeConnections() == 0; }, 20s));
  }

  // Members are built in declaration order: ca has to come before upstream, whose certificate is
  // made from it.
  testing::TestCertificate ca;
  HTTPTestServer upstream;
  EchoServer echo;
};

TEST_F(ProxyTest, AcceptsOnlyTheGuestsPeer) {
  LogCapture log;
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");
  EXPECT_EQ(proxy.guestBase("127.0.0.1"), "http://127.0.0.1:" + std::to_string(proxy.port()));
  for (const char* refused : {"127.0.0.1", "127.0.1.2"}) {
    auto fd = connectFrom(refused, proxy.port());
    EXPECT_EQ(readToEnd(fd.get()), "") << refused;
  }
  EXPECT_TRUE(log.contains("[ac-proxy] refused a connection from 127.0.1.2 (not the guest's subnet)"));
  {
    // Bound to the gateway address alone: another address of the host has
    // no listener. A VM on the switch reaches host addresses only through
    // passt, so its connections arrive from the host's own address, which
    // for the gateway address is the gateway itself: refused above.
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy.port());
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Refused peers are not counted, so the two connections above leave 0, and the summary logged by
  // stop() reports no guest.
  EXPECT_EQ(proxy.acceptedCount(), 0);
  proxy.stop();
  EXPECT_TRUE(log.contains("[ac-proxy] no guest connection reached the proxy during this bake"));
  EXPECT_EQ(proxy.guestBase("127.0.0.1"), std::nullopt);

  AlpinePackageProxy pinned(settings());
  pinned.start("127.0.0.1", "127.0.0.3");
  EXPECT_EQ(exchange(pinned, "GET / HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  // The proxy answers a lower-case method itself with 405, which shows the peer was served without
  // involving the upstream.
  EXPECT_NE(exchange(pinned, "get / HTTP/1.1\r\n\r\n", "127.0.0.3").find("405"), std::string::npos);
  EXPECT_EQ(pinned.acceptedCount(), 1);

  try {
    AlpinePackageProxy bad;
    // Three parts are not a dotted quad, so start() has to throw before it can listen.
    bad.start("10.0.2");
    FAIL();
  } catch (const AlpinePackageProxy::Error& error) {
    EXPECT_EQ(error.code(), AlpinePackageProxy::Error::Code::gateway);
  }
}

TEST_F(ProxyTest, RequestFormsAndHeaderRules) {
  upstream.serve("/alpine/v3.22/main/x86_64/APKINDEX.tar.gz", [](const HTTPTestServer::Request&) {
    HTTPTestServer::Response r = HTTPTestServer::Response::text(200, "index-bytes");
    r.headers = {{"Content-Type", "application/gzip"}, {"Connection", "keep-alive"}, {"X-Upstream", "yes"}};
    return r;
  });
  upstream.serve("/path", HTTPTestServer::Response::text(200, "absolute"));
  upstream.serve("/missing", HTTPTestServer::Response::text(404, "not here"));
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");

  std::string origin = exchange(proxy,
                                "GET /alpine/v3.22/main/x86_64/APKINDEX.tar.gz HTTP/1.1\r\nHost: 10.0.2.2\r\n"
                                "Accept-Encoding: gzip\r\nX-Token:  a \r\nx-token: b\r\nUser-Agent: apk\r\n\r\n");
  // rfind with position 0 matches only at the very start, so this tests a prefix.
  EXPECT_EQ(origin.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << origin;
  EXPECT_NE(origin.find("Content-Length: 11\r\n"), std::string::npos);
  // "Connection: close" has to be the last header, right before the body. The upstream's own
  // keep-alive value must not get through, as the next checks confirm.
  EXPECT_NE(origin.find("Connection: close\r\n\r\nindex-bytes"), std::string::npos) << origin;
  EXPECT_NE(origin.find("X-Upstream: yes\r\n"), std::string::npos);
  EXPECT_EQ(origin.find("keep-alive"), std::string::npos);
  auto seen = upstream.requests().back();
  EXPECT_EQ(seen.target, "/alpine/v3.22/main/x86_64/APKINDEX.tar.gz");
  EXPECT_EQ(seen.header("Accept-Encoding"), std::nullopt);
  // The two names differ only in case and count as one header; the later value "b" replaces "a".
  EXPECT_EQ(seen.header("X-Token"), "b");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_EQ(seen.header("User-Agent"), "apk");

  std::string port = std::to_string(upstream.port());
  // The target says http, yet the upstream speaks only TLS, so the proxy changes the scheme while
  // keeping the port and the whole query, including the bare "r".
  std::string absolute = exchange(proxy, "GET http://localhost:" + port + "/path?q=1&r HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(absolute), "absolute") << absolute;
  EXPECT_EQ(upstream.requests().back().target, "/path?q=1&r");

  std::string head = exchange(proxy, "HEAD /path HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(body(head), "");
  EXPECT_EQ(upstream.requests().back().method, "HEAD");

  EXPECT_EQ(exchange(proxy, "GET /missing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

  proxy.stop();
  auto hosts = proxy.contactedHosts();
  EXPECT_EQ(hosts["127.0.0.1"], 3);
  EXPECT_EQ(hosts["localhost"], 1);
  expectIdle(proxy);
}

TEST_F(ProxyTest, BadInputGetsItsStatusAndNoSocketLeaks) {
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"head past 16 KiB", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'), "400 Bad Request"},
      {"invalid UTF-8", "GET /\xFF HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"short request line", "GET /\r\n\r\n", "400 Bad Request"},
      {"silent peer", "", "400 Bad Request"},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"POST", "POST / HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
      {"other scheme", "GET ftp://127.0.0.1/x HTTP/1.1\r\n\r\n", "400 Bad Path"},
      {"relative target", "GET x/y HTTP/1.1\r\n\r\n", "400 Bad Path"},
      {"upper-case scheme", "GET HTTP://127.0.0.1/ HTTP/1.1\r\n\r\n", "400 Bad Path"},
      {"unparsable absolute", "GET http://[bad/x HTTP/1.1\r\n\r\n", "400 Bad Path"},
      {"CONNECT without port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "400 Bad CONNECT target"},
      {"CONNECT port too large", "CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n", "400 Bad CONNECT target"},
      {"CONNECT bracketed IPv6", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "400 Bad CONNECT target"},
  };
  for (const auto& c : cases) {
    // Comparing the whole reply also proves that a refusal carries no further header and no body.
    // The oversized head is 16 + 3 + 17000 = 17019 bytes with no terminator, past the 16384 limit.
    std::string reply = exchange(proxy, c.request);
    EXPECT_EQ(reply, "HTTP/1.1 " + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << c.name;
  }
  // A terminator in a read begun below the limit counts, even past 16 KiB.
  std::string longHead = "GET /x HTTP/1.1\r\nX: " + std::string(16360, 'a');
  // The first part is 17 + 3 + 16360 = 16380 bytes, 4 below the limit, so the proxy reads once
  // more. The second part adds 104 bytes and brings the terminator at 16484.
  auto fd = connectFrom("127.0.0.2", proxy.port());
  sendAll(fd.get(), longHead);
  // Gives the proxy time to take in the first part alone, so that the terminator arrives in a
  // later read; it must stay well under the 500 ms receive timeout.
  std::this_thread::sleep_for(100ms);
  sendAll(fd.get(), std::string(100, 'b') + "\r\n\r\n");
  // No route is set for /x, so only the absence of the proxy's own 400 matters here.
  EXPECT_EQ(readToEnd(fd.get()).find("Bad Request"), std::string::npos);
  expectIdle(proxy);
}

TEST_F(ProxyTest, UpstreamFailureBeforeAndAfterTheHead) {
  HTTPTestServer::Response dies;
  dies.closeWithoutAnswer = true;
  upstream.serve("/dies", dies);
  HTTPTestServer::Response cut;
  cut.source = HTTPTestServer::repeating('z', 100000);
  cut.contentLength = 100000;
  cut.closeAfterBodyBytes = 1000;
  upstream.serve("/cut", cut);
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");
  // No response head had come from upstream, so the proxy can still answer with a status of its
  // own.
  EXPECT_EQ(exchange(proxy, "GET /dies HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  std::string partial = exchange(proxy, "GET /cut HTTP/1.1\r\n\r\n");
  EXPECT_EQ(partial.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(partial.find("Content-Length: 100000"), std::string::npos);
  // The 200 and the length of 100000 were already sent when the upstream broke off, so a body
  // shorter than promised is the guest's only sign of failure.
  EXPECT_LT(body(partial).size(), 100000u);
  expectIdle(proxy);
}

TEST_F(ProxyTest, LargeBodyStreamsWithItsLength) {
  constexpr std::uint64_t kSize = 48ull << 20;
  HTTPTestServer::Response large;
  large.source = HTTPTestServer::repeating('p', kSize);
  large.contentLength = kSize;
  upstream.serve("/large", large);
  HTTPTestServer::Response unknown;
  unknown.source = HTTPTestServer::repeating('u', 300000);
  unknown.omitContentLength = true;
  upstream.serve("/unknown", unknown);
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");
  auto fd = connectFrom("127.0.0.2", proxy.port());
  sendAll(fd.get(), "GET /large HTTP/1.1\r\n\r\n");
  // The read limit covers all 48 MiB (50331648 bytes), hence more than the default 30 s.
  std::string reply = readToEnd(fd.get(), 120s);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
  EXPECT_EQ(body(reply).size(), kSize);
  std::string streamed = exchange(proxy, "GET /unknown HTTP/1.1\r\n\r\n");
  // Without a length from upstream none is made up, and the close marks the end. The exact body
  // comparison would also catch chunk framing leaking into the data.
  EXPECT_EQ(streamed.find("Content-Length"), std::string::npos);
  EXPECT_EQ(body(streamed), std::string(300000, 'u'));
}

TEST_F(ProxyTest, TunnelsRelayBothWaysWithHalfCloses) {
  LogCapture log;
  AlpinePackageProxy proxy(settings());
  proxy.start("127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    auto fd = connectFrom("127.0.0.2", proxy.port());
    sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The status line has 35 characters and the two line ends add 4, making 39. MSG_WAITALL
    // collects exactly these, so no tunnel byte is swallowed; the buffer has no terminating NUL,
    // so the string is built with its length.
    char established[39];
    ASSERT_EQ(::recv(fd.get(), established, sizeof established, MSG_WAITALL), 39);
    EXPECT_EQ(std::string(established, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
    sendAll(fd.get(), "ping-" + std::to_string(i));
    ::shutdown(fd.get(), SHUT_WR);  // the echo answers only after our half close
    EXPECT_EQ(readToEnd(fd.get()), "echo:ping-" + std::to_string(i));
  }
  std::uint16_t closedPort;
  {
    // Binding to port 0 yields a free port, and leaving the block closes the socket, so nothing
    // listens there and a connect is refused.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    closedPort = ntohs(address.sin_port);
  }
  auto s = settings();
  // The port has to be on the allow-list; otherwise the answer would be 403 before any connect was
  // tried.
  s.allowedUpstreams.push_back("127.0.0.1:" + std::to_string(closedPort));
  AlpinePackageProxy refusing(s);
  refusing.start("127.0.0.1");
  EXPECT_EQ(exchange(refusing, "CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n")
                .rfind("HTTP/1.1 502 Bad Gateway\r\n", 0),
            0u);
  EXPECT_TRUE(log.contains("could not connect to 127.0.0.1:" + std::to_string(closedPort)));

  proxy.stop();
  // Each proxy keeps its own counts: the two loop rounds make 2, and the failed connect through
  // the other proxy does not appear.
  EXPECT_TRUE(log.contains("[ac-proxy] upstream hosts contacted during this bake:\n  127.0.0.1  (2 requests)\n"))
      << log.text();
  expectIdle(proxy);
}

// A tunnel ends when no byte moves either way for its idle limit, however
// long it stays busy in one direction only, and every open tunnel ends with
// stop(): none outlives the proxy.
TEST_F(ProxyTest, TunnelsEndWhenIdleAndOnStop) {
  LogCapture log;
  auto open = [&](AlpinePackageProxy& p) {
    auto fd = connectFrom("127.0.0.2", p.port());
    sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
    char established[39];
    // An EXPECT, because the fatal ASSERT form cannot be used in a lambda that returns a value.
    EXPECT_EQ(::recv(fd.get(), established, sizeof established, MSG_WAITALL), 39);
    return fd;
  };
  auto s = settings();
  s.tunnelIdleTimeout = 1s;
  AlpinePackageProxy proxy(s);
  proxy.start("127.0.0.1");

  // Bytes going up keep the tunnel open although nothing comes down.
  auto busy = open(proxy);
  std::string sent;
  // 25 sends 100 ms apart last 2.5 s, more than twice the 1 s idle limit, while each gap is only a
  // tenth of it. The echo stays silent throughout, so only the upward bytes can keep the tunnel
  // open.
  for (int i = 0; i < 25; ++i) {
    sendAll(busy.get(), "x");
    sent += "x";
    std::this_thread::sleep_for(100ms);
  }
  ::shutdown(busy.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(busy.get()), "echo:" + sent);

  // A tunnel nobody uses is closed.
  auto idle = open(proxy);
  EXPECT_EQ(readToEnd(idle.get()), "");
  EXPECT_TRUE(log.contains("[ac-proxy] tunnel closed (idle for 1000 ms)"));
  expectIdle(proxy);

  // stop() closes a tunnel long before its idle limit.
  s.tunnelIdleTimeout = 600s;
  AlpinePackageProxy lasting(s);
  lasting.start("127.0.0.1");
  auto held = open(lasting);
  // Makes sure the connection is being served before stop() is called, so that there is an open
  // tunnel to close.
  EXPECT_TRUE(testing::waitUntil([&] { return lasting.activeConnections() == 1; }, 20s));
  lasting.stop();
  // The read gives up after 30 s, far below the 600 s idle limit, so a close seen here comes from
  // stop().
  EXPECT_EQ(readToEnd(held.get()), "");
  expectIdle(lasting);
}

// Only the CDN on its port and the allow-list are reached, and never an
// address on the host or its LAN, whatever the name.
TEST_F(ProxyTest, RefusesTargetsOutsideTheAllowListAndPrivateAddresses) {
  LogCapture log;
  AlpinePackageProxy::Settings s;  // the default address rule
  // Entries without a port mean 443. Listing these hosts lets requests on 443 pass the name check,
  // so that their refusal has to come from the address rule.
  s.allowedUpstreams = {"localhost", "127.0.0.1", "10.1.2.3", "169.254.169.254"};
  s.receiveTimeout = 2s;
  AlpinePackageProxy proxy(s);
  proxy.start("127.0.0.1");
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Three kinds of refusal share one reply: a listed host on the wrong port (9222, or 80 for the
  // CDN), a host on no list, and a listed host whose address is not public.
  for (const char* request : {
           "GET http://127.0.0.1:9222/json HTTP/1.1\r\n\r\n",        // a host service, port not allowed
           "GET http://example.test/ HTTP/1.1\r\n\r\n",              // not on the list
           "GET http://localhost/ HTTP/1.1\r\n\r\n",                 // a name resolving to loopback
           "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n",                // loopback itself
           "GET http://169.254.169.254/latest HTTP/1.1\r\n\r\n",     // link-local
           "CONNECT 127.0.0.1:9222 HTTP/1.1\r\n\r\n",                // port
           "CONNECT localhost:443 HTTP/1.1\r\n\r\n",                 // resolves to loopback
           "CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n",                  // private
           "CONNECT dl-cdn.alpinelinux.org:80 HTTP/1.1\r\n\r\n",     // the CDN on another port
       }) {
    EXPECT_EQ(exchange(proxy, request), forbidden) << request;
  }
  EXPECT_TRUE(log.contains("[ac-proxy] refused GET https://localhost/ (localhost resolves to 127.0.0.1)") ||
              log.contains("[ac-proxy] refused GET https://localhost/ (localhost resolves to ::1)"))
      << log.text();
  // A refused request never counts as a contact, even when its name was on the list and had been
  // resolved.
  EXPECT_TRUE(proxy.contactedHosts().empty());

  struct Address {
    const char* text;
    bool isPublic;
  } addresses[] = {{"151.101.2.132", true}, {"127.0.0.1", false}, {"10.0.0.1", false}, {"172.16.5.4", false},
                   {"172.32.0.1", true},    {"192.168.64.1", false}, {"169.254.1.1", false}, {"100.64.0.1", false},
                   {"0.0.0.0", false},      {"224.0.0.1", false},    {"2a04:4e42::644", true}, {"::1", false},
                   {"fe80::1", false},      {"fd00::1", false},      {"::ffff:127.0.0.1", false}, {"::", false}};
  for (const auto& a : addresses) {
    sockaddr_storage storage{};
    // Only IPv6 text contains a colon, so it selects the address family; sockaddr_storage has room
    // for either.
    if (std::string(a.text).find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, a.text, &v6->sin6_addr);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ::inet_pton(AF_INET, a.text, &v4->sin_addr);
    }
    EXPECT_EQ(AlpinePackageProxy::isPublicAddress(reinterpret_cast<sockaddr*>(&storage)), a.isPublic) << a.text;
  }
}

// A GET still streaming at its time limit is ended inside the transfer: the
// guest sees the connection close, the upstream stops being read, and the
// serving thread is gone.
TEST_F(ProxyTest, TransferAtItsBoundIsCancelledBeforeTheSocketCloses) {
  HTTPTestServer::Response endless;
  endless.source = HTTPTestServer::repeating('e');
  // A chunk every 20 ms keeps the transfer far from the 60 s stall limit, so only the total limit
  // of 1500 ms can end it.
  endless.delayBetweenChunks = 20ms;
  upstream.serve("/endless", endless);
  auto s = settings();
  s.transferTimeout = 1500ms;
  AlpinePackageProxy proxy(s);
  proxy.start("127.0.0.1");
  std::string reply = exchange(proxy, "GET /endless HTTP/1.1\r\n\r\n");
  // The head went out before the limit struck, so the guest gets a 200 with a body that is cut
  // off, not an error status.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(body(reply).empty());
  expectIdle(proxy);
  // Sampled once no connection is being served. A transfer still running would have about 15 more
  // chunks due in the next 300 ms; the allowance of 262144 bytes covers data already on its way.
  auto sent = upstream.bodyBytesSent();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(upstream.bodyBytesSent(), sent + 65536 * 4);  // at most what was in flight
}

}  // namespace
}  // namespace halcyte
