/*
 * Sends a fixed list of virtio-gpu commands to a renderer, checks each reply and the resulting
 * frame, and can then show that frame in a window. The callable that `define` returns validates
 * the parsed options, builds the environment and calls `run`, which checks that a renderer is
 * available and then drives the coroutine `demonstrate` to its end. The coroutine connects on a
 * worker thread, then sends one command at a time and waits for its reply before the next. Any
 * failure inside it is thrown, held until the renderer has been stopped, and turned by `run` into
 * one error line and a `CommandFailure`.
 */
#include "halcyte/gpu-commands/gpu_demo.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <asio/post.hpp>
#include <cstring>

#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/session/host_gpu_frame_view.h"

namespace halcyte {

namespace {

namespace vg = virtio_gpu;

// A command of 32-bit little-endian words: the control header (type, flags,
// fence id low and high, context, ring index and padding) and the body.
std::vector<std::uint8_t> command(std::uint32_t type, std::uint32_t flags, std::uint32_t context,
                                  const std::vector<std::uint32_t>& body) {
  // The buffer starts as zeros, and bytes 20 to 23 (ring index and padding) are never written, so
  // they stay zero. Body word i lands at 24 + 4 * i, which makes a command with two body words 32
  // bytes long.
  std::vector<std::uint8_t> bytes(24 + 4 * body.size(), 0);
  vg::put32(type, 0, bytes);
  vg::put32(flags, 4, bytes);
  // Each command carries the fence id, but only the one built with the fence flag asks for a
  // fence.
  vg::put64(GPUDemo::fenceID, 8, bytes);
  vg::put32(context, 16, bytes);
  for (std::size_t i = 0; i < body.size(); ++i) vg::put32(body[i], 24 + 4 * i, bytes);
  return bytes;
}

// Copying the bytes gives the float's bit pattern without converting its value: 1.0f becomes
// 0x3F800000, where a cast would give 1.
std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The sender picks these ids. The resource id has to be the same where it is created, attached,
// drawn to, put on the scanout and flushed, and the surface id must match between its creation and
// the framebuffer in the VirGL stream.
constexpr std::uint32_t kContext = 7, kResource = 9, kSurface = 11;

}  // namespace

std::vector<std::vector<std::uint8_t>> GPUDemo::demonstrationCommands() {
  // The context's debug name: nlen 4, context_init 0, then "test" in a 64-byte field.
  std::vector<std::uint32_t> contextBody{4, 0};
  // The first letter goes in the lowest byte, so writing the word in little-endian order puts the
  // bytes t, e, s, t in memory.
  contextBody.push_back(static_cast<std::uint32_t>('t') | 'e' << 8 | 's' << 16 | static_cast<std::uint32_t>('t') << 24);
  // Two words of lengths and flags plus 16 words of name give 18 words, or 72 bytes after the
  // header. The unused part of the name is zero.
  contextBody.resize(2 + 16, 0);

  // The VirGL stream: a surface over the resource, a framebuffer of it, a clear to opaque red.
  const std::vector<std::uint32_t> stream{
      0x00050801, kSurface, kResource, 1, 0, 0,  // create a surface: format B8G8R8A8, level 0, layers 0
      0x00030005, 1, 0, kSurface,                // one colour buffer, no depth-stencil surface
      0x00080007, 4,                             // clear colour buffer 0
      floatBits(1.0f), floatBits(0.0f), floatBits(0.0f), floatBits(1.0f),
      0, 0,  // depth 0.0 as a double
      0};    // stencil
  // The submit body starts with the stream's length in bytes and a padding word. The upper half of
  // each VirGL header counts the words that follow it, here 5, 3 and 8. With the three headers
  // that makes 19 words, so the length is 76. A word added to the stream must also be added to its
  // header's count.
  std::vector<std::uint32_t> submitBody{static_cast<std::uint32_t>(4 * stream.size()), 0};
  submitBody.insert(submitBody.end(), stream.begin(), stream.end());

  // The order matters: the context and the resource must exist before one is attached to the
  // other, the attachment must come before the stream that draws to the resource, and the scanout
  // must be set before the flush that shows it.
  return {
      command(0xFFFF0020, 0, 0, {side, side}),
      command(vg::cmdCtxCreate, 0, kContext, contextBody),
      command(vg::cmdResourceCreate3D, 0, 0, {kResource, 2, 1, 0x00040002, side, side, 1, 1, 0, 0, 0, 0}),
      command(vg::cmdCtxAttachResource, 0, kContext, {kResource, 0}),
      command(vg::cmdSubmit3D, vg::flagFence, kContext, submitBody),
      command(vg::cmdSetScanout, 0, 0, {0, 0, side, side, 0, kResource}),
      command(vg::cmdResourceFlush, 0, 0, {0, 0, side, side, kResource, 0}),
  };
}

std::shared_ptr<GPUDemo::Options> GPUDemo::addOptions(CLI::App& command) {
  // The parser writes into these fields after this function has returned, so the object is shared
  // with whoever reads the options later.
  auto options = std::make_shared<Options>();
  command.add_flag("--headless", options->headless, "Verify the shared frame without opening a window.");
  // The default string only sets what the help text shows. The value itself comes from the
  // initialiser in `Options`, so the two have to be changed together.
  command.add_option("--seconds", options->seconds, "How many seconds to display the demonstration.")
      ->default_str("30");
  return options;
}

SubcommandRun GPUDemo::define(CLI::App& command) { return define(command, GPUTestEnvironment::platform); }

SubcommandRun GPUDemo::define(CLI::App& command, std::function<GPUTestEnvironment(bool windowed)> environment) {
  auto options = addOptions(command);
  return [options, environment] {
    // Validation comes before the environment is built, so a value out of range fails without
    // setting up anything for a window.
    validate(*options);
    auto made = environment(!options->headless);
    run(*options, made);
  };
}

void GPUDemo::validate(const Options& options) {
  if (options.seconds < 1 || options.seconds > 3600)
    throw CommandValidationError("seconds must be between 1 and 3600");
}

void GPUDemo::run(const Options& options, GPUTestEnvironment& environment) {
  // The demonstration needs only the renderer, not a VM.
  requireCapability(environment.rendererUnavailable);
  // The environment is passed on by reference and must stay alive until the coroutine has ended. A
  // missing renderer has already left as an exception by now, without the failure line printed
  // below.
  auto failure = runOnMainSequence(environment, demonstrate(options, environment));
  if (!failure) return;
  std::fprintf(environment.err, "GPU demonstration failed: %s\n", errorDescription(failure).c_str());
  std::fflush(environment.err);
  // The reason is already printed and flushed, so this exception only signals that the command
  // failed.
  throw CommandFailure();
}

// The options are taken by value so that the coroutine owns them across its suspensions.
Task<void> GPUDemo::demonstrate(Options options, GPUTestEnvironment& environment) {
  MainExecutor& executor = *environment.executor;
  using Connected = Result<GPURendererConnection, GPUError>;
  auto connecting = awaitCallback<std::shared_ptr<Connected>>(
      executor, [&environment](std::function<void(std::shared_ptr<Connected>)> resume) {
        // Connecting runs on a worker thread, which leaves the main sequence free to turn
        // meanwhile. `connectRenderer` must therefore be fit to be called off the main thread.
        asio::post(WorkerPool::shared().context(), [&environment, resume] {
          resume(std::make_shared<Connected>(environment.connectRenderer()));
        });
      });
  std::shared_ptr<Connected> connected = co_await connecting;
  // This throw stands outside the try block because there is no connection to stop yet.
  if (!connected->ok()) throw GPUTestFailure(connected->error().description());
  GPURendererConnection renderer = connected->value();

  // The renderer is stopped on every way out from here on.
  std::exception_ptr failure;
  try {
    std::shared_ptr<const GPUFrame> kept;
    using Outcome = Result<MacOS27RendererClient::Reply, GPUError>;
    for (auto& bytes : demonstrationCommands()) {
      auto executed = awaitCallback<std::shared_ptr<Outcome>>(
          executor, [&renderer, bytes](std::function<void(std::shared_ptr<Outcome>)> resume) {
            // The completion may arrive on another thread. `renderer` can be captured by reference
            // because it lives in the coroutine's frame, which stays until the reply has been
            // awaited.
            renderer.execute(bytes, [resume](Outcome outcome) { resume(std::make_shared<Outcome>(std::move(outcome))); });
          });
      std::shared_ptr<Outcome> outcome = co_await executed;
      if (!outcome->ok()) throw GPUTestFailure(outcome->error().description());
      const auto& reply = outcome->value();
      // The success type 0x1100 as little-endian bytes. Any other type is a failure, even another
      // success type such as 0x1101, and the length is tested first so that a short reply is never
      // read past its end.
      static constexpr std::uint8_t success[] = {0x00, 0x11, 0x00, 0x00};
      if (reply.command.size() < 4 || std::memcmp(reply.command.data(), success, 4) != 0)
        throw GPUTestFailure("Renderer rejected a demonstration command");
      // A reply without a frame leaves the earlier one in place, and a later frame replaces it.
      if (reply.surface) kept = reply.surface;
    }
    if (!kept || kept->width() != side || kept->height() != side || kept->bytes().size() < 4)
      throw GPUTestFailure("Shared GPU frame unavailable");
    // The bytes are in the order blue, green, red, alpha. Only the first pixel is compared, and
    // the size test above has made sure that its four bytes exist.
    static constexpr std::uint8_t opaqueRed[] = {0, 0, 255, 255};
    if (std::memcmp(kept->bytes().data(), opaqueRed, 4) != 0) throw GPUTestFailure("GPU frame correctness check failed");
    printLine(environment.out,
              "PASS: Halcyte rendered VirGL commands in its sandboxed renderer process and imported the red memfd "
              "frame");

    if (!options.headless) {
      auto created = HostGPUFrameView::create(executor, nullptr, *environment.defaults);
      if (!created) throw GPUTestFailure(created.error().description());
      std::unique_ptr<HostGPUFrameView> view = std::move(*created);
      view->setWindowTitle(QString::fromUtf8("Halcyte — experimental OpenGL renderer"));
      view->setFixedSize(640, 400);
      // The frame is handed over before the window is shown, and a refusal ends the run as a
      // failure.
      if (auto presented = view->present(kept); !presented) throw GPUTestFailure(presented.error().description());
      // Without a primary screen the window simply keeps its default place.
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), view->size());
        frame.moveCenter(screen->availableGeometry().center());
        view->move(frame.topLeft());
      }
      view->show();
      view->raise();
      view->activateWindow();
      printLine(environment.out, "Displaying the host GPU frame for " + std::to_string(options.seconds) +
                                     " seconds. Browser acceleration and movie decoding are separate integration "
                                     "gates.");
      // The Qt loop dispatches the window's events; the run only looks every 20 ms.
      const auto deadline = executor.now() + std::chrono::seconds(options.seconds);
      while (view->isVisible() && executor.now() < deadline) {
        // A quit request is noticed at the next turn and treated as a failure, while closing the
        // window only ends the loop early.
        if (environment.quit.isCancelled()) throw GPUTestFailure("Cancelled");
        co_await sleepFor(executor, std::chrono::milliseconds(20));
      }
      // Counted after the loop, so a window closed before it completed one frame fails the run.
      const std::int64_t frames = view->presentedFrameCount();
      if (frames < 1) throw GPUTestFailure("OpenGL display did not complete a frame");
      printLine(environment.out, "PASS: Halcyte OpenGL display completed " + std::to_string(frames) + " frame(s)");
      view->hide();
    }
  } catch (...) {
    // Held and not handled here, so that a pass and a failure both go through the single stop
    // below before the exception travels on.
    failure = std::current_exception();
  }
  renderer.stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halcyte
