/*
 * Carries virtio GPU requests from the guest's queues to the renderer, and hands frames and
 * cursors to observers. The device queue holds the pending requests, pictures and observers; the
 * processing queue holds processor_ and makes the renderer calls. A control request goes through
 * intake(), processControl(), finished() and complete(), which returns its element and reads the
 * queues again; cursor requests take a parallel path. Requests carry the generation they were
 * taken in, so results from before a reset or stop are dropped. stateMutex_ guards stopped_,
 * paused_ and generation_ across threads.
 */
#include "SandboxEngine/gpu/macos27_gpu_session.h"

#include <future>
#include <set>
#include <string>

#include "Platform/core/log.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte {
namespace {

namespace vg = virtio_gpu;
namespace rp = renderer_protocol;

constexpr const char* kMacos27GpuSessionTag = "GPU";
constexpr std::uint32_t cmdUpdateCursor = 0x300;
constexpr std::uint32_t cmdMoveCursor = 0x301;
constexpr std::uint32_t eventDisplay = 1;
constexpr std::uint32_t capsetCount = 2;
constexpr std::int64_t maximumSide = 8192;
// A limit apart from the sides: 8192 x 4096 is exactly this many, so 8192 x 8192 passes both side
// checks and still fails this one.
constexpr std::int64_t maximumPixels = 33554432;

std::string numberList(std::span<const std::uint8_t> request) {
  // The twelve words at 24...68, as far as the request holds them.
  std::string text = "[";
  // A 40-byte request gives the four words at 24 to 36; one shorter than 28 bytes gives "[]".
  for (std::size_t at = 24; at < 72 && at + 4 <= request.size(); at += 4) {
    if (at > 24) text += ", ";
    text += std::to_string(vg::get32(request, at));
  }
  return text + "]";
}

void logErrorResponse(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  const std::uint32_t type = vg::typeOf(request);
  if (type == vg::cmdResourceCreate3D) logLine(kMacos27GpuSessionTag, "Resource fields: " + numberList(request));
  if (type == vg::cmdTransferFromHost3D) logLine(kMacos27GpuSessionTag, "Transfer fields: " + numberList(request));
  // firstWord is read only when bytes 32 to 35 exist; a shorter request logs 0 in its place.
  logLine(kMacos27GpuSessionTag, "Rejected command type=" + std::to_string(type) +
                    " context=" + std::to_string(vg::get32(request, vg::contextOffset)) +
                    " bytes=" + std::to_string(request.size()) +
                    " firstWord=" + std::to_string(request.size() >= 36 ? vg::get32(request, 32) : 0) +
                    " response=" + std::to_string(vg::typeOf(reply)));
}

// The reply to a request whose processing failed: its header as an
// ERR_UNSPEC, keeping the fence flag, fence id and context.
std::vector<std::uint8_t> errorReply(std::span<const std::uint8_t> request) {
  // Precondition: the request holds at least headerSize bytes, since the copy does not check. It
  // also brings the fence id and context across.
  std::vector<std::uint8_t> reply(request.begin(), request.begin() + vg::headerSize);
  vg::put32(vg::respErrUnspec, 0, reply);
  vg::put32(vg::get32(request, vg::flagsOffset) & vg::flagFence, vg::flagsOffset, reply);
  vg::put32(0, vg::ringOffset, reply);
  return reply;
}

// The sides are bounded before they are multiplied, so the product cannot overflow. The width must
// be a multiple of 8, the height need not be. A 1920 x 1080 output at x = 6272 just fits, ending
// at 8192; at x = 6273 it is refused.
bool validOutput(const MacOS27GPUSession::OutputGeometry& o) {
  return o.x >= 0 && o.y >= 0 && o.width >= 64 && o.width <= maximumSide && o.height >= 64 &&
         o.height <= maximumSide && o.width % 8 == 0 && o.width * o.height <= maximumPixels &&
         o.x + o.width <= maximumSide && o.y + o.height <= maximumSide;
}

// Edges that only touch do not count: with one output at x = 0, 1920 wide, and another at x =
// 1920, the test 1920 < 1920 fails and the two are apart.
bool overlap(const MacOS27GPUSession::OutputGeometry& a, const MacOS27GPUSession::OutputGeometry& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

// One scanout's view of the device.
class MacOS27GPUSession::OutputSession final : public HostGraphicsSession {
 public:
  // The strong reference to the parent means that an output session still held by a window keeps
  // the whole device session alive.
  OutputSession(std::shared_ptr<MacOS27GPUSession> parent, std::uint32_t index,
                std::function<void(std::int64_t, std::int64_t)> onResize)
      : parent_(std::move(parent)), index_(index), onResize_(std::move(onResize)) {}

  std::string backendName() const override { return parent_->backendName(); }
  std::int64_t outputCapacity() const override { return 1; }
  bool isRendererRunning() const override { return parent_->isRendererRunning(); }
  std::int64_t deliveredFrameCount() const override { return count(&Counters::outputFrames); }
  std::int64_t deliveredCursorCount() const override { return count(&Counters::outputCursors); }
  std::int64_t cursorMoveCount() const override { return count(&Counters::outputMoves); }
  void logResourceUsage() override { parent_->logResourceUsage(); }
  void observeFrames(FrameObserver observer) override {
    parent_->installOutputFrameObserver(index_, std::move(observer));
  }
  void observeCursor(CursorObserver observer) override {
    parent_->installOutputCursorObserver(index_, std::move(observer));
  }
  void resizeDisplay(std::int64_t width, std::int64_t height) override {
    // Without a callback the request is dropped; an output does not resize the shared device
    // itself.
    if (onResize_) onResize_(width, height);
  }
  // Detaches this output's observers only. The renderer and device go on, since other scanouts may
  // be using them.
  void stop() override { parent_->removeOutputObservers(index_); }

 private:
  // The member pointer selects which per-output map to read, so three counters share one locked
  // lookup. An output with nothing delivered reads 0 and gains no entry.
  std::int64_t count(std::map<std::uint32_t, std::int64_t> Counters::*map) const {
    std::lock_guard lock(parent_->frameCounterMutex_);
    auto& counts = parent_->counters_.*map;
    auto it = counts.find(index_);
    return it == counts.end() ? 0 : it->second;
  }

  std::shared_ptr<MacOS27GPUSession> parent_;
  std::uint32_t index_;
  std::function<void(std::int64_t, std::int64_t)> onResize_;
};

MacOS27GPUSession::MacOS27GPUSession(WorkerPool& pool, std::uint32_t scanoutCount)
    : scanoutCount_(scanoutCount),
      deviceQueue_(pool, "io.halcyte.gpu.device"),
      processingQueue_(pool, "io.halcyte.gpu.processing") {}

// Fallback for a session dropped without stop(). It cannot call stopOnDevice(), because
// shared_from_this() throws once the last reference is gone.
MacOS27GPUSession::~MacOS27GPUSession() {
  std::lock_guard lock(stateMutex_);
  if (stopped_) return;
  if (renderer_.stop) renderer_.stop();
  if (device_.transport) device_.transport->close();
}

// Connects the renderer first, then makes the device, then sets up the processor on the processing
// queue. Blocks the caller until the renderer has accepted the display size or something has
// failed.
Result<std::shared_ptr<MacOS27GPUSession>, GPUError> MacOS27GPUSession::create(std::int64_t width, std::int64_t height,
                                                                               std::int64_t scanoutCount,
                                                                               Dependencies dependencies) {
  // Both sides are bounded before the product is formed, so huge arguments cannot overflow the
  // multiplication.
  if (width < 1 || width > maximumSide || height < 1 || height > maximumSide || width * height > maximumPixels ||
      scanoutCount < 1 || scanoutCount > maximumScanouts)
    return fail(GPUError::device("Invalid GPU dimensions"));
  WorkerPool& pool = dependencies.pool ? *dependencies.pool : WorkerPool::shared();
  std::shared_ptr<MacOS27GPUSession> session(new MacOS27GPUSession(pool, static_cast<std::uint32_t>(scanoutCount)));
  auto renderer = dependencies.connectRenderer();
  if (!renderer) return fail(renderer.error());
  session->renderer_ = std::move(*renderer);
  session->displaySize_ = {width, height};
  auto device = dependencies.makeDevice(session->deviceQueue_, session->scanoutCount_);
  if (!device) {
    // The renderer is already connected and has to be stopped. With no device yet there is no
    // request or observer to race with, so this is called directly rather than posted.
    session->stopOnDevice(nullptr);
    return fail(device.error());
  }
  session->device_ = std::move(*device);
  session->hasDevice_ = true;
  // Weak, because the session owns the transport: a strong reference back would keep both alive
  // for good.
  session->device_.transport->setDelegate(std::weak_ptr<VirtioGpuTransportDelegate>(session));

  std::promise<Result<void, GPUError>> setUp;
  // setUp is captured by reference, which holds up because get() below waits for it. Each path out
  // of this closure therefore has to set the value exactly once: a path that forgets leaves the
  // caller waiting forever, and a second set_value() throws.
  session->processingQueue_.post([&setUp, session, width, height, options = dependencies.processorOptions] {
    std::weak_ptr<MacOS27GPUSession> weak = session;
    auto onFrame = [weak](std::uint32_t scanout, std::shared_ptr<const GPUFrame> frame) {
      auto self = weak.lock();
      if (!self) return;
      // Stamps the frame with the generation being processed, not the newest one, so that a frame
      // from before a reset is recognized as old in deliverFrame().
      const std::uint64_t generation = self->processingGeneration_;
      self->deviceQueue_.post([weak, generation, scanout, frame = std::move(frame)]() mutable {
        if (auto s = weak.lock()) s->deliverFrame(generation, scanout, std::move(frame));
      });
    };
    auto processor = RendererCommandProcessor::create(session->renderer_.exchange, session->renderer_.stopTransport,
                                                      onFrame, options);
    if (!processor) return setUp.set_value(fail(processor.error()));
    if (auto counted = (*processor)->setScanoutCount(session->scanoutCount_); !counted)
      return setUp.set_value(fail(counted.error()));
    session->processor_ = std::move(*processor);
    auto sized = session->sendPrivate(rp::cmdSetDisplaySize,
                                      {{24, static_cast<std::uint32_t>(width)}, {28, static_cast<std::uint32_t>(height)}},
                                      32, "Display initialization failed");
    if (!sized) {
      session->processor_.reset();
      return setUp.set_value(fail(sized.error()));
    }
    setUp.set_value({});
  });
  auto outcome = setUp.get_future().get();
  if (!outcome) {
    // Only posts the shutdown. The posted closure holds the session, so returning the error here
    // does not cut the shutdown short.
    session->stop();
    return fail(outcome.error());
  }
  return session;
}

// Sends a command of the session's own rather than the guest's. `words` pairs a byte offset with
// the value stored there. Runs on the processing queue and needs processor_ set, which callers
// check first. A reply of any type but respOkNoData counts as a refusal and fails with the text in
// `refusal`.
Result<void, GPUError> MacOS27GPUSession::sendPrivate(
    std::uint32_t type, std::initializer_list<std::pair<std::size_t, std::uint32_t>> words, std::size_t length,
    const char* refusal) {
  auto command = vg::makeCommand(type, length);
  for (auto [at, value] : words) vg::put32(value, at, command);
  auto reply = processor_->request(std::move(command));
  if (!reply) return fail(reply.error());
  if (vg::typeOf(*reply) != vg::respOkNoData) return fail(GPUError::probe(refusal));
  return {};
}

// Four 32-bit words: pending events, event clear, scanouts and capability sets. With three
// scanouts and a display change they read 1, 0, 3, 2.
VirtioGpuTransport::Configuration MacOS27GPUSession::configurationSpace(bool displayChanged) const {
  VirtioGpuTransport::Configuration space{};
  vg::put32(displayChanged ? eventDisplay : 0, 0, space);
  vg::put32(0, 4, space);
  vg::put32(scanoutCount_, 8, space);
  vg::put32(capsetCount, 12, space);
  return space;
}

// True only for the moment of the call, since a reset or stop may follow as soon as the lock is
// released. On the device queue, where results come back, it tells whether they still matter.
bool MacOS27GPUSession::current(std::uint64_t generation) const {
  std::lock_guard lock(stateMutex_);
  return !stopped_ && generation_ == generation;
}

bool MacOS27GPUSession::isRendererRunning() const { return renderer_.isRunning && renderer_.isRunning(); }

std::int64_t MacOS27GPUSession::deliveredFrameCount() const {
  std::lock_guard lock(frameCounterMutex_);
  return counters_.frames;
}
std::int64_t MacOS27GPUSession::deliveredCursorCount() const {
  std::lock_guard lock(frameCounterMutex_);
  return counters_.cursors;
}
std::int64_t MacOS27GPUSession::cursorMoveCount() const {
  std::lock_guard lock(frameCounterMutex_);
  return counters_.moves;
}

void MacOS27GPUSession::logResourceUsage() {
  // processor_ is touched on the processing queue only, hence the post. The weak reference keeps a
  // log request from prolonging the session's life.
  processingQueue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->processor_) self->processor_->logResourceUsage();
  });
}

