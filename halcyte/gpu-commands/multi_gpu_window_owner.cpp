/*
 * Opens one window per graphics session of a shared VM, routes input focus between them, and runs
 * the input and lifecycle checks on them. A session's index serves as its display number and links
 * window, view, latest frame and input events. Frames arrive through a callback into a map that
 * both checks read, while window events call back into the owner, which keeps its lists current.
 * Closing a window unlists it and detaches its frames but leaves the VM running. The menu has to
 * be installed before the windows are opened, or they get no menu bar.
 */
#include "halcyte/gpu-commands/multi_gpu_window_owner.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "halcyte/gpu-commands/gpu_test_environment.h"
#include "halcyte/session/session_gpu_view.h"

namespace halcyte {

namespace {

// The identity of the VM in the window lines: the same for every window of one VM.
std::string vmToken(const VirtualMachine* vm) {
  std::ostringstream text;
  text << static_cast<const void*>(vm);
  return text.str();
}

std::string byteList(const std::uint8_t (&bytes)[3]) {
  return "[" + std::to_string(bytes[0]) + ", " + std::to_string(bytes[1]) + ", " + std::to_string(bytes[2]) + "]";
}

}  // namespace

// ------------------------------------------------------------------ window

MultiGPUWindow::MultiGPUWindow(MultiGPUWindowOwner& owner, int device) : owner_(owner), device_(device) {
  setWindowTitle(QString::fromUtf8("Halcyte · OpenGL GPU ") + QString::number(device + 1) +
                 QString::fromUtf8(" · Shared VM"));
  // The owner holds each window in a unique_ptr, so Qt must not delete it on close as well.
  setAttribute(Qt::WA_DeleteOnClose, false);
}

void MultiGPUWindow::setContentSize(int width, int height) {
  // The menu bar takes its height from the window, so it is added to give the view the full
  // requested size: with a 20 pixel bar, 540 becomes 560.
  const int bar = menuBar ? menuBar->sizeHint().height() : 0;
  resize(width, height + bar);
}

void MultiGPUWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // A refused close leaves the window open, so the owner must keep it listed.
  if (event->isAccepted()) owner_.windowWillClose(this);
}

void MultiGPUWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // This event also comes when the window loses activation; only gaining it moves the input focus.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) owner_.windowDidBecomeKey(this);
}

// ------------------------------------------------------------------- owner

MultiGPUWindowOwner::MultiGPUWindowOwner(WarmVM warm, Environment environment)
    : warm_(std::move(warm)), env_(environment), alive_(std::make_shared<MultiGPUWindowOwner*>(this)) {}

// The shared pointer is cleared first, so a frame callback that runs from here on finds no owner
// and returns. Closing the windows still needs the members, which are alive until this body ends.
MultiGPUWindowOwner::~MultiGPUWindowOwner() {
  *alive_ = nullptr;
  closeAll();
}

void MultiGPUWindowOwner::print(const std::string& line) const { printLine(env_.out, line); }

void MultiGPUWindowOwner::installMenu() {
  menu_ = std::make_unique<QMenu>(QStringLiteral("Halcyte"));
  quitAction_ = menu_->addAction(QStringLiteral("Quit Multi-GPU Browser"));
  quitAction_->setShortcut(QKeySequence(Qt::META | Qt::Key_Q));
  quitAction_->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quitAction_, &QAction::triggered, [this] { closeAll(); });
}

