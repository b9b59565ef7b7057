/*
 * Sends mouse wheel events to browser targets over one DevTools WebSocket, built from two
 * connections of the CDPBridge pool: a probe that asks for the socket's path and one that is
 * upgraded. The public methods run on the main sequence and post to the Core's io strand, which
 * owns the handshake, the sessions and the queues. Socket readers cut the incoming bytes and post
 * them to that strand, and results return to the main sequence through Link. An event passes
 * coalesce(), dispatch() and send(); a target's first one waits for the attach reply that brings
 * its session id.
 */
#include "BrowserBridges/tabs-input/cdp_wheel_injector.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "BrowserBridges/tabs-input/devtools_wire.h"
#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/guest_connection.h"

namespace halcyte {
namespace {

constexpr const char* kCdpWheelInjectorTag = "CDPWheel";
// DevTools messages nest a few levels; anything deeper is not for us.
constexpr int kMaxMessageNesting = 64;
constexpr std::size_t kProbeReadBytes = 16 * 1024;
constexpr std::size_t kSocketReadBytes = 64 * 1024;

void cdpWheelInjectorDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kCdpWheelInjectorTag, message);
}

using Json = nlohmann::json;
using TimePoint = MainExecutor::Clock::time_point;

}  // namespace

// How the strands reach the injector on the main sequence: posts run only
// while it exists.
struct CDPWheelInjector::Link {
  std::mutex mutex;
  MainExecutor* executor;      // guarded by mutex; null once the injector is gone
  CDPWheelInjector* injector;  // main sequence only

  explicit Link(CDPWheelInjector* owner) : executor(&owner->mainExecutor_), injector(owner) {}
  // The lock keeps the destructor from clearing the executor between the test and the post. The
  // injector is looked up inside the task, on the main sequence, so a task still queued at
  // destruction does nothing.
  static void post(const std::shared_ptr<Link>& link, std::function<void(CDPWheelInjector&)> task) {
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    link->executor->post([link, task = std::move(task)] {
      if (link->injector) task(*link->injector);
    });
  }
};

// Everything of the io strand. Work queued on the strands keeps it alive;
// timers and connection callbacks hold it weakly.
struct CDPWheelInjector::Core : std::enable_shared_from_this<Core> {
  Core(WorkerPool& workers, MainExecutor& clock, double window, std::shared_ptr<Link> link)
      : io(workers, "io.halcyte.cdp-wheel"),
        reader(workers, "io.halcyte.cdp-wheel.reader"),
        clock(clock),
        coalesceWindow(window),
        link(std::move(link)) {}

  // One attempt to open the socket. Late probe bytes, timers and write failures are matched by id
  // and socket callbacks by generation, so that leftovers of an earlier attempt cannot touch this
  // one.
  struct Handshake {
    std::uint64_t id = 0;
    int stage = 0;  // 0: /json/version on the probe, 1: the upgrade on ws
    std::uint64_t generation = 0;
    std::shared_ptr<GuestConnection> probe;
    UniqueFd wsDescriptor;  // until the upgrade starts
    std::shared_ptr<GuestConnection> ws;
    std::string response;
  };

  class ProbeReader;
  class SocketReader;

  SerialQueue io;
  SerialQueue reader;
  MainExecutor& clock;
  const double coalesceWindow;
  std::shared_ptr<Link> link;

  // io strand only.
  bool stopped = false;
  // Null while no attempt is running.
  std::unique_ptr<Handshake> handshake;
  std::uint64_t handshakeSeq = 0;
  std::shared_ptr<GuestConnection> ws;
  // Raised by beginHandshake() and closeSocket(). A socket callback that carries an older value is
  // ignored.
  std::uint64_t readerGeneration = 0;
  // Not reset with the socket, so a command id is not used again on the next one.
  std::int64_t nextID = 1;
  // Target id to session id, for attached targets.
  std::map<std::string, std::string> sessions;
  // Id of an attach command to the target it was sent for, until its reply arrives.
  std::map<std::int64_t, std::string> attachInFlight;
  // Events waiting for their target's session. A non-empty queue means an attach was already
  // requested.
  std::map<std::string, std::vector<Wheel>> queued;
  // At most one merged event per target, held until its window ends.
  std::map<std::string, Wheel> pendingCoalesced;
  std::map<std::string, TimePoint> lastSendTime;
  // Counts for the current socket; armWriteDeadline() compares them to find a write that does not
  // finish.
  std::uint64_t writesIssued = 0;
  std::uint64_t writesDone = 0;
  // A deadline timer acts only if it still carries this value.
  std::uint64_t deadlineToken = 0;
  bool deadlineArmed = false;