void MacOS27GPUSession::addDevice(VirtualMachineConfiguration& configuration) {
  if (device_.addToConfiguration) device_.addToConfiguration(configuration);
}

// `body` runs on the device queue, not on the caller's thread. It sees the size last asked for,
// which the renderer may not have confirmed yet.
void MacOS27GPUSession::readDisplaySize(std::function<void(std::int64_t, std::int64_t)> body) {
  deviceQueue_.post([self = shared_from_this(), body = std::move(body)] {
    body(self->displaySize_.first, self->displaySize_.second);
  });
}

// Passes through device, processing and device queue in turn, so `done` runs after the requests
// taken before it have been processed and their results handed back. Intake started by those
// results may still be under way.
void MacOS27GPUSession::barrier(std::function<void()> done) {
  deviceQueue_.post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->processingQueue_.post([self, done = std::move(done)]() mutable {
      self->deviceQueue_.post(std::move(done));
    });
  });
}

// Request intake

void MacOS27GPUSession::didReceiveNotification(std::uint32_t queue) {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_) return;
  }
  // Remembered so that drainAgain() can come back for elements that intake() leaves behind when it
  // reaches a limit.
  notifiedQueues_[queue] = true;
  intake(queue);
}

// Takes elements until the queue is empty or a limit is reached. An element that is refused goes
// back with nothing written to it, and the loop moves on to the next one, so one bad request does
// not block those behind it.
void MacOS27GPUSession::intake(std::uint32_t queue) {
  if (!device_.transport) return;
  while (pending_.size() < maximumPendingRequests) {
    // Leaves further elements waiting in the queue, whereas a request that would exceed
    // maximumPendingBytes below is handed back unprocessed.
    if (pendingBytes_ > intakePauseBytes) return;
    Element element = device_.transport->nextElement(queue);
    if (!element) return;
    const std::uint64_t n = element->readableByteCount();
    if (queue == VirtioGpuTransport::cursorQueue) {
      // An element of another size, over the budget or unreadable falls through to be returned.
      // Once takeCursor() has the element, it is responsible for returning it.
      if (n == cursorRequestSize && pendingBytes_ <= maximumPendingBytes - cursorRequestSize) {
        if (auto bytes = element->readExactly(cursorRequestSize)) {
          takeCursor(std::move(*bytes), std::move(element));
          continue;
        }
      }
      element->returnToQueue();
      continue;
    }
    if (queue != VirtioGpuTransport::controlQueue || n < minimumControlSize || n > maximumControlSize ||
        pendingBytes_ + n > maximumPendingBytes) {
      element->returnToQueue();
      continue;
    }
    auto bytes = element->readExactly(static_cast<std::size_t>(n));
    if (!bytes) {
      element->returnToQueue();
      continue;
    }
    // forgetRequests() does not reset this counter, so a late result for a dropped request cannot
    // match the id of a newer one.
    const std::uint64_t id = nextRequest_++;
    pending_.emplace(id, std::move(element));
    pendingBytes_ += n;
    std::uint64_t generation;
    {
      std::lock_guard lock(stateMutex_);
      generation = generation_;
    }
    // The memory's generation is a counter separate from generation_. It is read as the request
    // leaves its queue, so that after a reset the request's transfers fail instead of touching the
    // restarted guest's memory.
    const std::uint64_t epoch = device_.transport->guestMemory().generation();
    processingQueue_.post([self = shared_from_this(), generation, epoch, bytes = std::move(*bytes), id, n]() mutable {
      self->processControl(generation, epoch, std::move(bytes), id, n);
    });
  }
}