void MultiGPUWindowOwner::openWindows() {
  // The input channel: over the VM's socket device, when it has one.
  if (auto* device = warm_.vm ? warm_.vm->socketDevice() : nullptr)
    input_ = std::make_shared<MultiGPUInputBridge>(*device, env_.executor);

  const auto sessions = warm_.graphicsSessions();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const int display = static_cast<int>(i);
    auto session = sessions[i];
    auto window = std::make_unique<MultiGPUWindow>(*this, display);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (menu_) {
      window->menuBar = new QMenuBar(window.get());
      window->menuBar->addMenu(menu_.get());
      layout->setMenuBar(window->menuBar);
    }

    auto* view = new MultiGPUVMView(display, input_, window.get());
    view->setDisplay(warm_.vm ? warm_.vm->display() : nullptr);
    view->capturesSystemKeys = false;
    view->reconfiguresDisplayAutomatically = false;
    layout->addWidget(view);
    window->view = view;

    // The latest frame of each device is kept for the checks.
    session_gpu_view::FrameViewOptions options;
    options.guestDisplayScale = 2;
    // The callback may outlive the owner, so it captures the shared alive_ cell instead of this.
    options.frameSeen = [alive = alive_, display](const std::shared_ptr<const GPUFrame>& frame) {
      MultiGPUWindowOwner* owner = *alive;
      if (!owner) return;
      if (frame) {
        owner->surfaces_[display] = frame;
      } else {
        // Dropping the entry makes the checks report a missing surface instead of reading an old
        // frame.
        owner->surfaces_.erase(display);
      }
    };
    auto attached = session_gpu_view::attach(*view, session, env_.executor, env_.defaults, std::move(options));
    // The window being built is not listed yet and goes with its unique_ptr; those opened earlier
    // stay listed for closeAll().
    if (!attached) throw GPUTestFailure(attached.error().description());
    view->gpuView = *attached;

    // Windows are staggered so that each stays partly visible: display 2 starts at (260, 220).
    window->setGeometry(60 + 100 * display, 100 + 60 * display, 960, 540);
    window->setContentSize(960, 540);
    MultiGPUWindow* shown = window.get();
    const std::uint64_t number = static_cast<std::uint64_t>(shown->winId());
    // The window is registered before it is shown, because activation can call
    // windowDidBecomeKey(), which ignores a window that views_ does not hold.
    windows_.push_back(shown);
    views_[number] = view;
    created_.push_back(std::move(window));
    shown->show();
    shown->raise();
    shown->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
    print("[multi-GPU] window=" + std::to_string(number) + " device=" + std::to_string(display) +
          " vm=" + vmToken(warm_.vm.get()));
  }
}

// Gives nullptr once the display's window has closed, so callers must test the result, again after
// each wait.
MultiGPUWindow* MultiGPUWindowOwner::windowOf(int display) const {
  for (auto* window : windows_) {
    auto found = views_.find(static_cast<std::uint64_t>(window->winId()));
    if (found != views_.end() && found->second->display() == display) return window;
  }
  return nullptr;
}

void MultiGPUWindowOwner::windowDidBecomeKey(MultiGPUWindow* window) {
  if (window == keyWindow_) return;  // the platform's own activation may follow ours
  auto found = views_.find(static_cast<std::uint64_t>(window->winId()));
  if (found == views_.end()) return;
  keyWindow_ = window;
  // A button released over another window would otherwise leave its bit set in this view's later
  // events.
  found->second->buttons = 0;
  if (input_) {
    input_->release();
    input_->focus(found->second->display());
  }
}

void MultiGPUWindowOwner::windowWillClose(MultiGPUWindow* window) {
  auto found = views_.find(static_cast<std::uint64_t>(window->winId()));
  // A window closed a second time is no longer in the map, so its teardown and its report line
  // happen once.
  if (found == views_.end()) return;
  MultiGPUVMView* view = found->second;
  views_.erase(found);
  if (keyWindow_ == window) keyWindow_ = nullptr;
  view->buttons = 0;
  if (input_) input_->release();
  view->setDisplay(nullptr);
  // The device goes on; only its frames are no longer shown.
  const auto sessions = warm_.graphicsSessions();
  if (view->display() < static_cast<int>(sessions.size())) {
    sessions[view->display()]->observeFrames([](std::shared_ptr<const GPUFrame>) {});
    sessions[view->display()]->observeCursor([](std::optional<HostGPUCursor>) {});
  }
  // This follows the observer change above; in the other order, a frame delivered in between could
  // put the entry back.
  surfaces_.erase(view->display());
  // The window is only unlisted. created_ still owns it, so pointers held by a suspended check
  // stay valid.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  print("[multi-GPU] closed device=" + std::to_string(view->display()) +
        ", remaining=" + std::to_string(windows_.size()) + "; shared VM retained");
}

