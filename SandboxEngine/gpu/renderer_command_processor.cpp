/*
 * Forwards virtio GPU commands to a renderer and keeps the tables that later commands depend on:
 * attached backing, buffer sizes, cursor-sized resources and scanout bindings. forward() checks
 * size and kind, moves guest memory before or after transfers where needed, and passes other
 * commands through forwardWithBookkeeping(), which updates the tables only once the renderer has
 * replied OK. Requests are split into send() and complete(), so that a command can be under way
 * before its answer is awaited. A renderer's error response comes back as an ordinary reply, while
 * a Result error means that the exchange or a check failed. The create functions hand out a
 * processor only after its capset probe has passed.
 */
#include "SandboxEngine/gpu/renderer_command_processor.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "SandboxEngine/gpu/gpu_system_log.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte {
namespace {

namespace rp = renderer_protocol;
namespace vg = virtio_gpu;

// Rejections logged before the log falls silent, and out-of-memory rejections
// for which the renderer's usage is still asked.
constexpr std::uint64_t loggedRejections = 40;
constexpr std::uint64_t usageQueries = 4;

// Flush trace lines: the first eight flushes, then every 120th.
constexpr std::uint64_t tracedFirstFlushes = 8;
constexpr std::uint64_t tracedFlushPeriod = 120;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Output is cut to 255 characters plus the terminator, so a longer log line loses its end.
std::string format(const char* pattern, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
  va_end(arguments);
  return buffer;
}

// Only the exact text "1" counts; an unset variable, "true" or "01" gives false.
bool environmentIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// Both ranges include their ends, so the test relies on the numeric order of the protocol's
// command values.
bool isKnownCommand(std::uint32_t type) {
  return (type >= vg::cmdGetDisplayInfo && type <= vg::cmdGetCapset) ||
         (type >= vg::cmdCtxCreate && type <= vg::cmdSubmit3D);
}

std::uint64_t monotonicNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

RendererCommandProcessor::Options RendererCommandProcessor::Options::fromEnvironment() {
  Options options;
  options.captureTrace = environmentIsOne("HALCYTE_GPU_CAPTURE_TRACE");
  options.captureAllForBenchmark = environmentIsOne("HALCYTE_GPU_CAPTURE_ALL_BENCHMARK");
  return options;
}

// Calling the exchange starts the command at once; calling the awaiter it returns blocks until the
// answer or the deadline. The awaiter moves the answer out, so it is good for one call.
RendererCommandProcessor::Exchange rendererClientExchange(std::shared_ptr<MacOS27RendererClient> client,
                                                          std::chrono::milliseconds wait) {
  using Answer = RendererCommandProcessor::Answer;
  return [client, wait](std::vector<std::uint8_t> command) -> RendererCommandProcessor::Awaiter {
    struct Box {
      std::mutex mutex;
      std::condition_variable filled;
      std::optional<Answer> result;
    };
    // Shared by the completion and the awaiter, so that a completion arriving after a timeout
    // still writes into live memory.
    auto box = std::make_shared<Box>();
    // The deadline runs from sending, not from waiting: with a wait of 1000 ms, an awaiter first
    // called after 400 ms blocks for at most 600.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    client->execute(std::move(command), [box](Answer result) {
      {
        std::lock_guard lock(box->mutex);
        box->result.emplace(std::move(result));
      }
      // Outside the lock, so that the woken waiter does not block on it at once.
      box->filled.notify_all();
    });
    return [client, box, deadline]() -> Answer {
      // The completion runs on the client's strand; blocking the main thread here would stall the application.
      assert(!client->onExecutorsMainThread());
      std::unique_lock lock(box->mutex);
      // The predicate is checked before sleeping, so an answer that came before the wait is not
      // missed, and a spurious wakeup does not end it.
      if (!box->filled.wait_until(lock, deadline, [&] { return box->result.has_value(); })) {
        // A timeout gives up the whole client, not just this command.
        client->stop("GPU renderer stopped");
        return fail(GPUError::renderer("Renderer completion timed out"));
      }
      return std::move(*box->result);
    };
  };
}