// Runs on the processing queue and posts an answer in every case: the renderer's own reply, or an
// error header when forwarding failed or the processor is gone.
void MacOS27GPUSession::processControl(std::uint64_t generation, std::uint64_t epoch, Bytes bytes, std::uint64_t id,
                                       std::uint64_t n) {
  processingGeneration_ = generation;
  // Stands as the result when a stop has already cleared processor_ while this request was still
  // queued.
  Result<Bytes, GPUError> reply = fail(GPUError::device("Renderer stopped"));
  if (processor_) {
    auto& memory = device_.transport->guestMemory();
    reply = processor_->forward(bytes, memory.reader(epoch), memory.writer(epoch));
  }
  Bytes answer;
  if (reply) {
    answer = std::move(*reply);
    // An error reply from the renderer is still a reply: it is logged and goes to the guest
    // unchanged.
    if (vg::typeOf(answer) >= vg::firstErrorResponse) logErrorResponse(bytes, answer);
  } else {
    answer = errorReply(bytes);
    // A failure after a reset or stop is a consequence of it, so it is not logged; finished()
    // drops the answer as well.
    if (current(generation)) logLine(kMacos27GpuSessionTag, "Request failed: " + reply.error().description());
  }
  deviceQueue_.post([self = shared_from_this(), generation, id, n, answer = std::move(answer)]() mutable {
    self->finished(generation, id, n, std::move(answer));
  });
}

