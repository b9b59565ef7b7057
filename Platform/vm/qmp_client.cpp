/*
 * Drives a QMP connection as a small state machine on one serial queue: greeting, negotiating,
 * ready, closed. The public calls post to that queue, where Ops works on the state in Impl. An
 * outgoing command gets an id, an answer timer and a place in the write queue; incoming bytes are
 * cut into lines, and a line is taken as greeting, event or reply, the reply finding its command
 * by id. Failures of the channel itself converge on Ops::end(), which closes the socket and
 * settles the waiting handlers. Nothing is read from the peer until start() has run.
 */
#include "Platform/vm/qmp_client.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <cstring>
#include <deque>

#include "Platform/core/outside_json.h"

namespace halcyte {
namespace {

// How deep a QMP message may nest arrays and objects. QEMU's deepest answers
// (a block device's chain of backing images, a level or two per image) nest a
// dozen levels; events and replies are copied and printed, recursively, on a
// pool worker.
constexpr int kMaxMessageNesting = 64;

}  // namespace

// The detail follows the sentence in parentheses: timedOut with "no greeting" gives "The virtual
// machine did not answer in time. (no greeting)".
std::string QmpFailure::description() const {
  std::string text;
  switch (error) {
    case QmpError::peerClosed: text = "The virtual machine's control channel closed."; break;
    case QmpError::protocolError: text = "The virtual machine's control channel sent invalid data."; break;
    case QmpError::commandFailed: text = "The virtual machine refused a command."; break;
    case QmpError::timedOut: text = "The virtual machine did not answer in time."; break;
    case QmpError::closed: text = "The virtual machine's control channel was closed."; break;
  }
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

// The type is tested first because get() throws on a value of another type; {"desc": 5} asked for
// "desc" gives none.
std::optional<std::string> qmpStringMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<bool> qmpBoolMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(name);
  if (member == object.end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

namespace {
Failure<QmpFailure> qmpClientFailure(QmpError error, std::string detail) { return fail(QmpFailure{error, std::move(detail)}); }
}  // namespace

// The queue is declared before the socket because the socket is built on the queue's executor;
// destruction runs the other way round.
struct QmpClient::Impl {
  Impl(UniqueFd fd, WorkerPool& pool, std::chrono::milliseconds limit)
      : queue(pool, "io.halcyte.vm.qmp"), socket(queue.executor()), answerTimeLimit(limit) {
    std::error_code ec;
    // release() hands the descriptor to the socket, which closes it from then on.
    socket.assign(asio::local::stream_protocol(), fd.release(), ec);
  }

  // One command awaiting its answer. The command's name is kept for the failure text.
  struct Pending {
    explicit Pending(SerialQueue::Executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    ReplyHandler done;
    std::string command;
  };

  SerialQueue queue;
  asio::local::stream_protocol::socket socket;
  std::chrono::milliseconds answerTimeLimit;

  // All below on the queue only.
  enum class Phase { greeting, negotiating, ready, closed } phase = Phase::greeting;
  std::function<void(Result<void, QmpFailure>)> ready;
  EventHandler events;
  ClosedHandler closedHandler;
  // Bytes received but not yet handled; between reads, the start of a line whose newline has not
  // arrived.
  std::string input;
  char buffer[8192];
  struct Write {
    std::string line;
    UniqueFd descriptor;  // sent with the line's first bytes
  };
  // The front entry is the write in progress and stays here until it is done, because asio reads
  // straight from its line. Appending to a deque leaves references to existing entries valid.
  std::deque<Write> writes;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  std::unique_ptr<asio::steady_timer> greetingTimer;
};

std::shared_ptr<QmpClient> QmpClient::create(UniqueFd socket, WorkerPool& pool, std::chrono::milliseconds limit) {
  return std::shared_ptr<QmpClient>(new QmpClient(std::make_unique<Impl>(std::move(socket), pool, limit)));
}

QmpClient::QmpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Queued operations hold a shared pointer to the client, so this runs when none is outstanding.
// The pending read is one of them: after start(), dropping the outside references does not end the
// channel, whereas close() does.
QmpClient::~QmpClient() {
  std::error_code ignored;
  impl_->socket.close(ignored);
}

namespace {

// The client's operations, run on its queue. Free functions over the shared
// client keep the object alive for as long as an operation is outstanding.
struct Ops {
  // Settles everything once. Commands still waiting fail first; then a handshake that had not
  // finished reports through ready, and a channel that was ready reports through closedHandler if
  // notify is set.
  static void end(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s, QmpFailure why, bool notify) {
    // Handlers called below may lead back here, as the reply handler of qmp_capabilities does; the
    // phase set to closed makes that second call return at once.
    if (s.phase == QmpClient::Impl::Phase::closed) return;
    bool wasReady = s.phase == QmpClient::Impl::Phase::ready;
    s.phase = QmpClient::Impl::Phase::closed;
    std::error_code ignored;
    s.socket.close(ignored);
    if (s.greetingTimer) s.greetingTimer->cancel();
    // The map is emptied before the handlers run, so a timer that has already expired, with its
    // handler still queued, no longer finds its id and does nothing.
    auto pending = std::move(s.pending);
    s.pending.clear();
    for (auto& [id, entry] : pending) {
      entry->timer.cancel();
      entry->done(fail(why));
    }
    if (!wasReady) {
      if (s.ready) std::exchange(s.ready, nullptr)(fail(why));
    } else if (notify && s.closedHandler) {
      std::exchange(s.closedHandler, nullptr)(why);
    }
    (void)self;
  }

  // Starts writing only if the queue was empty. Otherwise a write is in progress and its
  // completion picks this line up, which keeps lines whole and in order.
  static void send(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s, std::string line,
                   UniqueFd descriptor = {}) {
    s.writes.push_back({std::move(line), std::move(descriptor)});
    if (s.writes.size() == 1) writeNext(self, s);
  }

  // The descriptor travels as ancillary data of one sendmsg; QEMU takes it
  // with whatever bytes it arrives with.
  static void writeWithDescriptor(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s) {
    // Waits for room first, then calls sendmsg directly, since the stream write used for plain
    // lines carries no ancillary data.
    s.socket.async_wait(asio::socket_base::wait_write, [self, &s](std::error_code ec) {
      if (s.phase == QmpClient::Impl::Phase::closed || s.writes.empty()) return;
      if (ec) return end(self, s, QmpFailure{QmpError::peerClosed, "write: " + ec.message()}, true);
      auto& front = s.writes.front();
      int fd = front.descriptor.get();
      iovec data{front.line.data(), front.line.size()};
      // CMSG_SPACE includes the trailing padding and CMSG_LEN does not: with a 16-byte header and
      // a 4-byte int, 24 bytes are reserved and the header states 20.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE, and MSG_DONTWAIT
      // keeps the pool worker from blocking.
      ssize_t sent = ::sendmsg(s.socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Nothing was sent, so the descriptor is still to go and the whole step is repeated.
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return writeWithDescriptor(self, s);
      if (sent < 0) return end(self, s, QmpFailure{QmpError::peerClosed, std::string("sendmsg: ") + std::strerror(errno)}, true);
      // The descriptor went with the first bytes and must not go twice. Once it is reset,
      // writeNext() sends what is left as plain data: if 60 of 100 bytes went out, the other 40
      // stay at the front.
      front.descriptor.reset();
      front.line.erase(0, std::size_t(sent));
      if (front.line.empty()) s.writes.pop_front();
      writeNext(self, s);
    });
  }

  static void writeNext(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s) {
    if (s.writes.empty() || s.phase == QmpClient::Impl::Phase::closed) return;
    if (s.writes.front().descriptor) return writeWithDescriptor(self, s);
    asio::async_write(s.socket, asio::buffer(s.writes.front().line), [self, &s](std::error_code ec, std::size_t) {
      // After end() has closed the socket, the aborted write arrives here too, and the second
      // end() has no effect.
      if (ec) return end(self, s, QmpFailure{QmpError::peerClosed, "write: " + ec.message()}, true);
      s.writes.pop_front();
      writeNext(self, s);
    });
  }

  // Registers the command under a fresh id and queues its line. The time limit runs from here, so
  // time spent waiting behind other writes counts against it.
  static void issue(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s, std::string command,
                    nlohmann::json arguments, QmpClient::ReplyHandler done, UniqueFd descriptor = {}) {
    if (s.phase == QmpClient::Impl::Phase::closed)
      return done(qmpClientFailure(QmpError::closed, "control channel closed before " + command));
    std::uint64_t id = s.nextID++;
    nlohmann::json message{{"execute", command}, {"id", id}};
    // Null arguments leave the member out of the message altogether.
    if (!arguments.is_null()) message["arguments"] = std::move(arguments);
    auto entry = std::make_shared<QmpClient::Impl::Pending>(s.queue.executor());
    entry->done = std::move(done);
    entry->command = command;
    s.pending.emplace(id, entry);
    entry->timer.expires_after(s.answerTimeLimit);
    entry->timer.async_wait([self, &s, id](std::error_code ec) {
      // An answer cancels the timer, which gives an error here. The lookup covers a timer that
      // expired just before the answer was handled.
      if (ec || !s.pending.count(id)) return;
      // A machine that stops answering cannot be controlled any more.
      end(self, s, QmpFailure{QmpError::timedOut, "no answer to " + s.pending[id]->command}, true);
    });
    send(self, s, message.dump() + "\n", std::move(descriptor));
  }

  // Takes one line, without its line ending. Whatever fits neither the phase nor a waiting command
  // ends the channel, whereas an "error" reply fails just its own command.
  static void handleLine(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s, const std::string& line) {
    using Phase = QmpClient::Impl::Phase;
    auto message = parseOutsideJSON(line, kMaxMessageNesting);
    // The parser reports too deep nesting and bad syntax alike, so the line is examined again to
    // name the right cause.
    if (message.is_discarded() && jsonNestedDeeperThan(line, kMaxMessageNesting)) {
      return end(self, s,
                 QmpFailure{QmpError::protocolError, "nested deeper than " + std::to_string(kMaxMessageNesting) + " levels"},
                 true);
    }
    if (message.is_discarded() || !message.is_object())
      return end(self, s, QmpFailure{QmpError::protocolError, "not a JSON object"}, true);

    if (s.phase == Phase::greeting) {
      auto greeting = message.find("QMP");
      if (greeting == message.end() || !greeting->is_object())
        return end(self, s, QmpFailure{QmpError::protocolError, "no greeting"}, true);
      s.phase = Phase::negotiating;
      // Also runs when end() fails the waiting commands; the phase is closed by then, and end()
      // itself reports to ready.
      issue(self, s, "qmp_capabilities", nullptr, [self, &s](QmpClient::Reply reply) {
        if (s.greetingTimer) s.greetingTimer->cancel();
        if (!reply) return end(self, s, reply.error(), true);
        s.phase = Phase::ready;
        if (s.ready) std::exchange(s.ready, nullptr)({});
      });
      return;
    }
    if (auto event = message.find("event"); event != message.end()) {
      if (!event->is_string()) return end(self, s, QmpFailure{QmpError::protocolError, "event without a name"}, true);
      // Events that arrive before the handshake is complete are dropped.
      if (s.phase == Phase::ready && s.events) {
        static const nlohmann::json empty = nlohmann::json::object();
        auto data = message.find("data");
        // The handler gets references that last for this call, so it must copy what it keeps. Data
        // that is missing or not an object is passed as an empty object.
        s.events(event->get<std::string>(), data != message.end() && data->is_object() ? *data : empty);
      }
      return;
    }
    auto id = message.find("id");
    // An id of "1" or -1 is refused as well, because get() would otherwise throw or convert it.
    if (id == message.end() || !id->is_number_unsigned() || !s.pending.count(id->get<std::uint64_t>()))
      return end(self, s, QmpFailure{QmpError::protocolError, "a reply to no command"}, true);
    auto entry = s.pending[id->get<std::uint64_t>()];
    // Removed before the handler runs, so a second reply with the same id counts as a reply to no
    // command.
    s.pending.erase(id->get<std::uint64_t>());
    entry->timer.cancel();
    if (auto result = message.find("return"); result != message.end()) return entry->done(*result);
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      std::string text = qmpStringMember(*error, "desc").value_or("(no description)");
      return entry->done(qmpClientFailure(QmpError::commandFailed, entry->command + ": " + text));
    }
    QmpFailure why{QmpError::protocolError, "a reply without a result"};
    // This command has already left the map, so end() would not reach it and it is failed here
    // first.
    entry->done(fail(why));
    end(self, s, why, true);
  }

  static void read(const std::shared_ptr<QmpClient>& self, QmpClient::Impl& s) {
    s.socket.async_read_some(asio::buffer(s.buffer), [self, &s](std::error_code ec, std::size_t n) {
      if (s.phase == QmpClient::Impl::Phase::closed) return;
      if (ec) {
        return end(self, s, QmpFailure{QmpError::peerClosed, ec == asio::error::eof ? "end of stream" : ec.message()},
                   true);
      }
      // A read may end anywhere. After one full line and half of another, the first is handled and
      // the half waits for the next read.
      s.input.append(s.buffer, n);
      std::size_t newline;
      while ((newline = s.input.find('\n')) != std::string::npos) {
        std::string line = s.input.substr(0, newline);
        s.input.erase(0, newline + 1);
        // Accepts lines ended by CR LF as well as by LF alone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        handleLine(self, s, line);
        // The line may have ended the channel; the rest of the input is then dropped and no new
        // read is started.
        if (s.phase == QmpClient::Impl::Phase::closed) return;
      }
      // Checked once the complete lines are gone, so the limit of 1048576 bytes applies to an
      // unfinished line and bounds what is held between reads.
      if (s.input.size() > QmpClient::maximumLineLength)
        return end(self, s, QmpFailure{QmpError::protocolError, "line too long"}, true);
      read(self, s);
    });
  }
};

}  // namespace

void QmpClient::start(std::function<void(Result<void, QmpFailure>)> ready, EventHandler events, ClosedHandler closed) {
  asio::post(impl_->queue.executor(), [self = shared_from_this(), ready = std::move(ready), events = std::move(events),
                                       closed = std::move(closed)]() mutable {
    Impl& s = *self->impl_;
    s.ready = std::move(ready);
    s.events = std::move(events);
    s.closedHandler = std::move(closed);
    // If assign() in the constructor failed, the socket is not open, and that is reported through
    // ready.
    if (!s.socket.is_open()) return Ops::end(self, s, QmpFailure{QmpError::peerClosed, "no socket"}, true);
    s.greetingTimer = std::make_unique<asio::steady_timer>(s.queue.executor());
    s.greetingTimer->expires_after(s.answerTimeLimit);
    s.greetingTimer->async_wait([self, &s](std::error_code ec) {
      // Guards the greeting alone. Negotiation has the timer of its own command, so with the
      // default of 10 seconds the handshake may take about 20.
      if (!ec && s.phase == Impl::Phase::greeting)
        Ops::end(self, s, QmpFailure{QmpError::timedOut, "no greeting"}, true);
    });
    Ops::read(self, s);
  });
}

void QmpClient::execute(std::string command, nlohmann::json arguments, ReplyHandler done) {
  asio::post(impl_->queue.executor(), [self = shared_from_this(), command = std::move(command),
                                       arguments = std::move(arguments), done = std::move(done)]() mutable {
    Ops::issue(self, *self->impl_, std::move(command), std::move(arguments), std::move(done));
  });
}

void QmpClient::executeWithDescriptor(std::string command, nlohmann::json arguments, UniqueFd descriptor,
                                      ReplyHandler done) {
  asio::post(impl_->queue.executor(),
             [self = shared_from_this(), command = std::move(command), arguments = std::move(arguments),
              descriptor = std::make_shared<UniqueFd>(std::move(descriptor)), done = std::move(done)]() mutable {
               Ops::issue(self, *self->impl_, std::move(command), std::move(arguments), std::move(done),
                          std::move(*descriptor));
             });
}

// With notify false the closed handler is not called. Waiting commands still fail, and so does
// ready if the handshake was not finished.
void QmpClient::close() {
  asio::post(impl_->queue.executor(), [self = shared_from_this()] {
    Ops::end(self, *self->impl_, QmpFailure{QmpError::closed, "closed by the host"}, false);
  });
}

}  // namespace halcyte