  // The queued task owns a reference, so the Core lives at least until it has run.
  void post(std::function<void(Core&)> task) {
    io.post([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }
  // For callbacks that may outlive the Core: the task is dropped once the Core is gone.
  static void post(const std::weak_ptr<Core>& weak, std::function<void(Core&)> task) {
    if (auto self = weak.lock()) self->post(std::move(task));
  }
  // Runs `task` on the io strand after `delay` on the clock.
  void runAfter(MainExecutor::Duration delay, std::function<void(Core&)> task) {
    std::weak_ptr<Core> weak = shared_from_this();
    // The timer fires on the clock's executor and only posts from there; `task` itself touches
    // strand state and must run on io.
    clock.startTimer(delay, [weak, task = std::move(task)] { post(weak, task); });
  }
  void toMain(std::function<void(CDPWheelInjector&)> task) { Link::post(link, std::move(task)); }

  // The handshake.
  void beginHandshake(UniqueFd probe, UniqueFd wsDescriptor);
  void probeBytes(std::uint64_t id, const std::string& bytes);
  void probeEnded(std::uint64_t id);
  void finishProbe();
  void headArrived(std::uint64_t generation, std::optional<std::string> head);
  void handshakeTimedOut(std::uint64_t id, int stage);
  void handshakeWriteFailed(std::uint64_t id);
  void finishHandshake(bool ok);

  // The socket.
  void socketEnded(std::uint64_t generation);
  void frameLost(std::uint64_t generation);
  void deliver(std::uint64_t generation, Json message);
  void pong(std::uint64_t generation, const std::string& payload);
  bool writeFrame(std::string bytes);
  void writeFinished(std::uint64_t generation, bool complete);
  void armWriteDeadline();
  void socketLost();
  void closeSocket();

  // Events.
  void coalesce(const std::string& targetId, Wheel wheel);
  void dispatch(const Wheel& wheel, const std::string& targetId);
  void send(const Wheel& wheel, const std::string& sessionId);
  std::int64_t sendCommand(const std::string& method, Json params, const std::optional<std::string>& sessionId);
  void handleMessage(const Json& message);
};

// Hands the /json/version response to the io strand as it arrives.
class CDPWheelInjector::Core::ProbeReader final : public GuestConnection::Reader {
 public:
  ProbeReader(std::weak_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  bool consume(std::string_view bytes) override {
    // The view is copied because the task runs after this call has returned.
    Core::post(core_, [id = id_, bytes = std::string(bytes)](Core& core) { core.probeBytes(id, bytes); });
    return true;
  }

 private:
  std::weak_ptr<Core> core_;
  std::uint64_t id_;
};

// The WebSocket's read loop: the upgrade head, then frames, cut here and
// posted to the io strand with this socket's generation.
class CDPWheelInjector::Core::SocketReader final : public GuestConnection::Reader {
 public:
  SocketReader(std::weak_ptr<Core> core, std::uint64_t generation) : core_(std::move(core)), generation_(generation) {}

  // Collects bytes until the upgrade head is whole, then cuts frames from what follows. One read
  // may hold the head and the first frames together, so parsing goes on in the same call.
  // Returning false ends the reading.
  bool consume(std::string_view bytes) override {
    buffer_.append(bytes);
    if (!headDone_) {
      auto split = DevToolsWire::splitHead(buffer_);
      if (!split) {
        if (buffer_.size() <= DevToolsWire::kMaxHeadBytes) return true;
        Core::post(core_, [g = generation_](Core& core) { core.headArrived(g, std::nullopt); });
        return false;
      }
      headDone_ = true;
      buffer_ = std::move(split->second);
      // Posted ahead of any frame, so the io strand has adopted the socket by the time deliver()
      // checks for it.
      Core::post(core_, [g = generation_, head = std::move(split->first)](Core& core) mutable {
        core.headArrived(g, std::move(head));
      });
    }
    // Whole frames are cut by moving the offset, and the buffer is trimmed once at the end. With
    // frames of 10 and 15 bytes in a 30-byte buffer, the last 5 bytes stay for the next read.
    std::size_t offset = 0;
    bool keepReading = true;
    while (keepReading) {
      auto parsed = DevToolsWire::parseFrame(std::string_view(buffer_).substr(offset));
      if (parsed.status == DevToolsWire::ParseStatus::incomplete) break;
      if (parsed.status == DevToolsWire::ParseStatus::invalid) {
        cdpWheelInjectorDebug("frame longer than " + std::to_string(DevToolsWire::kMaxFramePayloadBytes) + " bytes; closing");
        Core::post(core_, [g = generation_](Core& core) { core.frameLost(g); });
        return false;
      }
      offset += parsed.used;
      keepReading = handle(std::move(parsed.frame));
    }
    buffer_.erase(0, offset);
    return keepReading;
  }

 private:
  bool handle(DevToolsWire::Frame frame) {
    switch (frame.opcode) {
      case DevToolsWire::kOpText:
      case DevToolsWire::kOpBinary:
        // A payload that gives no JSON object within the nesting limit is skipped, and the socket
        // stays open.
        if (auto message = parseGuestJSONObject(frame.payload, kMaxMessageNesting)) {
          Core::post(core_, [g = generation_, m = std::move(*message)](Core& core) mutable {
            core.deliver(g, std::move(m));
          });
        }
        return true;
      case DevToolsWire::kOpPing:
        Core::post(core_, [g = generation_, p = std::move(frame.payload)](Core& core) { core.pong(g, p); });
        return true;
      case DevToolsWire::kOpClose:
        Core::post(core_, [g = generation_](Core& core) { core.frameLost(g); });
        return false;
      default:
        return true;  // continuation, pong and reserved opcodes are dropped
    }
  }

  std::weak_ptr<Core> core_;
  std::uint64_t generation_;
  bool headDone_ = false;
  std::string buffer_;
};

// ---- Handshake (io strand) ----

void CDPWheelInjector::Core::beginHandshake(UniqueFd probe, UniqueFd wsDescriptor) {
  // The refusal must still be reported: start() has set starting_, and without an answer later
  // calls would return early for good. Both descriptors close on return.
  if (stopped || handshake) {
    toMain([](CDPWheelInjector& injector) { injector.handshakeFinished(false); });
    return;
  }
  handshake = std::make_unique<Handshake>();
  handshake->id = ++handshakeSeq;
  handshake->generation = ++readerGeneration;
  handshake->wsDescriptor = std::move(wsDescriptor);
  std::weak_ptr<Core> weak = shared_from_this();
  std::uint64_t id = handshake->id;
  // The callbacks only post to this strand, so none of them is handled before this function has
  // finished setting up the handshake.
  handshake->probe = GuestConnection::start(
      reader.executor(), std::move(probe), GuestConnection::Limits{kProbeReadBytes, 64 * 1024},
      std::make_unique<ProbeReader>(weak, id),
      [weak, id](GuestConnection::Ending) { post(weak, [id](Core& core) { core.probeEnded(id); }); });
  handshake->probe->write(DevToolsWire::versionRequest(), [weak, id](GuestConnection::WriteOutcome outcome) {
    if (!outcome.complete) post(weak, [id](Core& core) { core.handshakeWriteFailed(id); });
  });
  // The timer is not cancelled when the probe finishes earlier; the id and stage it carries make
  // it do nothing then.
  runAfter(kResponseTimeout, [id](Core& core) { core.handshakeTimedOut(id, 0); });
}

// Collects the response until it is complete. Bytes that come after the probe stage ended are
// ignored, and an oversized response fails the attempt.
void CDPWheelInjector::Core::probeBytes(std::uint64_t id, const std::string& bytes) {
  if (!handshake || handshake->id != id || handshake->stage != 0) return;
  handshake->response += bytes;
  if (handshake->response.size() > DevToolsWire::kMaxVersionResponseBytes) {
    cdpWheelInjectorDebug("/json/version failed");
    return finishHandshake(false);
  }
  if (DevToolsWire::responseComplete(handshake->response)) finishProbe();
}

// The end of the connection may also be the end of the response, so what has arrived is parsed
// instead of failing at once.
void CDPWheelInjector::Core::probeEnded(std::uint64_t id) {
  if (handshake && handshake->id == id && handshake->stage == 0) finishProbe();
}

// Reached when the response is complete, the probe ends or the time runs out. Callers have checked
// that a handshake exists and is at stage 0.
void CDPWheelInjector::Core::finishProbe() {
  auto body = DevToolsWire::httpBody(handshake->response);
  auto path = body ? DevToolsWire::webSocketPath(*body) : std::nullopt;
  if (!path) {
    cdpWheelInjectorDebug("/json/version failed");
    return finishHandshake(false);
  }
  // From here on the other ways into finishProbe() fail their stage check, so the upgrade starts
  // once.
  handshake->stage = 1;
  std::weak_ptr<Core> weak = shared_from_this();
  std::uint64_t id = handshake->id, generation = handshake->generation;
  handshake->ws = GuestConnection::start(
      reader.executor(), std::move(handshake->wsDescriptor),
      GuestConnection::Limits{kSocketReadBytes, kMaxOutgoingBytes}, std::make_unique<SocketReader>(weak, generation),
      [weak, generation](GuestConnection::Ending) {
        post(weak, [generation](Core& core) { core.socketEnded(generation); });
      });
  handshake->ws->write(DevToolsWire::upgradeRequest(*path, DevToolsWire::webSocketKey()),
                       [weak, id](GuestConnection::WriteOutcome outcome) {
                         if (!outcome.complete) post(weak, [id](Core& core) { core.handshakeWriteFailed(id); });
                       });
  // The upgrade gets a full timeout of its own, on top of what the probe has used.
  runAfter(kResponseTimeout, [id](Core& core) { core.handshakeTimedOut(id, 1); });
}

void CDPWheelInjector::Core::headArrived(std::uint64_t generation, std::optional<std::string> head) {
  if (!handshake || handshake->generation != generation || handshake->stage != 1) return;
  // No head means the reader gave up because it grew past the size limit.
  if (!head || !DevToolsWire::upgradeAccepted(*head)) {
    cdpWheelInjectorDebug("upgrade refused");
    return finishHandshake(false);
  }
  finishHandshake(true);
}

void CDPWheelInjector::Core::handshakeTimedOut(std::uint64_t id, int stage) {
  if (!handshake || handshake->id != id || handshake->stage != stage) return;
  if (stage == 0) return finishProbe();  // a response cut short is parsed as far as it goes
  cdpWheelInjectorDebug("upgrade refused");
  finishHandshake(false);
}

void CDPWheelInjector::Core::handshakeWriteFailed(std::uint64_t id) {
  if (handshake && handshake->id == id) finishHandshake(false);
}

// Ends the attempt and reports it to the main sequence once. The handshake must not be null; it is
// moved out first, so callbacks set off by closing the connections find none to act on.
void CDPWheelInjector::Core::finishHandshake(bool ok) {
  auto done = std::move(handshake);
  if (done->probe) done->probe->close();
  if (ok && !stopped) {
    // A new socket starts clean: nothing numbered or queued for the old one.
    ws = std::move(done->ws);
    sessions.clear();
    attachInFlight.clear();
    queued.clear();
    writesIssued = writesDone = 0;
    // Turns off a deadline timer left from the previous socket, which would otherwise clear
    // deadlineArmed for this one.
    ++deadlineToken;
    deadlineArmed = false;
  } else {
    ok = false;
    if (done->ws) done->ws->close();
  }
  toMain([ok](CDPWheelInjector& injector) { injector.handshakeFinished(ok); });
}

// ---- Socket (io strand) ----

void CDPWheelInjector::Core::socketEnded(std::uint64_t generation) {
  // During the upgrade the socket belongs to the handshake and its end is a refusal; afterwards it
  // is the loss of a live socket.
  if (handshake && handshake->generation == generation && handshake->stage == 1) {
    cdpWheelInjectorDebug("upgrade refused");
    return finishHandshake(false);
  }
  // closeSocket() has raised the generation, so the end that follows the Core's own close is
  // ignored here.
  if (generation != readerGeneration || !ws) return;
  cdpWheelInjectorDebug("socket closed");
  socketLost();
}

// Called when the reader stops at a close frame or at a frame it cannot accept.
void CDPWheelInjector::Core::frameLost(std::uint64_t generation) {
  if (handshake && handshake->generation == generation && handshake->stage == 1) return finishHandshake(false);
  if (generation == readerGeneration && ws) socketLost();
}

void CDPWheelInjector::Core::deliver(std::uint64_t generation, Json message) {
  if (generation != readerGeneration || !ws) return;
  handleMessage(message);
}

void CDPWheelInjector::Core::pong(std::uint64_t generation, const std::string& payload) {
  if (generation == readerGeneration && ws) writeFrame(DevToolsWire::frame(payload, DevToolsWire::kOpPong));
}

// True means the bytes were handed to the connection, not that they are written; writeFinished()
// learns the outcome later.
bool CDPWheelInjector::Core::writeFrame(std::string bytes) {
  if (!ws) return false;
  std::weak_ptr<Core> weak = shared_from_this();
  std::uint64_t generation = readerGeneration;
  ++writesIssued;
  ws->write(std::move(bytes), [weak, generation](GuestConnection::WriteOutcome outcome) {
    post(weak, [generation, complete = outcome.complete](Core& core) { core.writeFinished(generation, complete); });
  });
  if (!deadlineArmed) armWriteDeadline();
  return true;
}

void CDPWheelInjector::Core::writeFinished(std::uint64_t generation, bool complete) {
  if (generation != readerGeneration || !ws) return;
  if (!complete) {
    cdpWheelInjectorDebug("write failed");
    return socketLost();
  }
  ++writesDone;
}

// Every write must be finished by the deadline after the moment it is
// armed; an unfinished one means the browser stopped reading.
void CDPWheelInjector::Core::armWriteDeadline() {
  deadlineArmed = true;
  // The target is the count issued so far. With 5 issued, the timer wants 5 done: 4 closes the
  // socket, while 5 done of 7 issued arms a new timer with target 7. A write issued just after
  // arming can thus wait almost two deadlines.
  std::uint64_t token = ++deadlineToken, generation = readerGeneration, target = writesIssued;
  runAfter(kWriteDeadline, [token, generation, target](Core& core) {
    if (token != core.deadlineToken) return;
    core.deadlineArmed = false;
    if (generation != core.readerGeneration || !core.ws) return;
    if (core.writesDone < target) {
      logLine(kCdpWheelInjectorTag, "browser stopped reading; closing the socket");
      return core.socketLost();
    }
    // With nothing outstanding no timer is kept; the next writeFrame() arms one.
    if (core.writesDone < core.writesIssued) core.armWriteDeadline();
  });
}

void CDPWheelInjector::Core::socketLost() {
  closeSocket();
  toMain([](CDPWheelInjector& injector) { injector.socketLost(); });
}

void CDPWheelInjector::Core::closeSocket() {
  // Raised first, so that callbacks of the closed socket are stale. An event held by coalesce() is
  // not cleared here: its timer passes it to dispatch(), which drops it if there is still no
  // socket.
  ++readerGeneration;
  if (ws) ws->close();
  ws.reset();
  sessions.clear();
  attachInFlight.clear();
  queued.clear();
  if (handshake) finishHandshake(false);  // stop() overtook it
}

// ---- Events (io strand) ----

void CDPWheelInjector::Core::coalesce(const std::string& targetId, Wheel wheel) {
  if (coalesceWindow <= 0) return dispatch(wheel, targetId);
  TimePoint now = clock.now();
  // Checked before the window, so that when the timer is late a new event joins the held one and
  // does not overtake it. Position and modifiers are the latest, the deltas add up.
  if (auto pending = pendingCoalesced.find(targetId); pending != pendingCoalesced.end()) {
    Wheel& held = pending->second;
    held.x = wheel.x;
    held.y = wheel.y;
    held.modifiers = wheel.modifiers;
    held.dx += wheel.dx;
    held.dy += wheel.dy;
    return;
  }
  // The setting is in milliseconds; 0.5 becomes 500,000 ns.
  auto window = std::chrono::nanoseconds(static_cast<std::int64_t>(coalesceWindow * 1'000'000));
  auto last = lastSendTime.find(targetId);
  if (last != lastSendTime.end() && now - last->second < window) {
    pendingCoalesced[targetId] = wheel;
    runAfter(last->second + window - now, [targetId](Core& core) {
      auto held = core.pendingCoalesced.find(targetId);
      if (held == core.pendingCoalesced.end()) return;
      Wheel out = held->second;
      core.pendingCoalesced.erase(held);
      // The next window counts from the actual send, not from the planned time.
      core.lastSendTime[targetId] = core.clock.now();
      core.dispatch(out, targetId);
    });
    return;
  }
  lastSendTime[targetId] = now;
  dispatch(wheel, targetId);
}

// Sends at once when the target has a session, otherwise queues the event and asks for a session.
void CDPWheelInjector::Core::dispatch(const Wheel& wheel, const std::string& targetId) {
  if (!ws) return;  // no socket: nothing is numbered or queued for it
  if (auto session = sessions.find(targetId); session != sessions.end()) return send(wheel, session->second);
  auto& queue = queued[targetId];
  // Only the first waiting event sends the attach command; later ones just join the queue.
  if (queue.empty()) {
    // With flatten, commands for the session travel on this same socket, marked by the top-level
    // sessionId that sendCommand() adds.
    std::int64_t id = sendCommand("Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, std::nullopt);
    attachInFlight[id] = targetId;
  }
  // When the queue is full the new event is dropped and the older ones are kept.
  if (queue.size() < kMaxQueuedPerTarget) queue.push_back(wheel);
}

void CDPWheelInjector::Core::send(const Wheel& wheel, const std::string& sessionId) {
  Json params{{"type", "mouseWheel"}, {"x", wheel.x}, {"y", wheel.y}, {"deltaX", wheel.dx}, {"deltaY", wheel.dy}};
  if (wheel.modifiers != 0) params["modifiers"] = wheel.modifiers;
  sendCommand("Input.dispatchMouseEvent", std::move(params), sessionId);
}

// Returns the command's id, which is used up even if nothing is written. Without a session id the
// command addresses the browser itself.
std::int64_t CDPWheelInjector::Core::sendCommand(const std::string& method, Json params,
                                                 const std::optional<std::string>& sessionId) {
  std::int64_t id = nextID++;
  Json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (sessionId) command["sessionId"] = *sessionId;
  if (!ws) return id;
  std::string text;
  try {
    text = command.dump();
  } catch (const Json::exception&) {
    return id;  // not serialisable (a target id that is not UTF-8): nothing is written
  }
  writeFrame(DevToolsWire::frame(text, DevToolsWire::kOpText));
  return id;
}

// Handles attach replies first, then events, then errors. An attach that fails returns before the
// last step and so leaves the sessions of other targets alone.
void CDPWheelInjector::Core::handleMessage(const Json& message) {
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    if (auto attach = attachInFlight.find(id->get<std::int64_t>()); attach != attachInFlight.end()) {
      std::string target = attach->second;
      attachInFlight.erase(attach);
      auto result = message.find("result");
      const Json* session = nullptr;
      if (result != message.end() && result->is_object()) {
        if (auto s = result->find("sessionId"); s != result->end() && s->is_string()) session = &*s;
      }
      std::vector<Wheel> waiting;
      if (auto q = queued.find(target); q != queued.end()) {
        // The queue is removed before the session is checked: after a failed attach, the target's
        // next event finds an empty queue and asks again.
        waiting = std::move(q->second);
        queued.erase(q);
      }
      if (!session) return;  // an error or no session: the waiting events are lost
      const std::string& sessionId = session->get_ref<const std::string&>();
      sessions[target] = sessionId;
      for (const auto& wheel : waiting) send(wheel, sessionId);
      return;
    }
  }
  if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    if (method->get_ref<const std::string&>() == "Target.detachedFromTarget") {
      auto params = message.find("params");
      if (params != message.end() && params->is_object()) {
        auto session = params->find("sessionId");
        if (session != params->end() && session->is_string()) {
          // The event names the session while the map is keyed by target, so the entry is found by
          // its value. The target's next wheel event attaches again.
          std::erase_if(sessions, [&](const auto& entry) { return entry.second == *session; });
        }
      }
    }
    return;
  }
  // Ids of wheel commands are not recorded, so an error reply is not traced to its target.
  // Forgetting all sessions makes each target attach anew on its next event.
  if (message.contains("error") && message.contains("id")) sessions.clear();
}

// ---- Main sequence ----

CDPWheelInjector::CDPWheelInjector(CDPBridge& bridge, MainExecutor& mainExecutor, WorkerPool& workers,
                                   const UserDefaults& defaults)
    : bridge_(bridge), mainExecutor_(mainExecutor), link_(std::make_shared<Link>(this)) {
  // The window is read once, here; a changed setting takes effect with the next injector. Without
  // a setting it is 0, which turns coalescing off.
  core_ = std::make_shared<Core>(workers, mainExecutor, defaults.doubleValue("vm.scrollCoalesceMs").value_or(0),
                                 link_);
}

CDPWheelInjector::~CDPWheelInjector() {
  // Queues the Core's shutdown; that task keeps the Core alive until it has run. Clearing the Link
  // afterwards cuts off whatever the strands still post.
  stop();
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->injector = nullptr;
}

double CDPWheelInjector::coalesceWindowMs() const { return core_->coalesceWindow; }

// Takes two connections and begins a handshake, or polls until two are pooled. Calls while a
// handshake runs, or once ready or stopped, do nothing.
void CDPWheelInjector::start() {
  if (stopped_ || starting_ || isReady_) return;
  if (bridge_.poolSize() < 2) {
    // Waiting for the pool does not use up a restart attempt. stop(), which the destructor also
    // calls, cancels the timer that captures `this`.
    retry_ = ScopedTimer(mainExecutor_, mainExecutor_.startTimer(kPollInterval, [this] { start(); }));
    return;
  }
  // Neither can be empty: the pool lives on the main sequence, so nothing changes it between the
  // size check and here.
  auto probe = bridge_.dequeueConnection();
  auto ws = bridge_.dequeueConnection();
  // Stays set until handshakeFinished(), so a second start() cannot take another pair.
  starting_ = true;
  // Core::post() takes a std::function, which must be copyable, hence the shared_ptr around each
  // move-only descriptor.
  core_->post([probe = std::make_shared<UniqueFd>(std::move(*probe)),
               ws = std::make_shared<UniqueFd>(std::move(*ws))](Core& core) {
    core.beginHandshake(std::move(*probe), std::move(*ws));
  });
}

void CDPWheelInjector::handshakeFinished(bool ok) {
  starting_ = false;
  if (stopped_) return;  // a stop() that overtook the handshake keeps it not ready
  isReady_ = ok;
  if (ok) {
    // The limit thus counts failures in a row; one success gives the full number of restarts back.
    restartAttempts_ = 0;
    cdpWheelInjectorDebug("ready");
  } else {
    scheduleRestart();
  }
}

void CDPWheelInjector::socketLost() {
  if (stopped_) return;
  isReady_ = false;
  scheduleRestart();
}

// Once the limit is reached nothing more is scheduled, though a direct call to start() can still
// try.
void CDPWheelInjector::scheduleRestart() {
  if (stopped_ || restartAttempts_ >= kMaxRestarts) return;
  ++restartAttempts_;
  retry_ = ScopedTimer(mainExecutor_, mainExecutor_.startTimer(kRestartDelay, [this] { start(); }));
}

void CDPWheelInjector::wheel(const std::string& targetId, double x, double y, double dx, double dy, int modifiers) {
  // Events before readiness are dropped, not queued. The flag can trail the io strand for a
  // moment, and dispatch() then drops what has no socket.
  if (!isReady_) return;
  core_->post([targetId, event = Wheel{x, y, dx, dy, modifiers}](Core& core) { core.coalesce(targetId, event); });
}

void CDPWheelInjector::stop() {
  if (stopped_) return;
  // Set at once, so a handshake result or socket loss already on its way changes nothing on the
  // main sequence.
  stopped_ = true;
  isReady_ = false;
  retry_.cancel();
  core_->post([](Core& core) {
    // Makes a later beginHandshake() on the strand refuse; closeSocket() then also ends an attempt
    // in progress.
    core.stopped = true;
    core.closeSocket();
  });
}

}  // namespace halcyte
