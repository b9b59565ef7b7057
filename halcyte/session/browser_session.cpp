/*
 * Implements the window side of a browser session: it restores a remembered size, installs and
 * removes the view showing the VM, and types into the VM's serial console. The view given to
 * setVMView() is kept in a guarded pointer, and detachView(), whose work runs on the main thread,
 * uses that pointer to decide whether there is anything to detach.
 */
#include "halcyte/session/browser_session.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <future>

#include "Platform/core/log.h"

namespace halcyte {

BrowserSession::BrowserSession(MainExecutor& executor, std::optional<Profile> profile, std::optional<WarmVM> warmVM)
    : executor_(executor),
      window_(std::make_unique<QMainWindow>()),
      profile_(std::move(profile)),
      warmVM_(std::move(warmVM)) {}

BrowserSession::~BrowserSession() = default;

Task<void> BrowserSession::shutdownSharedWindows() { co_return; }

std::optional<QSize> BrowserSession::rememberedContentSize(std::optional<double> width, std::optional<double> height,
                                                           std::optional<QRect> availableArea) {
  // An absent value becomes 0 and so fails the minimum check.
  double w = width.value_or(0), h = height.value_or(0);
  // NaN fails both comparisons, so only finite sizes at or above the minimum pass.
  if (!std::isfinite(w) || !std::isfinite(h) || !(w >= kMinimumWidth) || !(h >= kMinimumHeight)) return std::nullopt;
  int maxWidth = kNoScreenBounds.width(), maxHeight = kNoScreenBounds.height();
  if (availableArea) {
    maxWidth = availableArea->width();
    maxHeight = availableArea->height() - kScreenHeightMargin;
  }
  // On a 1920x1080 area, a remembered 2000x1200 becomes 1920x1030. The height limit stays at 600
  // or more even on a shorter screen, while the width limit may fall below 800.
  maxHeight = std::max(maxHeight, int(kMinimumHeight));
  maxWidth = std::max(maxWidth, 1);
  // Both are finite and bounded by the maxima here, so the conversions cannot overflow.
  return QSize(int(std::min(w, double(maxWidth))), int(std::min(h, double(maxHeight))));
}

void BrowserSession::enableWindowSizeMemory(const UserDefaults& defaults) {
  std::optional<QRect> area;
  QScreen* screen = window_->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) area = screen->availableGeometry();
  auto size = rememberedContentSize(defaults.doubleValue(kLastWidthKey), defaults.doubleValue(kLastHeightKey), area);
  if (size) window_->resize(*size);
  remembersWindowSize = true;
}

void BrowserSession::setVMView(QWidget* view) {
  window_->setCentralWidget(view);
  vmView_ = view;
}

void BrowserSession::detachView() {
  if (executor_.isMainThread()) return detachViewOnMain();
  std::promise<void> done;
  auto finished = done.get_future();
  // The promise lives on this thread's stack and is captured by reference, so the wait below must
  // last until the posted task has set it.
  executor_.post([this, &done] {
    detachViewOnMain();
    done.set_value();
  });
  finished.wait();
}

void BrowserSession::detachViewOnMain() {
  if (!vmView_) return;
  QWidget* view = vmView_;
  // Cleared before the hooks run, so a nested detachView() finds no view and returns.
  vmView_ = nullptr;
  disconnectVMView(*view);
  // takeCentralWidget hands the view back instead of deleting it inside this call.
  window_->takeCentralWidget();
  window_->setCentralWidget(new QWidget);
  // Deletion waits for the event loop, so the view outlives any of its own code still on the
  // stack.
  view->deleteLater();
  dropWindowDelegate();
}

bool BrowserSession::serialWrite(const std::string& text) {
  // No VM counts as stopped, so the check below refuses the write.
  auto state = warmVM_ && warmVM_->vm ? warmVM_->vm->state() : VirtualMachineState::stopped;
  if (!warmVM_ || !warmVM_->console || (state != VirtualMachineState::running && state != VirtualMachineState::paused)) {
    logLine("BrowserSession", "serialWrite skipped — VM not running");
    return false;
  }
  if (!warmVM_->console->type(text)) {
    logLine("BrowserSession", "serialWrite failed — pipe broken");
    return false;
  }
  return true;
}

}  // namespace halcyte
