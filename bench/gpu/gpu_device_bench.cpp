// Control requests per second through the vhost-user GPU back end (a front
// end played in this process over rings in memfd RAM, eventfd kicks and
// calls) against feeding the same requests to the device session's intake
// directly through the scripted transport, both in this run, with the same
// in-process renderer and the same batches of 32 (goal: ratio >= 0.7).
//
//   gpu_device_bench [requests, default 20000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/macos27_gpu_session.h"
#include "SandboxEngine/gpu/vhost_user_gpu_transport.h"
#include "testing/fake_renderer_transport.h"
#include "testing/fake_virtio_gpu_transport.h"
#include "testing/vhost_user_test_front_end.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;
using Session = MacOS27GPUSession;
// An odd number, so the median is one measured value: with 5 rounds, index 2 after sorting.
constexpr int rounds = 5;
constexpr std::size_t batch = 32;

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The session keeps using `renderer` by reference, so callers declare the renderer before the
// session and reset the session first. A failed set-up aborts, as there would be nothing to
// measure.
std::shared_ptr<Session> makeSession(WorkerPool& pool, testing::FakeRendererTransport& renderer,
                                     std::function<Result<Session::Dependencies::Device, GPUError>(SerialQueue&)> device) {
  Session::Dependencies d;
  d.pool = &pool;
  d.processorOptions = {};
  d.connectRenderer = [&renderer]() -> Result<Session::Renderer, GPUError> {
    return Session::Renderer{renderer.exchange(), [] {}, [] { return true; }, [] {}};
  };
  d.makeDevice = [device](SerialQueue& queue, std::uint32_t) { return device(queue); };
  auto made = Session::create(1024, 768, 1, std::move(d));
  if (!made) std::abort();
  return *made;
}

// Built once before main, so neither timing pays for it and both paths send the same bytes.
const std::vector<std::uint8_t> request = gpu_test::words(virtio_gpu::cmdGetDisplayInfo, 24, {});

// Requests per second straight into the session's intake.
double direct(std::size_t count) {
  WorkerPool pool(2);
  testing::FakeRendererTransport renderer;
  // Filled in by the factory below, which must have run by the time makeSession returns because
  // the loop uses the pointer at once. The session's device holds the ownership, so the pointer is
  // used only while the session lives.
  testing::FakeVirtioGpuTransport* transport = nullptr;
  auto session = makeSession(pool, renderer, [&](SerialQueue& queue) -> Result<Session::Dependencies::Device, GPUError> {
    auto made = std::make_shared<testing::FakeVirtioGpuTransport>(queue);
    transport = made.get();
    return Session::Dependencies::Device{made, {}};
  });
  auto start = Clock::now();
  // One batch is in flight at a time. The wait takes a running total, not a batch size: 32 after
  // the first pass, 64 after the second.
  for (std::size_t done = 0; done < count; done += batch) {
    for (std::size_t i = 0; i < batch; ++i) transport->offer(VirtioGpuTransport::controlQueue, request, 512);
    transport->notify(VirtioGpuTransport::controlQueue);
    if (!transport->waitReturned(done + batch)) std::abort();
  }
  // Taken before the teardown, so stopping the session does not count.
  double rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  // The order matters: stop, wait until the barrier's callback has run, drop the session, then
  // stop the pool it works on. The wait also keeps `idle` alive until the callback has used it.
  session->stop();
  std::promise<void> idle;
  session->barrier([&] { idle.set_value(); });
  idle.get_future().wait();
  session.reset();
  pool.stop();
  return rate;
}

// Requests per second through the back end's rings.
double throughBackEnd(std::size_t count) {
  WorkerPool pool(2);
  testing::FakeRendererTransport renderer;
  testing::VhostUserTestFrontEnd front(2);
  auto session = makeSession(pool, renderer, [&](SerialQueue& queue) -> Result<Session::Dependencies::Device, GPUError> {
    return Session::Dependencies::Device{
        VhostUserGpuTransport::create(queue, front.takeBackendEnd(), std::make_shared<GPUDeviceLink>()), {}};
  });
  // Negotiation and ring start need the back end that makeSession has just created, and both stay
  // outside the timed part.
  front.negotiate(VhostUserGpuBackend::supportedFeatures,
                  vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature);
  front.startRing(0);
  front.startRing(1);
  auto start = Clock::now();
  for (std::size_t done = 0; done < count; done += batch) {
    // One kick covers 32 offers, matching the single notify per batch in direct(). Completions are
    // collected one by one here, so waitUsed runs once per request.
    for (std::size_t i = 0; i < batch; ++i) front.offer(0, request, 512);
    front.kick(0);
    for (std::size_t i = 0; i < batch; ++i)
      if (!front.waitUsed(0)) std::abort();
  }
  double rate = static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
  session->stop();
  std::promise<void> idle;
  session->barrier([&] { idle.set_value(); });
  idle.get_future().wait();
  session.reset();
  pool.stop();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  // Rounds down to whole batches, with one batch as the minimum: 100 becomes 96, while 10, or text
  // that parses as 0, becomes 32. Otherwise the loops would send more requests than the rate is
  // computed from.
  count = std::max<std::size_t>(batch, count / batch * batch);
  std::vector<double> baseline, measured;
  for (int r = 0; r < rounds; ++r) {
    // Both paths run in each round, so a slow spell on the machine tends to hit both.
    baseline.push_back(direct(count));
    measured.push_back(throughBackEnd(count));
  }
  double b = median(baseline), m = median(measured);
  std::printf("gpu control requests: %zu per round, median of %d rounds\n", count, rounds);
  std::printf("  session intake directly: %10.0f requests/s\n", b);
  std::printf("  through the back end:    %10.0f requests/s\n", m);
  std::printf("  ratio: %.2f (goal >= 0.70)\n", m / b);
  return 0;
}