Result<std::unique_ptr<RendererCommandProcessor>, GPUError> RendererCommandProcessor::create(
    std::shared_ptr<MacOS27RendererClient> client, OnDisplayFrame onDisplayFrame, Options options) {
  auto exchange = rendererClientExchange(client, options.transportWait);
  // The stop function alone does not keep the client alive; the exchange holds the owning
  // reference.
  std::weak_ptr<MacOS27RendererClient> weak = client;
  auto stopTransport = [weak] {
    if (auto c = weak.lock()) c->stop("GPU renderer stopped");
  };
  return create(std::move(exchange), std::move(stopTransport), std::move(onDisplayFrame), std::move(options));
}

Result<std::unique_ptr<RendererCommandProcessor>, GPUError> RendererCommandProcessor::create(
    Exchange exchange, std::function<void()> stopTransport, OnDisplayFrame onDisplayFrame, Options options) {
  std::unique_ptr<RendererCommandProcessor> processor(new RendererCommandProcessor(
      std::move(exchange), std::move(stopTransport), std::move(onDisplayFrame), std::move(options)));
  // A processor that fails the probe never reaches the caller; its transport is stopped and the
  // probe's error is passed on.
  if (auto probed = processor->probeCapsets(); !probed) {
    processor->stop();
    return fail(probed.error());
  }
  return processor;
}

RendererCommandProcessor::RendererCommandProcessor(Exchange exchange, std::function<void()> stopTransport,
                                                   OnDisplayFrame onDisplayFrame, Options options)
    : transport_(std::move(exchange)),
      stopTransport_(std::move(stopTransport)),
      onDisplayFrame_(std::move(onDisplayFrame)),
      options_(std::move(options)) {}

RendererCommandProcessor::~RendererCommandProcessor() { stop(); }

void RendererCommandProcessor::stop() {
  // The destructor calls this again after an explicit stop or a failed create, so stopTransport_
  // has to tolerate repeated calls.
  if (stopTransport_) stopTransport_();
}

Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::request(std::vector<std::uint8_t> command) {
  auto sent = send(std::move(command));
  return complete(sent);
}

// Type, length and scanout are noted before the command is moved into the transport, because
// complete() needs them when the bytes are gone. The scanout is read only for a capture command
// and is 0 for the others.
RendererCommandProcessor::InFlight RendererCommandProcessor::send(std::vector<std::uint8_t> command) {
  InFlight sent;
  sent.type = vg::typeOf(command);
  sent.length = command.size();
  sent.scanout = sent.type == rp::cmdCaptureScanout ? vg::get32(command, 24) : 0;
  sent.await = transport_(std::move(command));
  return sent;
}

// Takes the answer already stored in `sent`, or waits for it. An error response is counted and
// perhaps logged, but still returned as a value, so callers must check the reply's type
// themselves.
Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::complete(InFlight& sent) {
  const std::uint32_t type = sent.type;
  const std::size_t length = sent.length;
  const std::uint32_t scanout = sent.scanout;
  auto result = sent.answer ? std::move(*sent.answer) : sent.await();
  if (!result) return fail(result.error());
  Reply reply = std::move(*result);
  // The reply hands back the request's buffer, which chunkCommand() can use again.
  recycle(std::move(reply.request));
  const std::uint32_t replyType = vg::typeOf(reply.command);
  if (reply.command.size() >= 4 && replyType >= vg::firstErrorResponse) {
    ++rejectedCommandCount_;
    if (rejectedCommandCount_ <= loggedRejections) {
      gpuSystemLog(format("[GPU renderer] command=0x%x response=0x%x bytes=%zu rejected=%llu", type, replyType, length,
                          static_cast<unsigned long long>(rejectedCommandCount_)));
    }
    // The count covers rejections of every kind. An out-of-memory reply leads to a usage query
    // when it is among the first four rejections, but not when it is the fifth, even if the
    // earlier ones had other causes.
    if (replyType == vg::respErrOutOfMemory && rejectedCommandCount_ <= usageQueries) {
      auto usage = exchange(vg::makeCommand(rp::cmdResourceUsage, vg::headerSize));
      // The last field read is 8 bytes at offset 32, hence the 40.
      if (usage && usage->command.size() >= 40) {
        gpuSystemLog(format("[GPU renderer] live resources=%u contexts=%u accounted bytes=%llu",
                            vg::get32(usage->command, 24), vg::get32(usage->command, 28),
                            static_cast<unsigned long long>(vg::get64(usage->command, 32))));
      }
    }
  }
  // Runs on the thread that completes the request, before the reply is returned. The surface is
  // moved away, so the callback becomes its owner.
  if (reply.surface && onDisplayFrame_) onDisplayFrame_(scanout, std::move(reply.surface));
  return std::move(reply.command);
}

