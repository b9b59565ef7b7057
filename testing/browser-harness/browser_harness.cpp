// The browser harness: the real automation server on 127.0.0.1 whose
// sessions are tabs of one headless Chromium, for end-to-end runs of
// `halcyte mcp` and DevTools clients against a real browser.
//
//   halcyte_browser_harness <chromium executable>
//
// POST /sessions opens the given URL in a new tab (a session per tab, one
// profile "Work"); DELETE closes the tab. A session's DevTools streams reach
// the browser itself: "/json/list" lists only the session's own tab, and
// everything else (the WebSocket upgrades of page and browser endpoints
// included) is pumped to the browser unchanged.
//
// Standard output, one line each: "harness: api <port>" once serving, then
// "harness: created <id>" and "harness: destroyed <id>" as sessions come and
// go. The harness ends at the end of standard input, SIGTERM or SIGINT, and
// ends its browser on every way out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/uuid.h"
#include "halcyte/automation/automation_server.h"
#include "halcyte/automation/devtools_proxy.h"
#include "halcyte/automation/socket_io.h"
#include "halcyte/mcp/tcp_connect.h"
#include "testing/browser-harness/headless_chromium.h"

namespace halcyte::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void say(const std::string& line) {
  std::string text = "harness: " + line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

class BrowserHarness {
 public:
  explicit BrowserHarness(HeadlessChromium& browser) : browser_(browser) {}

  ~BrowserHarness() { closeRelays(); }

  // Cuts every relayed stream and waits for the relay threads.
  void closeRelays() {
    std::vector<std::thread> relays;
    {
      std::lock_guard guard(mutex_);
      for (int fd : relayFds_) ::shutdown(fd, SHUT_RDWR);
      relays.swap(relays_);
    }
    for (auto& relay : relays) relay.join();
  }

  void install(AutomationCallbacks& callbacks, std::uint16_t* apiPort) {
    apiPort_ = apiPort;
    callbacks.onListProfiles = [] { return std::vector<AutomationProfileInfo>{{"P-1", "Work", false, std::nullopt}}; };
    callbacks.onListSessions = [this] {
      std::vector<AutomationSessionInfo> list;
      for (const auto& [id, session] : sessions_) list.push_back(session.info);
      return list;
    };
    callbacks.onCreateSession = [this](std::optional<std::string>, std::optional<std::string>,
                                       std::optional<std::string> url, bool) { return create(std::move(url)); };
    callbacks.onDestroySession = [this](std::string id) { return destroy(std::move(id)); };
    callbacks.onGetCDPConnection = [this](const std::string& id) -> std::optional<CDPProxyConnection> {
      auto session = sessions_.find(id);
      if (session == sessions_.end()) return std::nullopt;
      return relay(session->second.targetId);
    };
  }

 private:
  struct Session {
    AutomationSessionInfo info;
    std::string targetId;
  };

