#pragma once

// A multi-output graphics session for tests of shared windows: it offers the
// per-output interface, checks published topologies with the paravirtual GPU
// session's rules and texts ("Incomplete output topology", "Invalid output
// geometry", "Overlapping output topology", "Output topology exceeds root
// budget"), records what was accepted, and hands out output sessions that
// record their stop. A test can make the next publication fail.
//
// Main sequence only (publishOutputs answers inside the call).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SandboxEngine/shared-windows/shared_output_display.h"

namespace halcyte::testing {

class FakeOutputSession final : public HostGraphicsSession, public SharedOutputDisplay {
 public:
  using OutputGeometry = SharedOutputDisplay::OutputGeometry;

  class Output final : public HostGraphicsSession {
   public:
    Output(std::int64_t index, std::function<void(std::int64_t, std::int64_t)> onResize)
        : index(index), onResize(std::move(onResize)) {}
    std::string backendName() const override { return "virgl"; }
    std::int64_t outputCapacity() const override { return 1; }
    void resizeDisplay(std::int64_t width, std::int64_t height) override {
      if (onResize) onResize(width, height);
    }
    void stop() override { stopped = true; }
    std::int64_t index;
    std::function<void(std::int64_t, std::int64_t)> onResize;
    bool stopped = false;
  };

  explicit FakeOutputSession(std::int64_t scanouts) : scanouts_(scanouts) {}

  // HostGraphicsSession
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return scanouts_; }
  void stop() override {}

  // SharedOutputDisplay
  std::int64_t scanoutCount() const override { return scanouts_; }
  std::shared_ptr<HostGraphicsSession> outputSession(std::int64_t index,
                                                     std::function<void(std::int64_t, std::int64_t)> onResize) override {
    if (index < 0 || index >= scanouts_ || refuseOutputs.count(index)) return nullptr;
    auto output = std::make_shared<Output>(index, std::move(onResize));
    outputs.push_back(output);
    return output;
  }
  void publishOutputs(std::vector<OutputGeometry> geometry, std::function<void(Result<void, GPUError>)> done) override {
    if (failNextPublish) {
      auto message = *failNextPublish;
      failNextPublish.reset();
      return done(fail(GPUError::device(message)));
    }
    if (auto problem = check(geometry)) return done(fail(GPUError::device(*problem)));
    published.push_back(geometry);
    done({});
  }

  // The paravirtual GPU session's checks; the failure's text, or none.
  std::optional<std::string> check(const std::vector<OutputGeometry>& geometry) const {
    std::set<std::int64_t> indices;
    for (const auto& o : geometry) indices.insert(o.index);
    if (geometry.size() != std::size_t(scanouts_) || indices.size() != std::size_t(scanouts_) ||
        *indices.begin() != 0 || *indices.rbegin() != scanouts_ - 1)
      return "Incomplete output topology";
    std::int64_t right = 0, bottom = 0;
    bool anyEnabled = false;
    for (const auto& o : geometry) {
      bool valid = o.x >= 0 && o.y >= 0 && o.width >= 64 && o.width <= 8192 && o.height >= 64 && o.height <= 8192 &&
                   o.width % 8 == 0 && o.width * o.height <= 33554432 && o.x + o.width <= 8192 &&
                   o.y + o.height <= 8192;
      if (!valid) return "Invalid output geometry";
      if (!o.enabled) continue;
      for (const auto& other : geometry) {
        if (other.enabled && other.index < o.index && o.x < other.x + other.width && other.x < o.x + o.width &&
            o.y < other.y + other.height && other.y < o.y + o.height)
          return "Overlapping output topology";
      }
      anyEnabled = true;
      right = std::max(right, o.x + o.width);
      bottom = std::max(bottom, o.y + o.height);
    }
    if (!anyEnabled || right * bottom > 67108864) return "Output topology exceeds root budget";
    return std::nullopt;
  }

  std::optional<std::string> failNextPublish;
  std::set<std::int64_t> refuseOutputs;
  std::vector<std::vector<OutputGeometry>> published;
  std::vector<std::shared_ptr<Output>> outputs;

 private:
  std::int64_t scanouts_;
};

}  // namespace halcyte::testing
