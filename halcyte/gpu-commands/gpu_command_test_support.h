#pragma once

// What the GPU command tests share: captured output streams, memfd frames
// filled with one colour, and whole runs on the loopback machine with the
// simulated guest on a manual clock (the environment, the output's lines, and
// the check that nothing a run took is left).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/core/paths.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"
#include "testing/captured_stream.h"
#include "testing/memfd_frame.h"
#include "testing/sim_pool_machines.h"

namespace halcyte::testing {

// A sealed memfd frame of one BGRA colour.
inline std::shared_ptr<const GPUFrame> solidFrame(std::uint32_t width, std::uint32_t height,
                                                  std::array<std::uint8_t, 4> bgra) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(bgra.begin(), bgra.end(), pixels.begin() + i);
  return memfdFrame(width, height, pixels);
}

// Turns `executor` and Qt's events until done, or throws after `limit` of real time.
inline void turnUntil(const std::function<bool()>& done, const std::function<void()>& step,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the run did not end");
    step();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

// A whole run of a test command on simulated guests. The run's output goes
// to `out` and `err`; `whileRunning` is called as the run turns.
struct SimGPURun : ::testing::Test {
  // Every run of one test ends within this, well inside the test runner's
  // own limit, so that a run that hangs fails here saying what it waited for.
  static constexpr std::chrono::seconds kTestLimit{200};
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kTestLimit;
  SimPoolMachines sim;
  std::filesystem::path storage = sim.writeImage();
  std::shared_ptr<HostGraphicsSessionFactory> graphics = HostGraphicsSessionFactory::unavailable();
  std::unique_ptr<CapturedStream> out = std::make_unique<CapturedStream>();
  std::unique_ptr<CapturedStream> err = std::make_unique<CapturedStream>();
  std::function<void(VMPoolEnvironment&)> adjustPool;
  std::function<void()> whileRunning;

  // The image's capability file lists the "virgl" backend, so pools boot the custom GPU.
  void allowVirgl() {
    ASSERT_TRUE(writeFileAtomically(storage / "graphics-capabilities.json",
                                    R"({"configVersion":1,"graphicsBackends":["software","virgl"],)"
                                    R"("pointerProtocolVersion":1,"pointerPort":5821})"));
  }

  GPUTestEnvironment environment() {
    GPUTestEnvironment env;
    env.out = out->file();
    env.err = err->file();
    env.executor = &sim.executor;
    env.defaults = &sim.defaults;
    env.runUntil = [this](const std::function<bool()>& done) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      bool ended = sim.drive(
          [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            if (whileRunning) whileRunning();
            return done();
          },
          std::max(left, std::chrono::seconds(0)));
      if (!ended)
        throw std::runtime_error("the run did not end within the test's " + std::to_string(kTestLimit.count()) +
                                 " s: still waiting for its simulated guests and its windows");
    };
    env.gpuVMUnavailable = [] { return std::nullopt; };
    env.poolEnvironment = [this] {
      auto pool = sim.poolEnvironment();
      pool.graphics = graphics;
      pool.boot.bootLimit = std::chrono::seconds(10);
      pool.push.limit = std::chrono::seconds(5);
      pool.networkProbeTimeout = std::chrono::seconds(5);
      pool.releaseLimit = std::chrono::seconds(5);
      if (adjustPool) adjustPool(pool);
      return pool;
    };
    return env;
  }

  // The output's lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream text(out->text());
    for (std::string line; std::getline(text, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  // Nothing the run took is left: no guest, no session clone, no address, no filter.
  void expectNothingLeft() {
    EXPECT_TRUE(sim.guestsGone());
    EXPECT_EQ(sim.runningGuests(), 0u);
    std::size_t clones = 0;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(temporaryDirectory() / "halcyte", ec))
      clones += entry.path().filename().string().rfind("session-", 0) == 0;
    EXPECT_EQ(clones, 0u);
    for (auto& attachment : sim.network->attachments) EXPECT_TRUE(attachment->stopped);
    // Every address handed out is free again.
    if (auto addresses = readFile(sim.dir / "macs" / "mac-pool.json")) {
      for (auto& mac : nlohmann::json::parse(*addresses)) {
        auto again = sim.macPool.claimSpecific(mac.get<std::string>());
        EXPECT_TRUE(again) << mac;
        if (again) sim.macPool.release(*again);
      }
    }
  }
};

}  // namespace halcyte::testing
