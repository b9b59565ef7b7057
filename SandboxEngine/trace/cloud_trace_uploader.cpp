#include "SandboxEngine/trace/cloud_trace_uploader.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>

#include "Platform/core/log.h"
#include "Platform/core/random.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte {
namespace {

constexpr const char* kCloudTraceUploaderTag = "CloudTraceUploader";

// What one held event costs: its text, plus a fixed share for the record and
// the containers around it.
std::size_t approximateBytes(const TraceEvent& event) {
  constexpr std::size_t overhead = 256;
  std::size_t bytes = overhead + event.id.size() + event.method.size() + event.url.size();
  auto add = [&](const std::optional<std::string>& text) {
    if (text) bytes += text->size();
  };
  for (const auto* text : {&event.postData, &event.responseBody, &event.mimeType, &event.initiator,
                           &event.errorText, &event.hostname, &event.documentUrl, &event.frameUrl, &event.navType,
                           &event.redirectFrom})
    add(*text);
  for (const auto* headers : {&event.requestHeaders, &event.responseHeaders}) {
    if (!*headers) continue;
    for (const auto& [name, value] : **headers) bytes += name.size() + value.size() + 64;
  }
  if (event.formFields) {
    for (const auto& field : *event.formFields) bytes += field.name.size() + field.type.size() + field.value.size() + 96;
  }
  return bytes;
}

double secureJitter() {
  std::uint64_t bits = 0;
  fillRandomBytes(&bits, sizeof bits);
  const double unit = static_cast<double>(bits >> 11) / static_cast<double>((std::uint64_t(1) << 53) - 1);
  return 0.8 + 0.4 * unit;  // both ends included
}

}  // namespace

nlohmann::json CloudTraceUploader::Wire::toJSON() const {
  return nlohmann::json{{"schemaVersion", schemaVersion}, {"installId", installId}, {"orgSlug", orgSlug},
                        {"userEmail", userEmail},         {"sessionId", sessionId}, {"profileId", profileId},
                        {"level", level},                 {"events", events}};
}

// Everything below lives on `queue`, except the constants set at creation.
struct CloudTraceUploader::Core : std::enable_shared_from_this<Core> {
  struct Held {
    TraceEvent event;
    std::size_t bytes;
  };
  struct Batch {
    std::uint64_t id;
    std::vector<TraceEvent> events;
    std::size_t bytes;
  };

  Core(SessionContext context, CloudTracePolicy uploadPolicy, Environment env)
      : ctx(std::move(context)),
        policy(std::move(uploadPolicy)),
        environment(std::move(env)),
        queue(*environment.workers, "io.halcyte.cloudtrace"),
        delegate(std::make_shared<MTLSDelegate>(ctx.profileId, environment.identities)) {}

  ~Core() {
    environment.clock->cancelTimer(flushTimer);
    environment.clock->cancelTimer(retryTimer);
  }

  const SessionContext ctx;
  const CloudTracePolicy policy;
  const Environment environment;
  SerialQueue queue;
  const std::shared_ptr<MTLSDelegate> delegate;

  // Events handed over by ingest() and not yet taken by the queue. The only
  // state shared with other threads: one post wakes the queue per burst
  // instead of one per event.
  // The two vectors trade places at each drain and keep their capacity, so
  // that a steady stream of events allocates nothing beyond the events.
  std::mutex inboxMutex;
  std::vector<TraceEvent> inbox;
  std::vector<TraceEvent> draining;  // queue only: empty between drains

  std::deque<Held> buffer;
  std::size_t bufferBytes = 0;
  std::deque<Batch> pending;  // oldest first; while flushing, the front is the batch in flight
  std::size_t pendingEvents = 0;
  std::size_t pendingBytes = 0;
  std::optional<std::uint64_t> inFlight;  // the batch being sent or waiting for its next attempt
  std::uint64_t nextBatchId = 1;
  UploadClock::TimerId flushTimer = 0;
  UploadClock::TimerId retryTimer = 0;
  bool isClosed = false;
  std::uint64_t attemptsFinished = 0;
  std::uint64_t eventsDropped = 0;

  bool isFlushing() const { return inFlight.has_value(); }
  std::size_t heldEvents() const { return buffer.size() + pendingEvents; }
  std::size_t heldBytes() const { return bufferBytes + pendingBytes; }

