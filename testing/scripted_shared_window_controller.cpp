/*
 * Serves one request line and one reply line per connection, over two routes that meet in
 * serveConnection(). Connections from a fake device each get their own thread through serve(),
 * while hybrid vsock connections are handled in turn on the accept thread after a CONNECT
 * handshake. Each request is logged, offered to the test's script, and otherwise answered by
 * modelReply(), which reads and changes the modelled windows. A single mutex guards the model, the
 * logs and the stop flags, and it is released while scripts run and bytes are sent.
 */
#include "testing/scripted_shared_window_controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "Platform/core/descriptor_io.h"
#include "Platform/vm/hybrid_vsock_protocol.h"

namespace halcyte::testing {

namespace {

// Reads up to and including the first line feed; none on end of stream.
std::optional<std::string> readLine(int fd, std::size_t limit = 1 << 20) {
  std::string line;
  char c;
  // Reading single bytes leaves everything after the line feed in the socket. The hybrid route
  // relies on this, because the request follows the CONNECT line on the same connection and is
  // read by a second call. A line that reaches the limit without a line feed yields none.
  while (line.size() < limit) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

}  // namespace

// An old socket file is unlinked first, since bind() refuses an existing path. Listening starts
// before the thread does, so a host may connect as soon as this returns.
void ScriptedSharedWindowController::listenHybrid(const std::filesystem::path& directory) {
  hybridPath_ = directory / std::string(hybrid_vsock::hostConnectSocketName);
  hybridListener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, hybridPath_.c_str(), sizeof address.sun_path - 1);
  ::unlink(hybridPath_.c_str());
  ::bind(hybridListener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(hybridListener_.get(), hybrid_vsock::listenBacklog);
  acceptThread_ = std::thread([this] {
    for (;;) {
      pollfd fd{hybridListener_.get(), POLLIN, 0};
      // The 50 ms timeout lets the loop notice stopping_ when no host connects.
      int ready = ::poll(&fd, 1, 50);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      UniqueFd connection(::accept4(hybridListener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      auto line = readLine(connection.get(), hybrid_vsock::maximumLineLength);
      // A wrong or missing CONNECT line drops the connection before it is counted or logged.
      if (!line || hybrid_vsock::parseConnectLine(*line) != port) continue;
      auto ok = hybrid_vsock::okLine(port);
      if (!sendAll(connection.get(), ok)) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // One connection at a time, as the guest's controller serves them.
      serveConnection(std::move(connection));
    }
  });
}

void ScriptedSharedWindowController::serve(UniqueFd connection) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that also guards threads_, so no thread can be added after
  // stopServing() has collected them.
  if (stopping_) return;
  ++connections_;
  // The lambda's call operator is const, so a descriptor captured directly could not be moved out;
  // through the pointer it can.
  auto shared = std::make_shared<UniqueFd>(std::move(connection));
  threads_.emplace_back([this, shared] { serveConnection(std::move(*shared)); });
}

void ScriptedSharedWindowController::serveConnection(UniqueFd connection) {
  auto line = readLine(connection.get());
  if (!line) return;
  json request;
  std::string body = line->substr(0, line->size() - 1);
  try {
    request = json::parse(body);
  } catch (const json::exception&) {
    // Text that is not JSON is still logged and still reaches the script, which gets the raw line
    // as its second argument. The model answers it with "ok" true and a null "id".
    request = json::object();
  }
  std::function<std::optional<Reply>(const json&, const std::string&)> script;
  {
    std::lock_guard lock(mutex_);
    // Logged before any reply goes out, so a host that has its answer can rely on lines()
    // containing the request.
    lines_.push_back(body);
    requests_.push_back(request);
    script = script_;
  }
  std::optional<Reply> reply;
  // Called without the lock, so a script may use withModel() or modelReply(), both of which take
  // it.
  if (script) reply = script(request, body);
  if (!reply) reply = Reply{modelReply(request).dump() + "\n"};
  if (reply->closeWithoutReply) return;
  if (reply->oneByteWrites) {
    for (char c : reply->bytes) {
      if (!sendAll(connection.get(), std::string_view(&c, 1))) return;
    }
  } else {
    sendAll(connection.get(), reply->bytes);
  }
  if (reply->stallAfterWrite) {
    std::unique_lock lock(mutex_);
    // released_ is never reset, so after releaseStalls() later stalling replies end at once. On
    // the hybrid route a stall also keeps the next connection waiting.
    changed_.wait(lock, [this] { return released_ || stopping_; });
  }
}

// Takes the mutex itself, so it must not be called from inside withModel().
ScriptedSharedWindowController::json ScriptedSharedWindowController::modelReply(const json& request) {
  std::lock_guard lock(mutex_);
  auto& m = model_;
  json reply = {{"id", request.value("id", json())}, {"ok", true}, {"epoch", m.epoch}};
  const std::string command = request.value("cmd", "");
  // Each refusal is used up in order and leaves the windows untouched. With {"busy", ""} listed
  // for "create", the first create fails with error "busy", the second fails without an "error"
  // key, and the third reaches the model.
  if (auto refused = m.refusals.find(command); refused != m.refusals.end() && !refused->second.empty()) {
    reply["ok"] = false;
    if (!refused->second.front().empty()) reply["error"] = refused->second.front();
    refused->second.erase(refused->second.begin());
    return reply;
  }
  auto findWindow = [&](std::int64_t id) {
    return std::find_if(m.windows.begin(), m.windows.end(), [id](const Window& w) { return w.windowId == id; });
  };
  // None when the key is absent or holds something else, such as 1.5 or "3".
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto refuse = [&](const std::string& why) {
    reply["ok"] = false;
    reply["error"] = why;
    return reply;
  };
  if (command == "list") {
    json windows = json::array();
    for (const auto& w : m.windows) {
      json entry = {{"windowId", w.windowId}, {"targetIds", w.targetIds}};
      if (w.scanout) entry["scanout"] = *w.scanout;
      windows.push_back(entry);
    }
    json outputs = json::array();
    for (const auto& [scanout, name] : m.outputs) outputs.push_back({{"scanout", scanout}, {"output", name}});
    reply["windows"] = windows;
    reply["outputs"] = outputs;
    reply["rootPixelLimit"] = m.rootPixelLimit ? *m.rootPixelLimit : request.value("rootPixelLimit", 67108864);
    reply["shutdownProtocolVersion"] = m.shutdownProtocolVersion;
    reply["tabDetachProtocolVersion"] = m.tabDetachProtocolVersion;
  } else if (command == "attachPrimary") {
    // A missing id becomes -1, which is refused unless a test made a window with that id.
    auto window = findWindow(integer("windowId").value_or(-1));
    if (window == m.windows.end()) return refuse("unknown window");
    // A request without "scanout" clears the window's current one.
    window->scanout = integer("scanout");
  } else if (command == "create") {
    // Starting from the default counter of 100, the first window gets id 100 and tab "tab-100",
    // and the next gets 101.
    Window w{m.nextWindowId++, integer("scanout"), {}};
    w.targetIds.push_back("tab-" + std::to_string(w.windowId));
    m.windows.push_back(w);
    reply["windowId"] = w.windowId;
  } else if (command == "detach") {
    auto source = findWindow(integer("windowId").value_or(-1));
    std::string target = request.value("targetId", "");
    if (source == m.windows.end()) return refuse("unknown window");
    auto tab = std::find(source->targetIds.begin(), source->targetIds.end(), target);
    if (tab == source->targetIds.end()) return refuse("unknown tab");
    // Must precede the push_back below, which may reallocate the windows and invalidate source and
    // tab. A source that loses its last tab stays in the list.
    source->targetIds.erase(tab);
    Window w{m.nextWindowId++, integer("scanout"), {target}};
    m.windows.push_back(w);
    reply["windowId"] = w.windowId;
  } else if (command == "close") {
    auto window = findWindow(integer("windowId").value_or(-1));
    if (window == m.windows.end()) return refuse("unknown window");
    m.windows.erase(window);
  } else if (command == "shutdown") {
    reply["terminal"] = true;
    reply["shutdownRequested"] = true;
    reply["exited"] = m.exited;
    reply["browser"] = m.browserExit;
    // With exited false the windows survive, as for a browser still running.
    if (m.exited) m.windows.clear();
  }
  // Commands without a branch above, such as "resize" and "focus", get the plain "ok" reply.
  return reply;
}

// Joins happen without the mutex because serving threads need it to finish. A connection whose
// request line is incomplete holds this up until the host completes it or closes. A second call
// finds nothing left to join, so the destructor may follow an explicit stop.
void ScriptedSharedWindowController::stopServing() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  if (!hybridPath_.empty()) ::unlink(hybridPath_.c_str());
}

}  // namespace halcyte::testing
