// The session window's header items: the VPN button and its pulse, the
// renderer status, the camera effects button, the recording items, the
// trace viewer window with its exports, and the offer to save the
// recording when the window closes.

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QToolButton>
#include <asio/post.hpp>
#include <filesystem>
#include <memory>

#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/trace/trace_export.h"
#include "SandboxEngine/trace/trace_store_error.h"
#include "halcyte/chrome/views/metal_renderer_badge.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/session_toolbar.h"
#include "halcyte/session/trace_save_panel.h"
#include "halcyte/trace-viewer/trace_viewer_window.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace toolbar = session_toolbar;

namespace {

// Looks each string up in the one "BrowserSession" context. The default of -1 tells Qt there is no
// count; a text containing %n must be given its number through `n`.
QString tr(const char* source, const char* comment = nullptr, int n = -1) {
  return QCoreApplication::translate("BrowserSession", source, comment, n);
}

// The button is made without a parent, so the caller has to hand it on, as the callers here do
// with addItem. The action handler is fetched at the moment of the click: a button may be built
// before a handler is set, and a click without one does nothing.
QToolButton* headerButton(const QString& accessibleName, const QString& toolTip, const std::string& action) {
  auto* button = new QToolButton;
  button->setAutoRaise(true);
  button->setIconSize(QSize(16, 16));
  button->setAccessibleName(accessibleName);
  button->setToolTip(toolTip);
  QObject::connect(button, &QToolButton::clicked, [action] {
    if (SessionHeaderRow::actionHandler()) SessionHeaderRow::actionHandler()(action);
  });
  return button;
}

QIcon tinted(const QString& symbol, toolbar::Tint tint) {
  // The symbol is drawn for the screen's pixel ratio; with no application object the ratio falls
  // back to 1.
  qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  return QIcon(toolbar::symbol(symbol, toolbar::colour(tint), 16, ratio));
}

// A session's recorded events, and its host names when asked for.
struct TraceSnapshot {
  std::vector<TraceEvent> events;
  std::vector<std::string> hostnames;
};

// Reads `store` and hands the snapshot to `then` on the main sequence. A
// store in memory is read at once (it has no file for another connection);
// a file is read on a worker through a connection of its own, with the busy
// cursor over `window` meanwhile.
void readTrace(TraceStore& store, MainExecutor& executor, QWidget* window, bool hostnames,
               std::function<void(TraceSnapshot)> then) {
  // Used by both paths below, so it must touch nothing but the store it is given: on the file path
  // it runs on a worker thread.
  auto read = [hostnames](TraceStore& source) {
    TraceSnapshot snapshot;
    snapshot.events = source.queryEvents(TraceFilter::all);
    if (hostnames) snapshot.hostnames = source.distinctHostnames();
    return snapshot;
  };
  // On this path `then` runs before readTrace returns, on the other one later from the executor.
  // Callers must be ready for both.
  if (store.inMemory() || store.databaseURL().empty()) return then(read(store));
  // The window may be destroyed while the worker reads, hence the guarded pointer. A null `window`
  // is allowed and simply shows no busy cursor.
  QPointer<QWidget> busy = window;
  if (busy) busy->setCursor(Qt::BusyCursor);
  // The job takes a copy of the database's location and opens its own reader, so it never touches
  // `store`. The executor is held by reference and has to outlive the job.
  asio::post(WorkerPool::shared().context(), [&executor, database = store.databaseURL(), busy, read, then] {
    auto snapshot = std::make_shared<TraceSnapshot>(read(*TraceStore::reader(database)));
    // The shared pointer carries the events between the threads without copying them. Moving them
    // out is fine because this task is the last to use the snapshot.
    executor.post([busy, then, snapshot] {
      if (busy) busy->unsetCursor();
      then(std::move(*snapshot));
    });
  });
}

// Copies the database of `store` beside `destination` and renames it over
// it, so that a chosen file is replaced only by a whole copy; the error's
// text, or empty.
std::string copyDatabase(TraceStore& store, const fs::path& destination) {
  // The copy lies in the destination's own directory, so that the rename stays within one file
  // system. For "run.sqlite" it is "run.sqlite.partial-" and a random UUID, which keeps two
  // exports to the same name from writing into one partial file.
  fs::path partial = destination;
  partial += ".partial-" + UUID::random().string();
  std::string error;
  try {
    store.exportDatabase(partial);
    std::error_code renamed;
    // The overload with an error code reports a failed rename as text, like a failed export, where
    // the other one would throw.
    fs::rename(partial, destination, renamed);
    if (renamed) error = renamed.message();
  } catch (const TraceStoreError& failure) {
    error = failure.description();
  }
  // Either failure leaves the destination as it was and may leave a partial file, which is
  // removed. An error from the removal is dropped so that the caller gets the first cause.
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return error;
}

// Null for a null button as well as for one without the effect, so callers need a single test.
QGraphicsOpacityEffect* opacityEffect(QToolButton* button) {
  return button ? qobject_cast<QGraphicsOpacityEffect*>(button->graphicsEffect()) : nullptr;
}

}  // namespace