  void startFlushTimer() {
    flushTimer = environment.clock->startRepeatingTimer(flushInterval, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->queue.post([weak] {
        if (auto core = weak.lock(); core && !core->isClosed) core->flushLocked();
      });
    });
  }

  // Frees one slot: the oldest pending batch that is not in flight, else the
  // oldest buffered event. False when only the batch in flight is held.
  bool evictOne() {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (inFlight && it->id == *inFlight) continue;
      pendingEvents -= it->events.size();
      pendingBytes -= it->bytes;
      eventsDropped += it->events.size();
      pending.erase(it);
      return true;
    }
    if (buffer.empty()) return false;
    bufferBytes -= buffer.front().bytes;
    buffer.pop_front();
    ++eventsDropped;
    return true;
  }

  void ingestLocked(TraceEvent event) {
    if (isClosed) return;
    TraceEvent filtered = filter(std::move(event), policy.level);
    const std::size_t bytes = approximateBytes(filtered);
    while (heldEvents() >= maxQueueEvents || heldBytes() + bytes > maxQueueBytes) {
      if (!evictOne()) {
        ++eventsDropped;  // only the batch in flight is held: the new event gives way
        return;
      }
    }
    buffer.push_back(Held{std::move(filtered), bytes});
    bufferBytes += bytes;
    if (buffer.size() >= maxBatchEvents) flushLocked();
  }

  // Takes what ingest() handed over, in arrival order.
  void drainInbox() {
    {
      std::lock_guard lock(inboxMutex);
      draining.swap(inbox);
    }
    for (auto& event : draining) ingestLocked(std::move(event));
    draining.clear();
    // A burst past what may be held at all leaves no buffer of its size behind.
    if (draining.capacity() > maxQueueEvents) draining = {};
  }

  void flushLocked() {
    if (isFlushing()) return;
    if (!buffer.empty()) {
      Batch batch{nextBatchId++, {}, bufferBytes};
      batch.events.reserve(buffer.size());
      for (auto& held : buffer) batch.events.push_back(std::move(held.event));
      buffer.clear();
      bufferBytes = 0;
      pendingEvents += batch.events.size();
      pendingBytes += batch.bytes;
      pending.push_back(std::move(batch));
    }
    if (pending.empty()) return;
    inFlight = pending.front().id;
    upload(pending.front(), 1);
  }

  std::string envelope(const std::vector<TraceEvent>& events) const {
    Wire wire;
    wire.installId = ctx.installId;
    wire.orgSlug = ctx.orgSlug;
    wire.userEmail = ctx.userEmail;
    wire.sessionId = ctx.sessionId;
    wire.profileId = unicode::lowercased(ctx.profileId.string());
    wire.level = std::string(rawValue(policy.level));
    wire.events.reserve(events.size());
    for (const auto& event : events) {
      // Only a non-finite time cannot be encoded; that one event is left out
      // rather than the whole batch.
      if (auto json = event.toJSON()) wire.events.push_back(std::move(*json));
    }
    try {
      return wire.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      return {};
    }
  }

  HTTPRequest makeRequest(std::string body) const {
    HTTPRequest request;
    request.method = "POST";
    request.url = *policy.endpoint;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Halcyte-Install", ctx.installId},
                       {"X-Halcyte-Org", ctx.orgSlug}};
    request.body = std::move(body);
    request.timeout = requestTimeout;
    request.stallTimeout = idleTimeout;
    request.noCache = true;
    // A redirect would carry the trace, and the client certificate, to
    // another server: a 3xx is a failed attempt like any other status.
    request.maxRedirects = 0;
    request.clientIdentityProvider = delegate->provider();
    return request;
  }

  void upload(const Batch& batch, int attempt) {
    environment.attempts->start([weak = weak_from_this(), client = environment.client,
                                 request = makeRequest(envelope(batch.events)), id = batch.id,
                                 attempt](const CloudTraceAttempts::Stopping& stopping) {
      bool succeeded = false;
      try {
        // The answer's body is not read: success is the status alone. At
        // quit the transfer ends when it is told to stop.
        HTTPTransferHandlers handlers;
        handlers.onBody = [](std::string_view) { return true; };
        handlers.onProgress = [&stopping](const HTTPProgress&) { return !stopping(); };
        if (!stopping()) succeeded = client->perform(request, handlers).successful();
      } catch (const HTTPError& error) {
        if (halcyteDebug()) logLine(kCloudTraceUploaderTag, std::string("attempt failed: ") + error.what());
      } catch (const std::exception& error) {
        if (halcyteDebug()) logLine(kCloudTraceUploaderTag, std::string("attempt failed: ") + error.what());
      }
      if (auto self = weak.lock()) {
        self->queue.post([weak, id, attempt, succeeded] {
          if (auto core = weak.lock()) core->finishAttempt(id, attempt, succeeded);
        });
      }
    }, "trace upload of batch " + std::to_string(batch.id) + ", attempt " + std::to_string(attempt));
  }

  void removeBatch(std::uint64_t id, bool lost) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->id != id) continue;
      pendingEvents -= it->events.size();
      pendingBytes -= it->bytes;
      if (lost) eventsDropped += it->events.size();
      pending.erase(it);
      return;
    }
  }

  void finishAttempt(std::uint64_t id, int attempt, bool succeeded) {
    ++attemptsFinished;
    if (!succeeded && attempt < maxInflightRetries && !isClosed) {
      // 2^(attempt-1) seconds, jittered: about 1, 2, 4 and 8 s before attempts 2 to 5.
      const double seconds = std::ldexp(1.0, attempt - 1) * environment.jitter();
      const auto delay = std::chrono::duration_cast<UploadClock::Duration>(std::chrono::duration<double>(seconds));
      retryTimer = environment.clock->startTimer(delay, [weak = weak_from_this(), id, attempt] {
        auto self = weak.lock();
        if (!self) return;
        self->queue.post([weak, id, attempt] {
          if (auto core = weak.lock()) core->retry(id, attempt + 1);
        });
      });
      return;
    }
    // Success, the last failure, or any outcome after close: the batch that
    // was sent leaves, whichever batch is first now.
    if (succeeded || attempt >= maxInflightRetries) removeBatch(id, !succeeded);
    inFlight.reset();
    if (!isClosed && !pending.empty()) flushLocked();
  }

  void retry(std::uint64_t id, int attempt) {
    retryTimer = 0;
    if (isClosed) {
      inFlight.reset();
      return;
    }
    for (const auto& batch : pending) {
      if (batch.id == id) {
        upload(batch, attempt);
        return;
      }
    }
    inFlight.reset();  // cannot happen: the batch in flight is never evicted
  }

  void closeLocked() {
    if (isClosed) return;
    drainInbox();  // what was ingested before close is part of the last batch
    isClosed = true;
    environment.clock->cancelTimer(flushTimer);
    flushTimer = 0;
    if (retryTimer != 0) {
      // A batch waiting for its next attempt is abandoned, not sent again.
      environment.clock->cancelTimer(retryTimer);
      retryTimer = 0;
      inFlight.reset();
      return;
    }
    flushLocked();
  }
};

