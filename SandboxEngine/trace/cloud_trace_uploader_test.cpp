#include "SandboxEngine/trace/cloud_trace_uploader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <asio/post.hpp>
#include <thread>

#include "Platform/core/asio_main_executor.h"
#include "SandboxEngine/trace/cloud_trace_test_support.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_test_support.h"
#include "testing/fake_main_executor.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::HTTPTestServer;
using Level = CloudTracePolicy::Level;

// The uploader's timers on the fake executor's virtual time.
class VirtualUploadClock final : public UploadClock {
 public:
  // Shared: an uploader's state may be released on an attempt's thread.
  explicit VirtualUploadClock(std::shared_ptr<testing::FakeMainExecutor> executor) : executor_(std::move(executor)) {}
  TimerId startTimer(Duration delay, Task task) override { return executor_->startTimer(delay, std::move(task)); }
  TimerId startRepeatingTimer(Duration interval, Task task) override {
    return executor_->startRepeatingTimer(interval, std::move(task));
  }
  void cancelTimer(TimerId id) override { executor_->cancelTimer(id); }

 private:
  std::shared_ptr<testing::FakeMainExecutor> executor_;
};

TraceEvent makeEvent(int i) {
  TraceEvent event("e" + std::to_string(i), 1780000000.0 + i, "GET", "https://shop.test/item/" + std::to_string(i));
  event.statusCode = 200;
  return event;
}

// An ingest server over mutual TLS whose answers are scripted in order
// (204 once the script runs out; 0 closes without an answer), with a gate
// that holds every answer while closed.
class CloudTraceUploaderTest : public ::testing::Test {
 protected:
  CloudTraceUploaderTest() {
    store_.installLeaf();
    server_.serve("/v1/traces", [this](const HTTPTestServer::Request&) {
      std::unique_lock lock(scriptMutex_);
      gateChanged_.wait(lock, [&] { return gateOpen_; });
      int status = 204;
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
      }
      HTTPTestServer::Response response = HTTPTestServer::Response::text(status, status == 200 ? "{}" : "");
      response.closeWithoutAnswer = status == 0;
      return response;
    });
  }
  ~CloudTraceUploaderTest() override {
    openGate();  // the server joins its handlers
    uploader_.reset();
  }

  void script(std::initializer_list<int> statuses) {
    std::lock_guard lock(scriptMutex_);
    statuses_.insert(statuses_.end(), statuses);
  }
  void closeGate() {
    std::lock_guard lock(scriptMutex_);
    gateOpen_ = false;
  }
  void openGate() {
    {
      std::lock_guard lock(scriptMutex_);
      gateOpen_ = true;
    }
    gateChanged_.notify_all();
  }

  CloudTraceUploader::SessionContext context() const {
    return {"8C0E5B0A-1111-4222-8333-944455556666", store_.profileId, "install-7", "acme", "ann@acme.test"};
  }
  CloudTraceUploader::Environment environment() {
    return {store_.identities, client_, clock_, [] { return 1.0; }, nullptr, &attempts_};
  }
  CloudTraceUploader& start(Level level = Level::basic) {
    uploader_ = CloudTraceUploader::create(context(), CloudTracePolicy{true, server_.url("/v1/traces"), level},
                                           environment());
    EXPECT_TRUE(uploader_);
    uploader_->snapshotForTest();  // the flush timer is armed
    return *uploader_;
  }

  // An uploader on `queueThread` holding events 0 to 49, its queue then held
  // until `release` is set.
  void startHeldWithFifty(WorkerPool& queueThread, std::promise<void>& release) {
    auto env = environment();
    env.workers = &queueThread;
    uploader_ = CloudTraceUploader::create(context(), CloudTracePolicy{true, server_.url("/v1/traces"), Level::basic},
                                           std::move(env));
    ASSERT_TRUE(uploader_);
    ingestRange(0, 50);
    asio::post(queueThread.context(), [held = release.get_future().share()] { held.wait(); });
  }
  CloudTraceUploader::Snapshot snapshot() { return uploader_->snapshotForTest(); }
  void waitForAttempts(std::uint64_t count) {
    ASSERT_TRUE(testing::waitUntil([&] { return snapshot().attemptsFinished >= count; }, 20s))
        << "attempts finished: " << snapshot().attemptsFinished;
  }
  void waitForRequests(std::size_t count) {
    ASSERT_TRUE(testing::waitUntil([&] { return server_.requestCount("/v1/traces") >= count; }, 20s));
  }
  // Moves virtual time, then lets the queue handle what fell due.
  void advance(std::chrono::nanoseconds by) {
    executor_.advance(by);
    snapshot();
  }
  void ingestRange(int from, int to) {
    for (int i = from; i < to; ++i) uploader_->ingest(makeEvent(i));
  }

  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : server_.requests()) out.push_back(nlohmann::json::parse(request.body));
    return out;
  }
  static std::vector<std::string> idsOf(const nlohmann::json& body) {
    std::vector<std::string> ids;
    for (const auto& event : body.at("events")) ids.push_back(event.at("id").get<std::string>());
    return ids;
  }
  static std::vector<std::string> idRange(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back("e" + std::to_string(i));
    return ids;
  }

  const MTLSTestMaterial& material_ = MTLSTestMaterial::shared();
  ManagedStoreFixture store_;
  std::shared_ptr<testing::FakeMainExecutor> fake_ = std::make_shared<testing::FakeMainExecutor>();
  testing::FakeMainExecutor& executor_ = *fake_;
  std::shared_ptr<VirtualUploadClock> clock_ = std::make_shared<VirtualUploadClock>(fake_);
  std::shared_ptr<TestCAHTTPClient> client_ = std::make_shared<TestCAHTTPClient>(material_.ca.certificatePEM);
  std::mutex scriptMutex_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = true;
  std::deque<int> statuses_;
  HTTPTestServer server_{HTTPTestServer::TLSOptions{material_.serverLeaf, material_.ca.certificatePEM}};
  // Gone after the uploader and before the server: it joins the attempts.
  CloudTraceAttempts attempts_;
  std::unique_ptr<CloudTraceUploader> uploader_;
};