std::string BrowserSessionWindow::sessionName() const { return profile() ? profile()->name : "Session"; }

// ---- VPN ----

void BrowserSessionWindow::addWarpButton() {
  // Without a header row, or with the button already there, this does nothing, so it may be called
  // again.
  if (!headerRow_ || warpButton_) return;
  warpButton_ = headerButton("VPN Status", "VPN: checking…", "toggleWarpAction:");
  warpButton_->setObjectName("warpButton");
  warpButton_->setIcon(tinted("powerplug", toolbar::Tint::secondary));
  // The button owns this effect once it is set, and the pulse and updateWarpButton find it again
  // through opacityEffect. The opacity starts at 1, fully visible.
  auto* effect = new QGraphicsOpacityEffect(warpButton_);
  effect->setOpacity(1.0);
  warpButton_->setGraphicsEffect(effect);
  headerRow_->addItem(warpButton_, true);
}

double BrowserSessionWindow::warpOpacity() const {
  auto* effect = opacityEffect(warpButton_);
  if (!effect) return 1.0;
  auto* animation = effect->findChild<QPropertyAnimation*>();
  return animation && animation->state() == QAbstractAnimation::Running ? animation->endValue().toDouble()
                                                                         : effect->opacity();
}

void BrowserSessionWindow::updateWarpButton(const VPNConnectionState& state) {
  if (!warpButton_) return;
  auto look = toolbar::vpnButtonLook(state, sessionConfig_.vpnMode);
  // The pulse has to stop before the opacity is set below, or a running fade would overwrite the
  // new value. Stopping leaves the button at whatever opacity the fade had reached; look.opacity,
  // when given, is what replaces it.
  if (!look.pulse) stopWarpPulse();
  warpButton_->setIcon(tinted(look.symbol, look.tint));
  warpButton_->setAccessibleName(look.accessibleName);
  if (look.opacity) {
    if (auto* effect = opacityEffect(warpButton_)) effect->setOpacity(*look.opacity);
  }
  if (look.pulse) startWarpPulse();
  warpButton_->setToolTip(look.toolTip);
  warpButton_->setEnabled(look.enabled);
  // A hidden window gets just the button's new look and tooltip, with no sheet.
  if (look.showsFailure && window()->isVisible()) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = "VPN Connection Failed";
    alert.informativeText = state.message();
    alert.buttons = {"OK"};
    env_.alerts.beginSheet(alert, window(), [](AlertResponse) {});
  }
}

void BrowserSessionWindow::startWarpPulse() {
  // Repeated updates during one connection attempt keep the running timer, so the rhythm does not
  // start over each time.
  if (warpPulseTimer_.active()) return;
  // The session owns the timer, so a strong pointer in its callback would keep the session alive
  // through itself.
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto id = env_.executor.startRepeatingTimer(600ms, [weak] {
    auto self = weak.lock();
    if (!self || !self->warpButton_) return;
    auto* effect = opacityEffect(self->warpButton_);
    if (!effect) return;
    // The threshold lies between the two targets, so they alternate: from 1.0 the first tick fades
    // to 0.3, the next back to 1.0. Each fade takes 500 ms of the 600 ms between ticks and is over
    // before the next begins.
    double target = self->warpOpacity() > 0.5 ? 0.3 : 1.0;
    auto* animation = effect->findChild<QPropertyAnimation*>();
    // Made once as a child of the effect and reused from then on. That parentage is also how
    // warpOpacity and stopWarpPulse find it.
    if (!animation) animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->stop();
    animation->setDuration(500);
    animation->setStartValue(effect->opacity());
    animation->setEndValue(target);
    animation->start();
  });
  warpPulseTimer_ = ScopedTimer(env_.executor, id);
}