// Upload chunks are whole 64 KiB buffers: reusing them spares the heap an
// allocation, a page-in and a clearing of 64 KiB per chunk.
std::vector<std::uint8_t> RendererCommandProcessor::chunkCommand(std::uint32_t type, std::size_t length) {
  if (spareChunks_.empty()) return vg::makeCommand(type, length);
  std::vector<std::uint8_t> command = std::move(spareChunks_.back());
  spareChunks_.pop_back();
  command.resize(length);
  // Only the header is cleared. Behind it a reused buffer may still hold bytes of an earlier
  // chunk, so the caller must overwrite the whole payload.
  std::fill_n(command.begin(), std::min(length, rp::backingTransferHeaderSize), 0);
  vg::put32(type, 0, command);
  return command;
}

void RendererCommandProcessor::recycle(std::vector<std::uint8_t> request) {
  // Only buffers of exactly the full chunk capacity are kept. The size is tested before the push,
  // so the list can reach uploadWindow + 1 entries; further buffers are freed.
  if (request.capacity() == rp::maximumCommandSize && spareChunks_.size() <= uploadWindow)
    spareChunks_.push_back(std::move(request));
}

// Asks for capsets 0 and 1 and expects the ids 1 and 2 in that order. The 40-byte reply holds the
// id at 24, the highest version at 28 and the largest size at 32; a version of 0, or a size of 0
// or above maximumCapsetSize, fails the probe.
Result<void, GPUError> RendererCommandProcessor::probeCapsets() {
  for (std::uint32_t index = 0; index < 2; ++index) {
    auto command = vg::makeCommand(vg::cmdGetCapsetInfo, 32);
    vg::put32(index, 24, command);
    auto reply = request(std::move(command));
    if (!reply) return fail(reply.error());
    const auto& r = *reply;
    const std::uint32_t maxSize = vg::get32(r, 32);
    if (r.size() != 40 || vg::typeOf(r) != vg::respOkCapsetInfo || vg::get32(r, 24) != index + 1 ||
        vg::get32(r, 28) == 0 || maxSize < 1 || maxSize > maximumCapsetSize)
      return fail(GPUError::probe("Invalid renderer capset"));
  }
  return {};
}

// The count is checked before anything is sent, so one outside 1 to maximumScanouts never reaches
// the renderer.
Result<void, GPUError> RendererCommandProcessor::setScanoutCount(std::uint32_t count) {
  if (count < 1 || count > maximumScanouts) return fail(GPUError::probe("Invalid scanout count"));
  auto command = vg::makeCommand(rp::cmdSetScanoutCount, 28);
  vg::put32(count, 24, command);
  auto reply = request(std::move(command));
  if (!reply) return fail(reply.error());
  if (vg::typeOf(*reply) != vg::respOkNoData) return fail(GPUError::probe("Scanout initialization failed"));
  return {};
}

Result<void, GPUError> RendererCommandProcessor::reset() {
  auto reply = request(vg::makeCommand(rp::cmdReset, vg::headerSize));
  if (!reply) return fail(reply.error());
  if (reply->size() != vg::headerSize || vg::typeOf(*reply) != vg::respOkNoData)
    return fail(GPUError::probe("Renderer reset failed"));
  // The tables describe resources the renderer has just dropped, so they go only after its OK. If
  // the reset fails they stay as they were. The upload and rejection counters carry on across a
  // reset.
  backing_.clear();
  cursorResources_.clear();
  bufferSizes_.clear();
  scanoutResources_.clear();
  return {};
}

