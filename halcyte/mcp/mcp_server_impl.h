#pragma once

// The MCP server: JSON-RPC 2.0 over two descriptors, one JSON object per
// line. Every tool call is carried out against the automation API (its HTTP
// client) or a session's page target (a cached DevTools connection per
// session); the server keeps no browser state of its own.
//
// Threads: start() starts a reader thread, which splits the input into lines
// and queues them (first in, first out, unbounded), and the request thread,
// which takes one line at a time, handles it and writes its reply before it
// takes the next; so replies leave in request order and a slow call delays
// everything after it. All output comes from the request thread. At the end
// of input the lines already queued are still answered; then finished()
// holds and the threads may be joined. Tool handlers and the API and DevTools
// helpers below run on the request thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halcyte/mcp/automation_api_client.h"
#include "halcyte/mcp/cdp_connection.h"
#include "halcyte/mcp/mcp_limits.h"

namespace halcyte {

// One request line: its id (absent for a notification), its method ("" when
// not a string) and its params (an object, else empty). None for a blank
// line, garbage or a batch, none of which gets a reply.
struct MCPRequestLine {
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};
std::optional<MCPRequestLine> parseMCPRequestLine(std::string_view line);

struct MCPServerOptions {
  // The --api-url value; every API path is appended to it unchanged.
  std::string apiBase = mcp::kDefaultAPIURL;
  // --debug: the VM and app tools are listed and dispatched.
  bool debug = false;
  // The install's API token, sent to the API and the DevTools proxy.
  std::optional<std::string> token;
  APIClientOptions api;  // its token is set from `token`
  CDPConnection::Options cdp;  // likewise
  int targetListAttempts = mcp::kTargetListAttempts;
  std::chrono::milliseconds targetListPause = mcp::kTargetListPause;
  // Every pause of the server: between target-list attempts, after the
  // consent script, after opening a temporary session (empty: the thread
  // sleeps).
  std::function<void(std::chrono::milliseconds)> sleep;
};

class MCPServerImpl {
 public:
  // Reads requests from `inputFd` and writes replies to `outputFd`; neither
  // is closed here.
  MCPServerImpl(MCPServerOptions options, int inputFd, int outputFd);
  ~MCPServerImpl();  // join(), then the cached DevTools connections close
  MCPServerImpl(const MCPServerImpl&) = delete;
  MCPServerImpl& operator=(const MCPServerImpl&) = delete;

  // Starts the reader and request threads. `onFinished` runs on the request
  // thread after the last reply.
  void start(std::function<void()> onFinished = {});
  bool finished() const { return finished_.load(); }
  // Waits for both threads; they end only when the input has ended.
  void join();

  // One input line, with its terminator removed (the request thread).
  void handleLine(std::string_view line);

  // The automation API: the parsed answer or an {"error": …} object. Only a
  // body that cannot be serialised throws.
  nlohmann::json apiCall(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body = std::nullopt);
  // The exchange of a request without a body: its raw body (absent on any
  // transport failure) and the parsed answer or failure object.
  APIExchange apiCallRaw(const std::string& method, const std::string& path);

  // The session's connected DevTools connection, from the cache or made anew
  // from its first page target; throws MCPError::cdpFailed, or apiFailed at
  // once when the API refuses the connection.
  std::shared_ptr<CDPConnection> cdp(const std::string& sessionId);
  // Disconnects and forgets the session's cached connection, if any.
  void disconnectCDP(const std::string& sessionId);

  // Runs `task` on the request thread once the reply of the current request
  // has been written, before the next request is taken (a task queued outside
  // a request runs after the next one). Tasks run in the order queued; their
  // failures are dropped.
  void afterReply(std::function<void()> task);
  // Runs the queued tasks (the request thread does after each reply).
  void runAfterReplyTasks();

  // The profile names of GET /profiles in their order; empty when the API is
  // unreachable or answers without a list.
  std::vector<std::string> fetchProfileNames();
  // The profile a session tool should use: the named one (compared exactly,
  // canonically equivalent spellings being equal) or, without a name, the only
  // one. Throws MCPError::apiFailed naming the choices.
  std::string resolveProfile(const std::optional<std::string>& name);
  // `text` as a single-quoted page-script string literal.
  static std::string scriptLiteral(std::string_view text);

  // The catalogue for tools/list, built afresh each time.
  nlohmann::json toolDefinitions() const;
  // Never throws: a failure becomes the error result.
  nlohmann::json callTool(const std::string& name, const nlohmann::json& args);
  // The handler's result; throws MCPError::unknownTool for a name the
  // catalogue does not hold (debug tools without --debug included).
  nlohmann::json dispatchTool(const std::string& name, const nlohmann::json& args);

  // Tool handlers: each reads its own arguments and returns a tool result.
  nlohmann::json toolListProfiles(const nlohmann::json& args);
  nlohmann::json toolListSessions(const nlohmann::json& args);
  nlohmann::json toolOpenSession(const nlohmann::json& args);
  nlohmann::json toolCloseSession(const nlohmann::json& args);
  nlohmann::json toolNavigate(const nlohmann::json& args);
  nlohmann::json toolScreenshot(const nlohmann::json& args);
  nlohmann::json toolClick(const nlohmann::json& args);
  nlohmann::json toolType(const nlohmann::json& args);
  nlohmann::json toolEvaluate(const nlohmann::json& args);
  nlohmann::json toolGetContent(const nlohmann::json& args);
  nlohmann::json toolGetLinks(const nlohmann::json& args);
  nlohmann::json toolWaitFor(const nlohmann::json& args);
  nlohmann::json toolSearch(const nlohmann::json& args);
  nlohmann::json toolGetPage(const nlohmann::json& args);
  nlohmann::json toolVMExec(const nlohmann::json& args);
  nlohmann::json toolVMReadFile(const nlohmann::json& args);
  nlohmann::json toolVMWriteFile(const nlohmann::json& args);
  nlohmann::json toolVMProcesses(const nlohmann::json& args);
  nlohmann::json toolVMNetwork(const nlohmann::json& args);
  nlohmann::json toolAppHealth(const nlohmann::json& args);
  nlohmann::json toolAppState(const nlohmann::json& args);
  nlohmann::json toolGetTrace(const nlohmann::json& args);
  nlohmann::json toolTraceHostnames(const nlohmann::json& args);
  nlohmann::json toolTraceSummary(const nlohmann::json& args);
  nlohmann::json toolClearTrace(const nlohmann::json& args);

  const MCPServerOptions& options() const { return options_; }

 private:
  void readInput();
  void serveRequests();
  void respond(const std::optional<nlohmann::json>& id, nlohmann::json result);
  void respondError(const std::optional<nlohmann::json>& id, int code, const std::string& message);
  void writeLine(const nlohmann::json& message);
  void pause(std::chrono::milliseconds duration);
  // POSTs /sessions for search and get_page and returns the new session's
  // id; the session is closed after the reply unless the API reused it.
  std::string openTemporarySession(const std::string& profile, const std::string& url);
  void closeTemporarySession(const std::string& id);

  MCPServerOptions options_;
  const int inputFd_;
  const int outputFd_;

  std::mutex queueMutex_;
  std::condition_variable queueSignal_;
  std::deque<std::string> lines_;
  bool inputEnded_ = false;

  std::function<void()> onFinished_;
  std::atomic<bool> finished_{false};
  std::thread reader_;
  std::thread requests_;

  std::map<std::string, std::shared_ptr<CDPConnection>> cdpConns_;  // request thread only
  std::deque<std::function<void()>> afterReply_;                     // request thread only
};

}  // namespace halcyte