// Mirroring needs an enabled policy with an endpoint, and the identity source.
TEST_F(CloudTraceUploaderTest, IsMadeOnlyForAnEnabledPolicyWithAnEndpoint) {
  EXPECT_FALSE(CloudTraceUploader::create(context(), CloudTracePolicy::disabled(), environment()));
  EXPECT_FALSE(CloudTraceUploader::create(context(), CloudTracePolicy{true, std::nullopt, Level::full}, environment()));
  EXPECT_FALSE(
      CloudTraceUploader::create(context(), CloudTracePolicy{false, server_.url("/v1/traces"), Level::full}, environment()));
  auto noIdentities = environment();
  noIdentities.identities.reset();
  EXPECT_FALSE(
      CloudTraceUploader::create(context(), CloudTracePolicy{true, server_.url("/v1/traces"), Level::full}, noIdentities));
  start();
  EXPECT_EQ(executor_.activeTimerCount(), 1u);
  EXPECT_EQ(server_.requests().size(), 0u);  // nothing is sent by itself
}

// One POST per batch: the envelope's fields, the headers, the client
// certificate of the profile, and events cut to the level and redacted.
TEST_F(CloudTraceUploaderTest, PostsTheEnvelopeWithItsHeadersAndTheProfilesCertificate) {
  auto& uploader = start(Level::headers);
  TraceEvent login = makeEvent(1);
  login.method = "POST";
  login.url = "https://shop.test/login?next=%2F&token=abc";
  login.requestHeaders = TraceEvent::Headers{{"Cookie", "sid=1"}, {"Accept", "text/html"}};
  login.postData = "password=x";
  login.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"password", "password", "x"}};
  uploader.ingest(login);
  uploader.ingest(makeEvent(2));
  advance(2s);
  waitForAttempts(1);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/traces");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Halcyte-Install"), "install-7");
  EXPECT_EQ(request.header("X-Halcyte-Org"), "acme");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(request.header("Cookie"));
  EXPECT_EQ(request.clientCommonName, "managed-profile-leaf");
  EXPECT_EQ(request.body.find('\n'), std::string::npos);  // compact

  // As the uploader asked: its limits, no cache, no redirects, the identity
  // on request only, and the system's roots (the test client pins its CA).
  auto asked = client_->lastRequest();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->url, server_.url("/v1/traces"));
  EXPECT_EQ(asked->timeout, 60s);
  EXPECT_EQ(asked->stallTimeout, 15s);
  EXPECT_TRUE(asked->noCache);
  EXPECT_EQ(asked->maxRedirects, 0);
  EXPECT_TRUE(asked->clientIdentityProvider);
  EXPECT_FALSE(asked->clientCertificate || asked->trustedCertificatesPEM);

  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body.at("schemaVersion"), 1);
  EXPECT_EQ(body.at("installId"), "install-7");
  EXPECT_EQ(body.at("orgSlug"), "acme");
  EXPECT_EQ(body.at("userEmail"), "ann@acme.test");
  EXPECT_EQ(body.at("sessionId"), "8C0E5B0A-1111-4222-8333-944455556666");
  std::string lower = store_.profileId.string();
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(body.at("profileId"), lower);
  EXPECT_EQ(body.at("level"), "headers");
  ASSERT_EQ(body.at("events").size(), 2u);
  const auto& first = body["events"][0];
  EXPECT_EQ(first.at("url"), "https://shop.test/login?next=%2F&token=***");
  EXPECT_EQ(first.at("requestHeaders"), nlohmann::json({{"Accept", "text/html"}, {"Cookie", "***"}}));
  EXPECT_FALSE(first.contains("postData") || first.contains("formFields"));
  EXPECT_EQ(body["events"][1], *makeEvent(2).toJSON());
  EXPECT_EQ(snapshot().heldEvents, 0u);
}