void MacOS27GPUSession::finished(std::uint64_t generation, std::uint64_t id, std::uint64_t n, Bytes reply) {
  bool paused;
  {
    std::lock_guard lock(stateMutex_);
    // Leaves before the subtraction below: forgetRequests() sets pendingBytes_ to zero on a reset
    // or stop, and taking n off again would spoil the count for newer requests.
    if (stopped_ || generation_ != generation) return;
    paused = paused_;
  }
  if (!pending_.count(id)) return;
  // The bytes are given back even while paused, but the element keeps its place in pending_, and
  // so counts against maximumPendingRequests, until complete() runs.
  pendingBytes_ -= n;
  if (paused) {
    // Kept until willResume(), so that the guest's queue gets no answers during a pause.
    completions_[id] = std::move(reply);
  } else {
    complete(id, reply);
  }
}

void MacOS27GPUSession::complete(std::uint64_t id, const Bytes& reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Taken out of pending_ before the element is returned, so that the next intake() already finds
  // the place free.
  Element element = std::move(it->second);
  pending_.erase(it);
  // A reply that does not fit is not written at all.
  if (element->writableByteCount() >= reply.size()) (void)element->write(reply);
  element->returnToQueue();
  // Posted rather than called, so that intake() does not run in the middle of willResume()'s loop
  // over the held answers.
  deviceQueue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drainAgain();
  });
}

void MacOS27GPUSession::drainAgain() {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_ || paused_) return;
  }
  if (!hasDevice_) return;
  // Intake may stop the device (a broken ring), which empties the map.
  std::vector<std::uint32_t> queues;
  for (auto& [queue, notified] : notifiedQueues_) queues.push_back(queue);
  for (auto queue : queues) intake(queue);
}

// Cursor requests

void MacOS27GPUSession::takeCursor(Bytes bytes, Element element) {
  const std::uint32_t type = vg::typeOf(bytes);
  const std::uint32_t scanout = vg::get32(bytes, 24);
  // Other types and scanouts out of range go back before they take an id or any of the budget, so
  // there is nothing to undo.
  if ((type != cmdUpdateCursor && type != cmdMoveCursor) || scanout >= scanoutCount_) {
    element->returnToQueue();
    return;
  }
  const std::uint64_t id = nextRequest_++;
  pending_.emplace(id, std::move(element));
  // Charged at the fixed size intake() has just checked; finishedCursor() gives back the same
  // amount.
  pendingBytes_ += cursorRequestSize;
  std::uint64_t generation;
  {
    std::lock_guard lock(stateMutex_);
    generation = generation_;
  }
  const std::uint64_t epoch = device_.transport->guestMemory().generation();
  processingQueue_.post([self = shared_from_this(), generation, epoch, bytes = std::move(bytes), id, scanout]() mutable {
    self->processCursor(generation, epoch, std::move(bytes), id, scanout);
  });
}