void MultiGPUWindowOwner::closeAll() {
  // Works on a copy, because each close() erases its window from windows_ through
  // windowWillClose().
  const auto open = windows_;
  for (auto* window : open) window->close();
  // The bridge stops after the windows have closed, since each closing window still calls
  // release() on it. A second closeAll() finds nothing to do.
  if (input_) input_->stop();
  input_.reset();
}

// Refuses the immediate termination and only closes the windows, so that the run can finish its
// own teardown.
bool MultiGPUWindowOwner::applicationShouldTerminate() {
  closeAll();
  return false;
}

void MultiGPUWindowOwner::bringToFront(MultiGPUWindow* window) {
  window->raise();
  window->activateWindow();
  // Called directly rather than waiting for the platform's activation event, which may come late;
  // when it does, the keyWindow_ test makes it a no-op.
  windowDidBecomeKey(window);
  window->view->setFocus(Qt::OtherFocusReason);
}

void MultiGPUWindowOwner::sendKey(MultiGPUVMView* view, Qt::Key key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(view, &press);
  QCoreApplication::sendEvent(view, &release);
}

Task<void> MultiGPUWindowOwner::checkInput() {
  MainExecutor& executor = env_.executor;
  // Waits up to 50 x 100 ms, 5 s, for the guest's side to connect. input_ is tested each round
  // because closeAll() can reset it during a sleep.
  for (int i = 0; i < 50 && (!input_ || !input_->isConnected()); ++i) co_await sleepFor(executor, std::chrono::milliseconds(100));
  if (!input_ || !input_->isConnected()) throw GPUTestFailure("Input service is not connected");

  const int displays = static_cast<int>(warm_.graphicsSessions().size());
  // The displays in the order the input focus visited them, for the report.
  std::string focusOrder;
  for (int d = 0; d < displays; ++d) {
    MultiGPUWindow* window = windowOf(d);
    auto surface = surfaces_.find(d);
    if (!window || surface == surfaces_.end()) throw GPUTestFailure("Missing GPU window or surface");

    // The fixture colour at column W / 4 of row 3H / 4 (rows from the first in memory).
    const GPUFrame& frame = *surface->second;
    const std::size_t row = 3 * std::size_t(frame.height()) / 4;
    // Four bytes per pixel: in a 1920 x 1080 frame with 7680 bytes per row, row 810 and column 480
    // give offset 6222720.
    const std::size_t at = row * frame.bytesPerRow() + 4 * (std::size_t(frame.width()) / 4);
    std::uint8_t sample[3] = {0, 0, 0};
    // If the offset lies outside the frame the sample stays zero, which fails below because the
    // expected values start at 40.
    if (at + 3 <= frame.bytes().size()) std::copy_n(frame.bytes().data() + at, 3, sample);
    // Blue, green, red, in memory order. Display 3 gives 73, 199, 151: 71 * 3 = 213 wraps to 33
    // before 40 is added. The comparison allows a difference of 1.
    const int expected[3] = {40 + (71 * d) % 180, 40 + (53 * d) % 180, 40 + (37 * d) % 180};
    for (int k = 0; k < 3; ++k) {
      if (sample[k] < expected[k] - 1 || sample[k] > expected[k] + 1)
        throw GPUTestFailure("GPU " + std::to_string(d) + " has wrong fixture pixels: " + byteList(sample));
    }
    print("[multi-GPU] source pixel PASS device=" + std::to_string(d) + " BGRA=" + byteList(sample));

    // Focus moves before the click, so the guest hears of the new display first.
    bringToFront(window);
    focusOrder += std::to_string(d) + "\u2192";
    MultiGPUVMView* view = window->view;
    const QPointF point(view->width() * 0.25, view->height() * 0.40);
    const QPointF global = view->mapToGlobal(point);
    QMouseEvent down(QEvent::MouseButtonPress, point, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, point, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &down);
    QCoreApplication::sendEvent(view, &up);
    co_await sleepFor(executor, std::chrono::milliseconds(500));
    sendKey(view, Qt::Key_A, QStringLiteral("a"));
    // The wheel event goes straight to the bridge, bypassing the view's scaling and negation, so
    // 240 is passed on unchanged. input_ is tested again after the sleep.
    if (input_) input_->send(d, 0.25, 0.6, 0, false, 0, 240, false);
    co_await sleepFor(executor, std::chrono::milliseconds(500));
  }

  MultiGPUWindow* first = windowOf(0);
  if (!first) throw GPUTestFailure("Missing first display");
  bringToFront(first);
  // Sent explicitly because windowDidBecomeKey() returns early when this window is already the key
  // one.
  if (input_) input_->focus(0);
  co_await sleepFor(executor, std::chrono::milliseconds(500));
  // The window may have closed meanwhile; then there is no view to type into.
  if (windowOf(0) == first) sendKey(first->view, Qt::Key_C, QStringLiteral("c"));
  focusOrder += "0";
  print("[multi-GPU] host input events sent with focus " + focusOrder);
}

