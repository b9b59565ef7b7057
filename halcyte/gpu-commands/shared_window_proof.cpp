/*
 * Opens a second native window on a browser VM with two scanouts and shows that frames reach it.
 * run polls the guest's controller until a window is listed, publishes two side-by-side outputs,
 * attaches the existing window to scanout 0 and creates another on scanout 1; each step needs the
 * one before. It then builds the host window and hooks the second output's frames, which are
 * posted to the main executor, stored as the latest surface and presented. The returned object
 * owns the window and controller and keeps the output session; the colour check reads the stored
 * surface, so a posted frame must have run first.
 */
#include "halcyte/gpu-commands/shared_window_proof.h"

#include <QVBoxLayout>
#include <QWidget>
#include <cinttypes>

#include "Platform/core/cancellable_sleep.h"
#include "SandboxEngine/shared-windows/shared_output_display.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"
#include "halcyte/session/host_gpu_frame_view.h"

namespace halcyte {

namespace {

using json = nlohmann::json;

constexpr const char* cancelled = "The shared-window proof was cancelled";

[[noreturn]] void failProof(const std::string& message) { throw SharedWindowProofError(message); }

// Demands the boolean true: a reply with "ok": 1 or "ok": "true" counts as failed. The contains
// test comes first because reading a missing key of a const json is undefined.
bool isOK(const json& reply) { return reply.is_object() && reply.contains("ok") && reply["ok"] == true; }

// An empty result means missing or not an integer (1.0 is refused too), which keeps it apart from
// a valid 0.
std::optional<std::int64_t> integer(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer()) return std::nullopt;
  return object[key].get<std::int64_t>();
}

// An empty array passes, so callers test the size themselves.
bool isArrayOfObjects(const json& value) {
  if (!value.is_array()) return false;
  for (auto& item : value)
    if (!item.is_object()) return false;
  return true;
}

}  // namespace

// view is a plain pointer because the window owns it as a Qt child. alive_ holds the address of
// this object, and the frame callback keeps just a weak reference to it.
SharedWindowProof::SharedWindowProof(std::unique_ptr<QWidget> window, HostGPUFrameView* view,
                                     std::shared_ptr<HostGraphicsSession> graphics,
                                     std::unique_ptr<SharedWindowControllerBridge> controller, std::FILE* out)
    : window_(std::move(window)),
      view_(view),
      graphics_(std::move(graphics)),
      controller_(std::move(controller)),
      out_(out),
      alive_(std::make_shared<SharedWindowProof*>(this)) {}

// The address is cleared before the teardown, so a frame task that still runs finds null and does
// not write to a dying object.
SharedWindowProof::~SharedWindowProof() {
  *alive_ = nullptr;
  tearDown();
}

// Runs twice when run fails after the window is built: once before the throw and again from the
// destructor as the proof unwinds. Both steps must therefore bear repeating.
void SharedWindowProof::tearDown() {
  if (graphics_) graphics_->stop();
  if (window_) window_->close();
}