// Fetches an image only for an update that names a resource. A move, an update with resource 0 and
// a failed fetch all leave `cursor` empty; for an update, finishedCursor() takes that as no cursor
// shown.
void MacOS27GPUSession::processCursor(std::uint64_t generation, std::uint64_t epoch, Bytes bytes, std::uint64_t id,
                                      std::uint32_t scanout) {
  const std::uint32_t type = vg::typeOf(bytes);
  const std::uint32_t resource = vg::get32(bytes, 40);
  std::optional<HostGPUCursor> cursor;
  if (type == cmdUpdateCursor && resource != 0) {
    Result<HostGPUCursor, GPUError> made = fail(GPUError::device("Renderer stopped"));
    if (processor_) {
      auto image = processor_->cursorImage(resource, device_.transport->guestMemory().reader(epoch));
      if (!image) {
        made = fail(image.error());
      } else {
        const int hotX = static_cast<int>(vg::get32(bytes, 44));
        const int hotY = static_cast<int>(vg::get32(bytes, 48));
        // Compares the unsigned words, not the ints above: 0xFFFFFFFF becomes -1 as an int and
        // would pass a plain less-than test.
        if (vg::get32(bytes, 44) < static_cast<std::uint32_t>(image->width) &&
            vg::get32(bytes, 48) < static_cast<std::uint32_t>(image->height))
          made = HostGPUCursor{std::move(image->rgba), image->width, image->height, hotX, hotY};
        else
          made = fail(GPUError::device("Invalid cursor hotspot"));
      }
    }
    if (made) {
      cursor = std::move(*made);
    } else {
      logLine(kMacos27GpuSessionTag, "Cursor update failed: " + made.error().description());
    }
  }
  deviceQueue_.post([self = shared_from_this(), generation, id, type, scanout, cursor = std::move(cursor)]() mutable {
    self->finishedCursor(generation, id, type, scanout, std::move(cursor));
  });
}

void MacOS27GPUSession::finishedCursor(std::uint64_t generation, std::uint64_t id, std::uint32_t type,
                                       std::uint32_t scanout, std::optional<HostGPUCursor> cursor) {
  bool paused;
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_ || generation_ != generation) return;
    paused = paused_;
  }
  if (!pending_.count(id)) return;
  pendingBytes_ -= cursorRequestSize;
  // An update without an image erases the stored cursor and tells observers that none is shown. It
  // is not counted as delivered, but its element is still returned below.
  if (type == cmdUpdateCursor) {
    if (cursor) {
      std::lock_guard lock(frameCounterMutex_);
      ++counters_.cursors;
      ++counters_.outputCursors[scanout];
    }
    if (cursor) {
      outputCursors_[scanout] = *cursor;
    } else {
      outputCursors_.erase(scanout);
    }
    if (scanout == 0) {
      // Scanout 0 also serves as the picture of the session as a whole, for the observer set
      // through observeCursor().
      latestCursor_ = cursor;
      if (!paused && cursorObserver_) cursorObserver_(cursor);
    }
    if (!paused) {
      if (auto it = outputCursorObservers_.find(scanout); it != outputCursorObservers_.end() && it->second)
        it->second(cursor);
    }
  } else {
    // A move changes the counters only; no position is passed on to observers.
    std::lock_guard lock(frameCounterMutex_);
    ++counters_.moves;
    ++counters_.outputMoves[scanout];
  }
  if (paused) {
    // Cursor requests get no reply bytes, so an empty entry is enough to have willResume() return
    // the element.
    completions_[id] = {};
  } else {
    complete(id, {});
  }
}

// Frames and observers

void MacOS27GPUSession::deliverFrame(std::uint64_t generation, std::uint32_t scanout,
                                     std::shared_ptr<const GPUFrame> frame) {
  bool paused;
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_ || generation_ != generation) return;
    paused = paused_;
  }
  {
    // Released before the observers run, so that an observer may read the counters without
    // deadlocking.
    std::lock_guard lock(frameCounterMutex_);
    ++counters_.frames;
    ++counters_.outputFrames[scanout];
  }
  // Stored even while paused: willResume() shows the latest frame, and those it replaced are
  // counted but not shown.
  outputFrames_[scanout] = frame;
  if (scanout == 0) {
    latestFrame_ = frame;
    if (!paused && observer_) observer_(frame);
  }
  if (paused) return;
  if (auto it = outputObservers_.find(scanout); it != outputObservers_.end() && it->second) it->second(frame);
}

bool MacOS27GPUSession::isPaused() const {
  std::lock_guard lock(stateMutex_);
  return paused_;
}

void MacOS27GPUSession::observeFrames(FrameObserver observer) {
  deviceQueue_.post([self = shared_from_this(), observer = std::move(observer)]() mutable {
    self->observer_ = std::move(observer);
    // A new observer gets the latest frame at once, or null if there is none, instead of waiting
    // for the guest to draw. During a pause willResume() does this later.
    if (!self->isPaused() && self->observer_) self->observer_(self->latestFrame_);
  });
}

