// The delegate's windows besides the browser windows: the consent windows
// for phishing detection and the WARP terms, the network warning, Settings,
// enrolment, VM services diagnostics and saved session recordings.

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHostInfo>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "Platform/core/log.h"
#include "Platform/http/url.h"
#include "SandboxEngine/trace/saved_recording.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/diagnostics/vsock_diagnostic_view.h"
#include "halcyte/profile-settings/phishing_consent_view.h"
#include "halcyte/profile-settings/phishing_consent_window.h"
#include "halcyte/session/stand_in_views.h"
#include "halcyte/settings/settings_host.h"
#include "halcyte/settings/settings_window.h"
#include "halcyte/trace-viewer/trace_viewer_window.h"
#include "halcyte/warp-terms/warp_eula_view.h"
#include "halcyte/window-kit/clipboard.h"

namespace halcyte {

namespace {

// Takes the window's size as it stands, so it must be resized or adjusted before this call. With
// an available area of 1920 by 1040 at the origin, the centre is (959, 519), and a 400 by 300
// window goes to (759, 369). Without a primary screen, placement is left to the window system.
void centreAndShow(QWidget& window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window.move(screen->availableGeometry().center() - QPoint(window.width() / 2, window.height() / 2));
  }
  window.show();
  window.raise();
  window.activateWindow();
}

// A window holding `content`, sized by it unless `size` is given.
std::unique_ptr<QWidget> hostingWindow(std::unique_ptr<QWidget> content, const QString& title, Qt::WindowFlags flags,
                                       std::optional<QSize> size = std::nullopt) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | flags);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(12, 12, 12, 12);
  // The layout already belongs to the window, so adding the content makes the window its parent;
  // ownership is released here because the window now deletes it.
  layout->addWidget(content.release());
  if (size) {
    window->resize(*size);
  } else {
    // Done before the first show, so that centreAndShow has a real width and height to work with.
    window->adjustSize();
  }
  return window;
}

// Reuse rule of the delegate's windows: a visible one comes forward.
bool bringForward(const std::unique_ptr<QWidget>& window) {
  // False for a window not yet made and for one that was closed but is still held; in both cases
  // the caller builds a new one and overwrites the pointer.
  if (!window || !window->isVisible()) return false;
  window->raise();
  window->activateWindow();
  return true;
}

QString qtr(const char* key) { return QString::fromStdString(AppState::tr(key)); }

}  // namespace

// ---- Consents ----

void GUIAppDelegate::showPhishingConsent(std::function<void()> onAccepted) {
  std::string server = AppSettingsKeys::stringValue(env_.defaults, AppSettingsKeys::kPhishingServerURL);
  auto parts = parseURLComponents(server);
  // The consent names just the host when the stored URL parses to one; a value that doesn't parse,
  // or has an empty host, is shown whole as stored.
  std::string host = parts && !parts->host.empty() ? parts->host : server;

  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto& executor = env_.executor;
  // The setting is written at once, but the window is torn down in a posted task, because this
  // runs from the view inside that window. The executor is captured by reference and so has to
  // outlive the window.
  auto accept = [weak, &executor, onAccepted] {
    if (auto self = weak.lock()) self->env_.defaults.set("phishingConsentAccepted", true);
    executor.post([weak, onAccepted] {
      if (auto self = weak.lock()) {
        if (self->consentWindow_) self->consentWindow_->hide();
        self->consentWindow_.reset();
      }
      if (onAccepted) onAccepted();  // called even when the delegate is gone
    });
  };
  // Declining stores nothing and doesn't run onAccepted, so an earlier value of
  // phishingConsentAccepted stays as it was.
  auto decline = [weak, &executor] {
    executor.post([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->consentWindow_) self->consentWindow_->hide();
      self->consentWindow_.reset();
    });
  };
  std::unique_ptr<QWidget> window =
      std::make_unique<PhishingConsentWindow>(new PhishingConsentView(host, accept, decline));
  centreAndShow(*window);
  // The new window is on screen before the old one goes; the assignment below then destroys the
  // old one.
  if (consentWindow_) consentWindow_->hide();
  consentWindow_ = std::move(window);
}