  // One request to the browser's own HTTP endpoint. The browser keeps the
  // connection open after its answer, so the body is read by its length.
  json browserCall(const std::string& method, const std::string& path) {
    auto deadline = automation::deadlineAfter(10s);
    auto connection = connectTCP("127.0.0.1", browser_.port(), deadline);
    if (!connection) return json();
    int fd = connection.value().get();
    if (!automation::sendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(browser_.port()) + "\r\nContent-Length: 0\r\n\r\n",
                             deadline))
      return json();
    std::string response;
    char chunk[16384];
    std::size_t headEnd = std::string::npos, length = 0;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = response.find("\r\n\r\n")) != std::string::npos) {
        std::string head = response.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length:");
        if (at == std::string::npos) return json();
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
      }
      if (headEnd != std::string::npos && response.size() >= headEnd + 4 + length) break;
      std::size_t n = automation::receiveSome(fd, chunk, sizeof chunk, deadline);
      if (n == 0) return json();
      response.append(chunk, n);
    }
    return json::parse(response.substr(headEnd + 4, length), nullptr, false);
  }

  Task<AutomationCreation> create(std::optional<std::string> url) {
    json target = browserCall("PUT", "/json/new?" + url.value_or("about:blank"));
    if (!target.is_object() || !target.contains("id")) co_return fail(std::string("The browser opened no page"));
    json version = browserCall("GET", "/json/version");
    std::string browserPath = "/devtools/browser";
    if (auto endpoint = version.find("webSocketDebuggerUrl"); endpoint != version.end() && endpoint->is_string()) {
      std::string text = endpoint->get<std::string>();
      if (auto at = text.find("/devtools/"); at != std::string::npos) browserPath = text.substr(at);
    }
    Session session;
    session.targetId = target["id"].get<std::string>();
    session.info.id = UUID::random().string();
    session.info.profileName = "Work";
    session.info.profileID = "P-1";
    session.info.cdpURL = "ws://127.0.0.1:" + std::to_string(*apiPort_) + "/cdp/" + session.info.id + browserPath;
    sessions_[session.info.id] = session;
    say("created " + session.info.id);
    co_return session.info;
  }

  Task<bool> destroy(std::string id) {
    auto session = sessions_.find(id);
    if (session == sessions_.end()) co_return false;
    browserCall("GET", "/json/close/" + session->second.targetId);
    sessions_.erase(session);
    say("destroyed " + id);
    co_return true;
  }

  // One guest-like DevTools stream: the server gets one end, a relay thread
  // serves the other.
  std::optional<CDPProxyConnection> relay(const std::string& targetId) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    auto serverEnd = std::make_shared<UniqueFd>(pair[0]);
    std::lock_guard guard(mutex_);
    relayFds_.push_back(pair[1]);
    relays_.emplace_back([this, fd = pair[1], targetId] {
      serveRelay(fd, targetId);
      std::lock_guard done(mutex_);
      std::erase(relayFds_, fd);
      ::close(fd);
    });
    return CDPProxyConnection{serverEnd->get(), serverEnd, {}};
  }

  void serveRelay(int fd, const std::string& targetId) {
    std::string head;
    char chunk[16384];
    auto deadline = automation::deadlineAfter(30s);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      std::size_t n = automation::receiveSome(fd, chunk, sizeof chunk, deadline);
      if (n == 0) return;
      head.append(chunk, n);
    }
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/json/list" || path == "/json") {
      json mine = json::array();
      json all = browserCall("GET", "/json/list");
      if (all.is_array())
        for (const auto& target : all)
          if (target.is_object() && target.value("id", "") == targetId) mine.push_back(target);
      std::string body = mine.dump();
      automation::sendAll(fd,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          automation::deadlineAfter(10s));
      return;
    }
    auto browser = connectTCP("127.0.0.1", browser_.port(), automation::deadlineAfter(10s));
    if (!browser) return;
    int browserFd = browser.value().get();
    ::fcntl(browserFd, F_SETFL, ::fcntl(browserFd, F_GETFL) & ~O_NONBLOCK);
    if (!automation::sendAll(browserFd, head, automation::deadlineAfter(10s))) return;
    bridgeLoop(fd, browserFd, {});
  }

  HeadlessChromium& browser_;
  std::uint16_t* apiPort_ = nullptr;
  std::map<std::string, Session> sessions_;  // main sequence only
  std::mutex mutex_;
  std::vector<int> relayFds_;
  std::vector<std::thread> relays_;
};

int run(const std::string& executable) {
  // Signals are taken by the watcher below, in no other thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));

  if (::access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "harness: %s is missing: run scripts/install-deps\n", executable.c_str());
    return 2;
  }
  HeadlessChromium browser;
  if (auto failure = browser.start(executable, 90s)) {
    std::fprintf(stderr, "harness: %s\n", failure->c_str());
    return 1;
  }

  AsioMainExecutor executor;
  AutomationServerOptions options;
  options.debugEnabled = false;
  std::uint16_t apiPort = 0;
  int status = 0;
  {
    BrowserHarness harness(browser);
    AutomationServer server(0, "127.0.0.1", UUID::random().string(), executor, options);
    harness.install(server.callbacks(), &apiPort);
    server.start();
    if (!server.listening()) {
      std::fprintf(stderr, "harness: the automation server did not start\n");
      status = 1;
    } else {
      apiPort = server.boundPort();
      say("api " + std::to_string(apiPort));
      std::thread watcher([&] {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
        char buffer[256];
        for (;;) {
          if (::poll(watched, 2, -1) < 0 && errno == EINTR) continue;
          if (watched[1].revents) break;
          if (watched[0].revents && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        executor.post([&] { executor.stop(); });
      });
      executor.run();
      watcher.join();
      harness.closeRelays();
      server.stop();
    }
  }
  browser.stop();
  return status;
}

}  // namespace
}  // namespace halcyte::testing

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <chromium executable>\n", argv[0]);
    return 2;
  }
  return halcyte::testing::run(argv[1]);
}