void MacOS27GPUSession::observeCursor(CursorObserver observer) {
  deviceQueue_.post([self = shared_from_this(), observer = std::move(observer)]() mutable {
    self->cursorObserver_ = std::move(observer);
    if (!self->isPaused() && self->cursorObserver_) self->cursorObserver_(self->latestCursor_);
  });
}

void MacOS27GPUSession::installOutputFrameObserver(std::uint32_t index, FrameObserver observer) {
  deviceQueue_.post([self = shared_from_this(), index, observer = std::move(observer)]() mutable {
    auto& installed = self->outputObservers_[index];
    installed = std::move(observer);
    // An empty observer replaces the earlier one and so switches delivery off. Its entry stays in
    // the map, which is why the loops over the observers test each one before calling it.
    if (self->isPaused() || !installed) return;
    auto it = self->outputFrames_.find(index);
    installed(it == self->outputFrames_.end() ? nullptr : it->second);
  });
}

void MacOS27GPUSession::installOutputCursorObserver(std::uint32_t index, CursorObserver observer) {
  deviceQueue_.post([self = shared_from_this(), index, observer = std::move(observer)]() mutable {
    auto& installed = self->outputCursorObservers_[index];
    installed = std::move(observer);
    if (self->isPaused() || !installed) return;
    auto it = self->outputCursors_.find(index);
    // With no stored cursor the observer is told that none is shown, so it does not keep an old
    // image.
    installed(it == self->outputCursors_.end() ? std::nullopt : std::optional<HostGPUCursor>(it->second));
  });
}

void MacOS27GPUSession::removeOutputObservers(std::uint32_t index) {
  deviceQueue_.post([self = shared_from_this(), index] {
    if (auto it = self->outputObservers_.find(index); it != self->outputObservers_.end()) {
      // Moved out first because erase() destroys the stored function, which still has to be called
      // once with an empty picture.
      auto observer = std::move(it->second);
      self->outputObservers_.erase(it);
      if (observer) observer(nullptr);
    }
    if (auto it = self->outputCursorObservers_.find(index); it != self->outputCursorObservers_.end()) {
      auto observer = std::move(it->second);
      self->outputCursorObservers_.erase(it);
      if (observer) observer(std::nullopt);
    }
  });
}

std::shared_ptr<HostGraphicsSession> MacOS27GPUSession::outputSession(
    std::int64_t index, std::function<void(std::int64_t, std::int64_t)> onResize) {
  // With two scanouts, indices 0 and 1 are served and 2 gives null. Two sessions for the same
  // index share one observer slot: the later observer replaces the earlier, and stopping either
  // session removes it.
  if (index < 0 || index >= scanoutCount_) return nullptr;
  return std::make_shared<OutputSession>(shared_from_this(), static_cast<std::uint32_t>(index), std::move(onResize));
}

// Hands every observer nothing and forgets the stored pictures.
void MacOS27GPUSession::clearPictures() {
  // The observers themselves stay installed, so after a reset they receive the restarted guest's
  // pictures.
  latestFrame_.reset();
  if (observer_) observer_(nullptr);
  latestCursor_.reset();
  if (cursorObserver_) cursorObserver_(std::nullopt);
  outputFrames_.clear();
  outputCursors_.clear();
  for (auto& [index, observer] : outputObservers_)
    if (observer) observer(nullptr);
  for (auto& [index, observer] : outputCursorObservers_)
    if (observer) observer(std::nullopt);
}

void MacOS27GPUSession::forgetRequests() {
  pending_.clear();  // never handed back: the elements are dropped
  completions_.clear();
  // After a reset a queue is read again only once the guest has notified it anew.
  notifiedQueues_.clear();
  pendingBytes_ = 0;
}

// Life events

void MacOS27GPUSession::willPause() {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_) return;
    // From here on finished requests collect in completions_, and new pictures are stored without
    // being shown.
    paused_ = true;
  }
  // Waits for a guest copy in progress. A request on the processing queue then stalls at its next
  // access until the resume.
  if (device_.transport) device_.transport->guestMemory().pause();
}

void MacOS27GPUSession::willResume() {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_) return;
    paused_ = false;
  }
  if (device_.transport) device_.transport->guestMemory().resume();
  auto held = std::move(completions_);
  // A moved-from container has no promised contents, so it is emptied explicitly before new
  // answers can be held.
  completions_.clear();
  for (auto& [id, reply] : held) complete(id, reply);
  // Observers get the current picture again even if nothing changed, since updates during the
  // pause were not passed on.
  if (observer_) observer_(latestFrame_);
  if (cursorObserver_) cursorObserver_(latestCursor_);
  for (auto& [index, observer] : outputObservers_) {
    auto it = outputFrames_.find(index);
    if (observer) observer(it == outputFrames_.end() ? nullptr : it->second);
  }
  for (auto& [index, observer] : outputCursorObservers_) {
    auto it = outputCursors_.find(index);
    if (observer) observer(it == outputCursors_.end() ? std::nullopt : std::optional<HostGPUCursor>(it->second));
  }
}