// A batch starts at the 200th buffered event or on the timer; while one is
// on the wire nothing else starts, and the buffer becomes one larger batch.
TEST_F(CloudTraceUploaderTest, BatchesByThresholdAndTimerWithOneRequestInFlight) {
  start();
  ingestRange(0, 199);
  EXPECT_EQ(snapshot().bufferedEvents, 199u);
  EXPECT_EQ(server_.requests().size(), 0u);
  advance(1999ms);
  EXPECT_FALSE(snapshot().isFlushing);
  advance(1ms);
  waitForAttempts(1);
  EXPECT_EQ(idsOf(bodies().at(0)), idRange(0, 199));

  closeGate();
  ingestRange(199, 399);  // the 200th starts a request at once
  waitForRequests(2);
  ingestRange(399, 650);
  advance(2s);
  auto state = snapshot();
  EXPECT_TRUE(state.isFlushing);
  EXPECT_EQ(state.bufferedEvents, 251u);
  EXPECT_EQ(server_.requestCount("/v1/traces"), 2u);
  openGate();
  waitForAttempts(2);
  EXPECT_EQ(idsOf(bodies().at(1)), idRange(199, 399));
  EXPECT_EQ(server_.requestCount("/v1/traces"), 2u);  // the buffer waits for the next flush
  advance(2s);
  waitForAttempts(3);
  EXPECT_EQ(idsOf(bodies().at(2)), idRange(399, 650));
}