void BrowserSessionWindow::stopWarpPulse() {
  warpPulseTimer_.cancel();
  if (auto* effect = opacityEffect(warpButton_)) {
    if (auto* animation = effect->findChild<QPropertyAnimation*>()) animation->stop();
  }
}

void BrowserSessionWindow::toggleWarp() {
  // Each of the four bridges may be absent; all that are present are toggled.
  for (auto* bridge : {bridges_.warp.get(), bridges_.wireGuard.get(), bridges_.ikev2.get(), bridges_.openVPN.get()})
    if (bridge) bridge->toggle();
}

// ---- Renderer status ----

std::optional<BrowserSession::GraphicsDeviceStatus> BrowserSessionWindow::graphicsDevice() const {
  // A further window of a shared VM reports its own output.
  HostGraphicsSession* session = graphicsOverride_ ? graphicsOverride_.get()
                                 : warmVM()         ? warmVM()->graphicsSession.get()
                                                    : nullptr;
  if (!session) return std::nullopt;
  const auto& graphics = *session;
  return GraphicsDeviceStatus{graphics.backendName(), graphics.isRendererRunning(), graphics.deliveredFrameCount()};
}

void BrowserSessionWindow::installRendererStatus() {
  if (!headerRow_ || !warmVM() || !warmVM()->graphicsSession) return;
  auto* container = new QWidget;
  container->setObjectName("rendererStatus");
  container->setFixedSize(100, 22);
  auto* row = new QHBoxLayout(container);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  rendererStatusIcon_ = new QLabel(container);
  rendererStatusIcon_->setFixedSize(22, 22);
  rendererStatusIcon_->setPixmap(MetalRendererBadge::image(22).pixmap(22, 22));
  rendererStatusIcon_->setAccessibleName(MetalRendererBadge::accessibleText() + " enabled");
  rendererStatusLabel_ = new QLabel("GPU", container);
  QFont font = rendererStatusLabel_->font();
  font.setPixelSize(11);
  font.setWeight(QFont::Medium);
  rendererStatusLabel_->setFont(font);
  rendererStatusLabel_->setAlignment(Qt::AlignCenter);
  row->addWidget(rendererStatusIcon_);
  row->addWidget(rendererStatusLabel_, 1);
  rendererStatusContainer_ = container;
  headerRow_->addItem(container, true);
  // The timer's first tick comes a second later, so the item is filled in here to show the right
  // state from the start.
  updateRendererStatus();
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto id = env_.executor.startRepeatingTimer(1s, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The first tick that finds the window closing cancels the timer from within its own callback,
    // so no later tick updates the header during the teardown.
    if (self->closing()) return self->rendererStatusTimer_.cancel();
    self->updateRendererStatus();
  });
  rendererStatusTimer_ = ScopedTimer(env_.executor, id);
}

void BrowserSessionWindow::updateRendererStatus() {
  // The icon, label and container are created together in installRendererStatus, so testing the
  // label covers all three.
  if (!rendererStatusLabel_) return;
  auto status = toolbar::rendererStatus(graphicsDevice(), usesMetalRenderer());
  rendererStatusContainer_->setHidden(status.containerHidden);
  rendererStatusIcon_->setVisible(status.iconVisible);
  rendererStatusIcon_->setToolTip(status.iconToolTip);
  rendererStatusLabel_->setHidden(status.labelHidden);
  rendererStatusLabel_->setText(status.label);
  rendererStatusLabel_->setToolTip(status.labelToolTip);
}

// ---- Camera effects ----

