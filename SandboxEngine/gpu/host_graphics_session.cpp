#include "SandboxEngine/gpu/host_graphics_session.h"

#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/subprocess.h"
#include "Platform/vm/qemu_machine.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/gpu/macos27_gpu_session.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "SandboxEngine/gpu/vhost_user_gpu_transport.h"

namespace halcyte {
namespace {

class UnavailableFactory final : public HostGraphicsSessionFactory {
 public:
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t, std::int64_t) override {
    return fail(std::string("no GPU renderer backend on this host"));
  }
  bool available() const override { return false; }
};

// Sessions on the installed renderer, each with a vhost-user GPU device
// whose QEMU end the pool adds to the VM's configuration, while the
// preference is on and the capability probe has passed.
class RendererSessionFactory final : public HostGraphicsSessionFactory {
 public:
  RendererSessionFactory(const UserDefaults& defaults, MainExecutor& timers) : defaults_(defaults), timers_(timers) {}

  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t width, std::int64_t height,
                                                                  std::int64_t scanoutCount) override {
    if (!available()) return fail(std::string("no GPU renderer backend on this host"));
    MacOS27GPUSession::Dependencies d;
    d.connectRenderer = [&timers = timers_]() -> Result<MacOS27GPUSession::Renderer, GPUError> {
      auto connected = MacOS27RendererClient::connect(RendererLaunch::installed(), timers);
      if (!connected) return fail(connected.error());
      std::shared_ptr<MacOS27RendererClient> client = *connected;
      return MacOS27GPUSession::Renderer{rendererClientExchange(client, std::chrono::milliseconds(9000)),
                                         [client] { client->stop("GPU renderer stopped"); },
                                         [client] { return client->isRunning(); }, [client] { client->stop(); }};
    };
    d.makeDevice = [](SerialQueue& queue,
                      std::uint32_t scanouts) -> Result<MacOS27GPUSession::Dependencies::Device, GPUError> {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(GPUError::device("GPU device socket could not be made"));
      auto link = std::make_shared<GPUDeviceLink>();
      auto transport = VhostUserGpuTransport::create(queue, UniqueFd(pair[0]), link);
      // QEMU's end stays open for as long as the session: the machine hands QEMU a copy.
      auto qemuEnd = std::make_shared<UniqueFd>(pair[1]);
      return MacOS27GPUSession::Dependencies::Device{
          transport, [qemuEnd, scanouts, link](VirtualMachineConfiguration& configuration) {
            configuration.gpuDevices.push_back({qemuEnd->get(), scanouts, link});
          }};
    };
    auto session = MacOS27GPUSession::create(width, height, scanoutCount, std::move(d));
    if (!session) return fail(session.error().description());
    return std::shared_ptr<HostGraphicsSession>(*session);
  }
  // The kept answer of the capability probe, never the probe itself: none
  // yet counts as no renderer, so a VM booted meanwhile renders in software.
  bool available() const override {
    return MetalRendererPreference::isEnabled(defaults_) && RendererCapability::known().value_or(false);
  }

 private:
  const UserDefaults& defaults_;
  MainExecutor& timers_;
};

// The QEMU of this host offers the vhost-user GPU device.
bool qemuOffersGPUDevice() {
  struct utsname host {};
  ::uname(&host);
  auto listed = runSubprocess({std::string("qemu-system-") + host.machine, "-nodefaults", "-machine", "none",
                               "-device", "help"},
                              {}, std::chrono::seconds(10));
  return listed && listed->status.success() &&
         listed->standardOutput.find("\"vhost-user-gpu-pci\"") != std::string::npos;
}

}  // namespace

std::shared_ptr<HostGraphicsSessionFactory> HostGraphicsSessionFactory::unavailable() {
  return std::make_shared<UnavailableFactory>();
}

std::shared_ptr<HostGraphicsSessionFactory> HostGraphicsSessionFactory::forHost(const UserDefaults& defaults,
                                                                                MainExecutor& timers) {
  return std::make_shared<RendererSessionFactory>(defaults, timers);
}

bool MetalRendererPreference::isEnabled(const UserDefaults& defaults) {
  return defaults.boolValue(defaultsKey).value_or(true);
}

bool MetalRendererPreference::isSupported() {
  // The cheapest test first: without an installed renderer nothing else matters.
  const RendererLaunch launch = RendererLaunch::installed();
  if (::access(launch.executable.c_str(), X_OK) != 0) return false;
  // QEMU realizes vhost-user-gpu-pci only with KVM, and shows its consoles
  // only on an OpenGL display, which needs a render node.
  if (!QemuMachine::kvmUsable() || !QemuMachine::renderNodeAvailable() || !qemuOffersGPUDevice()) return false;
  AsioMainExecutor timers;  // the handshake needs no timer; the client wants an executor
  auto client = MacOS27RendererClient::connect(launch, timers);
  if (!client) return false;
  (*client)->stop();
  return true;
}

}  // namespace halcyte
