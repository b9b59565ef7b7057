// The automation server over raw loopback sockets: every route and failure
// row, the head bytes of an answer, admission, the Content-Length and buffer
// rules, debug gating, hostile clients, the connection cap, and the listening
// socket's reuse rules.

#include "halcyte/automation/automation_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <future>

#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"
#include "halcyte/automation/peer_owner.h"
#include "halcyte/automation/automation_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::FakeAutomationHost;
using testing::parseResponse;

using testing::AutomationServerTest;
using testing::get;
using testing::kSession;
using testing::sessionInfo;
using testing::withBody;

// Every route and failure row answers its fixed status and body.
TEST_F(AutomationServerTest, AnswersEveryRouteWithItsStatusAndBody) {
  startServer();
  host_.appState = {{"phase", "ready"}, {"sessionCount", 2}};
  host_.traceEvents = {{{"id", "e1"}}, {{"id", "e2"}}};
  host_.createResult = sessionInfo("NEW-1");
  std::string s = kSession;
  nlohmann::json sessionJSON = {{"id", s}, {"profileName", "Work"}, {"profileId", "P-1"},
                                {"webSocketDebuggerUrl", "ws://127.0.0.1:9222/cdp/" + s + "/devtools/page/1"}};
  struct Row {
    std::string request;
    int status;
    nlohmann::json body;
  };
  const Row rows[] = {
      {get("/health"), 200, {{"service", "halcyte-automation"}, {"status", "ok"}}},
      {get("/health?x=1"), 404, {{"error", "Not found"}}},
      {get("/sessions"), 200, {{"sessions", {sessionJSON, sessionInfo("B-2", std::nullopt).toDict()}}}},
      {withBody("POST", "/sessions", R"({"profile":"Work","url":"https://a.example","restore":true})"), 201,
       sessionInfo("NEW-1").toDict()},
      {withBody("POST", "/sessions", R"({"profileId":""})"), 201, sessionInfo("NEW-1").toDict()},
      {withBody("POST", "/sessions", "{}"), 400, {{"error", "Missing 'profile' or 'profileId' field"}}},
      {withBody("POST", "/sessions", "not json"), 400, {{"error", "Missing 'profile' or 'profileId' field"}}},
      {withBody("POST", "/sessions", R"({"profile":7})"), 400, {{"error", "Missing 'profile' or 'profileId' field"}}},
      {get("/sessions/"), 400, {{"error", "Missing session ID"}}},
      {get("/sessions/" + s), 200, sessionJSON},
      {get("/sessions/6f1c2b8e-0000-4000-8000-00000000a001"), 404, {{"error", "Session not found"}}},
      {get("/sessions/" + s + "/exec"), 404, {{"error", "Session not found"}}},
      {get("/sessions/" + s + "/trace?hostname=a%20b&method=get&flag"), 200,
       {{"count", 2}, {"events", host_.traceEvents}}},
      {get("/sessions/UNKNOWN/trace"), 200, {{"count", 0}, {"events", nlohmann::json::array()}}},
      {"DELETE /sessions/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, {{"error", "Missing session ID"}}},
      {"DELETE /sessions/" + s + "/trace HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, {{"status", "cleared"}}},
      {"DELETE /sessions/UNKNOWN/trace HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, {{"error", "Session not found"}}},
      {"DELETE /sessions/" + s + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, {{"status", "closed"}}},
      {"DELETE /sessions/UNKNOWN HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, {{"error", "Session not found"}}},
      {get("/profiles"), 200,
       {{"profiles",
         {{{"id", "P-1"}, {"name", "Work"}, {"isPersistent", true}, {"color", "teal"}},
          {{"id", "P-2"}, {"name", "Scratch"}, {"isPersistent", false}}}}}},
      {withBody("POST", "/sessions/" + s + "/window", R"({"action":"resize","width":800,"height":600})"), 200,
       {{"ok", true}}},
      {withBody("POST", "/sessions/NOPE/window", "{}"), 400, {{"ok", false}}},
      {withBody("POST", "/sessions/" + s + "/scroll", R"({"dx":3,"dy":"3"})"), 200, {{"ok", true}}},
      {withBody("POST", "/sessions/" + s + "/serial", R"({"command":"uptime"})"), 200, {{"ok", true}}},
      {withBody("POST", "/sessions/" + s + "/serial", R"({"command":""})"), 400, {{"error", "Missing 'command'"}}},
      {withBody("POST", "/sessions/" + s + "/exec", R"({"command":7})"), 400, {{"error", "Missing 'command' field"}}},
      {get("/app/state"), 200, host_.appState},
      {"PUT /sessions HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, {{"error", "Not found"}}},
      {"HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, {{"error", "Not found"}}},
      {"OPTIONS /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, {{"error", "Not found"}}},
      {"GET\r\nHost: localhost\r\n\r\n", 400, {{"error", "Bad request"}}},
      {"\xff\xfe GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, {{"error", "Bad request"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    auto response = send(row.request);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.json(), row.body);
  }
  // What the slots were given.
  ASSERT_EQ(host_.creates.size(), 2u);
  EXPECT_EQ(host_.creates[0].profileName, "Work");
  EXPECT_EQ(host_.creates[0].url, "https://a.example");
  EXPECT_TRUE(host_.creates[0].restore);
  EXPECT_EQ(host_.creates[1].profileID, "");
  EXPECT_FALSE(host_.creates[1].restore);
  EXPECT_EQ(host_.destroyed, (std::vector<std::string>{kSession, "UNKNOWN"}));
  EXPECT_EQ(host_.cleared, (std::vector<std::string>{kSession, "UNKNOWN"}));
  EXPECT_EQ(host_.lastTraceSession, "UNKNOWN");
  ASSERT_EQ(host_.windowCalls.size(), 2u);
  EXPECT_EQ(host_.windowCalls[0].action, "resize");
  EXPECT_EQ(host_.windowCalls[0].width, 800);
  EXPECT_EQ(host_.windowCalls[1].action, "");
  ASSERT_EQ(host_.scrolls.size(), 1u);
  EXPECT_EQ(host_.scrolls[0], std::make_pair(3.0, 0.0));  // a number counts, a string does not
  EXPECT_EQ(host_.serialCommands, std::vector<std::string>{"uptime"});
}

// The trace query reaches the slot decoded, the method as sent, pieces without "=" dropped.
TEST_F(AutomationServerTest, PassesTheTraceQueryDecoded) {
  startServer();
  send(get(std::string("/sessions/") + kSession + "/trace?hostname=a%20b&method=get&flag"));
  EXPECT_EQ(host_.lastTraceSession, kSession);
  EXPECT_EQ(host_.lastTraceQuery, (std::map<std::string, std::string>{{"hostname", "a b"}, {"method", "get"}}));
}

// A session the application could not make answers 500 with the same error
// text whatever the cause; the cause, when the application gives one, goes
// beside it.
TEST_F(AutomationServerTest, AFailedCreationSaysWhyBesideTheError) {
  startServer();
  const std::string post = withBody("POST", "/sessions", R"({"profile":"Work"})");
  const std::pair<std::string, nlohmann::json> rows[] = {
      {"Pool not ready", {{"error", "Failed to create session"}, {"reason", "Pool not ready"}}},
      {"Profile not found: Work", {{"error", "Failed to create session"}, {"reason", "Profile not found: Work"}}},
      {"", {{"error", "Failed to create session"}}},
  };
  for (const auto& [reason, body] : rows) {
    host_.createResult = fail(reason);
    auto response = send(post);
    EXPECT_EQ(response.status, 500) << reason;
    EXPECT_EQ(response.json(), body);
  }
}

// An answer is exactly the fixed head and the pretty JSON body, then the close.
TEST_F(AutomationServerTest, WritesTheFixedHeadAndClosesAfterTheAnswer) {
  startServer();
  std::string raw = testing::exchange(executor_, server_->boundPort(), {get("/health")});
  std::string body = nlohmann::json{{"service", "halcyte-automation"}, {"status", "ok"}}.dump(2);
  EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body);
}

// The debug routes stay shut unless the debug switch was on at construction.
TEST_F(AutomationServerTest, RefusesDebugRoutesWithoutTheDebugSwitch) {
  startServer(/*debug=*/false);
  std::string s = kSession;
  for (const auto& request :
       {withBody("POST", "/sessions/" + s + "/exec", R"({"command":"id"})"),
        withBody("POST", "/sessions/" + s + "/window", "{}"), withBody("POST", "/sessions/" + s + "/scroll", "{}"),
        withBody("POST", "/sessions/" + s + "/serial", R"({"command":"x"})"), get("/app/state")}) {
    SCOPED_TRACE(request);
    auto response = send(request);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.json(), (nlohmann::json{{"error", "Debug endpoints require HALCYTE_DEBUG_VUDORE"}}));
  }
  EXPECT_TRUE(host_.serialCommands.empty());
  EXPECT_EQ(host_.shellLookups, 0);
}

// In a forked child: drops to `uid` and connects to the loopback `port`,
// with plain system calls only (the parent has other threads). Exits 2 when
// the identity cannot be taken, 3 when the connection fails.
int connectToLoopbackAs(uid_t uid, std::uint16_t port) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
  return fd;
}

// Web pages (Origin, or a Host of their own after DNS rebinding) are refused; tools pass.
TEST_F(AutomationServerTest, AdmitsOnlyRequestsWithoutOriginAndWithALocalHost) {
  startServer();
  struct Row {
    std::string headers;
    int status;
  };
  const Row rows[] = {
      {"Host: 127.0.0.1:9222\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: LocalHost:80\r\n", 200},
      {"Host: [::1]:9222\r\n", 200},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1\r\norigin: null\r\n", 403},
      {"Host: evil.example:9222\r\n", 403},
      {"Host: localhost.evil.example\r\n", 403},
      {"", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.headers);
    auto response = send("GET /health HTTP/1.1\r\n" + row.headers + "\r\n");
    EXPECT_EQ(response.status, row.status);
    if (row.status == 403) {
      EXPECT_TRUE(response.json().contains("error"));
    }
  }
}

// What a process of another user (a child that drops to "nobody") reads back
// for `raw` sent to 127.0.0.1:`port`, or "" when it could not ask.
std::string exchangeAsOtherUser(std::uint16_t port, const std::string& raw, uid_t uid) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent has other threads.
    ::close(pipe[0]);
    const int fd = connectToLoopbackAs(uid, port);
    for (std::size_t sent = 0; sent < raw.size();) {
      const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ::_exit(4);
      sent += std::size_t(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      if (::write(pipe[1], buffer, std::size_t(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "";
}

// Every account of a shared machine reaches 127.0.0.1: only the
// application's own user goes without the token there. Another user's
// process is refused without it (the DevTools routes too) and served with it.
TEST_F(AutomationServerTest, AdmitsALoopbackPeerWithoutTheTokenOnlyForTheOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  startServer();
  const uid_t nobody = 65534;
  const auto port = server_->boundPort();
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {get("/health"), 401},
      {get("/sessions"), 401},
      {get("/cdp/" + std::string(kSession) + "/json/version"), 401},
      {get("/sessions", "Authorization: Bearer " + std::string(63, 'a') + "b\r\n"), 401},
      {get("/sessions", "Authorization: Bearer " + testing::kToken + "\r\n"), 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    auto raw = testing::withClient(executor_, [&] { return exchangeAsOtherUser(port, row.request, nobody); });
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(parseResponse(raw).status, row.status);
  }
  // The application's own user (the MCP server, a script) needs none.
  EXPECT_EQ(send(get("/sessions")).status, 200);

  // Seen from the client, the other end is the application's socket, once
  // accepted (in the listener's backlog it belongs to no process yet).
  auto owner = testing::withClient(executor_, [this, port] {
    auto fd = testing::connectTo(port);
    testing::waitUntil([&] { return server_->activeConnections() == 1; });
    return localPeerOwner(fd.get(), openSocketDiagnostics().get());
  });
  EXPECT_EQ(owner, ::geteuid());
}

// This machine's TCP socket from loopback port `local` to port `remote`, as
// /proc/net/tcp shows it; none when there is no such socket.
struct LoopbackSocket {
  bool timeWait = false;  // a time-wait entry: what a closed socket leaves
};
std::optional<LoopbackSocket> loopbackSocket(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0, timer = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %*x:%*x %x", &localPort, &remotePort, &state, &timer) != 4)
      continue;
    if (localPort == local && remotePort == remote) return LoopbackSocket{timer == 3};
  }
  return std::nullopt;
}

// A process of another user that sends its request and closes before the
// server has asked who it is: the kernel then has only the closed socket's
// time-wait entry (uid 0, no process), which must not pass for the
// application's own user, above all when the application runs as root. The
// server's accepting thread is held until the peer is gone.
TEST_F(AutomationServerTest, APeerThatClosedBeforeTheOwnerLookupNeedsTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  WorkerPool pool(1);
  AutomationServerOptions options;
  options.limits = limits_;
  auto server = std::make_unique<AutomationServer>(0, "127.0.0.1", testing::kToken, executor_, options, pool);
  host_.install(server->callbacks());
  host_.createResult = sessionInfo("NEW-1");
  server->start();
  ASSERT_TRUE(server->listening());
  const std::uint16_t port = server->boundPort();
  // Held until the peer is gone, and let go on every way out of the test.
  struct Gate {
    std::promise<void> promise;
    bool open = false;
    void release() {
      if (!open) promise.set_value(), open = true;
    }
    ~Gate() { release(); }
  } gate;
  asio::post(pool.context(), [held = gate.promise.get_future()]() mutable { held.wait(); });

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const std::string request = withBody("POST", "/sessions", R"({"profile":"Work"})");
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent has other threads.
    ::close(pipe[0]);
    const int fd = connectToLoopbackAs(65534, port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) ::_exit(4);
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) ::_exit(5);
    ::close(fd);
    const std::uint16_t own = ntohs(mine.sin_port);
    ::_exit(::write(pipe[1], &own, sizeof own) == ssize_t(sizeof own) ? 0 : 6);
  }
  ::close(pipe[1]);
  std::uint16_t peerPort = 0;
  const bool told = ::read(pipe[0], &peerPort, sizeof peerPort) == ssize_t(sizeof peerPort);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(told && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The peer's socket is gone: only its time-wait entry is left (once its
  // closing has been acknowledged). Then the server accepts, asks, answers
  // and closes.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto peer = loopbackSocket(peerPort, port);
        return peer && peer->timeWait;
      },
      10000ms));
  gate.release();
  EXPECT_TRUE(executor_.runUntil([&] { return !loopbackSocket(port, peerPort); }, 10s));
  EXPECT_TRUE(host_.creates.empty());
  EXPECT_TRUE(testing::waitUntil([&] { return server->activeConnections() == 0; }, 5000ms));
}

// A body in a later packet is read when the first packet's head declares it;
// otherwise only the first read counts, and never more than 64 KiB.
TEST_F(AutomationServerTest, ReadsTheBodyByContentLengthWithinTheBuffer) {
  startServer();
  host_.createResult = sessionInfo("NEW-1");
  std::string body = R"({"profile":"Work"})";
  std::string head = "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  EXPECT_EQ(send(std::vector<std::string>{head, body.substr(0, 5), body.substr(5)}).status, 201);

  // No space after the colon: the length is not recognised.
  std::string noSpace = "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:" +
                        std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(send(std::vector<std::string>{noSpace, body}).status, 400);
  // A head not complete in the first read: no length is looked for.
  auto cut = head.find("Content-Length");
  EXPECT_EQ(send(std::vector<std::string>{head.substr(0, cut), head.substr(cut) + body}).status, 400);
  // A length no size can hold is no length.
  EXPECT_EQ(send(std::vector<std::string>{"POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                          "99999999999999999999999\r\n\r\n",
                                          body})
                .status,
            400);
  // Beyond 64 KiB nothing is read: the cut body is no JSON object.
  std::string large = R"({"profile":"Work","pad":")" + std::string(70000, 'x') + "\"}";
  EXPECT_EQ(send(withBody("POST", "/sessions", large)).status, 400);
  EXPECT_EQ(host_.creates.size(), 1u);
}

// Hostile clients cost a bounded time and leave no thread behind.
TEST_F(AutomationServerTest, ClosesSilentStalledAndEarlyClosingClientsWithoutAnAnswer) {
  startServer();
  auto port = server_->boundPort();
  // Connects and closes at once.
  EXPECT_EQ(testing::withClient(executor_, [port] {
              testing::connectTo(port);
              return 0;
            }),
            0);
  // Sends nothing, or stops in the middle of a body: closed when the receive limit passes.
  std::string post = withBody("POST", "/sessions", R"({"profile":"Work"})");
  for (std::string partial : {std::string(), post.substr(0, post.size() - 5)}) {
    std::string raw = testing::withClient(executor_, [port, partial] {
      auto fd = testing::connectTo(port);
      if (!partial.empty()) testing::writeBytes(fd.get(), partial);
      return testing::readToEnd(fd.get(), 5000ms);
    });
    EXPECT_EQ(raw, "");
  }
  // A client that half-closes before its whole body is served with what came.
  host_.createResult = sessionInfo("NEW-1");
  std::string raw = testing::withClient(executor_, [port] {
    auto fd = testing::connectTo(port);
    testing::writeBytes(fd.get(), "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    testing::writeBytes(fd.get(), R"({"profile":"Work"})");
    ::shutdown(fd.get(), SHUT_WR);
    return testing::readToEnd(fd.get());
  });
  EXPECT_EQ(parseResponse(raw).status, 201);
}

// Beyond the connection cap a connection is closed at once; the others are served.
TEST_F(AutomationServerTest, ClosesConnectionsBeyondTheCapAtOnce) {
  limits_.receiveTimeLimit = 5s;
  startServer();
  auto port = server_->boundPort();
  std::vector<UniqueFd> held;
  for (std::size_t i = 0; i < automation::kMaxConnections; ++i) held.push_back(testing::connectTo(port));
  std::size_t most = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    most = std::max(most, server_->activeConnections());
    return most == automation::kMaxConnections;
  })) << most;
  std::string raw = testing::withClient(executor_, [port] {
    auto fd = testing::connectTo(port);
    testing::writeBytes(fd.get(), get("/health"));
    return testing::readToEnd(fd.get(), 2000ms);
  });
  EXPECT_EQ(raw, "");
  held.clear();
  ASSERT_TRUE(testing::waitUntil([&] { return server_->activeConnections() == 0; }));
  EXPECT_EQ(send(get("/health")).status, 200);
}

// A restart binds the port again at once; a second live server cannot share it.
TEST_F(AutomationServerTest, RebindsOnRestartButNeverSharesALivePort) {
  startServer();
  auto port = server_->boundPort();
  EXPECT_EQ(send(get("/health")).status, 200);  // leaves a connection in TIME_WAIT
  {
    LogCapture log;
    AutomationServer second(port, "127.0.0.1", "t", executor_);
    second.start();
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(log.contains("[AutomationServer] ERROR: bind failed on 127.0.0.1:" + std::to_string(port) + ": "));
  }
  LogCapture log;
  server_->stop();
  EXPECT_TRUE(log.contains("[AutomationServer] stopped"));
  AutomationServer restarted(port, "127.0.0.1", "t", executor_);
  restarted.start();
  EXPECT_TRUE(restarted.listening());
  EXPECT_TRUE(log.contains("[AutomationServer] listening on 127.0.0.1:" + std::to_string(port)));
  auto response = parseResponse(testing::exchange(executor_, port, {get("/health")}));
  EXPECT_EQ(response.status, 200);
  restarted.stop();

  AutomationServer unbindable(0, "not-an-address", "t", executor_);
  unbindable.start();
  EXPECT_FALSE(unbindable.listening());
}

// Requests are never logged, and neither is the token.
TEST_F(AutomationServerTest, LogsNoRequests) {
  LogCapture log;
  startServer();
  send(get("/health", "Authorization: Bearer " + std::string(64, 'a') + "\r\n"));
  EXPECT_EQ(log.text().find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(log.text().find("/health"), std::string::npos);
}

}  // namespace
}  // namespace halcyte
