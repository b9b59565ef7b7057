#pragma once

// What the tests against a silent keyring share: the private session with
// the Secret Service that never answers, started once per test process
// before anything talks to D-Bus, and the Qt event loop run with its
// heartbeat while the manual-clock main sequence follows real time.

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "testing/built_paths.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_main_executor.h"
#include "testing/silent_secret_service.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// How long the keyring stays silent before the caller's time limit: eight
// times the longest gap the loop may show.
inline constexpr std::chrono::seconds kSilence{4};

inline constexpr std::chrono::milliseconds kLongestAllowedGap{500};

// Starts the renderer's capability probe afresh with a stand-in that hangs
// until the returned promise is set (or the silence ends) and then answers yes.
inline std::promise<void> hangingRendererProbe(MainExecutor& executor) {
  RendererCapability::resetForTest();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RendererCapability::probeInBackground(executor, [released] {
    released.wait_for(kSilence);
    return true;
  });
  return release;
}

inline SilentSecretService& silentSecretService() {
  static auto* service = [] {
    auto* made = new SilentSecretService;
    auto problem = made->start(built::kSilentSecretServicePath);
    EXPECT_EQ(problem, "");
    std::atexit([] { silentSecretService().stop(); });
    return made;
  }();
  return *service;
}

// Runs the Qt loop with `heartbeat` beating until `done` holds (or `limit`
// passes), moving `executor`'s clock along with real time so that its
// timers, the keyring's time limit among them, fall due as they would.
inline bool runBeating(EventLoopHeartbeat& heartbeat, FakeMainExecutor& executor, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kSilence + std::chrono::seconds(20)) {
  auto last = std::chrono::steady_clock::now();
  heartbeat.start();
  bool held = EventLoopHeartbeat::runUntil(
      [&] {
        auto now = std::chrono::steady_clock::now();
        executor.advance(now - last);
        last = now;
        return done();
      },
      limit);
  heartbeat.stop();
  return held;
}

// The profile store's keychain in these tests: the in-memory one while the
// test makes its profiles (the store writes them through), then the silent
// Secret Service once the test switches to it.
class SwitchingKeychain final : public Keychain {
 public:
  explicit SwitchingKeychain(Keychain& first) : target_(&first) {}
  void switchTo(Keychain& next) { target_ = &next; }

  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override {
    return target_.load()->read(service, account);
  }
  Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                      const std::string& secret) override {
    return target_.load()->write(service, account, secret);
  }
  Result<void, KeychainFailure> writeWithLabel(const std::string& service, const std::string& account,
                                               const std::string& secret, const std::string& label) override {
    return target_.load()->writeWithLabel(service, account, secret, label);
  }
  Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) override {
    return target_.load()->remove(service, account);
  }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) override {
    return target_.load()->accounts(service);
  }

 private:
  std::atomic<Keychain*> target_;
};

// As runBeating, with `action` run first on the beating loop, so that an
// action that blocks shows as a gap.
inline bool runBeatingAfter(EventLoopHeartbeat& heartbeat, FakeMainExecutor& executor,
                            const std::function<void()>& action, const std::function<bool()>& done) {
  QTimer::singleShot(0, action);
  return runBeating(heartbeat, executor, done);
}

// A test against the silent keyring: the session is up and the keyring's
// time limit is the silence.
struct SilentKeyringTest {
  SilentKeyringTest() {
    silentSecretService();
    KeychainWorker::shared().setTimeLimit(kSilence);
  }
  ~SilentKeyringTest() { KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit); }

  // Before the test's main sequence goes: the calls still blocked on the
  // stand-in fail, and the worker has answered everything handed to it.
  static void drainKeychainWorker(FakeMainExecutor& executor) {
    silentSecretService().stopStandIn();
    bool drained = false;
    KeychainWorker::shared().run<void>(
        executor, [] { return Result<void, KeychainFailure>(); },
        [&drained](Result<void, KeychainFailure>) { drained = true; });
    EXPECT_TRUE(waitUntil(
        [&] {
          executor.runPending();
          return drained;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(silentSecretService().startStandIn(built::kSilentSecretServicePath), "");
  }
};

}  // namespace halcyte::testing