// Any failure (error statuses, a redirect, a dropped connection) is retried
// after 1, 2, 4 and 8 s times the jitter; the fifth failure drops the batch.
TEST_F(CloudTraceUploaderTest, RetriesFiveTimesWithBackoffThenDropsTheBatch) {
  start();
  script({500, 404, 0, 302, 503});
  uploader_->ingest(makeEvent(1));
  advance(2s);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    waitForAttempts(attempt);
    const auto wait = std::chrono::milliseconds(1000 << (attempt - 1));
    advance(wait - 1ms);
    EXPECT_EQ(snapshot().attemptsFinished, std::uint64_t(attempt));
    EXPECT_EQ(executor_.activeTimerCount(), 2u) << "retry " << attempt << " came early";
    advance(1ms);
  }
  waitForAttempts(5);
  auto state = snapshot();
  EXPECT_EQ(state.pendingBatches, 0u);
  EXPECT_EQ(state.eventsDropped, 1u);
  EXPECT_FALSE(state.isFlushing);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& body : sent) EXPECT_EQ(idsOf(body), std::vector<std::string>{"e1"});

  // A failure then a 204 with an empty body: sent twice, then gone.
  script({500});
  uploader_->ingest(makeEvent(2));
  advance(2s);
  waitForAttempts(6);
  advance(1s);
  waitForAttempts(7);
  EXPECT_EQ(server_.requests().size(), 7u);
  EXPECT_EQ(snapshot().heldEvents, 0u);
  EXPECT_EQ(snapshot().eventsDropped, 1u);
}

// The jitter scales every wait.
TEST_F(CloudTraceUploaderTest, ScalesTheBackoffByTheJitter) {
  auto env = environment();
  env.jitter = [] { return 1.2; };
  uploader_ = CloudTraceUploader::create(context(), CloudTracePolicy{true, server_.url("/v1/traces"), Level::basic}, env);
  uploader_->snapshotForTest();
  script({500, 500});
  uploader_->ingest(makeEvent(1));
  advance(2s);
  waitForAttempts(1);
  advance(1199ms);
  EXPECT_EQ(executor_.activeTimerCount(), 2u);
  advance(1ms);
  waitForAttempts(2);
  advance(2399ms);
  EXPECT_EQ(executor_.activeTimerCount(), 2u);
  advance(1ms);
  waitForAttempts(3);
}

// The event cap makes room from the buffer while a batch is on the wire:
// the batch in flight is never evicted, so it is removed once when it
// succeeds, and every other event is sent once or counted as dropped.
TEST_F(CloudTraceUploaderTest, TheCapNeverEvictsTheBatchInFlight) {
  start();
  closeGate();
  ingestRange(0, 200);
  waitForRequests(1);
  ingestRange(200, 10005);
  auto state = snapshot();
  EXPECT_EQ(state.heldEvents, CloudTraceUploader::maxQueueEvents);
  EXPECT_EQ(state.eventsDropped, 5u);
  EXPECT_TRUE(state.isFlushing);
  openGate();
  waitForAttempts(1);
  advance(2s);
  waitForAttempts(2);

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(idsOf(sent[0]), idRange(0, 200));
  EXPECT_EQ(idsOf(sent[1]), idRange(205, 10005));
  EXPECT_EQ(snapshot().heldEvents, 0u);
}

// At level full one event may carry megabytes: the bytes held stay under the
// byte cap, the oldest events giving way.
TEST_F(CloudTraceUploaderTest, TheByteCapBoundsWhatIsHeld) {
  start(Level::full);
  const std::string page(1u << 20, 'x');
  for (int i = 0; i < 40; ++i) {
    TraceEvent event = makeEvent(i);
    event.responseHeaders = TraceEvent::Headers{{"Content-Type", "text/plain"}};
    event.responseBody = page;
    uploader_->ingest(event);
  }
  auto state = snapshot();
  EXPECT_LE(state.heldBytes, CloudTraceUploader::maxQueueBytes);
  EXPECT_EQ(state.bufferedEvents, 31u);
  EXPECT_EQ(state.eventsDropped, 9u);
  advance(2s);
  waitForAttempts(1);
  EXPECT_EQ(idsOf(bodies().at(0)), idRange(9, 40));
}

