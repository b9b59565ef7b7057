// The members of a browser window that the main menu and its actions use:
// renderer status, the download drawer, the current tab, trace recording and
// the camera effects panel. Written once against the session interface.

#include <QAbstractButton>
#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QScreen>
#include <QSplitter>

#include <cstdint>

#include "SandboxEngine/trace/trace_bridge.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/session/browser_session.h"
#include "halcyte/session/stand_in_views.h"

namespace halcyte {

// A null icon for both states; with it, only the button's colour and tooltip tell recording from
// paused.
QIcon BrowserSession::traceButtonImage(bool) const { return {}; }

// The return after the switch covers a value outside the enumerators, which reads as disabled.
const char* VsockServiceStatus::stateName(State state) {
  switch (state) {
    case State::listening: return "Listening";
    case State::connected: return "Connected";
    case State::disabled: return "Disabled";
  }
  return "Disabled";
}

// Fills in only the id and name, with "Ephemeral" for a session that has no profile; the list of
// services keeps its default.
SessionDiagnostic BrowserSession::vsockDiagnostic() const {
  SessionDiagnostic diagnostic;
  diagnostic.id = id_;
  diagnostic.name = profile_ ? profile_->name : "Ephemeral";
  return diagnostic;
}

// True only once the virgl backend is running and has delivered a frame, so a renderer that has
// started but shown nothing does not count. A closing session answers false without asking for its
// device.
bool BrowserSession::usesMetalRenderer() const {
  if (closing_) return false;
  auto device = graphicsDevice();
  return device && device->isRendererRunning && device->backendName == "virgl" && device->deliveredFrameCount > 0;
}

// The order of the tests matters: no device, then a stopped renderer, then whether frames have
// come. A running virgl device with 0 delivered frames gives "Starting GPU", and with 1 it gives
// "OpenGL".
std::string BrowserSession::rendererDisplayName() const {
  auto device = graphicsDevice();
  if (!device) return "Software";
  if (!device->isRendererRunning) return "GPU unavailable";
  return usesMetalRenderer() ? "OpenGL" : "Starting GPU";
}

// The window grows or shrinks by the drawer's width, so the drawer takes its room from the window
// and not from its neighbour in the splitter. isHidden() reads the drawer's own flag, which stays
// right even while the window is not shown.
void BrowserSession::toggleDrawer() {
  QWidget* drawer = drawerHost();
  QSplitter* split = splitView();
  if (!drawer || !split) return;
  bool wasHidden = drawer->isHidden();
  drawer->setVisible(wasHidden);
  QRect frame = window_->geometry();
  frame.setWidth(frame.width() + (wasHidden ? kDrawerWidth : -kDrawerWidth));
  window_->setGeometry(frame);
  split->refresh();
}

// Falls back to the first tab when none is active, and does nothing when there are no tabs.
void BrowserSession::navigateActiveTab(const std::string& url) {
  SessionTabBridge* bridge = tabBridge();
  NativeTabBarModel* model = nativeTabBar();
  if (!bridge || !model) return;
  std::optional<TabInfo> tab = model->activeTab();
  if (!tab && !model->tabs().empty()) tab = model->tabs().front();
  if (!tab) return;
  bridge->navigate(tab->id, url);
}

// The bridge is switched before the button is looked up, so recording toggles even without a
// button. When cloud tracing is enforced the state cannot be changed here.
void BrowserSession::toggleTraceRecording() {
  if (cloudTraceEnforced()) return;
  TraceBridge* bridge = traceBridge();
  if (!bridge) return;
  bool recording = !bridge->isRecording();
  bridge->setRecording(recording);
  QAbstractButton* button = traceRecordButton();
  if (!button) return;
  button->setIcon(traceButtonImage(recording));
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText,
                   recording ? QColor(Qt::red) : palette.color(QPalette::Disabled, QPalette::WindowText));
  button->setPalette(palette);
  button->setToolTip(QString::fromStdString(recording ? AppState::tr("Recording — click to pause")
                                                     : AppState::tr("Paused — click to start recording")));
}

void BrowserSession::showEffectsPanel() {
  if (effectsPanel_) {
    effectsPanel_->show();
    effectsPanel_->raise();
    effectsPanel_->activateWindow();
    return;
  }
  // The session owns the panel and the panel holds these callbacks, so a strong pointer would form
  // a cycle and neither would be freed. The executor is bound separately because onChanged may run
  // after the session is gone.
  std::weak_ptr<BrowserSession> weak = weak_from_this();
  MainExecutor& executor = executor_;
  auto onChanged = [weak, &executor](WebcamEffects effects) {
    // Delivered on the main sequence explicitly: the editor may report from elsewhere.
    executor.post([weak, effects = std::move(effects)] {
      auto self = weak.lock();
      if (!self) return;
      self->webcamEffects = effects;
      self->applyWebcamEffects(effects);
    });
  };
  // Hides the panel instead of destroying it, since the call may come from inside the panel's own
  // code.
  auto onDismiss = [weak] {
    auto self = weak.lock();
    if (self && self->effectsPanel_) self->effectsPanel_->hide();  // kept and reused
  };
  std::unique_ptr<QWidget> panel = makeEffectsView
                                       ? makeEffectsView(webcamEffects, webcamDeviceID, onChanged, onDismiss)
                                       : std::make_unique<StandInWebcamEffectsView>(webcamEffects, onChanged, onDismiss);
  // A null parent makes the panel a top-level window owned by the unique_ptr alone. setParent()
  // hides a widget, so show() has to come after it.
  panel->setParent(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel->setWindowTitle("Camera Effects");
  panel->resize(620, 680);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The offset is half of 620x680. On an available area of 1920x1080 at the origin, the centre
    // (959, 539) puts the corner at (649, 199).
    panel->move(screen->availableGeometry().center() - QPoint(310, 340));
  }
  panel->show();
  panel->raise();
  panel->activateWindow();
  effectsPanel_ = std::move(panel);
}

}  // namespace halcyte