// The local upload totals are logged first, so they appear even when the renderer does not answer.
void RendererCommandProcessor::logResourceUsage() {
  gpuSystemLog(format("[GPU upload] bytes=%llu requests=%llu", static_cast<unsigned long long>(uploadedBytes_),
                      static_cast<unsigned long long>(uploadRequests_)));
  auto reply = request(vg::makeCommand(rp::cmdResourceUsage, vg::headerSize));
  if (!reply) return;
  const auto& r = *reply;
  auto u64 = [&](std::size_t at) { return static_cast<unsigned long long>(vg::get64(r, at)); };
  // Each block needs the reply to reach the end of its last 8-byte field: 56 + 8 = 64 for the
  // usage, 80 + 8 = 88 for the limits. A shorter reply just logs less.
  if (r.size() >= 64) {
    gpuSystemLog(format("[GPU budget] resources=%u GPU=%llu staging=%llu peakGPU=%llu peakStaging=%llu",
                        vg::get32(r, 24), u64(32), u64(40), u64(48), u64(56)));
  }
  if (r.size() >= 88) gpuSystemLog(format("[GPU budget] limits GPU=%llu staging=%llu resource=%llu", u64(64), u64(72), u64(80)));
}

// Rectangles are half-open, so touching edges do not overlap: damage at x 0 with width 100 and a
// binding at x 100 fail on 100 < 100. In 32 bits, a start of 4294967290 plus 10 would wrap to 4;
// here it is 4294967300.
bool RendererCommandProcessor::intersectsDamage(const ScanoutBinding& damage, const ScanoutBinding& b) {
  if (damage.width == 0 || damage.height == 0) return false;
  // 64-bit sums: a guest's rectangle may sit near the top of the 32-bit range.
  auto end = [](std::uint32_t start, std::uint32_t extent) { return static_cast<std::uint64_t>(start) + extent; };
  return damage.x < end(b.x, b.width) && b.x < end(damage.x, damage.width) && damage.y < end(b.y, b.height) &&
         b.y < end(damage.y, damage.height);
}

Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::forward(std::span<const std::uint8_t> command,
                                                                             const ReadGuest& readGuest,
                                                                             const WriteGuest& writeGuest) {
  const std::uint32_t type = vg::typeOf(command);
  // A 3D submission has its own size limit, as it carries a whole command stream. A command
  // refused here comes back as a Result error, not as a virtio error response.
  const std::size_t limit = type == vg::cmdSubmit3D ? rp::maximumSubmitSize : rp::maximumCommandSize;
  if (command.size() < vg::headerSize || command.size() > limit || !isKnownCommand(type))
    return fail(GPUError::probe("Unsupported control command"));

  switch (type) {
    case vg::cmdResourceAttachBacking:
      return attachBacking(command);
    case vg::cmdTransferToHost2D:
      // The backing is uploaded before the command goes out, because the transfer reads from it. A
      // command of another size skips the upload and is forwarded as it is.
      if (command.size() == vg::transferToHost2DSize) {
        if (auto uploaded = synchronizeBacking(vg::get32(command, 48), false, std::nullopt, readGuest, writeGuest);
            !uploaded)
          return fail(uploaded.error());
      }
      return forwardWithBookkeeping(command);
    case vg::cmdTransferToHost3D:
    case vg::cmdTransferFromHost3D: {
      const std::uint32_t resource = vg::get32(command, 56);
      // Without an attached backing there is no guest memory to synchronize, so the renderer gets
      // the command alone.
      if (command.size() != vg::transfer3DSize || backing_.count(resource) == 0) return forwardWithBookkeeping(command);
      std::optional<ByteRange> range;
      // For a buffer the box width at 36 is a number of bytes, so together with the offset at 48
      // it names the part to copy: offset 4096 and width 256 mean 256 bytes from 4096. Other
      // resources leave the range empty.
      if (isBuffer(resource)) {
        auto r = backingRange(resource, vg::get64(command, 48), vg::get32(command, 36));
        if (!r) return fail(r.error());
        range = *r;
      }
      if (type == vg::cmdTransferToHost3D) {
        if (auto uploaded = synchronizeBacking(resource, false, range, readGuest, writeGuest); !uploaded)
          return fail(uploaded.error());
        return forwardWithBookkeeping(command);
      }
      // The reverse of the upload order: the renderer has to fill the backing before it is copied
      // to the guest. After an error response there is nothing new to copy, and the guest just
      // gets that response.
      auto reply = forwardWithBookkeeping(command);
      if (!reply) return reply;
      if (vg::typeOf(*reply) == vg::respOkNoData) {
        if (auto downloaded = synchronizeBacking(resource, true, range, readGuest, writeGuest); !downloaded)
          return fail(downloaded.error());
      }
      return reply;
    }
    case vg::cmdSubmit3D:
      // The stream length stated at 24 must match the bytes behind the header; only then is the
      // stream handed to submit3D().
      if (command.size() >= vg::submit3DHeaderSize && vg::get32(command, 24) == command.size() - vg::submit3DHeaderSize)
        return submit3D(command, readGuest, writeGuest);
      return forwardWithBookkeeping(command);
    default:
      return forwardWithBookkeeping(command);
  }
}