Task<std::unique_ptr<SharedWindowProof>> SharedWindowProof::run(WarmVM warm, Environment env) {
  MainExecutor& executor = env.executor;
  auto display = SharedOutputDisplay::of(warm.graphicsSession);
  SocketDevice* socket = warm.vm ? warm.vm->socketDevice() : nullptr;
  if (!display || display->scanoutCount() != 2 || !socket) failProof("Two shared scanouts are required");

  // No VM reference: the bridge does not wait for a paused VM.
  auto controller = std::make_unique<SharedWindowControllerBridge>(executor, *socket, std::weak_ptr<VirtualMachine>(),
                                                                   env.controllerTiming);
  // Keeps the last reply when a later request throws, and that reply is what the mapping check
  // below judges once the time is up.
  json state = json::object();
  const auto deadline = executor.now() + env.pollLimit;
  while (executor.now() < deadline) {
    // co_await is not allowed inside a catch handler, so the error is carried out of it and the
    // pause comes after.
    std::exception_ptr error;
    try {
      auto listing = controller->request("list", {{"expectedScanouts", 2}});
      state = co_await listing;
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      printLine(env.out, "[shared-window] waiting: " + errorDescription(error));
    } else {
      // Looser than the mapping check after the loop: two listed windows end the polling here, but
      // then fail there, where exactly one is required.
      const bool ready = isOK(state) && state.contains("windows") && isArrayOfObjects(state["windows"]) &&
                         !state["windows"].empty();
      if (ready) break;
      printLine(env.out, "[shared-window] waiting: " + state.dump());
    }
    auto paused = sleepFor(executor, env.pollPause, env.cancel);
    co_await paused;
    if (env.cancel.isCancelled()) failProof(cancelled);
  }

  printLine(env.out, "[shared-window] initial state: " + state.dump());
  const bool mapped = isOK(state) && state.contains("outputs") && isArrayOfObjects(state["outputs"]) &&
                      state["outputs"].size() == 2 && state.contains("windows") && isArrayOfObjects(state["windows"]) &&
                      state["windows"].size() == 1 && integer(state["windows"][0], "windowId");
  if (!mapped) failProof("Initial browser/mapping unavailable");
  const std::int64_t rootID = *integer(state["windows"][0], "windowId");

  json topology = json::array();
  for (std::int64_t scanout = 0; scanout < 2; ++scanout) {
    const json* entry = nullptr;
    for (auto& output : state["outputs"])
      if (integer(output, "scanout") == scanout) {
        entry = &output;
        break;
      }
    if (!entry || !entry->contains("output") || !(*entry)["output"].is_string())
      failProof("Missing authoritative connector mapping");
    json item = {{"scanout", scanout}, {"output", (*entry)["output"]}, {"x", scanout * outputWidth}, {"y", 0},
                 {"width", outputWidth},  {"height", outputHeight},     {"enabled", true}};
    // Scanout 1 gets no window ID, as its window does not exist until the create request, which
    // sends this same topology.
    if (scanout == 0) item["windowId"] = rootID;
    topology.push_back(item);
  }

  // Must describe the same layout as the topology above: scanout 1 starts at x = outputWidth,
  // right of scanout 0.
  std::vector<SharedOutputDisplay::OutputGeometry> geometry{{0, 0, 0, outputWidth, outputHeight, true},
                                                            {1, outputWidth, 0, outputWidth, outputHeight, true}};
  auto publishing = awaitCallback<Result<void, GPUError>>(
      executor, [display, geometry](std::function<void(Result<void, GPUError>)> done) {
        display->publishOutputs(geometry, std::move(done));
      });
  auto published = co_await publishing;
  if (!published) throw GPUTestFailure(published.error().description());

  auto attaching = controller->request("attachPrimary", {{"scanout", 0}, {"windowId", rootID}, {"topology", topology}});
  json attached = co_await attaching;
  printLine(env.out, "[shared-window] attach: " + attached.dump());
  if (!isOK(attached)) failProof("Primary attach failed");

  auto creating = controller->request("create", {{"scanout", 1}, {"url", "about:blank"}, {"topology", topology}});
  json created = co_await creating;
  printLine(env.out, "[shared-window] create: " + created.dump());
  const auto secondID = integer(created, "windowId");
  // The output session is requested only for an accepted reply with a new ID; a reply that repeats
  // rootID ends in the same failure as a refused one.
  auto output = isOK(created) && secondID && *secondID != rootID
                    ? display->outputSession(1, [](std::int64_t, std::int64_t) {})
                    : nullptr;
  if (!output) failProof("Second browser window creation failed");

  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                       Qt::WindowMinimizeButtonHint);
  window->setWindowTitle(QString::fromUtf8(windowTitle));
  window->setGeometry(700, 100, 640, 450);
  window->setFixedSize(640, 450);
  auto made = HostGPUFrameView::create(executor, window.get(), env.defaults);
  if (!made) throw GPUTestFailure(made.error().description());
  // Released because the window, passed as parent, deletes the view; a second owner would delete
  // it twice.
  HostGPUFrameView* view = made->release();
  view->setGuestDisplayScale(2);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);

  std::unique_ptr<SharedWindowProof> proof(
      new SharedWindowProof(std::move(window), view, output, std::move(controller), env.out));
  std::weak_ptr<SharedWindowProof*> alive = proof->alive_;
  QPointer<QWidget> frameView = view;
  // The work is posted to the executor, so it may run after the proof or the view is gone. The
  // weak pointer and the QPointer guard each separately. An empty frame clears both the stored
  // surface and the picture.
  output->observeFrames([&executor, alive, frameView](std::shared_ptr<const GPUFrame> frame) {
    executor.post([alive, frameView, frame] {
      if (auto self = alive.lock(); self && *self) (*self)->latestSurface_ = frame;
      auto* target = dynamic_cast<HostGPUFrameView*>(frameView.data());
      if (!target) return;
      if (frame) {
        (void)target->present(frame);  // a frame that cannot be shown keeps the last one
      } else {
        target->discardFrame();
      }
    });
  });
  output->observeCursor([&executor, frameView](std::optional<HostGPUCursor> cursor) {
    executor.post([frameView, cursor] {
      if (auto* target = dynamic_cast<HostGPUFrameView*>(frameView.data())) target->presentCursor(cursor);
    });
  });
  proof->window_->show();
  proof->window_->activateWindow();
  proof->window_->raise();

  const auto frameDeadline = executor.now() + env.frameLimit;
  // Counts what the session delivered, not what the posted task stored, so latestSurface_ may
  // still be unset when this loop ends.
  while (output->deliveredFrameCount() == 0 && executor.now() < frameDeadline) {
    auto paused = sleepFor(executor, env.framePause, env.cancel);
    co_await paused;
    if (env.cancel.isCancelled()) {
      proof->tearDown();
      failProof(cancelled);
    }
  }
  if (output->deliveredFrameCount() < 1) {
    proof->tearDown();
    failProof("Second output received no frames");
  }
  char identity[32];
  // warm.vm cannot be null here, since a missing socket device already failed the run. A 64-bit
  // address needs 16 hex digits and the terminator, well within 32.
  std::snprintf(identity, sizeof identity, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(warm.vm.get()));
  printLine(env.out, "HALCYTE_SHARED_WINDOW_CORE_PASS primary=" + std::to_string(rootID) +
                         " secondary=" + std::to_string(*secondID) + " VM=" + identity +
                         " frames=" + std::to_string(output->deliveredFrameCount()));
  co_return proof;
}

