/*
 * Carries newline-separated JSON-RPC requests from one descriptor to replies on another. The
 * reader thread cuts the input into lines, and the request thread parses each one, runs the method
 * or tool and writes the reply before it takes the next. The two share only the line queue and its
 * end flag, both guarded by queueMutex_. The DevTools connection cache and the tasks put off until
 * after a reply have no lock, so code that touches them must stay on the request thread.
 */
#include "halcyte/mcp/mcp_server_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/core/outside_json.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"

namespace halcyte {

using nlohmann::json;

MCPServerImpl::MCPServerImpl(MCPServerOptions options, int inputFd, int outputFd)
    : options_(std::move(options)), inputFd_(inputFd), outputFd_(outputFd) {
  // The one top-level token replaces whatever the caller put in the nested options, even when it
  // is unset.
  options_.api.token = options_.token;
  options_.cdp.token = options_.token;
}

// The threads use this object's members, so they must end first; this blocks until the input ends,
// or returns at once if start() was never called.
MCPServerImpl::~MCPServerImpl() { join(); }

void MCPServerImpl::start(std::function<void()> onFinished) {
  // Stored before the threads exist, so the request thread can read it without a lock.
  onFinished_ = std::move(onFinished);
  reader_ = std::thread([this] { readInput(); });
  requests_ = std::thread([this] { serveRequests(); });
}

void MCPServerImpl::join() {
  // The joinable() checks let the destructor call this again after an explicit join(). Neither
  // thread may call it, onFinished included, since a thread cannot join itself.
  if (reader_.joinable()) reader_.join();
  if (requests_.joinable()) requests_.join();
}

void MCPServerImpl::readInput() {
  auto deliver = [this](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::lock_guard guard(queueMutex_);
    lines_.push_back(std::move(line));
    queueSignal_.notify_one();
  };
  // Holds the unfinished tail of a line between reads: if one read ends in {"id" and the next
  // begins with :2} and a newline, the line delivered is {"id":2}.
  std::string partial;
  std::string chunk(mcp::kInputChunk, '\0');
  for (;;) {
    ssize_t n = ::read(inputFd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error: the same end
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    for (auto newline = piece.find('\n'); newline != std::string_view::npos; newline = piece.find('\n')) {
      partial.append(piece.substr(0, newline));
      // The exchange leaves partial definitely empty for the next line, which a plain move would
      // not promise.
      deliver(std::exchange(partial, {}));
      piece.remove_prefix(newline + 1);
    }
    partial.append(piece);
  }
  if (!partial.empty()) deliver(std::move(partial));  // a last line without a terminator
  // The flag is set under the mutex so that the request thread cannot test its wait condition,
  // miss the change and then sleep through the notification.
  std::lock_guard guard(queueMutex_);
  inputEnded_ = true;
  queueSignal_.notify_one();
}

void MCPServerImpl::serveRequests() {
  for (;;) {
    std::string line;
    {
      std::unique_lock guard(queueMutex_);
      queueSignal_.wait(guard, [this] { return !lines_.empty() || inputEnded_; });
      // The wait ends with an empty queue only once the input has ended, so lines queued before
      // the end are served first.
      if (lines_.empty()) break;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    // Runs without the lock, so the reader can go on queueing during a slow call.
    handleLine(line);
    runAfterReplyTasks();
  }
  // Set before the callback, which therefore already sees finished() hold.
  finished_ = true;
  if (onFinished_) onFinished_();
}

std::optional<MCPRequestLine> parseMCPRequestLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  json request = parseOutsideJSON(line, mcp::kMaxRequestNesting);  // deeper: dropped as garbage is
  if (request.is_discarded() || !request.is_object()) return std::nullopt;  // garbage and batches: no reply
  MCPRequestLine parsed;
  // An id of null still counts as present, so an unknown method sent with it gets an error reply,
  // while one with no id member gets silence.
  if (auto it = request.find("id"); it != request.end()) parsed.id = std::move(*it);
  if (auto it = request.find("method"); it != request.end() && it->is_string()) parsed.method = it->get<std::string>();
  if (auto it = request.find("params"); it != request.end() && it->is_object()) parsed.params = std::move(*it);
  return parsed;
}

void MCPServerImpl::handleLine(std::string_view line) {
  auto request = parseMCPRequestLine(line);
  if (!request) return;
  const auto& id = request->id;
  const std::string& method = request->method;
  const json& params = request->params;

  if (method == "initialize") {
    return respond(id, {{"protocolVersion", mcp::kProtocolVersion},
                        {"serverInfo", {{"name", mcp::kServerName}, {"version", mcp::kServerVersion}}},
                        {"capabilities", {{"tools", {{"listChanged", false}}}}}});
  }
  if (method == "notifications/initialized" || method == "notifications/cancelled") return;
  if (method == "ping") return respond(id, json::object());
  if (method == "tools/list") return respond(id, {{"tools", toolDefinitions()}});
  if (method == "tools/call") {
    // A missing or mistyped name or arguments falls back to "" or an empty object, so handlers can
    // rely on an object. A failed tool is still a result, not a JSON-RPC error.
    std::string name;
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    json args = json::object();
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) args = *it;
    return respond(id, callTool(name, args));
  }
  // JSON-RPC 2.0 never answers a notification, known or not.
  if (!id) return;
  respondError(id, mcp::kMethodNotFound, "Method not found: " + method);
}

void MCPServerImpl::respond(const std::optional<json>& id, json result) {
  json message{{"jsonrpc", "2.0"}, {"result", std::move(result)}};
  if (id) message["id"] = *id;
  writeLine(message);
}

void MCPServerImpl::respondError(const std::optional<json>& id, int code, const std::string& message) {
  json reply{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
  if (id) reply["id"] = *id;
  writeLine(reply);
}

void MCPServerImpl::writeLine(const json& message) {
  auto line = mcp::protocolLine(message);
  if (!line) return;
  // One line per write where the pipe allows; a longer one continues until
  // written, and nothing else writes in between.
  std::string_view rest(*line);
  while (!rest.empty()) {
    ssize_t n = ::write(outputFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone; its input end follows
    // A write may take only part of the line: if 4 of 10 bytes go out, the next pass sends the
    // other 6.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

json MCPServerImpl::apiCall(const std::string& method, const std::string& path, const std::optional<json>& body) {
  std::optional<std::string> bytes;
  if (body) bytes = body->dump();
  return rawHTTP(options_.apiBase, method, path, bytes, options_.api).json;
}

APIExchange MCPServerImpl::apiCallRaw(const std::string& method, const std::string& path) {
  return rawHTTP(options_.apiBase, method, path, std::nullopt, options_.api);
}

json MCPServerImpl::callTool(const std::string& name, const json& args) {
  try {
    return dispatchTool(name, args);
  } catch (const MCPError& error) {
    return mcp::errorResult(error.description());
  } catch (const std::exception& error) {
    return mcp::errorResult(error.what());
  }
}

std::shared_ptr<CDPConnection> MCPServerImpl::cdp(const std::string& sessionId) {
  // A connection that has dropped stays in the map but is not returned; the next successful
  // connect below overwrites it.
  if (auto cached = cdpConns_.find(sessionId); cached != cdpConns_.end() && cached->second->isConnected())
    return cached->second;

  const std::string listPath = "/cdp/" + sessionId + "/json/list";
  for (int attempt = 1;; ++attempt) {
    auto [answer, body] = apiCallRaw("GET", listPath);
    // A refused connection means no API is listening: no later attempt finds one.
    if (!body && mcp::stringArgument(answer, "error") == api_client_errors::kConnectFailed)
      throw MCPError::apiFailed(std::string(api_client_errors::kConnectFailed) + "\n" + mcp::kStartApplicationHint);
    auto list = readCDPTargetList(body);
    if (list.listed) {
      // A list that arrived without a page is final; only a missing list is worth another attempt.
      if (!list.pageID) throw MCPError::cdpFailed("No page target found");
      const std::string& targetId = *list.pageID;

      std::string base = options_.apiBase;
      for (auto at = base.find("http://"); at != std::string::npos; at = base.find("http://", at + 5))
        base.replace(at, 7, "ws://");
      auto connection =
          std::make_shared<CDPConnection>(base + "/cdp/" + sessionId + "/devtools/page/" + targetId, options_.cdp);
      connection->connect();  // a failed connection is not cached
      cdpConns_[sessionId] = connection;
      return connection;
    }
    // Checked before the pause, so a limit of 3 means three requests and two pauses, and a limit
    // of 1 or less still makes one request.
    if (attempt >= options_.targetListAttempts)
      throw MCPError::cdpFailed("Failed to list CDP targets after 30s");
    pause(options_.targetListPause);
  }
}

void MCPServerImpl::pause(std::chrono::milliseconds duration) {
  if (options_.sleep)
    options_.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

void MCPServerImpl::afterReply(std::function<void()> task) { afterReply_.push_back(std::move(task)); }

void MCPServerImpl::runAfterReplyTasks() {
  while (!afterReply_.empty()) {
    // Taken off the queue before it runs, so a task that throws is not run again, and one that
    // queues another has it run in this same loop.
    auto task = std::move(afterReply_.front());
    afterReply_.pop_front();
    try {
      task();
    } catch (const std::exception&) {
    }
  }
}

void MCPServerImpl::disconnectCDP(const std::string& sessionId) {
  auto cached = cdpConns_.find(sessionId);
  if (cached == cdpConns_.end()) return;
  // Closes the shared object itself, so anyone still holding the pointer from cdp() is left with a
  // disconnected connection.
  cached->second->disconnect();
  cdpConns_.erase(cached);
}

}  // namespace halcyte