void GUIAppDelegate::showWarpEULA(std::function<void()> onAccepted) {
  // One terms window at a time: a second request waits on the same answer.
  if (auto* open = dynamic_cast<WarpEULAWindow*>(eulaWindow_.get()); open && open->isVisible() && !open->answered()) {
    open->addOnAccepted(std::move(onAccepted));
    open->raise();
    open->activateWindow();
    return;
  }
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto& executor = env_.executor;
  auto& defaults = env_.defaults;
  // The view starts without handlers because they need a pointer to the window, which in turn
  // needs the view first. The raw pointer keeps the derived type until eulaWindow_ takes ownership
  // at the end.
  auto* window = new WarpEULAWindow(new WarpEULAView(nullptr, nullptr));
  window->addOnAccepted(std::move(onAccepted));
  QPointer<WarpEULAWindow> host(window);
  // The answer closes the window whose button was pressed, on the next turn.
  auto close = [weak](const QPointer<WarpEULAWindow>& answered) {
    // Once the window is answered, a new request may replace it before this task runs. The old
    // window is then destroyed, the QPointer reads null and the newer window is left alone.
    auto self = weak.lock();
    if (!self || !answered) return;
    answered->hide();
    if (self->eulaWindow_.get() == answered.data()) self->eulaWindow_.reset();
  };
  window->view()->onAccept = [host, &executor, &defaults, close] {
    // A second press before the posted close, on either button, finds the window answered and does
    // nothing, so the first answer stands.
    if (!host || host->answered()) return;
    host->markAnswered();
    defaults.set("warpEULAAccepted", true);
    defaults.set("vm.enableWarp", true);
    // The callbacks are taken out while the lambda is being built, not when it runs, so they
    // survive the window being replaced in between. Two requests that shared one window both
    // continue from this single acceptance.
    executor.post([host, close, callbacks = host->takeOnAccepted()] {
      close(host);
      for (auto& callback : callbacks) callback();  // also when the delegate is gone
    });
  };
  window->view()->onDecline = [host, &executor, &defaults, close] {
    if (!host || host->answered()) return;
    host->markAnswered();
    // Only the WARP switch is turned off; warpEULAAccepted keeps its value, and the waiting
    // callbacks are not run.
    defaults.set("vm.enableWarp", false);
    executor.post([host, close] { close(host); });
  };
  centreAndShow(*window);
  if (eulaWindow_) eulaWindow_->hide();
  eulaWindow_.reset(window);
}

void GUIAppDelegate::showNetworkWarning(const UserDefaults& defaults, AlertPresenter& alerts) {
  // An unset mode counts as "nat" and so gets the warning; with "bridged" the advice below would
  // have nothing to offer.
  if (defaults.stringValue("vm.networkMode").value_or("nat") == "bridged") return;
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = AppState::tr("Network Issue");
  alert.informativeText = AppState::tr(
      "The VM could not obtain an IP address via DHCP. Browsing will not work in this session.\n\nTry switching to "
      "Bridge mode in Settings → Network for more reliable connectivity.");
  alert.buttons = {AppState::tr("OK")};
  alerts.runModal(alert);
}

// ---- Auxiliary windows ----

void GUIAppDelegate::showSettings() {
  if (bringForward(settingsWindow_)) return;
  // A supplied factory replaces the whole settings window, including the wait for the renderer's
  // probe further down.
  if (env_.makeSettingsView) {
    settingsWindow_ = hostingWindow(env_.makeSettingsView(state_), qtr("Settings"), Qt::WindowCloseButtonHint);
    centreAndShow(*settingsWindow_);
    return;
  }
  // This host as it is now: nothing here waits on QEMU or the renderer.
  auto makeWindow = [this] {
    SettingsWindow::Environment settings{env_.executor, env_.defaults, env_.alerts, Clipboard::system(),
                                         SettingsHost::current()};
    settings.state = SettingsAppState::over(state_);
    // These two override what SettingsHost::current() reported only when the environment supplies
    // them.
    if (env_.managedServerURL) settings.host.managedDefaultServerURL = env_.managedServerURL;
    if (env_.automationTokenPath) settings.host.automationTokenPath = *env_.automationTokenPath;
    return std::make_unique<SettingsWindow>(std::move(settings), std::nullopt);
  };
  settingsWindow_ = makeWindow();
  centreAndShow(*settingsWindow_);
  // With the answer already in, the window just built needs no second pass.
  if (RendererCapability::known()) return;
  // The renderer's probe is still running: a window it would offer the
  // renderer in is made again, in place, once it answers so.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  QPointer<QWidget> opened(settingsWindow_.get());
  RendererCapability::whenKnown([weak, opened, makeWindow](bool available) {
    auto self = weak.lock();
    // The swap happens only if the very window opened above is still current and on screen. If the
    // user closed it and opened Settings again meanwhile, that later call registered its own
    // callback. Holding self also keeps the `this` inside makeWindow valid.
    if (!self || !available || !opened || self->settingsWindow_.get() != opened.data() || !opened->isVisible()) return;
    auto replacement = makeWindow();
    // Takes over the place and size the user may have changed, instead of centring again, and is
    // shown before the old window is hidden.
    replacement->setGeometry(opened->geometry());
    replacement->show();
    self->settingsWindow_->hide();
    self->settingsWindow_ = std::move(replacement);
  });
}