void SharedWindowProof::verifySecondOutputColor() {
  if (!latestSurface_) failProof("No second output surface");
  const GPUFrame& frame = *latestSurface_;
  if (frame.width() != outputWidth || frame.height() != outputHeight)
    failProof("Unexpected second output surface geometry");
  // At four bytes a pixel, 2560 bytes are 640 pixels, so this is column 640 of row 450. Rows are
  // stepped by bytesPerRow, which may exceed the visible width: with 5120 the offset is 450 * 5120
  // + 2560 = 2306560.
  const std::size_t at = std::size_t(450) * frame.bytesPerRow() + 2560;
  if (frame.bytes().size() < at + 4) failProof("Unexpected second output surface geometry");
  const std::uint8_t* pixel = frame.bytes().data() + at;
  // Appended piece by piece: GCC 12's optimiser misreads a chain of
  // temporaries here as an overflow and warns in release builds.
  std::string rgb = "[";
  // The bytes lie in the order blue, green, red, so they are read backwards: 10, 20, 30 prints as
  // [30, 20, 10]. The comparison below is exact, with no tolerance.
  for (int channel : {2, 1, 0}) {
    rgb.append(std::to_string(pixel[channel]));
    rgb.append(channel == 0 ? "]" : ", ");
  }
  if (pixel[2] == expectedRed && pixel[1] == expectedGreen && pixel[0] == expectedBlue) {
    printLine(out_, "HALCYTE_SHARED_WINDOW_SOURCE_PIXEL_PASS RGB=" + rgb);
    return;
  }
  failProof("Second output source pixels incorrect: " + rgb);
}

}  // namespace halcyte