Task<void> MultiGPUWindowOwner::checkLifecycle() {
  MainExecutor& executor = env_.executor;
  const auto sessions = warm_.graphicsSessions();
  // With no window closed yet, windows_ is still in display order, so entries 0 and 1 are displays
  // 0 and 1, as the size comparison below assumes.
  if (windows_.size() != sessions.size() || windows_.size() < 2)
    throw GPUTestFailure("Expected all GPU windows for lifecycle check");
  MultiGPUWindow* first = windows_[0];
  MultiGPUWindow* second = windows_[1];
  std::map<int, std::pair<std::uint32_t, std::uint32_t>> remembered;
  for (auto& [display, surface] : surfaces_) remembered[display] = {surface->width(), surface->height()};

  first->setContentSize(800, 500);
  second->setContentSize(1100, 640);
  auto resized = [&] {
    for (int d : {0, 1}) {
      auto now = surfaces_.find(d);
      auto before = remembered.find(d);
      if (now == surfaces_.end() || before == remembered.end()) return false;
      // A change in either dimension is enough; only an identical size counts as not resized.
      if (now->second->width() == before->second.first && now->second->height() == before->second.second)
        return false;
    }
    return true;
  };
  bool passed = resized();
  // Up to 150 x 100 ms, 15 s, for new frames to arrive at the changed size.
  for (int i = 0; i < 150 && !passed; ++i) {
    co_await sleepFor(executor, std::chrono::milliseconds(100));
    passed = resized();
  }
  if (!passed) throw GPUTestFailure("Both GPU windows must receive resized surfaces");

  first->close();
  // Leaves time for a wrongly triggered shutdown to show before the state is read.
  co_await sleepFor(executor, std::chrono::seconds(2));
  // With two sessions, one window must remain. The loop below covers the closed window's session
  // too: its renderer has to keep running.
  bool retained = windows_.size() + 1 == sessions.size() && warm_.vm &&
                  warm_.vm->state() == VirtualMachineState::running;
  for (auto& session : sessions) retained = retained && session->isRendererRunning();
  if (!retained) throw GPUTestFailure("Closing one window stopped the shared VM or a renderer");
  print("[multi-GPU] lifecycle PASS: both displays resized; closing one retains shared VM");
}

}  // namespace halcyte