// Close sends what is buffered once, without waiting for the network, and
// afterwards nothing starts: no timer, no ingest, no retry, no next batch.
TEST_F(CloudTraceUploaderTest, CloseSendsTheBufferOnceAndThenNothing) {
  start();
  uploader_->close(5s);
  EXPECT_EQ(executor_.activeTimerCount(), 0u);
  EXPECT_FALSE(snapshot().isFlushing);

  start();
  ingestRange(0, 50);
  closeGate();
  uploader_->close(5s);
  EXPECT_TRUE(snapshot().isFlushing);  // started, and close did not wait for it
  waitForRequests(1);
  uploader_->ingest(makeEvent(99));
  uploader_->close(5s);
  openGate();
  waitForAttempts(1);
  advance(10s);
  EXPECT_EQ(snapshot().heldEvents, 0u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(idsOf(bodies()[0]), idRange(0, 50));

  // Closed during a retry wait: the batch is abandoned.
  start();
  script({500});
  uploader_->ingest(makeEvent(1));
  advance(2s);
  waitForAttempts(1);
  uploader_->close(5s);
  EXPECT_EQ(executor_.activeTimerCount(), 0u);
  advance(30s);
  EXPECT_EQ(server_.requests().size(), 2u);

  // Closed while a request runs: it finishes alone and starts nothing.
  start();
  closeGate();
  ingestRange(0, 200);
  waitForRequests(3);
  ingestRange(200, 210);
  uploader_->close(1s);
  openGate();
  waitForAttempts(1);
  advance(10s);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(snapshot().bufferedEvents, 10u);  // discarded with the uploader
}

// Closing without waiting returns while the queue's only thread is held,
// and the uploader released at once still sends what was buffered, once.
TEST_F(CloudTraceUploaderTest, ClosesWithoutWaitingAndStillSendsTheBuffer) {
  WorkerPool queueThread(1);
  std::promise<void> release;
  startHeldWithFifty(queueThread, release);
  uploader_->closeWithoutWaiting();
  uploader_->closeWithoutWaiting();
  uploader_->ingest(makeEvent(99));
  uploader_.reset();
  release.set_value();
  waitForRequests(1);
  queueThread.stop();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(idsOf(bodies()[0]), idRange(0, 50));
  EXPECT_EQ(executor_.activeTimerCount(), 0u);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// What a quit waits for: a close still queued, then the last batch's attempt
// until the server answers, however late; an attempt told to stop ends
// without an answer.
TEST_F(CloudTraceUploaderTest, TheLastBatchCountsUntilItArrivesOrIsStopped) {
  WorkerPool queueThread(1);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "answered late");
    std::promise<void> release;
    startHeldWithFifty(queueThread, release);
    uploader_->closeWithoutWaiting();
    uploader_.reset();
    EXPECT_EQ(attempts_.running(), 1u);  // the close, queued behind the held thread
    closeGate();
    release.set_value();
    waitForRequests(stopped ? 2 : 1);
    EXPECT_EQ(attempts_.running(), 1u);  // the attempt, waiting for the server
    if (stopped) attempts_.stop();
    else openGate();
    EXPECT_TRUE(testing::waitUntil([&] { return attempts_.running() == 0; }, 20s));
    openGate();
  }
  queueThread.stop();
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A request still running when the uploader goes ends on its own thread
// and touches nothing.
TEST_F(CloudTraceUploaderTest, OutlivesNothingWhenDestroyedMidRequest) {
  start();
  closeGate();
  ingestRange(0, 200);
  waitForRequests(1);
  uploader_.reset();
  EXPECT_EQ(executor_.activeTimerCount(), 0u);
  openGate();
  executor_.advance(10s);
  EXPECT_EQ(server_.requests().size(), 1u);
  // The request's own thread lets go of the client when it ends; the test ends after it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client_.use_count(), 1);
}

// The whole road: the simulated guest's trace lines reach the ingest server
// through the trace bridge, redacted.
TEST_F(CloudTraceUploaderTest, MirrorsTheGuestsTraceRedacted) {
  AsioMainExecutor mainExecutor;
  testing::LoopbackVM vm(mainExecutor);
  TraceBridge bridge(vm.socketDevice(), "cloud-" + std::to_string(::getpid()), /*inMemory=*/true, mainExecutor);
  auto& uploader = start(Level::full);
  bridge.onNewEvent = [&](const TraceEvent& event) { uploader.ingest(event); };
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(kTracePort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(mainExecutor.runUntil([&] { return bridge.isConnected(); }, 10s));

  std::string stream;
  for (const auto& line : traceFixtureLines()) stream += line;
  stream +=
      R"({"id":"oauth","timestamp":1780000004,"method":"POST","url":"https://idp.test/token?client_secret=s&grant=code",)"
      R"("requestHeaders":{"Authorization":"Basic eA=="},"responseHeaders":{"Content-Type":"application/json"},)"
      R"("responseBody":"{\"access_token\":\"at\",\"expires_in\":3600}"})"
      "\n";
  vm.guestSendBytes(channel, stream);
  ASSERT_TRUE(mainExecutor.runUntil([&] { return bridge.traceEvents().size() >= 7; }, 10s));
  uploader.close(5s);
  waitForAttempts(1);

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> expectedIds = kTraceFixtureArrivalOrder;
  expectedIds.push_back("oauth");
  EXPECT_EQ(idsOf(sent[0]), expectedIds);
  std::map<std::string, nlohmann::json> byId;
  for (const auto& event : sent[0]["events"]) byId[event.at("id").get<std::string>()] = event;
  EXPECT_EQ(byId["req-1"]["requestHeaders"]["Cookie"], "***");
  EXPECT_EQ(byId["form-1"]["postData"], "user=ann&password=***");
  EXPECT_EQ(byId["form-1"]["formFields"][1]["value"], "***");
  EXPECT_EQ(byId["form-1"]["formFields"][0]["value"], "ann");
  EXPECT_EQ(byId["oauth"]["url"], "https://idp.test/token?client_secret=***&grant=code");
  EXPECT_EQ(byId["oauth"]["requestHeaders"]["Authorization"], "***");
  EXPECT_EQ(nlohmann::json::parse(byId["oauth"]["responseBody"].get<std::string>()),
            nlohmann::json::parse(R"({"access_token":"***","expires_in":3600})"));
  // The local store keeps what the guest sent.
  for (const auto& event : bridge.traceEvents()) {
    if (event.id == "form-1") {
      EXPECT_EQ(event.postData, "user=ann&password=it%27s");
    }
  }
  bridge.stop();
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// The system clock fires one-shot and repeating timers on the worker pool and
// stops a cancelled one; a clock released with timers armed runs none of them.
TEST(SystemUploadClock, FiresRepeatsAndCancels) {
  using namespace std::chrono_literals;
  auto clock = UploadClock::system();
  std::atomic<int> once{0}, repeated{0}, cancelled{0};
  clock->startTimer(1ms, [&] { ++once; });
  const auto repeating = clock->startRepeatingTimer(2ms, [&] { ++repeated; });
  const auto never = clock->startTimer(1h, [&] { ++cancelled; });
  clock->cancelTimer(never);
  clock->cancelTimer(12345);  // unknown: ignored
  ASSERT_TRUE(testing::waitUntil([&] { return once == 1 && repeated >= 3; }));
  clock->cancelTimer(repeating);
  const int seen = repeated;
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(repeated, seen + 1);  // at most the firing that was already under way
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);

  std::atomic<int> late{0};
  clock->startTimer(5ms, [&] { ++late; });
  clock.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace halcyte
