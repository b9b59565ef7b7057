// halcyte-gpu-renderer: executes one GPU device's commands for the host on
// virglrenderer. The host starts it with its end of a socketpair as
// descriptor 3 and speaks the renderer protocol there; this program keeps no
// other descriptor of its parent's, serves one command at a time, and exits
// when the host closes its end (or dies). Guest-controlled streams meet the
// GL stack here, in a process of its own, so that a fault ends only this
// program.
//
// Options (for tests and tuning): --gpu-budget-bytes N, --staging-budget-bytes N,
// --resource-budget-bytes N.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "SandboxEngine/gpu/renderer/renderer_service.h"
#include "SandboxEngine/gpu/renderer/virgl_render_backend.h"
#include "SandboxEngine/gpu/renderer_channel.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace {

using namespace halcyte;
namespace rp = renderer_protocol;

constexpr int channel = rp::channelDescriptor;

void rendererMainLog(const std::string& message) { std::fprintf(stderr, "[GPU renderer] %s\n", message.c_str()); }

bool parseBudgets(int argc, char** argv, RendererBudgets& budgets) {
  for (int i = 1; i < argc; ++i) {
    std::string_view option(argv[i]);
    std::uint64_t* target = option == "--gpu-budget-bytes"        ? &budgets.gpuBytes
                            : option == "--staging-budget-bytes"  ? &budgets.stagingBytes
                            : option == "--resource-budget-bytes" ? &budgets.resourceBytes
                                                                  : nullptr;
    if (!target || i + 1 >= argc) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(argv[++i], &end, 10);
    if (errno != 0 || end == argv[i] || *end != '\0') return false;
    *target = value;
  }
  return true;
}

// Leaves descriptors 0 to 3 only, with standard input on /dev/null.
bool keepOnlyTheChannel() {
  if (::fcntl(channel, F_GETFD) < 0) return false;
  ::close_range(channel + 1, ~0u, 0);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return ::fcntl(channel, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(channel, F_SETFL, ::fcntl(channel, F_GETFL) | O_NONBLOCK) == 0;
}

bool send(rp::MessageKind kind, std::uint64_t id, std::span<const std::uint8_t> a,
          std::span<const std::uint8_t> b = {}, int descriptor = -1) {
  std::span<const std::uint8_t> parts[] = {a, b};
  return sendRendererMessage(channel, kind, id, parts, descriptor);
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the host, even when the host could not close its end.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  if (!keepOnlyTheChannel()) {
    rendererMainLog("started without its channel on descriptor 3");
    return 2;
  }
  RendererBudgets budgets;
  if (!parseBudgets(argc, argv, budgets)) {
    rendererMainLog("usage: halcyte-gpu-renderer [--gpu-budget-bytes N] [--staging-budget-bytes N] [--resource-budget-bytes N]");
    return 2;
  }

  std::string startError;
  std::unique_ptr<VirglRenderBackend> backend = VirglRenderBackend::create(startError);
  std::unique_ptr<RendererService> service;
  if (backend) service = std::make_unique<RendererService>(*backend, budgets);
  else rendererMainLog(startError);

  std::uint8_t version[4];
  virtio_gpu::put32(rp::version, 0, version);
  if (!send(rp::MessageKind::hello, 0, version)) return 1;

  // Without a 3D stack every command fails with the reason, so the host
  // reports it rather than an outdated renderer.
  const std::string unavailable = "Host OpenGL renderer unavailable: " + startError;
  RendererMessageReader reader;
  for (;;) {
    RendererMessage message;
    const RendererReadOutcome outcome = reader.read(channel, message);
    if (outcome == RendererReadOutcome::wouldBlock) {
      pollfd p{channel, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 1;
      continue;
    }
    if (outcome == RendererReadOutcome::endOfStream) return 0;
    if (outcome != RendererReadOutcome::message || message.header.kind != rp::MessageKind::command) {
      rendererMainLog("protocol fault; closing");
      return 1;
    }
    const std::uint64_t id = message.header.requestId;
    bool sent;
    if (!service) {
      sent = send(rp::MessageKind::error, id,
                  std::span(reinterpret_cast<const std::uint8_t*>(unavailable.data()),
                            std::min(unavailable.size(), rp::maximumErrorSize)));
    } else {
      RendererServiceReply reply = service->handle(message.payload);
      if (reply.frame) {
        std::uint8_t info[rp::frameInfoSize];
        rp::encodeFrameInfo(reply.frameInfo, info);
        sent = send(rp::MessageKind::frameReply, id, info, reply.bytes, reply.frame.get());
      } else {
        sent = send(rp::MessageKind::reply, id, reply.bytes);
      }
    }
    if (!sent) return 1;  // the host is gone
  }
}