void BrowserSessionWindow::setEffectsButtonVisible(bool visible) {
  // The button is created and dropped, not hidden, and its pointer tells which state holds. Asking
  // for the state already in place does nothing; nor does showing it without a header row.
  if (visible && !effectsButton_ && headerRow_) {
    effectsButton_ = headerButton("Camera Effects", "Camera Effects", "toggleWebcamEffectsAction:");
    effectsButton_->setObjectName("effectsButton");
    effectsButton_->setIcon(tinted("sparkles", toolbar::Tint::secondary));
    headerRow_->addItem(effectsButton_, true);
  } else if (!visible && effectsButton_) {
    if (headerRow_) headerRow_->removeItem(effectsButton_);
    effectsButton_ = nullptr;
  }
}

// ---- Recording ----

QAbstractButton* BrowserSessionWindow::traceRecordButton() const { return traceRecordButton_; }

QIcon BrowserSessionWindow::traceButtonImage(bool recording) const {
  if (!recording) return tinted("record.circle", toolbar::Tint::secondary);
  return toolbar::recordImage(true);
}

void BrowserSessionWindow::addTraceItems(bool recording) {
  if (!headerRow_) return;
  // Enforcement changes three things here: the record button is disabled, its tooltip names the
  // organization, and a banner takes the place of the trace viewer button.
  const bool enforced = bridges_.cloudTraceEnforced;
  const QString slug = bridges_.managedProfile ? QString::fromStdString(bridges_.managedProfile->orgSlug) : QString();
  traceRecordButton_ = headerButton("Toggle Recording", toolbar::recordToolTip(recording), "toggleTraceRecordingAction:");
  traceRecordButton_->setObjectName("traceRecordButton");
  traceRecordButton_->setIcon(traceButtonImage(recording));
  if (enforced) {
    traceRecordButton_->setEnabled(false);
    //: Tooltip on disabled trace toggle when cloud trace is policy-enforced
    traceRecordButton_->setToolTip(tr("Recording is enforced by your organization (%1).",
                                      "Tooltip on disabled trace toggle when cloud trace is policy-enforced")
                                       .arg(slug));
  }
  headerRow_->addItem(traceRecordButton_, true);
  if (enforced) {
    managedRecordingBanner_ = toolbar::makeManagedRecordingBanner(slug, !bridges_.cloudTraceUploadUnavailable);
    headerRow_->addItem(managedRecordingBanner_, false);
  } else {
    //: Trace viewer button tooltip
    auto* viewer = headerButton("Session Recording", tr("View trace", "Trace viewer button tooltip"), "showTraceAction:");
    viewer->setObjectName("traceViewerButton");
    viewer->setIcon(tinted("waveform.path.ecg", toolbar::Tint::secondary));
    headerRow_->addItem(viewer, true);
  }
}