std::unique_ptr<CloudTraceUploader> CloudTraceUploader::create(SessionContext ctx, CloudTracePolicy policy,
                                                               Environment environment) {
  if (!policy.enabled || !policy.endpoint) return nullptr;
  if (!environment.client)
    environment.client = std::shared_ptr<HTTPClient>(&HTTPClient::shared(), [](HTTPClient*) {});
  if (!environment.clock) environment.clock = UploadClock::system();
  if (!environment.jitter) environment.jitter = secureJitter;
  if (!environment.workers) environment.workers = &WorkerPool::shared();
  if (!environment.attempts) environment.attempts = &CloudTraceAttempts::shared();
  if (!environment.identities) return nullptr;
  auto core = std::make_shared<Core>(std::move(ctx), std::move(policy), std::move(environment));
  core->queue.post([weak = std::weak_ptr<Core>(core)] {
    if (auto self = weak.lock()) self->startFlushTimer();
  });
  return std::unique_ptr<CloudTraceUploader>(new CloudTraceUploader(std::move(core)));
}

CloudTraceUploader::CloudTraceUploader(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CloudTraceUploader::~CloudTraceUploader() {
  // Queued work and a running attempt hold the core weakly: releasing it here
  // discards what was held and cancels both timers (Core's destructor).
  core_.reset();
}

void CloudTraceUploader::ingest(const TraceEvent& event) {
  if (closed_.load(std::memory_order_relaxed)) return;
  bool wasEmpty = false;
  {
    // Copied straight into the inbox: the lock is taken only by the queue's
    // swap once per burst, so holding it for the copy costs nothing, while a
    // copy made outside would be moved once more.
    std::lock_guard lock(core_->inboxMutex);
    wasEmpty = core_->inbox.empty();
    core_->inbox.push_back(event);
  }
  if (wasEmpty) {
    core_->queue.post([weak = std::weak_ptr<Core>(core_)] {
      if (auto core = weak.lock()) core->drainInbox();
    });
  }
}

void CloudTraceUploader::close(std::chrono::duration<double> timeout) {
  if (closed_.exchange(true)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto signal = done->get_future();
  core_->queue.post([weak = std::weak_ptr<Core>(core_), done, hold = core_->environment.attempts->hold()] {
    if (auto core = weak.lock()) core->closeLocked();
    done->set_value();
  });
  // A time-out is not reported: the session's teardown goes on regardless.
  (void)signal.wait_for(timeout);
}

void CloudTraceUploader::closeWithoutWaiting() {
  if (closed_.exchange(true)) return;
  // Held until the last batch's attempt has started, so that the quit waits
  // for the close queued here as well as for the attempt.
  core_->queue.post([core = core_, hold = core_->environment.attempts->hold()] { core->closeLocked(); });
}

const CloudTraceUploader::SessionContext& CloudTraceUploader::ctx() const { return core_->ctx; }
const CloudTracePolicy& CloudTraceUploader::policy() const { return core_->policy; }

std::string CloudTraceUploader::envelope(const std::vector<TraceEvent>& batch) const {
  return core_->envelope(batch);
}

CloudTraceUploader::Snapshot CloudTraceUploader::snapshotForTest() const {
  std::promise<Snapshot> promise;
  auto result = promise.get_future();
  core_->queue.post([core = core_, &promise] {
    promise.set_value(Snapshot{core->buffer.size(), core->pending.size(), core->heldEvents(), core->heldBytes(),
                               core->isFlushing(), core->isClosed, core->attemptsFinished, core->eventsDropped});
  });
  return result.get();
}

}  // namespace halcyte
