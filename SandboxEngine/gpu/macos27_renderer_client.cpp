#include "SandboxEngine/gpu/macos27_renderer_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "Platform/vm/descriptor_util.h"
#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte {
namespace {

namespace rp = renderer_protocol;
namespace vg = virtio_gpu;
using Clock = std::chrono::steady_clock;

constexpr const char* missingText = "Embedded GPU renderer is missing";
constexpr const char* outdatedText = "Embedded GPU renderer is outdated; rebuild the app with the current renderer";
constexpr const char* budgetText = "Renderer request budget exceeded or renderer stopped";
constexpr const char* malformedReplyText = "Malformed renderer reply";
constexpr const char* timedOutText = "GPU renderer timed out";
constexpr const char* stoppedText = "GPU renderer stopped";
constexpr const char* interruptedText = "GPU renderer connection interrupted";
constexpr const char* invalidatedText = "GPU renderer connection invalidated";
constexpr const char* malformedMessageText = "GPU renderer sent a malformed message";

// After the end of stream, how long the renderer's exit may take to show
// before the loss counts as an interruption of a still running renderer.
constexpr int exitGraceMilliseconds = 250;

// Room in the socket for the requests an upload keeps on the way, so that
// the strand's writes seldom find it full (the system's maximum may be lower).
constexpr int sendBufferBytes = 1 << 20;

// Requests written by one system call at most, and replies handed to the
// strand in one task at most.
constexpr std::size_t requestsPerWrite = 8;
constexpr std::size_t repliesPerTask = 64;

void signal(int eventFd) {
  std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

std::size_t sizeLimit(std::span<const std::uint8_t> command) {
  return vg::typeOf(command) == vg::cmdSubmit3D ? rp::maximumSubmitSize : rp::maximumCommandSize;
}

std::uint32_t expectedSuccess(std::uint32_t requestType) {
  switch (requestType) {
    case vg::cmdGetDisplayInfo: return vg::respOkDisplayInfo;
    case vg::cmdGetCapsetInfo: return vg::respOkCapsetInfo;
    case vg::cmdGetCapset: return vg::respOkCapset;
    default: return vg::respOkNoData;
  }
}

bool mayCarryFrame(std::uint32_t requestType) {
  return requestType == vg::cmdSetScanout || requestType == vg::cmdResourceFlush ||
         requestType == rp::cmdFrameCarrier || requestType == rp::cmdCaptureScanout;
}

// True when `reply` answers the request whose control header is `request`.
bool answers(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  if (reply.size() < rp::minimumReplySize || reply.size() > rp::maximumReplySize) return false;
  const std::uint32_t type = vg::typeOf(reply);
  const bool isError = type >= vg::respErrUnspec && type <= vg::respErrInvalidParameter;
  if (type != expectedSuccess(vg::typeOf(request)) && !isError) return false;
  const std::uint32_t fenced = vg::get32(request, vg::flagsOffset) & vg::flagFence;
  if (vg::get32(reply, vg::flagsOffset) != fenced) return false;
  if (vg::get32(reply, vg::contextOffset) != vg::get32(request, vg::contextOffset)) return false;
  if (vg::get32(reply, vg::ringOffset) != 0) return false;
  if (fenced && vg::get64(reply, vg::fenceOffset) != vg::get64(request, vg::fenceOffset)) return false;
  if (isError && reply.size() != vg::headerSize) return false;
  return true;
}

// Waits for the renderer's hello until `deadline`; true when it names this version.
bool handshake(int fd, Clock::time_point deadline) {
  RendererMessageReader reader;
  RendererMessage message;
  for (;;) {
    auto outcome = reader.read(fd, message);
    if (outcome == RendererReadOutcome::message) {
      return message.header.kind == rp::MessageKind::hello && message.header.requestId == 0 &&
             message.payload.size() == 4 && vg::get32(message.payload, 0) == rp::version;
    }
    if (outcome != RendererReadOutcome::wouldBlock) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

}  // namespace

RendererLaunch RendererLaunch::installed() {
  RendererLaunch launch;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  launch.executable = (ec ? std::filesystem::path(".") : self.parent_path()) / rp::executableName;
  return launch;
}

Result<std::shared_ptr<MacOS27RendererClient>, GPUError> MacOS27RendererClient::connect(const RendererLaunch& launch,
                                                                                       MainExecutor& timers,
                                                                                       WorkerPool& pool) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(launch.executable, ec) || ::access(launch.executable.c_str(), X_OK) != 0)
    return fail(GPUError::renderer(missingText));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(GPUError::renderer(outdatedText));
  UniqueFd host(pair[0]);
  (void)::setsockopt(host.get(), SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
  // Above the child's numbers, so the spawn's dup2 to 3 always clears close-on-exec.
  UniqueFd childEnd = descriptor::duplicateAbove(pair[1]);
  ::close(pair[1]);
  if (!childEnd) return fail(GPUError::renderer(outdatedText));

  SubprocessOptions options;
  options.argv.push_back(launch.executable.string());
  options.argv.insert(options.argv.end(), launch.arguments.begin(), launch.arguments.end());
  options.environment = launch.environment;
  options.inheritedDescriptors.push_back({childEnd.get(), rp::channelDescriptor});
  auto child = Subprocess::spawn(options);
  childEnd.reset();
  if (!child) {
    return fail(GPUError::renderer(child.error().error == SubprocessError::programNotFound ? missingText
                                                                                           : outdatedText));
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  if (!pidfd || !descriptor::setNonBlocking(host.get()) ||
      !handshake(host.get(), Clock::now() + launch.handshakeTimeLimit)) {
    // The Subprocess destructor kills and reaps a renderer that said nothing useful.
    return fail(GPUError::renderer(outdatedText));
  }
  std::shared_ptr<MacOS27RendererClient> client(
      new MacOS27RendererClient(timers, pool, std::move(*child), std::move(host), std::move(pidfd)));
  client->startReader();
  return client;
}

MacOS27RendererClient::MacOS27RendererClient(MainExecutor& timers, WorkerPool& pool, Subprocess child,
                                             UniqueFd socket, UniqueFd pidfd)
    : timers_(timers),
      queue_(pool, "io.halcyte.renderer.client"),
      child_(std::move(child)),
      socket_(std::move(socket)),
      pidfd_(std::move(pidfd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      roomWanted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MacOS27RendererClient::~MacOS27RendererClient() {
  // Nothing else holds the client now: the strand's tasks hold it weakly and
  // the reader thread not at all, so the state below is this thread's.
  if (!invalidated_) ::shutdown(socket_.get(), SHUT_RDWR);
  if (wake_) signal(wake_.get());
  if (reader_.joinable()) reader_.join();
  // A stopped client never touches the executor again: this may be a strand
  // task's last reference, after the owner's executor has gone.
  {
    std::lock_guard lock(timersMutex_);
    if (timersOpen_ && deadlineTimer_ != 0) timers_.cancelTimer(deadlineTimer_);
  }
  if (child_.running()) child_.terminate(std::chrono::milliseconds(500));
}

bool MacOS27RendererClient::onExecutorsMainThread() const {
  std::lock_guard lock(timersMutex_);
  return timersOpen_ && timers_.isMainThread();
}

bool MacOS27RendererClient::isRunning() const {
  std::lock_guard lock(statusMutex_);
  return running_;
}

void MacOS27RendererClient::startReader() {
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  SerialQueue::Executor strand = queue_.executor();
  // The thread is joined before the client's members go, so it may use the
  // descriptors and the flag below without holding the client.
  reader_ = std::thread([weak, strand, socket = socket_.get(), pidfd = pidfd_.get(), wake = wake_.get(),
                         roomWanted = roomWanted_.get(), awaitingRoom = &awaitingRoom_] {
    auto post = [&](std::function<void(MacOS27RendererClient&)> task) {
      asio::post(strand, [weak, task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
      });
    };
    auto stopWith = [&](std::string reason) { post([reason](MacOS27RendererClient& c) { c.stopOnQueue(reason); }); };
    // Replies read in one go reach the strand in one task.
    auto received = std::make_shared<std::vector<RendererMessage>>();
    auto deliver = [&] {
      if (received->empty()) return;
      post([messages = std::move(received)](MacOS27RendererClient& c) {
        for (auto& message : *messages) c.handleMessage(message);
      });
      received = std::make_shared<std::vector<RendererMessage>>();
    };
    RendererMessageReader reader;
    bool exited = false;
    for (;;) {
      const bool room = awaitingRoom->load();
      pollfd watched[4] = {{socket, static_cast<short>(room ? POLLIN | POLLOUT : POLLIN), 0},
                           {wake, POLLIN, 0},
                           {exited ? -1 : pidfd, POLLIN, 0},
                           {roomWanted, POLLIN, 0}};
      if (::poll(watched, 4, -1) < 0) {
        if (errno == EINTR) continue;
        stopWith(interruptedText);
        return;
      }
      if (watched[1].revents) return;
      if (watched[3].revents) {
        std::uint64_t drained;
        (void)!::read(roomWanted, &drained, sizeof drained);
      }
      // The renderer has gone; what it wrote before is still read, then the end of stream ends the loop.
      if (watched[2].revents) exited = true;
      if (room && (watched[0].revents & POLLOUT)) {
        awaitingRoom->store(false);
        post([](MacOS27RendererClient& c) { c.roomAvailable(); });
      }
      if (!(watched[0].revents & ~POLLOUT)) continue;
      for (;;) {
        RendererMessage message;
        auto outcome = reader.read(socket, message);
        if (outcome == RendererReadOutcome::message) {
          received->push_back(std::move(message));
          if (received->size() == repliesPerTask) deliver();
          continue;
        }
        deliver();
        if (outcome == RendererReadOutcome::wouldBlock) break;
        if (outcome == RendererReadOutcome::malformed) {
          stopWith(malformedMessageText);
          return;
        }
        if (!exited) {
          pollfd p{pidfd, POLLIN, 0};
          exited = ::poll(&p, 1, exitGraceMilliseconds) > 0;
        }
        stopWith(exited ? invalidatedText : interruptedText);
        return;
      }
    }
  });
}

void MacOS27RendererClient::execute(std::vector<std::uint8_t> command, Completion completion) {
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  asio::post(queue_.executor(), [weak, command = std::move(command), completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->send(std::move(command), std::move(completion));
  });
}

void MacOS27RendererClient::send(std::vector<std::uint8_t> command, Completion completion) {
  if (stopped_ || command.size() < rp::minimumCommandSize || command.size() > sizeLimit(command) ||
      pending_.size() >= maximumPendingRequests || pendingBytes_ + command.size() > maximumPendingBytes) {
    completion(fail(GPUError::renderer(budgetText)));
    return;
  }
  const std::uint64_t id = nextId_++;
  Pending entry;
  entry.completion = std::move(completion);
  entry.length = command.size();
  std::copy_n(command.begin(), vg::headerSize, entry.header);
  {
    // Closed: stop() has been called, and its task, on its way, fails this
    // request with its reason; no timer watches it meanwhile.
    std::lock_guard lock(timersMutex_);
    if (timersOpen_) entry.deadline = timers_.now() + requestTimeLimit;
  }
  pending_.emplace(id, std::move(entry));
  pendingBytes_ += command.size();

  Outgoing& outgoing = outgoing_.emplace_back();
  rp::encodeHeader({static_cast<std::uint32_t>(command.size()), rp::MessageKind::command, id},
                   std::span<std::uint8_t, rp::messageHeaderSize>(outgoing.header));
  outgoing.command = std::move(command);
  outgoing.id = id;
  if (!awaitingRoom_.load()) writeOutgoing();

  armDeadline();
}

// Writes the queued requests, several per system call, until none is left or
// the socket is full; then the reader thread watches for room.
void MacOS27RendererClient::writeOutgoing() {
  while (!outgoing_.empty() && !invalidated_) {
    std::array<iovec, 2 * requestsPerWrite> pieces;
    std::size_t count = 0;
    for (std::size_t i = 0; i < outgoing_.size() && i < requestsPerWrite; ++i) {
      Outgoing& o = outgoing_[i];
      if (o.written < sizeof o.header) pieces[count++] = {o.header + o.written, sizeof o.header - o.written};
      const std::size_t into = o.written > sizeof o.header ? o.written - sizeof o.header : 0;
      pieces[count++] = {o.command.data() + into, o.command.size() - into};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitingRoom_.store(true);
        signal(roomWanted_.get());
        return;
      }
      const std::string error = std::system_category().message(errno);
      gpuSystemLog("[GPU renderer] request failed: " + error);
      finish(outgoing_.front().id, fail(GPUError::renderer(error)));
      // Part of a message may have gone out, so the stream can carry nothing more.
      stopOnQueue(interruptedText);
      return;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      Outgoing& o = outgoing_.front();
      const std::size_t taken = std::min(left, o.size() - o.written);
      o.written += taken;
      left -= taken;
      if (o.written < o.size()) break;
      // Kept for the reply, which hands the buffer back to the sender.
      if (auto it = pending_.find(o.id); it != pending_.end()) it->second.buffer = std::move(o.command);
      outgoing_.pop_front();
    }
  }
}

void MacOS27RendererClient::roomAvailable() {
  if (!awaitingRoom_.load()) writeOutgoing();
}

void MacOS27RendererClient::finish(std::uint64_t id, Result<Reply, GPUError> result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // already finished, timed out or failed by a stop
  Completion completion = std::move(it->second.completion);
  pendingBytes_ -= it->second.length;
  pending_.erase(it);
  completion(std::move(result));
}

void MacOS27RendererClient::handleMessage(RendererMessage& message) {
  if (stopped_) return;
  const auto kind = message.header.kind;
  if (kind != rp::MessageKind::reply && kind != rp::MessageKind::frameReply && kind != rp::MessageKind::error) {
    stopOnQueue(malformedMessageText);
    return;
  }
  auto it = pending_.find(message.header.requestId);
  if (it == pending_.end()) return;  // a late answer; its descriptor closes with the message
  const std::uint64_t id = it->first;
  if (kind == rp::MessageKind::error) {
    finish(id, fail(GPUError::renderer(std::string(message.payload.begin(), message.payload.end()))));
    return;
  }
  std::span<const std::uint8_t> bytes(message.payload);
  std::span<const std::uint8_t> request(it->second.header);
  std::shared_ptr<const GPUFrame> frame;
  if (kind == rp::MessageKind::frameReply) {
    auto info = rp::decodeFrameInfo(bytes);
    // A frame where none may come is refused before anything is mapped.
    if (!info || !mayCarryFrame(vg::typeOf(request))) {
      finish(id, fail(GPUError::renderer(malformedReplyText)));
      return;
    }
    auto adopted = GPUFrame::adopt(std::move(message.descriptor), *info);
    if (!adopted) {
      finish(id, fail(GPUError::renderer(malformedReplyText)));
      return;
    }
    frame = std::move(*adopted);
    bytes = bytes.subspan(rp::frameInfoSize);
  }
  if (!answers(request, bytes)) {
    finish(id, fail(GPUError::renderer(malformedReplyText)));
    return;
  }
  // A plain reply is the whole payload, which then moves instead of being copied.
  Reply reply{frame ? std::vector<std::uint8_t>(bytes.begin(), bytes.end()) : std::move(message.payload),
              std::move(frame), std::move(it->second.buffer)};
  finish(id, std::move(reply));
}

void MacOS27RendererClient::stop() { stop(stoppedText); }

void MacOS27RendererClient::stop(std::string reason) {
  {
    std::lock_guard lock(timersMutex_);
    if (timersOpen_ && deadlineTimer_ != 0) timers_.cancelTimer(deadlineTimer_);
    timersOpen_ = false;
    deadlineTimer_ = 0;
  }
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  asio::post(queue_.executor(), [weak, reason = std::move(reason)] {
    if (auto self = weak.lock()) self->stopOnQueue(reason);
  });
}

void MacOS27RendererClient::stopOnQueue(const std::string& reason) {
  if (!stopped_) gpuSystemLog("[GPU renderer] " + reason);
  failEverything(reason);
  invalidate();
}

void MacOS27RendererClient::failEverything(const std::string& reason) {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(statusMutex_);
    running_ = false;
  }
  // Nothing is left to watch.
  {
    std::lock_guard lock(timersMutex_);
    if (timersOpen_ && deadlineTimer_ != 0) timers_.cancelTimer(deadlineTimer_);
    deadlineTimer_ = 0;
  }
  auto taken = std::move(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  for (auto& [id, entry] : taken) entry.completion(fail(GPUError::renderer(reason)));
}

void MacOS27RendererClient::invalidate() {
  if (invalidated_) return;
  invalidated_ = true;
  outgoing_.clear();
  // The renderer sees the end of stream and exits; one that does not answer
  // is ended here. The child stays unreaped until the destructor, so its pid
  // cannot have been reused.
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (child_.running()) ::kill(child_.pid(), SIGTERM);
}

// Starts the one deadline timer for the oldest pending request, unless one is
// armed already: an earlier timer that finds its request answered arms the next.
void MacOS27RendererClient::armDeadline() {
  std::lock_guard lock(timersMutex_);
  if (!timersOpen_ || deadlineTimer_ != 0 || stopped_ || pending_.empty()) return;
  const auto delay = std::max<MainExecutor::Duration>(pending_.begin()->second.deadline - timers_.now(),
                                                      MainExecutor::Duration::zero());
  // The timer holds only a weak reference: it may outlive the client and its
  // worker pool, so it must not keep a strand of that pool.
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  deadlineTimer_ = timers_.startTimer(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_.executor(), [weak] {
      if (auto self = weak.lock()) self->deadlineReached();
    });
  });
}

void MacOS27RendererClient::deadlineReached() {
  bool reached;
  {
    std::lock_guard lock(timersMutex_);
    if (!timersOpen_) return;
    deadlineTimer_ = 0;  // this timer has fired
    if (stopped_) return;
    reached = !pending_.empty() && pending_.begin()->second.deadline <= timers_.now();
  }
  if (reached) {
    failEverything(timedOutText);
    invalidate();
    return;
  }
  armDeadline();
}

}  // namespace halcyte