void BrowserSessionWindow::showTraceViewer() {
  // A visible viewer is just brought forward and keeps the events it was opened with. One the user
  // has closed does not count: the trace is read again and a new viewer replaces it.
  if (traceWindow_ && traceWindow_->isVisible()) {
    traceWindow_->raise();
    traceWindow_->activateWindow();
    return;
  }
  TraceBridge* trace = bridges_.trace.get();
  if (!trace) return;
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  // With a trace in a file this runs after a worker's read, by which time the session or its trace
  // may be gone, so both are checked again.
  auto open = [weak](TraceSnapshot snapshot) {
    auto self = weak.lock();
    if (!self || !self->bridges_.trace) return;
    // A second request that was read meanwhile finds the window shown.
    if (self->traceWindow_ && self->traceWindow_->isVisible()) {
      self->traceWindow_->raise();
      self->traceWindow_->activateWindow();
      return;
    }
    TraceViewModel::Host host;
    // The viewer gets a fixed snapshot; events recorded from now on are not in it.
    host.events = std::make_shared<const std::vector<TraceEvent>>(std::move(snapshot.events));
    host.sessionName = self->sessionName();
    host.availableHostnames = std::move(snapshot.hostnames);
    // The session owns the viewer and the viewer holds these callbacks, so each captures the
    // session weakly. A strong pointer would close a cycle and neither would be freed.
    host.onExport = [weak] {
      if (auto self = weak.lock()) self->exportTrace();
    };
    host.onExportDB = [weak] {
      if (auto self = weak.lock()) self->exportTraceDB();
    };
    host.onClear = [weak] {
      auto self = weak.lock();
      if (self && self->bridges_.trace) self->bridges_.trace->store().destroy();
    };
    host.onShowFlowGraph = [weak] {
      auto self = weak.lock();
      if (!self || !self->bridges_.trace) return;
      // The trace is read afresh instead of taken from the viewer's snapshot, so the graph
      // includes requests recorded since the viewer opened.
      readTrace(self->bridges_.trace->store(), self->env_.executor, self->traceWindow_.get(), /*hostnames=*/false,
                [weak](TraceSnapshot snapshot) {
                  auto self = weak.lock();
                  if (!self) return;
                  auto& events = snapshot.events;
                  // With a flow graph handler the events go to it and the work ends here. Without
                  // one, the alert below gives their number in place of %n: three events read as
                  // "3 request(s)" when no translation applies.
                  if (self->env_.showFlowGraph) return self->env_.showFlowGraph(std::move(events), self->sessionName());
                  logLine(kTag, "the flow graph window is not part of this build");
                  Alert alert;
                  alert.style = Alert::Style::informational;
                  alert.messageText = tr("Flow graph").toStdString();
                  alert.informativeText =
                      tr("The flow graph of %n request(s) is not available in this build.", nullptr, int(events.size()))
                          .toStdString();
                  self->env_.alerts.beginSheet(alert, self->traceWindow_.get(), [](AlertResponse) {});
                });
    };
    auto viewer =
        std::make_unique<TraceViewerWindow>(std::move(host), self->env_.executor, self->env_.alerts, QSize(1200, 700));
    viewer->setWindowTitle(QString::fromStdString("Session Recording — " + self->sessionName()));
    viewer->setMinimumSize(800, 400);
    viewer->resize(1200, 700);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // Centres the window in the screen's usable area. In an area of 1920 x 1040 starting at the
      // origin, a 1200 x 700 frame lands at 360, 170.
      QRect frame = viewer->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      viewer->move(frame.topLeft());
    }
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    // Stored last, once the viewer is fully set up. The assignment destroys a closed viewer from
    // before.
    self->traceWindow_ = std::move(viewer);
  };
  readTrace(trace->store(), env_.executor, window(), /*hostnames=*/true, std::move(open));
}

void BrowserSessionWindow::exportTrace(std::function<void(bool)> done) {
  // An empty callback is replaced once here, so that every path below can call `done` without
  // testing it. It gets true only when the file was written: a missing trace, a cancelled panel
  // and a failed write all give false.
  if (!done) done = [](bool) {};
  if (!bridges_.trace) return done(false);
  // A panel supplied through the environment is used as it is; otherwise a Qt one is made at the
  // first export and kept for later ones.
  if (!env_.savePanel) env_.savePanel = std::make_shared<QtTraceSavePanel>();
  TraceSavePanel::Options options;
  options.title = tr("Export Session Recording");
  options.proposedName = QString::fromStdString(trace_export::proposedFileName(
      profile() ? std::optional<std::string>(profile()->name) : std::nullopt, "json"));
  options.nameFilter = "JSON (*.json)";
  options.suffix = "json";
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  QWidget* parent = traceWindow_ && traceWindow_->isVisible() ? traceWindow_.get() : window();
  env_.savePanel->run(options, parent, [weak, done](std::optional<fs::path> chosen) {
    // The session or its trace can go away while the panel is open, so both are checked again
    // before the store is used.
    auto self = weak.lock();
    if (!self || !chosen || !self->bridges_.trace) return done(false);
    fs::path destination = *chosen;
    trace_export::exportJSON(self->bridges_.trace->store(), destination, self->env_.executor,
                             [weak, done, destination](trace_export::Outcome outcome) {
                               // The session is needed only for the alert; `done` is called with
                               // the outcome even when it has gone. The modal alert comes first,
                               // so a caller waiting to close the window hears of the failure
                               // after the user has seen it.
                               auto self = weak.lock();
                               if (!outcome.written) {
                                 logLine(kTag, "export of the recording to " + destination.string() +
                                                   " failed: " + outcome.error);
                                 if (self) {
                                   Alert alert;
                                   alert.style = Alert::Style::warning;
                                   alert.messageText = tr("The recording could not be saved.").toStdString();
                                   alert.informativeText = outcome.error;
                                   self->env_.alerts.runModal(alert);
                                 }
                               }
                               done(outcome.written);
                             });
  });
}