Result<std::vector<std::uint8_t>, GPUError> RendererCommandProcessor::forwardWithBookkeeping(
    std::span<const std::uint8_t> command) {
  const std::uint32_t type = vg::typeOf(command);
  const bool tracedFlush =
      options_.captureTrace && type == vg::cmdResourceFlush && command.size() == vg::resourceFlushSize;
  // The time runs until the secondary captures are done, so the traced average includes them.
  const std::uint64_t started = tracedFlush ? monotonicNanoseconds() : 0;

  auto reply = request(std::vector<std::uint8_t>(command.begin(), command.end()));
  if (!reply) return reply;
  if (vg::typeOf(*reply) == vg::respOkNoData) {
    bookkeep(command);
    if (type == vg::cmdResourceFlush && command.size() == vg::resourceFlushSize) {
      // A failed capture turns a flush the renderer has accepted into an error for the caller, and
      // leaves it out of the trace counts.
      if (auto captured = captureSecondaryScanouts(command); !captured) return fail(captured.error());
    }
  }
  if (tracedFlush) {
    ++flushCount_;
    flushNanoseconds_ += monotonicNanoseconds() - started;
    // Lines appear for flushes 1 to 8, then 120, 240 and so on. The average covers all counted
    // flushes: 6,000,000 ns over 3 flushes prints 2.000.
    if (flushCount_ <= tracedFirstFlushes || flushCount_ % tracedFlushPeriod == 0) {
      gpuSystemLog(format("[GPU capture] flushes=%llu secondary=%llu averageMs=%.3f damage=%u,%u,%u,%u allBenchmark=%d",
                          static_cast<unsigned long long>(flushCount_),
                          static_cast<unsigned long long>(secondaryCaptureCount_),
                          static_cast<double>(flushNanoseconds_) / static_cast<double>(flushCount_) / 1e6,
                          vg::get32(command, 24), vg::get32(command, 28), vg::get32(command, 32),
                          vg::get32(command, 36), options_.captureAllForBenchmark ? 1 : 0));
    }
  }
  return reply;
}