void MacOS27GPUSession::willReset() {
  std::uint64_t generation;
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_) return;
    // Makes results of earlier requests stale on their way back; the memory's own generation,
    // advanced below, does the same for their transfers.
    generation = ++generation_;
  }
  // Also wakes and fails a transfer waiting out a pause, which would otherwise hold up the
  // processing queue and the reset posted below.
  if (device_.transport) device_.transport->guestMemory().advanceGeneration();
  forgetRequests();
  clearPictures();
  processingQueue_.post([self = shared_from_this(), generation] {
    // Set on the processing queue, behind the requests already there, so that frames they still
    // produce keep the old stamp and are dropped.
    self->processingGeneration_ = generation;
    if (!self->processor_) return;
    if (auto reset = self->processor_->reset(); !reset) {
      logLine(kMacos27GpuSessionTag, "Reset failed: " + reset.error().description());
      // A renderer that failed to reset may still hold the earlier guest's state, so the session
      // ends instead of going on with it.
      self->stop();
    }
  });
}

void MacOS27GPUSession::willStop(const GPUError* why) {
  // Comparing the generation with itself leaves only the stopped_ test: a session that has already
  // stopped does not log again.
  if (why && current(generation())) logLine(kMacos27GpuSessionTag, "Device stopped: " + why->description());
  stopOnDevice(why);
}

std::uint64_t MacOS27GPUSession::generation() const {
  std::lock_guard lock(stateMutex_);
  return generation_;
}

void MacOS27GPUSession::stop() {
  // Posted because the shutdown clears requests and calls observers, which belong to the device
  // queue. The caller does not wait for it.
  deviceQueue_.post([self = shared_from_this()] { self->stopOnDevice(nullptr); });
}

void MacOS27GPUSession::stopOnDevice(const GPUError*) {
  {
    std::lock_guard lock(stateMutex_);
    // Runs the shutdown once, although stop(), willStop() and a failed reset can each ask for it.
    if (stopped_) return;
    stopped_ = true;
    ++generation_;
    paused_ = false;
  }
  if (device_.transport) {
    auto& memory = device_.transport->guestMemory();
    // Stopped before it is resumed: a transfer waiting out a pause then fails. In the other order
    // it could still copy into guest memory.
    memory.stop();
    memory.resume();
  }
  forgetRequests();
  clearPictures();
  hasDevice_ = false;
  if (device_.transport) device_.transport->close();
  // Called here instead of behind the work on the processing queue, so that it does not wait for a
  // request still in hand.
  if (renderer_.stop) renderer_.stop();
  // Requests queued earlier still use processor_, so it is released in turn on its own queue; any
  // that run later find it null and answer with an error.
  processingQueue_.post([self = shared_from_this()] {
    self->processor_.reset();  // its destructor stops it
  });
}

// Display changes

void MacOS27GPUSession::signalDisplayChange(std::uint64_t generation, std::vector<VirtioGpuTransport::Output> outputs,
                                            VirtioGpuTransport::Done done) {
  // A reset since the change was requested makes it stale: the layout was meant for the guest
  // before the reset.
  if (!current(generation) || !hasDevice_ || !device_.transport) return done(fail(GPUError::device("Stale output topology")));
  // Passing true sets the display event bit, by which the guest driver learns that it should ask
  // for the display layout again.
  device_.transport->updateConfiguration(configurationSpace(true), std::move(outputs), std::move(done));
}

void MacOS27GPUSession::resizeDisplay(std::int64_t width, std::int64_t height) {
  // Serves single-output sessions; several outputs go through publishOutputs(). Sizes out of range
  // are ignored without a report. Unlike validOutput(), this does not ask for a width that is a
  // multiple of 8.
  if (scanoutCount_ != 1 || width < 64 || width > maximumSide || height < 64 || height > maximumSide ||
      width * height > maximumPixels)
    return;
  deviceQueue_.post([weak = weak_from_this(), width, height] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->stateMutex_);
      if (self->stopped_) return;
    }
    if (!self->hasDevice_ || self->displaySize_ == std::pair{width, height}) return;
    const auto previous = self->displaySize_;
    // Stored before the renderer agrees, so that repeated requests for the same size are dropped
    // during the round trip.
    self->displaySize_ = {width, height};
    const std::uint64_t generation = self->generation();
    self->processingQueue_.post([self, width, height, previous, generation] {
      // Stays a success when processor_ is gone. That happens after a stop, and the generation
      // test in the posted closure then ends the resize.
      Result<void, GPUError> sized;
      if (self->processor_)
        sized = self->sendPrivate(rp::cmdSetDisplaySize,
                                  {{24, static_cast<std::uint32_t>(width)}, {28, static_cast<std::uint32_t>(height)}},
                                  32, "Display initialization failed");
      self->deviceQueue_.post([self, width, height, previous, generation, sized] {
        if (!self->current(generation)) return;
        // Goes back only if no newer resize has taken over. If 1024 x 768 is refused after 800 x
        // 600, the size returns to 800 x 600; if 1280 x 720 was asked for meanwhile, that stays.
        auto refused = [self, width, height, previous](const GPUError& why) {
          logLine(kMacos27GpuSessionTag, "Display resize failed: " + why.description());
          // A refused size is not the display's size: a retry must go through.
          if (self->displaySize_ == std::pair{width, height}) self->displaySize_ = previous;
        };
        if (!sized) return refused(sized.error());
        std::vector<VirtioGpuTransport::Output> outputs{
            {0, 0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), true}};
        self->signalDisplayChange(generation, std::move(outputs), [self, generation, refused](Result<void, GPUError> told) {
          if (!told && self->current(generation)) refused(told.error());
        });
      });
    });
  });
}

