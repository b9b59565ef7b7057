/*
 * Puts a plain window around a claimed VM and gives the VM back to its pool when the window
 * closes. Construction fills the window with a label and installs an event filter; a close event
 * seen there starts the teardown task and then calls onClosed. Teardown marks the session as
 * closing before it does anything else, so a later close or a second teardown returns early. A
 * request to load a URL is only logged, and a request for shared windows throws.
 */
#include "halcyte/delegate/stand_in_browser_session.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <stdexcept>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

// Successive windows are offset by this much so that they do not hide each other.
constexpr int kCascadeStep = 24;
constexpr int kCascadeSteps = 8;
// Shared by all sessions of the process, so the cascade continues from one window to the next.
int cascadeIndex = 0;

class CloseForwarder final : public QObject {
 public:
  CloseForwarder(QObject* parent, std::function<void()> onClose) : QObject(parent), onClose_(std::move(onClose)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && onClose_) onClose_();
    // The base filter returns false, so the window still handles the close itself; this object
    // only watches.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

std::shared_ptr<BrowserSession> StandInBrowserSession::create(MainExecutor& executor,
                                                             GUIAppDelegate::SessionRequest request) {
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<StandInBrowserSession>(new StandInBrowserSession(executor, std::move(request)));
}

StandInBrowserSession::StandInBrowserSession(MainExecutor& executor, GUIAppDelegate::SessionRequest request)
    : BrowserSession(executor, request.profile, request.warmVM), pool_(std::move(request.pool)) {
  window()->setWindowTitle(QString::fromStdString(profile() ? profile()->name + " — Halcyte" : "Halcyte"));
  auto* view = new QLabel(QObject::tr("The browser's VM is running."));
  view->setAlignment(Qt::AlignCenter);
  view->setMinimumSize(480, 320);
  setVMView(view);
  windowDelegate_ = new CloseForwarder(window(), [this] { windowDidClose(); });
  window()->installEventFilter(windowDelegate_);
}

StandInBrowserSession::~StandInBrowserSession() = default;

void StandInBrowserSession::windowDidClose() {
  if (closing()) return;
  // Keeps this object alive to the end of the function, even if onClosed drops the last other
  // reference.
  auto self = shared_from_this();
  spawn(teardown());
  if (onClosed) onClosed(*this);
}

Task<void> StandInBrowserSession::teardown() {
  if (closing()) co_return;
  // Lives in the coroutine's frame, so the session outlasts the wait for the pool.
  auto self = shared_from_this();
  setClosing();
  detachView();
  if (warmVM() && pool_) {
    auto retiring = pool_->retire(*warmVM());
    co_await retiring;
  }
}

void StandInBrowserSession::show() {
  QMainWindow* w = window();
  w->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // Offsets run 0, 24, 48 up to 168; the ninth window starts at 0 again.
    int offset = kCascadeStep * (cascadeIndex++ % kCascadeSteps);
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2) + QPoint(offset, offset));
  }
  w->show();
  w->raise();
  w->activateWindow();
}

void StandInBrowserSession::navigateTo(const std::string&) {
  logLine("URL", "navigateTo: this window has no browser view");
}

void StandInBrowserSession::startSharedWindows(bool, std::function<void(std::shared_ptr<BrowserSession>)>) {
  throw std::runtime_error("shared windows need the browser session window");
}

void StandInBrowserSession::pushMTLSMaterial(const ManagedMTLSMaterial&) {}

void StandInBrowserSession::disconnectVMView(QWidget&) {}

void StandInBrowserSession::dropWindowDelegate() {
  if (!windowDelegate_) return;
  window()->removeEventFilter(windowDelegate_);
  // Deferred, because this may run while the filter's own eventFilter() is still on the stack.
  windowDelegate_->deleteLater();
  windowDelegate_ = nullptr;
}

}  // namespace halcyte
