#pragma once

// Mirrors one browser session's trace to the organisation's ingest endpoint.
// The session makes one uploader per session of a managed profile whose trace
// level asks for it, passes it every event of the trace channel and closes it
// on teardown. Each event is cut to what the policy's level allows and
// stripped of credentials (cloud_trace_redaction.cpp), collected into batches
// and sent as one compact JSON envelope per HTTPS POST, authenticated by the
// profile's client certificate. Delivery is best effort: five attempts per
// batch with jittered backoff, then the batch is dropped; what is held is
// capped by count and by bytes. Nothing is written to disk.
//
// Sequences: `ingest` and both closes may be called from any thread (the
// session calls them on the main sequence); everything else runs on the
// serial queue "io.halcyte.cloudtrace". Each attempt blocks a thread of its own inside
// HTTPClient::perform (CloudTraceAttempts, which the quit finishes) and posts
// its outcome to the queue; it holds the uploader weakly, so an attempt still
// running at close or destruction ends alone and changes nothing. After close
// nothing starts: no timer, no retry, no next batch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/uuid.h"
#include "Platform/core/worker_pool.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/trace/analytics_mtls_identity.h"
#include "SandboxEngine/trace/cloud_trace_attempts.h"
#include "SandboxEngine/trace/mtls_delegate.h"
#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/upload_clock.h"
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"

namespace halcyte {

class CloudTraceUploader {
 public:
  // Whose events these are.
  struct SessionContext {
    std::string sessionId;  // a fresh UUID's text per browser session, sent as given
    UUID profileId;         // the managed profile; also selects the client certificate
    std::string installId;  // the enrolment of the managed profile
    std::string orgSlug;
    std::string userEmail;  // from the install record of that enrolment
  };

  // The request body: keys are the field names, written compactly.
  struct Wire {
    int schemaVersion = 1;
    std::string installId;
    std::string orgSlug;
    std::string userEmail;
    std::string sessionId;
    std::string profileId;  // lower-case UUID text
    std::string level;      // "basic", "headers" or "full"
    std::vector<nlohmann::json> events;

    nlohmann::json toJSON() const;
  };

  // What the uploader is given from around it; empty members take the
  // process's own.
  struct Environment {
    std::shared_ptr<AnalyticsMTLSIdentity> identities;  // required
    std::shared_ptr<HTTPClient> client;                 // HTTPClient::shared()
    std::shared_ptr<UploadClock> clock;                 // UploadClock::system()
    // The backoff factor, uniform in [0.8, 1.2]; from the secure generator.
    std::function<double()> jitter;
    WorkerPool* workers = nullptr;  // WorkerPool::shared()
    CloudTraceAttempts* attempts = nullptr;  // CloudTraceAttempts::shared()
  };

  // Buffered events that start a flush; a batch takes the whole buffer.
  static constexpr std::size_t maxBatchEvents = 200;
  static constexpr std::chrono::milliseconds flushInterval{2000};
  // Events held (buffer and every pending batch).
  static constexpr std::size_t maxQueueEvents = 10000;
  // Bytes held: at level full one event may carry a body of up to 4 MiB, so
  // the count alone would let the uploader hold tens of gigabytes.
  static constexpr std::size_t maxQueueBytes = 32u << 20;
  // Attempts per batch, the first one included.
  static constexpr int maxInflightRetries = 5;
  static constexpr std::chrono::seconds requestTimeout{60};
  static constexpr std::chrono::seconds idleTimeout{15};

  // No uploader unless `policy.enabled`, an endpoint and `identities`. The
  // flush timer starts; nothing is sent until events arrive.
  static std::unique_ptr<CloudTraceUploader> create(SessionContext ctx, CloudTracePolicy policy,
                                                    Environment environment);
  ~CloudTraceUploader();  // what was not sent is discarded; a running attempt ends alone
  CloudTraceUploader(const CloudTraceUploader&) = delete;
  CloudTraceUploader& operator=(const CloudTraceUploader&) = delete;

  // Copies the event and returns; filtering, redaction and batching happen
  // on the queue. Ignored after close.
  void ingest(const TraceEvent& event);

  // Stops the timer, cuts the buffer into a batch and starts sending the
  // first pending batch unless one is under way, then returns: after that
  // work ran on the queue, or after `timeout` at the latest. Never waits for
  // the network. Later calls do nothing.
  void close(std::chrono::duration<double> timeout);
  // The same work without the wait: it is queued holding what it needs, so
  // the owner may release the uploader at once and the last batch is still
  // cut and started. For a window's close, which must not wait on the queue.
  void closeWithoutWaiting();

  const SessionContext& ctx() const;
  const CloudTracePolicy& policy() const;

  // The request body of one batch, as sent.
  std::string envelope(const std::vector<TraceEvent>& batch) const;

  // The queue's state, read on the queue (waits for it).
  struct Snapshot {
    std::size_t bufferedEvents = 0;
    std::size_t pendingBatches = 0;
    std::size_t heldEvents = 0;
    std::size_t heldBytes = 0;
    bool isFlushing = false;
    bool isClosed = false;
    std::uint64_t attemptsFinished = 0;  // outcomes handled on the queue
    std::uint64_t eventsDropped = 0;     // evicted by the caps or by a final failure
  };
  Snapshot snapshotForTest() const;

  // The level filter: a copy of `event` without what `level` leaves out,
  // then redacted.
  static TraceEvent filter(TraceEvent event, CloudTracePolicy::Level level);

  // Redaction (pure functions). Every replaced value becomes "***".
  static constexpr std::string_view redactedValue = "***";
  static constexpr std::size_t maxHeaderValueBytes = 8192;
  static constexpr std::size_t maxRedactedBodyBytes = 262144;
  static constexpr int maxJSONDepth = 64;
  static const std::vector<std::string>& secretHeaderNames();
  static const std::vector<std::string>& secretNamePatterns();

  // Headers, form fields, the request body, the query strings of the four
  // URLs and, at level full, a JSON response body.
  static void redactSecrets(TraceEvent& event);
  static std::optional<TraceEvent::Headers> redactHeaders(const std::optional<TraceEvent::Headers>& headers);
  // The lower-cased value of the Content-Type entry, whatever the name's case.
  static std::optional<std::string> contentType(const std::optional<TraceEvent::Headers>& headers);
  static std::string redactURLEncoded(std::string_view body);
  // The query of `url` through redactURLEncoded; the rest stays as it is.
  static std::string redactURLQuery(std::string_view url);
  static std::string redactJSON(std::string_view body);
  static nlohmann::json redactJSONValue(const nlohmann::json& value, int depth);
  // True when the lower-cased name contains one of secretNamePatterns.
  static bool isSecretName(std::string_view name);

  struct Core;  // the queue's state (internal)

 private:
  explicit CloudTraceUploader(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::atomic<bool> closed_{false};
};

}  // namespace halcyte
