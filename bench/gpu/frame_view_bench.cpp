// The GPU frame path at 1920 x 1080, each measure against a baseline of the
// same run:
//  - renderer flush to the view: frames per second from a flush in the real
//    renderer (virglrenderer, llvmpipe here) through the client into the
//    frame view's texture and on screen, against a plain memcpy of the same
//    bytes (ratio);
//  - the view's draw rate with a new frame each time, without the renderer
//    (goal: at least 20 per second under Xvfb with llvmpipe);
//  - the mostly-black test against a plain scan of the same frame, on a
//    black frame (it looks at every group) and on a frame with content (it
//    should stop early).
//
// Needs an OpenGL platform with a screen the frame fits: run under
// `xvfb-run -a -s "-screen 0 1920x1080x24"` (QT_QPA_PLATFORM=xcb; Xvfb's
// default screen is 640 x 480 at depth 8).
//
//   frame_view_bench [seconds per measure, default 3]

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/gpu_commands_test_support.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"

namespace {

using namespace halcyte;
namespace vg = virtio_gpu;
namespace rp = renderer_protocol;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 1920, height = 1080;
constexpr std::size_t frameBytes = std::size_t{width} * height * 4;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Memory copies of one frame per second.
double memcpyRate(double duration) {
  std::vector<std::uint8_t> from(frameBytes, 7), to(frameBytes);
  int copies = 0;
  const auto start = Clock::now();
  while (seconds(start) < duration) {
    std::memcpy(to.data(), from.data(), frameBytes);
    from[copies % frameBytes] ^= static_cast<std::uint8_t>(to[frameBytes - 1 - copies % frameBytes]);
    ++copies;
  }
  return copies / seconds(start);
}

std::shared_ptr<const GPUFrame> sealedFrame(std::uint8_t shade) {
  int fd = ::memfd_create("bench-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, frameBytes) != 0) std::abort();
  void* mapped = ::mmap(nullptr, frameBytes, PROT_WRITE, MAP_SHARED, fd, 0);
  std::memset(mapped, shade, frameBytes);
  ::munmap(mapped, frameBytes);
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  auto frame = GPUFrame::adopt(UniqueFd(fd), rp::FrameInfo{width, height, width * 4, GPUFrame::pixelFormatBGRA,
                                                           frameBytes, 0, rp::FrameHandle::memfd});
  if (!frame) std::abort();
  return *frame;
}

// Frames shown per second while `next` supplies each new frame after the last was drawn.
double drawRate(HostGPUFrameView& view, double duration, const std::function<std::shared_ptr<const GPUFrame>()>& next) {
  int frames = 0;
  QMetaObject::Connection swapped = QObject::connect(&view, &QOpenGLWidget::frameSwapped, [&] {
    ++frames;
    (void)view.present(next());
  });
  (void)view.present(next());
  QElapsedTimer timer;
  timer.start();
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(duration * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(swapped);
  return frames / (timer.elapsed() / 1000.0);
}

std::shared_ptr<MacOS27RendererClient> startRenderer(MainExecutor& timers, WorkerPool& pool) {
  RendererLaunch launch;
  launch.executable = built::kGpuRendererPath;
  auto client = MacOS27RendererClient::connect(launch, timers, pool);
  if (!client) {
    std::fprintf(stderr, "renderer: %s\n", client.error().message.c_str());
    return nullptr;
  }
  return *client;
}

MacOS27RendererClient::Reply run(MacOS27RendererClient& client, std::vector<std::uint8_t> command) {
  std::promise<Result<MacOS27RendererClient::Reply, GPUError>> promise;
  auto future = promise.get_future();
  client.execute(std::move(command), [&](auto r) { promise.set_value(std::move(r)); });
  auto outcome = future.get();
  if (!outcome || vg::typeOf(outcome->command) != vg::respOkNoData) {
    std::fprintf(stderr, "renderer command failed: %s\n", outcome ? "error reply" : outcome.error().message.c_str());
    std::exit(1);
  }
  return std::move(*outcome);
}

// A plain scan of every pixel: how many are not dark.
std::size_t plainScan(const DisplaySurface& s) {
  std::size_t lit = 0;
  for (std::size_t at = 0; at < s.bytes.size(); at += 4) lit += (s.bytes[at] | s.bytes[at + 1] | s.bytes[at + 2]) != 0;
  return lit;
}

template <typename F>
double perSecond(double duration, F&& body) {
  int n = 0;
  const auto start = Clock::now();
  while (seconds(start) < duration || n < 3) {
    body();
    ++n;
  }
  return n / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double duration = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  testing::FakeMainExecutor timers;

  // The mostly-black test against a plain scan, without a window.
  const DisplaySurface black = DisplaySurface::of(sealedFrame(0));
  const DisplaySurface content = DisplaySurface::of(sealedFrame(90));
  volatile std::size_t sink = 0;
  const double scanRate = perSecond(duration / 3, [&] { sink = sink + plainScan(black); });
  const double blackRate = perSecond(duration / 3, [&] {
    sink = sink + GPUFrameViewLogic::isMostlyBlackResize(black, 0, std::nullopt, std::nullopt, true);
  });
  const double contentRate = perSecond(duration / 3, [&] {
    sink = sink + GPUFrameViewLogic::isMostlyBlackResize(content, 0, std::nullopt, std::nullopt, true);
  });
  std::printf("mostly-black test, black frame:   %8.1f/s  plain scan %8.1f/s  ratio %.2f\n", blackRate, scanRate,
              blackRate / scanRate);
  std::printf("mostly-black test, content frame: %8.1f/s  plain scan %8.1f/s  ratio %.2f (stops early)\n",
              contentRate, scanRate, contentRate / scanRate);

  auto created = HostGPUFrameView::create(timers);
  if (!created) {
    std::printf("frame view: %s; run under xvfb-run for the drawing measures\n", created.error().message.c_str());
    return 0;
  }
  HostGPUFrameView& view = **created;
  const QSize screen = QGuiApplication::primaryScreen()->size();
  if (screen.width() < static_cast<int>(width) || screen.height() < static_cast<int>(height))
    std::printf("note: the screen is %dx%d, smaller than the frame; the draw measures are not comparable\n",
                screen.width(), screen.height());
  view.resize(width, height);
  view.show();
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) QApplication::processEvents();

  const double copyRate = memcpyRate(duration);

  // Two frames in turn, so that every draw uploads.
  const std::shared_ptr<const GPUFrame> frames[2] = {sealedFrame(60), sealedFrame(120)};
  int turn = 0;
  const double viewRate = drawRate(view, duration, [&] { return frames[++turn % 2]; });
  std::printf("view draw rate at %ux%u:            %8.1f/s  (goal >= 20)\n", width, height, viewRate);

  WorkerPool pool(2);
  auto client = startRenderer(timers, pool);
  if (!client) return 1;
  std::vector<std::uint8_t> pattern(frameBytes);
  for (std::size_t i = 0; i < frameBytes; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  run(*client, gpu_test::create2D(1, vg::formatB8G8R8X8, width, height));
  run(*client, gpu_test::attachStaging(1, frameBytes));
  for (std::size_t at = 0; at < frameBytes; at += rp::maximumTransferChunk) {
    const std::size_t n = std::min(rp::maximumTransferChunk, frameBytes - at);
    run(*client, gpu_test::upload(1, at, std::span(pattern).subspan(at, n)));
  }
  run(*client, gpu_test::transfer2D(1, 0, 0, width, height));
  run(*client, gpu_test::setScanout(0, 1, 0, 0, width, height));
  const double flushRate = drawRate(view, duration, [&] {
    return run(*client, gpu_test::flush(1, 0, 0, width, height)).surface;
  });
  std::printf("renderer flush to the view:         %8.1f/s  memcpy %8.1f/s  ratio %.3f\n", flushRate, copyRate,
              flushRate / copyRate);
  return 0;
}