void GUIAppDelegate::showEnrollmentAction() {
  if (bringForward(enrollmentWindow_)) return;
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto done = [weak] {
    auto self = weak.lock();
    // A repeated call finds the pointer already empty and does nothing.
    if (!self || !self->enrollmentWindow_) return;
    self->enrollmentWindow_->hide();
    // Releasing clears the pointer at once, so enrolment can be opened again while the old window
    // still waits for the event loop to delete it.
    self->enrollmentWindow_.release()->deleteLater();  // the form may be the caller
  };
  std::string deviceName = QHostInfo::localHostName().toStdString();
  std::unique_ptr<QWidget> content;
  if (env_.makeEnrollmentView) {
    content = env_.makeEnrollmentView(state_, done, deviceName);
  } else {
    auto label = std::make_unique<QLabel>(qtr("Enrolment in enterprise management is not available in this build."));
    label->setWordWrap(true);
    content = std::move(label);
  }
  enrollmentWindow_ = hostingWindow(std::move(content), qtr("Enroll in Enterprise Management"),
                                    Qt::WindowCloseButtonHint);
  centreAndShow(*enrollmentWindow_);
}

void GUIAppDelegate::showVsockDiagnosticAction() {
  if (bringForward(diagnosticWindow_)) return;
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  // Rows are gathered from sessions_ at each call, so sessions added or removed after the window
  // opened are reflected; once the delegate is gone the list is empty.
  auto provider = [weak] {
    std::vector<SessionDiagnostic> rows;
    auto self = weak.lock();
    if (!self) return rows;
    for (auto& session : self->sessions_) rows.push_back(session->vsockDiagnostic());
    return rows;
  };
  // Titled, closable and resizable; kept after it closes, replaced when asked for again.
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                       Qt::WindowMaximizeButtonHint | Qt::CustomizeWindowHint);
  window->setWindowTitle(QCoreApplication::translate("VsockDiagnosticView", "VM Services"));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new VsockDiagnosticView(env_.executor, provider));
  window->resize(420, 400);
  diagnosticWindow_ = std::move(window);
  centreAndShow(*diagnosticWindow_);
}

void GUIAppDelegate::openTraceFileAction() {
  std::optional<std::filesystem::path> path;
  if (env_.chooseTraceFile) {
    path = env_.chooseTraceFile();
  } else {
    QString chosen = QFileDialog::getOpenFileName(QApplication::activeWindow(), qtr("Open a saved session recording"),
                                                  QString(), "JSON (*.json)");
    // Cancelling the dialog gives an empty string, which leaves the path unset so that nothing is
    // opened.
    if (!chosen.isEmpty()) path = std::filesystem::path(chosen.toStdString());
  }
  if (path) openTraceFile(*path);
}

void GUIAppDelegate::openTraceFile(const std::filesystem::path& path) {
  // Read and decoded on a worker: the windows go on working, with the busy
  // cursor until the recording is shown or refused.
  QGuiApplication::setOverrideCursor(Qt::BusyCursor);
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  SavedRecording::load(path, env_.executor, [weak, path](Result<SavedRecording, std::string> recording) {
    // Comes before the delegate check, since the cursor belongs to the application and must be
    // restored even when the delegate is gone.
    QGuiApplication::restoreOverrideCursor();
    auto self = weak.lock();
    if (!self) return;
    if (!recording) {
      // The path and the reason go to the log only; the alert stays general.
      logLine("Trace", "cannot open " + path.string() + ": " + recording.error());
      Alert alert;
      alert.style = Alert::Style::warning;
      alert.messageText = AppState::tr("Invalid Trace File");
      alert.informativeText = AppState::tr("The file could not be read as a Halcyte session recording.");
      self->env_.alerts.runModal(alert);
      return;
    }
    TraceViewModel::Host host;
    host.events = std::make_shared<const std::vector<TraceEvent>>(std::move(recording->events));
    host.sessionName = recording->name;
    host.availableHostnames = std::move(recording->hostnames);
    auto window = std::make_unique<TraceViewerWindow>(std::move(host), self->env_.executor, self->env_.alerts);
    window->setAttribute(Qt::WA_DeleteOnClose);  // independent of every session; any number may be open
    centreAndShow(*window);
    // Qt deletes the window when it closes, so the unique_ptr has to let go here or the window
    // would be destroyed on leaving this callback.
    window.release();
  });
}

}  // namespace halcyte
