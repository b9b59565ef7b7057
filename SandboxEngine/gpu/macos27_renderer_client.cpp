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
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>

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

// One request on its way to the socket: the message header and the command,
// kept alive until the write completes.
struct MacOS27RendererClient::Outgoing {
  std::array<std::uint8_t, rp::messageHeaderSize> header{};
  std::vector<std::uint8_t> command;
  std::uint64_t id = 0;
};

Result<std::shared_ptr<MacOS27RendererClient>, GPUError> MacOS27RendererClient::connect(const RendererLaunch& launch,
                                                                                       MainExecutor& timers,
                                                                                       WorkerPool& pool) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(launch.executable, ec) || ::access(launch.executable.c_str(), X_OK) != 0)
    return fail(GPUError::renderer(missingText));

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(GPUError::renderer(outdatedText));
  UniqueFd host(pair[0]);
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
      socketFd_(socket.get()),
      descriptor_(std::make_unique<Descriptor>(queue_.executor(), socket.release())),
      pidfd_(std::move(pidfd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MacOS27RendererClient::~MacOS27RendererClient() {
  // Nothing else holds the client now: the strand's tasks hold it weakly and
  // the reader thread not at all, so the state below is this thread's.
  if (!invalidated_) ::shutdown(socketFd_, SHUT_RDWR);
  if (wake_) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (deadlineTimer_ != 0) timers_.cancelTimer(deadlineTimer_);
  std::error_code ignored;
  descriptor_->close(ignored);
  if (child_.running()) child_.terminate(std::chrono::milliseconds(500));
}

bool MacOS27RendererClient::isRunning() const {
  std::lock_guard lock(statusMutex_);
  return running_;
}

void MacOS27RendererClient::startReader() {
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  SerialQueue::Executor strand = queue_.executor();
  reader_ = std::thread([weak, strand, socket = socketFd_, pidfd = pidfd_.get(), wake = wake_.get()] {
    auto post = [&](std::function<void(MacOS27RendererClient&)> task) {
      asio::post(strand, [weak, task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
      });
    };
    auto stopWith = [&](std::string reason) { post([reason](MacOS27RendererClient& c) { c.stopOnQueue(reason); }); };
    RendererMessageReader reader;
    bool exited = false;
    for (;;) {
      pollfd watched[3] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
      if (::poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        stopWith(interruptedText);
        return;
      }
      if (watched[1].revents) return;
      // The renderer has gone; what it wrote before is still read, then the end of stream ends the loop.
      if (watched[2].revents) exited = true;
      if (!watched[0].revents) continue;
      for (;;) {
        auto message = std::make_shared<RendererMessage>();
        auto outcome = reader.read(socket, *message);
        if (outcome == RendererReadOutcome::message) {
          post([message](MacOS27RendererClient& c) { c.handleMessage(*message); });
          continue;
        }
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
  entry.deadline = timers_.now() + requestTimeLimit;
  pending_.emplace(id, std::move(entry));
  pendingBytes_ += command.size();

  auto outgoing = std::make_shared<Outgoing>();
  rp::encodeHeader({static_cast<std::uint32_t>(command.size()), rp::MessageKind::command, id}, outgoing->header);
  outgoing->command = std::move(command);
  outgoing->id = id;
  outgoing_.push_back(std::move(outgoing));
  if (!writing_) writeNext();

  armDeadline();
}

void MacOS27RendererClient::writeNext() {
  if (outgoing_.empty() || invalidated_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto outgoing = outgoing_.front();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(outgoing->header), asio::buffer(outgoing->command)};
  std::weak_ptr<MacOS27RendererClient> weak = weak_from_this();
  asio::async_write(*descriptor_, buffers, [weak, outgoing](std::error_code ec, std::size_t) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->outgoing_.empty()) self->outgoing_.pop_front();
    if (ec) {
      if (ec != asio::error::operation_aborted && !self->stopped_) {
        gpuSystemLog("[GPU renderer] request failed: " + ec.message());
        self->finish(outgoing->id, fail(GPUError::renderer(ec.message())));
      }
      // Part of a message may have gone out, so the stream can carry nothing more.
      self->stopOnQueue(interruptedText);
      return;
    }
    // Kept for the reply, which hands the buffer back to the sender.
    if (auto it = self->pending_.find(outgoing->id); it != self->pending_.end())
      it->second.buffer = std::move(outgoing->command);
    self->writeNext();
  });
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
  if (deadlineTimer_ != 0) timers_.cancelTimer(deadlineTimer_);
  deadlineTimer_ = 0;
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
  ::shutdown(socketFd_, SHUT_RDWR);
  if (child_.running()) ::kill(child_.pid(), SIGTERM);
}

// Starts the one deadline timer for the oldest pending request, unless one is
// armed already: an earlier timer that finds its request answered arms the next.
void MacOS27RendererClient::armDeadline() {
  if (deadlineTimer_ != 0 || stopped_ || pending_.empty()) return;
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
  deadlineTimer_ = 0;  // this timer has fired
  if (stopped_) return;
  if (!pending_.empty() && pending_.begin()->second.deadline <= timers_.now()) {
    failEverything(timedOutText);
    invalidate();
    return;
  }
  armDeadline();
}

}  // namespace halcyte
