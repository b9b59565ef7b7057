#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <mutex>

#include "Platform/core/outside_json.h"
#include "SandboxEngine/shared-windows/shared_window_reply.h"

namespace halcyte {

namespace {

using json = nlohmann::json;

SharedWindowError channel(const char* message) { return SharedWindowError::channel(message); }

bool isKnownCommand(const std::string& command) {
  static constexpr std::array<const char*, 8> commands{"attachPrimary", "list",  "create", "detach",
                                                       "resize",        "close", "focus",  "shutdown"};
  for (const char* known : commands) {
    if (command == known) return true;
  }
  return false;
}

struct ExchangeOutcome {
  json reply;
  std::exception_ptr error;
};

// The hand-over of one connect attempt: the connect completion and the time
// limit race for it once; the first takes it, the later one does nothing (a
// connection it carries is closed when it goes out of scope).
struct PendingConnection {
  std::mutex lock;
  bool decided = false;

  bool take() {
    std::lock_guard guard(lock);
    if (decided) return false;
    decided = true;
    return true;
  }
};

// Whether the reply's "id" is a number (not a Boolean) equal to `id` as a
// 64-bit integer.
bool matchesID(const json& value, std::int64_t id) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>() == id;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  if (value.is_number_float()) {
    double number = value.get<double>();
    return std::isfinite(number) && std::trunc(number) == number && number == static_cast<double>(id);
  }
  return false;
}

// The blocking exchange on the bridge's thread: one request line out, one
// reply line in, within `deadline`, waiting in polls of at most `slice`.
json runExchange(int fd, const std::string& line, std::int64_t id, int wakeFd, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds slice) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0))
    throw channel(SharedWindowControllerBridge::cannotConfigure);
  // Broken pipes are kept from raising SIGPIPE by MSG_NOSIGNAL on every send.
  const auto end = std::chrono::steady_clock::now() + deadline;

  auto ready = [&](short awaited) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw channel(SharedWindowControllerBridge::exchangeTimedOut);
      int wait = static_cast<int>(std::min(left, slice).count());
      pollfd fds[2] = {{fd, awaited, 0}, {wakeFd, POLLIN, 0}};
      int events = ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
      if (events < 0) {
        if (errno == EINTR) continue;
        throw channel(SharedWindowControllerBridge::pollFailed);
      }
      if (events == 0) continue;
      if (wakeFd >= 0 && fds[1].revents != 0) throw channel(SharedWindowControllerBridge::connectionClosed);
      if ((fds[0].revents & awaited) != 0) return;
      throw channel(SharedWindowControllerBridge::connectionClosed);
    }
  };

  // A fresh connection can almost always take the line at once: the wait
  // comes only when a write would block.
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::send(fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ready(POLLOUT);
        continue;
      }
      if (errno == EINTR) continue;
      throw channel(SharedWindowControllerBridge::writeFailed);
    }
    if (n == 0) throw channel(SharedWindowControllerBridge::writeFailed);
    written += static_cast<std::size_t>(n);
  }

  constexpr std::size_t limit = SharedWindowControllerBridge::lineLimit;
  std::string buffer;
  std::size_t scanned = 0;
  char chunk[SharedWindowControllerBridge::readChunk];
  for (;;) {
    ready(POLLIN);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw channel(SharedWindowControllerBridge::replyTruncated);
    }
    if (n == 0) throw channel(SharedWindowControllerBridge::replyTruncated);
    buffer.append(chunk, static_cast<std::size_t>(n));
    auto newline = buffer.find('\n', scanned);
    scanned = buffer.size();
    if (newline == std::string::npos) {
      if (buffer.size() >= limit + 1) throw channel(SharedWindowControllerBridge::replyTooLong);
      continue;
    }
    if (newline >= limit + 1 || newline + 1 != buffer.size()) throw channel(SharedWindowControllerBridge::invalidReply);
    buffer.resize(newline);
    break;
  }
  return decodeSharedWindowReply(buffer, id);
}

struct BusyScope {
  std::shared_ptr<bool> alive;
  bool& busy;
  ~BusyScope() {
    if (*alive) busy = false;
  }
};

}  // namespace

SharedWindowControllerBridge::SharedWindowControllerBridge(MainExecutor& executor, SocketDevice& device,
                                                           std::weak_ptr<VirtualMachine> virtualMachine, Timing timing)
    : executor_(executor),
      device_(device),
      virtualMachine_(std::move(virtualMachine)),
      timing_(timing),
      wake_(new int(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
      }) {}

SharedWindowControllerBridge::~SharedWindowControllerBridge() {
  *alive_ = false;
  if (*wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(*wake_, &one, sizeof one);
  }
  worker_->thread.stop();
}

json decodeSharedWindowReply(std::string_view line, std::int64_t id) {
  using Bridge = SharedWindowControllerBridge;
  // A guest's reply nested thousands deep would be built, and later printed,
  // by recursion on the main thread's stack.
  // A parse error passes on unchanged; a reply nested too deep is discarded.
  json reply = parseOutsideJSON(line, kSharedWindowReplyNesting, nullptr, /*allowExceptions=*/true);
  if (!reply.is_object()) throw channel(Bridge::invalidReply);
  auto idValue = reply.find("id");
  if (idValue == reply.end() || !matchesID(*idValue, id)) throw channel(Bridge::invalidReply);
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) throw channel(Bridge::invalidReply);
  return reply;
}

std::string loggedSharedWindowReply(const json& reply) {
  std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kLoggedSharedWindowReplyBytes) return text;
  std::size_t cut = kLoggedSharedWindowReplyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  text.resize(cut);
  return text + "\u2026";
}