void BrowserSessionWindow::exportTraceDB(std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  if (!bridges_.trace) return done(false);
  if (!env_.savePanel) env_.savePanel = std::make_shared<QtTraceSavePanel>();
  TraceSavePanel::Options options;
  options.title = tr("Export Session Database");
  options.proposedName = QString::fromStdString(trace_export::proposedFileName(
      profile() ? std::optional<std::string>(profile()->name) : std::nullopt, "sqlite"));
  options.nameFilter = "SQLite (*.sqlite)";
  options.suffix = "sqlite";
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  QWidget* parent = traceWindow_ && traceWindow_->isVisible() ? traceWindow_.get() : window();
  env_.savePanel->run(options, parent, [weak, done](std::optional<fs::path> chosen) {
    auto self = weak.lock();
    if (!self || !chosen || !self->bridges_.trace) return done(false);
    TraceStore& store = self->bridges_.trace->store();
    // Ends both the direct and the worker path, with an empty error meaning success. It may show a
    // modal alert, so it has to run on the main sequence.
    auto finished = [weak, done, destination = *chosen](std::string error) {
      if (!error.empty()) {
        logLine(kTag, "export of the recording's database to " + destination.string() + " failed: " + error);
        if (auto self = weak.lock()) {
          Alert alert;
          alert.style = Alert::Style::warning;
          alert.messageText = tr("The recording could not be saved.").toStdString();
          alert.informativeText = error;
          self->env_.alerts.runModal(alert);
        }
      }
      done(error.empty());
    };
    // A store in memory has no file to copy: its refusal comes at once.
    if (store.inMemory() || store.databaseURL().empty()) return finished(copyDatabase(store, *chosen));
    // The copy runs on a worker through a connection of its own; the window
    // goes on recording and shows the busy cursor meanwhile.
    QPointer<QWidget> busy = self->traceWindow_ && self->traceWindow_->isVisible()
                                 ? static_cast<QWidget*>(self->traceWindow_.get())
                                 : static_cast<QWidget*>(self->window());
    if (busy) busy->setCursor(Qt::BusyCursor);
    asio::post(WorkerPool::shared().context(), [&executor = self->env_.executor, database = store.databaseURL(),
                                                destination = *chosen, busy, finished] {
      // The temporary reader lives until copyDatabase returns, so the connection stays open for
      // the whole copy. `finished` merely travels through the worker and is called back on the
      // main sequence.
      auto error = copyDatabase(*TraceStore::reader(database), destination);
      executor.post([busy, finished, error] {
        if (busy) busy->unsetCursor();
        finished(error);
      });
    });
  });
}

// `done` gets true when the window may close and false when it must stay open.
void BrowserSessionWindow::promptSaveTraceIfNeeded(std::function<void(bool)> done) {
  TraceBridge* trace = bridges_.trace.get();
  // An enforced recording is not offered for saving, and without a trace there is nothing to
  // offer, so the close goes ahead unasked.
  if (bridges_.cloudTraceEnforced || !trace) return done(true);
  std::int64_t count = trace->store().eventCount(TraceFilter::all);
  if (count == 0) return done(true);
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = tr("Save session recording?").toStdString();
  alert.informativeText =
      tr("This session captured %1 HTTP requests. Save the recording before closing?").arg(count).toStdString();
  alert.buttons = {tr("Save…").toStdString(), tr("Discard").toStdString(), tr("Cancel").toStdString()};
  // The response counts the buttons in the order listed above: 0 saves, 1 discards, 2 cancels.
  // Reordering them means changing the tests below. Anything other than 0 or 1 is taken as a
  // cancel and keeps the window open.
  AlertResponse response = env_.alerts.runModal(alert);
  if (response.button == 1) return done(true);
  if (response.button != 0) return done(false);
  // Closes only once the recording is saved: a cancelled panel or a failed
  // write (reported by the export) keeps the window open.
  exportTrace([done](bool written) { done(written); });
}

}  // namespace halcyte
