// The DevTools proxy: the head the guest receives, the relay of one response,
// the WebSocket pump with its idle limit and activity throttle, and the proxy
// behind the server against a fake guest endpoint on a socketpair.

#include "halcyte/automation/devtools_proxy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "halcyte/automation/automation_test_support.h"
#include "halcyte/automation/socket_io.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::AutomationServerTest;
using testing::kSession;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = UniqueFd(fds[0]);
    far = UniqueFd(fds[1]);
  }
  UniqueFd near, far;
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Reads a request head from the fake guest's end (up to the blank line).
std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// The guest sees its own path and address, never Origin or the API token.
TEST(DevToolsProxy, RewritesTheHeadForTheGuest) {
  struct Row {
    std::string request, path, expected;
  };
  const Row rows[] = {
      {"GET /cdp/S/json/list HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nAuthorization: Bearer abc\r\n\r\n", "/cdp/S/json/list",
       "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n\r\n"},
      {"GET /cdp/S HTTP/1.1\r\nHost: localhost\r\n\r\n", "/cdp/S", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n\r\n"},
      {"GET /cdp/S/json?x=1 HTTP/1.1\r\nHost: h\r\nORIGIN: http://x\r\nauthorization:Basic y\r\nA: b\r\n\r\n",
       "/cdp/S/json?x=1", "GET /json?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nA: b\r\n\r\n"},
      // Spellings the token reader accepts are dropped too; the body is left alone.
      {"GET /cdp/S/x HTTP/1.1\r\nAuthorization : Bearer t\r\n\tauthorization:t\r\n\r\nAuthorization: body",
       "/cdp/S/x", "GET /x HTTP/1.1\r\n\r\nAuthorization: body"},
      {"GET /cdp/S/devtools/page/1 HTTP/1.1\r\nHost: [::1]:9222\r\nUpgrade: websocket\r\n\r\n",
       "/cdp/S/devtools/page/1", "GET /devtools/page/1 HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& row : rows) {
    auto target = splitDevToolsPath(row.path);
    EXPECT_EQ(target.sessionID, "S");
    EXPECT_EQ(rewriteDevToolsRequest(row.request, row.path, target.innerPath), row.expected);
  }
  EXPECT_TRUE(isWebSocketUpgrade("Upgrade: websocket\r\n"));
  EXPECT_FALSE(isWebSocketUpgrade("upgrade: websocket\r\n"));  // one HTTP exchange
}

// A body that arrives in many reads after its head reaches the client whole.
TEST(DevToolsProxy, RelaysAResponseWhoseBodyArrivesInManyReads) {
  Pair guest, client;
  std::string body = randomBytes(300000, 1);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::thread writer([&] {
    testing::writeBytes(guest.far.get(), head + body.substr(0, 10));
    for (std::size_t at = 10; at < body.size(); at += 7000) {
      std::this_thread::sleep_for(1ms);
      testing::writeBytes(guest.far.get(), body.substr(at, 7000));
    }
  });
  std::string received;
  std::thread reader([&] { received = testing::readExactly(client.far.get(), head.size() + body.size()); });
  EXPECT_EQ(relayResponse(guest.near.get(), client.near.get()), RelayOutcome::relayed);
  writer.join();
  reader.join();
  EXPECT_EQ(received, head + body);
}

// A hostile or silent guest costs bounded memory and time; nothing oversized is relayed.
TEST(DevToolsProxy, StopsARelayOverItsCapsOrItsTimeLimit) {
  automation::AutomationLimits limits;
  limits.relayTimeLimit = 300ms;
  {
    Pair guest, client;
    std::atomic<bool> stop{false};
    std::thread endless([&] {
      std::string junk(65536, 'h');
      while (!stop && testing::writeBytes(guest.far.get(), junk)) {
      }
    });
    EXPECT_EQ(relayResponse(guest.near.get(), client.near.get(), limits), RelayOutcome::headTooLarge);
    stop = true;
    guest.near.reset();
    endless.join();
    client.near.reset();
    EXPECT_EQ(testing::readToEnd(client.far.get(), 1000ms), "");
  }
  {
    Pair guest, client;
    testing::writeBytes(guest.far.get(), "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nabc");
    EXPECT_EQ(relayResponse(guest.near.get(), client.near.get(), limits), RelayOutcome::bodyTooLarge);
    client.near.reset();
    EXPECT_EQ(testing::readToEnd(client.far.get(), 1000ms), "");
  }
  {
    Pair guest, client;  // takes the request, never answers
    EXPECT_EQ(relayResponse(guest.near.get(), client.near.get(), limits), RelayOutcome::timedOut);
  }
  {
    Pair guest, client;  // answers half a body, then stalls
    testing::writeBytes(guest.far.get(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_EQ(relayResponse(guest.near.get(), client.near.get(), limits), RelayOutcome::timedOut);
    client.near.reset();
    EXPECT_EQ(testing::readToEnd(client.far.get(), 1000ms), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  }
  {
    Pair guest, client;  // closes before a whole head: what came is passed on
    testing::writeBytes(guest.far.get(), "HTTP/1.1 20");
    guest.far.reset();
    EXPECT_EQ(relayResponse(guest.near.get(), client.near.get(), limits), RelayOutcome::incomplete);
    client.near.reset();
    EXPECT_EQ(testing::readToEnd(client.far.get(), 1000ms), "HTTP/1.1 20");
  }
}

// The pump carries arbitrary bytes both ways at once, including what a peer
// left unread when it hung up.
TEST(DevToolsProxy, PumpsBinaryBothWaysUntilOneSideCloses) {
  Pair client, guest;
  std::string up = randomBytes(1 << 20, 2), down = randomBytes(1 << 20, 3);
  std::thread pump([&] { bridgeLoop(client.near.get(), guest.near.get(), {}); });
  // Each end reads and writes at once, as real peers do: a pump's blocked
  // write waits for its reader.
  std::string atGuest, atClient;
  std::thread guestWriter([&] { testing::writeBytes(guest.far.get(), down); });
  std::thread clientWriter([&] { testing::writeBytes(client.far.get(), up); });
  std::thread clientReader([&] { atClient = testing::readExactly(client.far.get(), down.size() + 200000); });
  atGuest = testing::readExactly(guest.far.get(), up.size());
  guestWriter.join();
  testing::writeBytes(guest.far.get(), std::string(200000, 'z'));
  guest.far.reset();  // hangs up with data still in flight
  clientWriter.join();
  clientReader.join();
  pump.join();
  EXPECT_TRUE(atGuest == up);
  EXPECT_TRUE(atClient == down + std::string(200000, 'z'));
}

// The pump reads a side it has just polled with a deadline of now, which a
// loaded machine may have passed by the time of the read: what has arrived is
// read all the same, and only an empty socket answers the deadline.
TEST(DevToolsProxy, ReadsWhatHasArrivedPastItsDeadline) {
  Pair pair;
  testing::writeBytes(pair.far.get(), "abc");
  char buffer[8];
  auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(automation::receiveSome(pair.near.get(), buffer, sizeof buffer, past), 3u);
  EXPECT_EQ(automation::receiveSome(pair.near.get(), buffer, sizeof buffer, past), 0u);
  // A blocking pipe too, which is read only once it holds something.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  EXPECT_EQ(automation::receiveSome(reader.get(), buffer, sizeof buffer, past), 0u);
  ASSERT_EQ(::write(writer.get(), "de", 2), 2);
  EXPECT_EQ(automation::receiveSome(reader.get(), buffer, sizeof buffer, past), 2u);
}

// Silence in both directions ends the pump at the idle limit.
TEST(DevToolsProxy, EndsAPumpIdleForItsLimit) {
  Pair client, guest;
  automation::AutomationLimits limits;
  limits.pumpIdleLimit = 200ms;
  auto started = std::chrono::steady_clock::now();
  bridgeLoop(client.near.get(), guest.near.get(), {}, limits);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

// Client traffic is reported at its first byte, then at most once per interval.
TEST(DevToolsProxy, ThrottlesClientActivityReports) {
  Pair client, guest;
  std::atomic<std::int64_t> seconds{1000};
  automation::AutomationLimits limits;
  limits.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
  std::atomic<int> reports{0};
  std::thread pump([&] { bridgeLoop(client.near.get(), guest.near.get(), [&] { ++reports; }, limits); });
  auto step = [&](std::int64_t advance) {
    seconds += advance;
    testing::writeBytes(client.far.get(), "x");
    EXPECT_EQ(testing::readExactly(guest.far.get(), 1), "x");  // the report comes before the forward
    return reports.load();
  };
  EXPECT_EQ(step(0), 1);
  EXPECT_EQ(step(5), 1);
  EXPECT_EQ(step(5), 1);  // exactly 10 s: not yet more than the interval
  EXPECT_EQ(step(1), 2);
  testing::writeBytes(guest.far.get(), "y");  // guest traffic is no client activity
  EXPECT_EQ(testing::readExactly(client.far.get(), 1), "y");
  EXPECT_EQ(reports.load(), 2);
  client.far.reset();
  pump.join();
}

// Through the server: the guest gets the rewritten head byte for byte and the
// client gets the guest's answer unchanged, then the close.
TEST_F(AutomationServerTest, ProxiesADiscoveryRequestToTheSessionsGuest) {
  startServer();
  UniqueFd guest = host_.offerCDPStream(kSession);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  auto port = server_->boundPort();
  auto [forwarded, received] = testing::withClient(executor_, [&, port] {
    auto client = testing::connectTo(port);
    testing::writeBytes(client.get(), std::string("GET /cdp/") + kSession +
                                          "/json/list HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nUser-Agent: t\r\n\r\n");
    std::string head = readHead(guest.get());
    testing::writeBytes(guest.get(), answer.substr(0, 30));
    std::this_thread::sleep_for(20ms);
    testing::writeBytes(guest.get(), answer.substr(30));
    return std::make_pair(head, testing::readToEnd(client.get()));
  });
  EXPECT_EQ(forwarded, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nUser-Agent: t\r\n\r\n");
  EXPECT_EQ(received, answer);
  // The guest stream was dropped after the exchange.
  EXPECT_EQ(testing::readToEnd(guest.get(), 2000ms), "");
}

// An upgraded request is pumped both ways, with client activity reported.
TEST_F(AutomationServerTest, PumpsAnUpgradedDevToolsConnection) {
  startServer();
  UniqueFd guest = host_.offerCDPStream(kSession);
  std::string up = randomBytes(300000, 4), down = randomBytes(300000, 5);
  auto port = server_->boundPort();
  auto [atGuest, atClient] = testing::withClient(executor_, [&, port] {
    auto client = testing::connectTo(port);
    testing::writeBytes(client.get(), std::string("GET /cdp/") + kSession +
                                          "/devtools/page/1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n\r\n");
    readHead(guest.get());
    std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    std::string fromClient;
    std::thread guestSide([&] { testing::writeBytes(guest.get(), switching + down); });
    std::thread clientSide([&] { testing::writeBytes(client.get(), up); });
    std::thread clientReader([&] { fromClient = testing::readExactly(client.get(), switching.size() + down.size()); });
    std::string fromGuest = testing::readExactly(guest.get(), up.size());
    guestSide.join();
    clientSide.join();
    clientReader.join();
    guest.reset();
    return std::make_pair(fromGuest, fromClient.substr(switching.size()));
  });
  EXPECT_TRUE(atGuest == up);
  EXPECT_TRUE(atClient == down);
  EXPECT_EQ(host_.clientActivity.load(), 1);
}

// A session that never offers a guest connection: 502 naming the session.
TEST_F(AutomationServerTest, AnswersBadGatewayWhenNoGuestConnectionComes) {
  startServer();
  auto response = send(testing::get("/cdp/NO-SUCH/json/version"));
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.json(), (nlohmann::json{{"error", "No CDP connection available for session NO-SUCH after 10s"}}));
  EXPECT_EQ(host_.cdpLookups, limits_.connectionAttempts);
}

}  // namespace
}  // namespace halcyte
