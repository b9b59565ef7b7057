#include "SandboxEngine/gpu/host_graphics_session.h"

#include "Platform/settings/user_defaults.h"

namespace halcyte {
namespace {

class UnavailableFactory final : public HostGraphicsSessionFactory {
 public:
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t, std::int64_t) override {
    return fail(std::string("no GPU renderer backend on this host"));
  }
  bool available() const override { return false; }
};

}  // namespace

std::shared_ptr<HostGraphicsSessionFactory> HostGraphicsSessionFactory::unavailable() {
  return std::make_shared<UnavailableFactory>();
}

bool MetalRendererPreference::isEnabled(const UserDefaults& defaults) {
  return defaults.boolValue("vm.experimentalGPU").value_or(true);
}

}  // namespace halcyte