// Only after an OK reply, and only for commands long enough to hold the
// fields read: a short command gets no bookkeeping at all.
void RendererCommandProcessor::bookkeep(std::span<const std::uint8_t> command) {
  constexpr std::size_t create2DSize = 40;  // resource 24, format 28, width 32, height 36
  constexpr std::size_t create3DSize = 72;  // resource 24, target 28, format 32, ..., width 40, height 44, ...
  const std::uint32_t type = vg::typeOf(command);
  const std::size_t size = command.size();
  const std::uint32_t resource = vg::get32(command, 24);
  const bool unref = type == vg::cmdResourceUnref && size >= vg::resourceIdCommandSize;

  // Both detaching and freeing end the backing, while the buffer size and cursor entry below stay
  // until the resource itself is freed.
  if ((type == vg::cmdResourceUnref || type == vg::cmdResourceDetachBacking) && size == vg::resourceIdCommandSize)
    backing_.erase(resource);
  if (unref) bufferSizes_.erase(resource);
  // Target 0 is a buffer, whose width is its size in bytes.
  if (type == vg::cmdResourceCreate3D && size >= create3DSize && vg::get32(command, 28) == 0)
    bufferSizes_[resource] = vg::get32(command, 40);

  // Remembers resources small enough for a cursor: 64 by 64 qualifies, 65 by 64 does not.
  // try_emplace keeps an existing entry, so the erase on unref is needed before a reused id can
  // get a new shape.
  auto cursorCandidate = [&](std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    if (width >= 1 && width <= 64 && height >= 1 && height <= 64 &&
        (format == vg::formatB8G8R8A8 || format == vg::formatB8G8R8X8))
      cursorResources_.try_emplace(resource, CursorShape{static_cast<int>(width), static_cast<int>(height), format});
  };
  if (type == vg::cmdResourceCreate2D && size >= create2DSize)
    cursorCandidate(vg::get32(command, 28), vg::get32(command, 32), vg::get32(command, 36));
  if (type == vg::cmdResourceCreate3D && size >= create3DSize)
    cursorCandidate(vg::get32(command, 32), vg::get32(command, 40), vg::get32(command, 44));
  if (unref) cursorResources_.erase(resource);

  if (type == vg::cmdSetScanout && size == vg::setScanoutSize) {
    const std::uint32_t scanout = vg::get32(command, 40), shown = vg::get32(command, 44);
    // Resource 0 turns the scanout off; any other id replaces the previous binding together with
    // its rectangle.
    if (shown == 0) {
      scanoutResources_.erase(scanout);
    } else {
      scanoutResources_[scanout] = ScanoutBinding{shown, vg::get32(command, 24), vg::get32(command, 28),
                                                  vg::get32(command, 32), vg::get32(command, 36)};
    }
  } else if (type == vg::cmdResourceUnref && size == vg::resourceIdCommandSize) {
    // Several scanouts may show the same resource, so the whole map is searched. A binding left
    // behind would match flushes of a later resource with the same id.
    std::erase_if(scanoutResources_, [&](const auto& entry) { return entry.second.resource == resource; });
  }
}

// Captures the scanouts other than 0 that show the flushed resource and overlap the damaged
// rectangle. The benchmark option drops the overlap test but not the resource test.
Result<void, GPUError> RendererCommandProcessor::captureSecondaryScanouts(std::span<const std::uint8_t> flush) {
  const ScanoutBinding damage{vg::get32(flush, 40), vg::get32(flush, 24), vg::get32(flush, 28), vg::get32(flush, 32),
                              vg::get32(flush, 36)};
  // Targets are collected first, so the map is not being walked while requests run, which may call
  // onDisplayFrame_.
  std::vector<std::uint32_t> targets;
  for (const auto& [scanout, binding] : scanoutResources_) {
    if (scanout == 0 || binding.resource != damage.resource) continue;
    if (options_.captureAllForBenchmark || intersectsDamage(damage, binding)) targets.push_back(scanout);
  }
  for (std::uint32_t scanout : targets) {
    if (options_.captureTrace) ++secondaryCaptureCount_;
    auto command = vg::makeCommand(rp::cmdCaptureScanout, 28);
    vg::put32(scanout, 24, command);
    // The captured frame is delivered through onDisplayFrame_ inside this call; the reply is
    // needed only for its status. The first failure ends the loop, leaving the remaining targets
    // uncaptured.
    auto reply = request(std::move(command));
    if (!reply) return fail(reply.error());
    if (vg::typeOf(*reply) != vg::respOkNoData) return fail(GPUError::probe("Output capture failed"));
  }
  return {};
}

}  // namespace halcyte