// Checks the layout on the calling thread, sends it to the renderer on the processing queue, then
// tells the guest from the device queue. `done` may therefore run before this returns, when the
// layout itself is refused.
void MacOS27GPUSession::publishOutputs(std::vector<OutputGeometry> outputs,
                                       std::function<void(Result<void, GPUError>)> done) {
  std::set<std::int64_t> indices;
  for (const auto& o : outputs) indices.insert(o.index);
  // As many distinct indices as scanouts, the smallest 0 and the largest one below the count, can
  // only be the full range. With three scanouts, 0, 1, 1 fails on the set's size and 0, 1, 3 on
  // the largest index.
  bool complete = outputs.size() == scanoutCount_ && indices.size() == scanoutCount_ && *indices.begin() == 0 &&
                  *indices.rbegin() == static_cast<std::int64_t>(scanoutCount_) - 1;
  if (!complete) return done(fail(GPUError::device("Incomplete output topology")));
  std::int64_t rootWidth = 0, rootHeight = 0;
  bool anyEnabled = false;
  for (const auto& o : outputs) {
    // Disabled outputs need a valid geometry too, because the first pass below sends it to the
    // renderer.
    if (!validOutput(o)) return done(fail(GPUError::device("Invalid output geometry")));
    if (!o.enabled) continue;
    for (const auto& other : outputs) {
      // Comparing only with lower indices tests each enabled pair once and keeps an output from
      // being tested against itself.
      if (other.enabled && other.index < o.index && overlap(o, other))
        return done(fail(GPUError::device("Overlapping output topology")));
    }
    anyEnabled = true;
    // The root reaches from 0,0 to the farthest enabled edges: two 1920 x 1080 outputs side by
    // side give 3840 x 1080.
    rootWidth = std::max(rootWidth, o.x + o.width);
    rootHeight = std::max(rootHeight, o.y + o.height);
  }
  // With every output disabled the root would be 0 x 0, so such a layout is refused.
  if (!anyEnabled) return done(fail(GPUError::device("Output topology exceeds root budget")));

  deviceQueue_.post([self = shared_from_this(), outputs = std::move(outputs), done = std::move(done), rootWidth,
                     rootHeight]() mutable {
    {
      std::lock_guard lock(self->stateMutex_);
      if (self->stopped_ || !self->hasDevice_) return done(fail(GPUError::device("GPU unavailable")));
    }
    const std::uint64_t generation = self->generation();
    self->processingQueue_.post([self, outputs = std::move(outputs), done = std::move(done), rootWidth, rootHeight,
                                 generation]() mutable {
      auto sent = [&]() -> Result<void, GPUError> {
        if (!self->processor_) return fail(GPUError::device("Renderer unavailable"));
        if (auto root = self->sendPrivate(rp::cmdSetDesktopSize,
                                          {{24, static_cast<std::uint32_t>(rootWidth)},
                                           {28, static_cast<std::uint32_t>(rootHeight)}},
                                          32, "Display initialization failed");
            !root)
          return root;
        // The first pass sends every output switched off, the second switches on the enabled ones.
        // Done in one pass, swapping two neighbouring outputs would briefly put both in the same
        // place.
        for (int pass = 0; pass < 2; ++pass) {
          for (const auto& o : outputs) {
            if (pass == 1 && !o.enabled) continue;
            auto placed = self->sendPrivate(
                rp::cmdSetOutputGeometry,
                {{24, static_cast<std::uint32_t>(o.index)}, {28, static_cast<std::uint32_t>(o.width)},
                 {32, static_cast<std::uint32_t>(o.height)}, {36, pass == 1 ? 1u : 0u},
                 {40, static_cast<std::uint32_t>(o.x)}, {44, static_cast<std::uint32_t>(o.y)}},
                48, "Output geometry rejected");
            if (!placed) return placed;
          }
        }
        return {};
      }();
      // Posted so that `done` hears of a renderer failure on the device queue, not on the
      // processing queue.
      if (!sent) return self->deviceQueue_.post([done = std::move(done), sent] { done(sent); });
      self->deviceQueue_.post([self, outputs = std::move(outputs), done = std::move(done), generation]() mutable {
        std::vector<VirtioGpuTransport::Output> placed;
        for (const auto& o : outputs)
          placed.push_back({static_cast<std::uint32_t>(o.index), static_cast<std::int32_t>(o.x),
                            static_cast<std::int32_t>(o.y), static_cast<std::uint32_t>(o.width),
                            static_cast<std::uint32_t>(o.height), o.enabled});
        // The generation is tested again in there, so a reset during the renderer commands ends in
        // a failure passed to `done`.
        self->signalDisplayChange(generation, std::move(placed), std::move(done));
      });
    });
  });
}

}  // namespace halcyte
