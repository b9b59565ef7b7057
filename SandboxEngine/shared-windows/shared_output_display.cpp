/*
 * Finds the per-output interface for a graphics session by its run-time type. A session with its
 * own implementation comes back as the same object, and a MacOS27GPUSession is wrapped in an
 * adapter that shares ownership of it and forwards the calls.
 */
#include "SandboxEngine/shared-windows/shared_output_display.h"

#include "SandboxEngine/gpu/macos27_gpu_session.h"

namespace halcyte {

namespace {

class GPUSessionOutputs final : public SharedOutputDisplay {
 public:
  explicit GPUSessionOutputs(std::shared_ptr<MacOS27GPUSession> session) : session_(std::move(session)) {}
  std::int64_t scanoutCount() const override { return session_->scanoutCount(); }
  std::shared_ptr<HostGraphicsSession> outputSession(std::int64_t index,
                                                     std::function<void(std::int64_t, std::int64_t)> onResize) override {
    return session_->outputSession(index, std::move(onResize));
  }
  void publishOutputs(std::vector<OutputGeometry> outputs, std::function<void(Result<void, GPUError>)> done) override {
    // The two OutputGeometry structs are separate types, so entries are rebuilt in the same order.
    // The initialiser is positional: it must follow the target struct's field order.
    std::vector<MacOS27GPUSession::OutputGeometry> geometry;
    for (const auto& o : outputs) geometry.push_back({o.index, o.x, o.y, o.width, o.height, o.enabled});
    session_->publishOutputs(std::move(geometry), std::move(done));
  }

 private:
  std::shared_ptr<MacOS27GPUSession> session_;
};

}  // namespace

std::shared_ptr<SharedOutputDisplay> SharedOutputDisplay::of(const std::shared_ptr<HostGraphicsSession>& session) {
  if (!session) return nullptr;
  // Tried first, so a session's own implementation wins over the adapter.
  if (auto own = std::dynamic_pointer_cast<SharedOutputDisplay>(session)) return own;
  if (auto gpu = std::dynamic_pointer_cast<MacOS27GPUSession>(session)) return std::make_shared<GPUSessionOutputs>(gpu);
  return nullptr;
}

}  // namespace halcyte