std::string SharedWindowControllerBridge::canonicalLine(const json& object) {
  // dump() is compact and sorts keys (std::map objects); a solidus can only
  // occur inside a string there, so escaping every one afterwards is exact.
  std::string compact = object.dump(-1, ' ', false, json::error_handler_t::strict);
  std::string line;
  line.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') line += '\\';
    line += c;
  }
  return line;
}

Task<nlohmann::json> SharedWindowControllerBridge::request(std::string command, nlohmann::json fields) {
  if (fields.is_null()) fields = json::object();
  if (!isKnownCommand(command) || busy_ || nextID_ > largestID || !fields.is_object() || fields.contains("id") ||
      fields.contains("cmd")) {
    throw channel(invalidRequest);
  }
  busy_ = true;
  const auto alive = alive_;
  BusyScope scope{alive, busy_};

  const auto start = executor_.now();
  for (;;) {
    auto vm = virtualMachine_.lock();
    if (!vm) break;
    auto state = vm->state();
    if (state == VirtualMachineState::paused || state == VirtualMachineState::pausing ||
        state == VirtualMachineState::resuming) {
      if (executor_.now() - start >= timing_.stateLimit) throw channel(resumeTimedOut);
      vm.reset();
      auto pause = sleepFor(executor_, timing_.stateStep);
      co_await pause;
      if (!*alive) throw channel(connectionClosed);
      continue;
    }
    if (state != VirtualMachineState::running) throw channel(notRunning);
    break;
  }

  const std::int64_t id = nextID_++;
  json object = std::move(fields);
  object["id"] = id;
  object["cmd"] = command;
  std::string line = canonicalLine(object);
  if (line.size() > lineLimit) throw channel(requestTooLong);
  line += '\n';

  auto exchanging = connectAndExchange(std::move(line), id);
  json reply = co_await exchanging;
  if (!*alive) throw channel(connectionClosed);

  auto epoch = reply.find("epoch");
  if (epoch == reply.end() || !epoch->is_string()) throw channel(missingEpoch);
  const auto& value = epoch->get_ref<const std::string&>();
  if (!epoch_) {
    epoch_ = value;
  } else if (*epoch_ != value) {
    throw channel(controllerRestarted);
  }
  co_return reply;
}

// The connection reaches the bridge's thread without resuming the main
// sequence in between, and only the exchange's outcome comes back to it. A
// device that can connect on its caller's threads starts the attempt here and
// finishes it on the bridge's thread, which saves the hand-over from the
// device's queue as well.
Task<nlohmann::json> SharedWindowControllerBridge::connectAndExchange(std::string line, std::int64_t id) {
  auto pending = std::make_shared<PendingConnection>();
  MainExecutor::TimerId timer = 0;
  auto limit = timing_.connectLimit;
  auto wake = wake_;
  auto deadline = timing_.exchangeDeadline;
  auto slice = timing_.pollSlice;
  auto request = std::make_shared<std::string>(std::move(line));
  std::weak_ptr<Worker> worker = worker_;
  auto running = awaitCallback<ExchangeOutcome>(executor_, [this, pending, limit, wake, deadline, slice, request, id,
                                                            worker, &timer](std::function<void(ExchangeOutcome)> resume) {
    auto finish = std::make_shared<std::function<void(ExchangeOutcome)>>(std::move(resume));
    timer = executor_.startTimer(limit, [pending, finish] {
      if (pending->take()) (*finish)({json(), std::make_exception_ptr(channel(connectTimedOut))});
    });
    // On the bridge's thread, once the connection has been taken over.
    auto exchange = [finish, wake, deadline, slice, request, id](UniqueFd socket) {
      ExchangeOutcome outcome;
      try {
        outcome.reply = runExchange(socket.get(), *request, id, *wake, deadline, slice);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      socket.reset();
      (*finish)(std::move(outcome));
    };
    auto failed = [finish](const SocketDeviceFailure& failure) {
      (*finish)({json(), std::make_exception_ptr(failure)});
    };
    if (device_.canConnectOnCaller()) {
      // The guest answers while the attempt goes over to the bridge's thread.
      auto attempt = std::make_shared<SocketDevice::ConnectAttempt>(device_.beginConnect(vsockPort));
      // The time limit above decides; this bound only keeps the thread from
      // waiting past it for a device with a longer limit of its own.
      auto bound = std::chrono::steady_clock::now() + limit + std::chrono::seconds(1);
      SocketDevice& device = device_;  // outlives the bridge, whose thread is joined first
      worker_->queue.post([&device, attempt, pending, exchange = std::move(exchange), failed, bound, wake] {
        auto connection = device.finishConnect(std::move(*attempt), bound, *wake);
        if (!pending->take()) return;  // too late: the connection closes here
        if (!connection.ok()) return failed(connection.error());
        exchange(std::move(connection).value());
      });
      return;
    }
    device_.connect(vsockPort, [pending, worker, exchange = std::move(exchange),
                                failed](Result<UniqueFd, SocketDeviceFailure> connection) {
      if (!pending->take()) return;  // too late: the connection closes here
      auto exchanging = worker.lock();
      if (!exchanging) return;  // the bridge has gone
      if (!connection.ok()) return failed(connection.error());
      auto socket = std::make_shared<UniqueFd>(std::move(connection).value());
      exchanging->queue.post([exchange, socket] { exchange(std::move(*socket)); });
    });
  });
  MainExecutor& executor = executor_;
  const auto alive = alive_;
  ExchangeOutcome outcome = co_await running;
  executor.cancelTimer(timer);
  if (!*alive) throw channel(connectionClosed);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.reply);
}

}  // namespace halcyte
