// The per-window bridges of a session: which a window gets, in which order
// they are made, what each is given and which of their callbacks the window
// sets; the order in which they stop; and the window's virtio-socket
// diagnostic.

#include "halcyte/session/native_chrome_wiring.h"
#include "halcyte/session/session_bridges.h"

#include <QApplication>
#include <QMainWindow>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "Platform/core/log.h"
#include "Platform/http/url.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/session_bridge_factory.h"
#include "halcyte/session/shared_browser_vm_owner.h"
#include "halcyte/session/vm_drop_target_view.h"
#include "halcyte/text-input/cjk_input_view.h"

namespace halcyte {

VPNAgentBridge* SessionBridges::vpn() const {
  if (warp) return warp.get();
  if (wireGuard) return wireGuard.get();
  if (ikev2) return ikev2.get();
  return openVPN.get();
}

namespace {

CloudTracePolicy::Level policyLevel(TraceLevel level) {
  switch (level) {
    case TraceLevel::headers: return CloudTracePolicy::Level::headers;
    case TraceLevel::full: return CloudTracePolicy::Level::full;
    case TraceLevel::basic:
    case TraceLevel::disabled: break;
  }
  return CloudTracePolicy::Level::basic;
}

// A managed setting counts only as the JSON value true.
bool managedFlag(const std::optional<ManagedProfile>& managed, const std::string& key) {
  if (!managed) return false;
  auto it = managed->settings.find(key);
  return it != managed->settings.end() && it->second.toJSON().is_boolean() && it->second.toJSON().get<bool>();
}

}  // namespace

// Step 1 of the bridges, taken early: the drawer's split view needs the model.
void BrowserSessionWindow::buildFileTransfer() {
  SessionBridgeFactory* factory = env_.bridgeFactory.get();
  auto vm = warmVM() ? warmVM()->vm : nullptr;
  SocketDevice* device = vm ? vm->socketDevice() : nullptr;
  if (!factory || !device || !sessionConfig_.enableFileTransfer) return;
  bridgeDeviceOwner_ = vm;
  auto model = factory->makeFileDrawerModel({virusTotalAPIKey_, blockThreats_, blockUnscannable_});
  // Received files are spooled inside the drawer's private folder, which
  // goes with the model.
  std::filesystem::path spool = model->sessionDir() / ".incoming";
  std::error_code made;
  if (model->sessionDir().empty() || !std::filesystem::create_directory(spool, made)) {
    logLine(kTag, "the file drawer has no folder; files from the guest cannot be kept");
    spool.clear();  // the bridge refuses every file
  } else {
    std::filesystem::permissions(spool, std::filesystem::perms::owner_all, made);
  }
  bridges_.fileTransfer = factory->makeFileTransferBridge(*device, spool);
  bridges_.fileDrawerModel = std::move(model);
  bridges_.fileDrawerModel->attach(*bridges_.fileTransfer);
}

void BrowserSessionWindow::buildBridges() {
  SessionBridgeFactory* factory = env_.bridgeFactory.get();
  if (!factory) return;
  auto vm = warmVM() ? warmVM()->vm : nullptr;
  SocketDevice* device = vm ? vm->socketDevice() : nullptr;
  if (device) bridgeDeviceOwner_ = vm;
  const VMConfig& config = sessionConfig_;
  std::shared_ptr<HostGraphicsSession> graphics = warmVM() ? warmVM()->graphicsSession : nullptr;
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  if (profile()) bridges_.managedProfile = factory->managedProfile(profile()->id());
  // A further window of a shared VM builds no VM-wide bridge: it uses its root's.
  SocketDevice* own = serviceRoot_ ? nullptr : device;

  // 1. File transfer and the drawer's model: made with the window's views (buildFileTransfer).

  // 2. Credentials. No platform passkeys here.
  if (own && (config.enablePasskeys || config.enablePasswords)) {
    bridges_.credential = factory->makeCredentialBridge(*device, reinterpret_cast<WindowHandle>(window()));
    if (auto* credential = bridges_.credential.get()) {
      credential->windowProvider = [weak]() -> std::optional<WindowHandle> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        if (self->sharedOwner_) {
          if (auto presenting = self->sharedOwner_->presentationSession())
            return reinterpret_cast<WindowHandle>(presenting->sharedWindow());
        }
        if (self->closing()) return std::nullopt;
        return reinterpret_cast<WindowHandle>(self->window());
      };
      // Logins are listed only for the site the user is looking at: the
      // active tab of this window, or of the shared VM's key window. Without
      // the native chrome there is no tab model: the window's own tab
      // channel (made for this, step 10) names the active tab once the
      // guest's tab agent reports it; until then nothing is listed.
      credential->activeTabHost = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        NativeTabBarModel* model = self->nativeTabBar();
        if (self->sharedOwner_) {
          if (auto presenting = self->sharedOwner_->presentationSession()) model = presenting->sharedTabModel();
        }
        std::optional<TabInfo> tab;
        if (model) tab = model->activeTab();
        else if (!self->sharedOwner_ && self->bridges_.tab) tab = self->bridges_.tab->activeTab();
        auto parts = tab ? parseURLComponents(tab->url) : std::nullopt;
        if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
        return parts->host;
      };
      credential->enablePasskeys = false;
      credential->enablePasswords = config.enablePasswords;
      credential->onKillSession = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->confirmed_ = true;
        // A shared VM's session ends the whole shared browser.
        if (self->sharedOwner_) return spawn(self->shutdownSharedOwner());
        self->env_.executor.post([weak] {
          if (auto self = weak.lock()) self->window()->close();
        });
      };
      if (config.enablePasswords) {
        credential->onConnectICloudPasswords = [weak](std::function<void(std::shared_ptr<SystemPasswordManager>)> done) {
          auto self = weak.lock();
          if (!self || !self->env_.connectSystemPasswords) return done(nullptr);
          self->env_.connectSystemPasswords(self->window(), std::move(done));
        };
      }
    }
  }

  // 3. Phishing analysis.
  if (own && config.phishingWarning) bridges_.phishingAnalysis = factory->makePhishingAnalysisBridge(*device);

  // 4. Links to other profiles.
  if (own && (config.enableLinkSender || managedFlag(bridges_.managedProfile, "openExternalInPrivate"))) {
    bridges_.linkSender = factory->makeLinkSenderBridge(*device);
    bridges_.linkSender->onOpenInProfile = [weak](const std::string& url) {
      auto self = weak.lock();
      if (self && self->onOpenInProfile) self->onOpenInProfile(url);
    };
  }

  // 5. mTLS certificate reload (pushed by the application delegate).
  if (own) bridges_.mtlsReload = factory->makeMTLSReloadBridge(*device);

  // 6. The guest's file picker and drops on the VM view.
  if (own && config.enableFileTransfer) {
    bridges_.filePicker = factory->makeFilePickerBridge(*device);
    if (auto* picker = bridges_.filePicker.get()) {
      picker->onSendFile = [weak](const std::filesystem::path& file, std::function<void(bool)> sent) {
        auto self = weak.lock();
        if (!self || !self->bridges_.fileTransfer) return sent(false);
        self->bridges_.fileTransfer->sendFile(file, [sent = std::move(sent)](bool written) { sent(written); });
      };
      wireDropTarget();
    }
  }

  // 7. Webcam.
  if (own && config.enableWebcam) {
    bridges_.webcam = factory->makeWebcamBridge(*device, config.webcamDeviceID, config.webcamQuality,
                                                config.webcamEffects);
    if (auto* webcam = bridges_.webcam.get()) {
      bridges_.hasWebcam = true;
      webcam->onStreamingChanged = [weak](bool streaming) {
        if (auto self = weak.lock()) self->setEffectsButtonVisible(streaming);
      };
    }
  }

  // 8. The VPN button and one VPN agent bridge.
  if (own && config.vpnMode != VPNMode::none) {
    addWarpButton();
    auto bridge = factory->makeVPNBridge(*device, config.vpnMode);
    if (bridge) {
      bridge->onStateChanged = [weak](const VPNConnectionState& state) {
        if (auto self = weak.lock()) self->updateWarpButton(state);
      };
      switch (config.vpnMode) {
        case VPNMode::cloudflareWarp: bridges_.warp = std::move(bridge); break;
        case VPNMode::wireGuard: bridges_.wireGuard = std::move(bridge); break;
        case VPNMode::ikev2: bridges_.ikev2 = std::move(bridge); break;
        case VPNMode::openVPN: bridges_.openVPN = std::move(bridge); break;
        case VPNMode::none: break;
      }
    }
  }

  // 9. DevTools: for automation, and for a VM that can show several windows
  // (a further window uses its root's).
  if (own && (config.enableAutomation || (graphics && graphics->outputCapacity() > 1))) {
    bridges_.cdp = factory->makeCDPBridge(*device);
    cdpPool_ = std::make_unique<CDPBridgePool>(*bridges_.cdp);
  }

  // 10. The native chrome's tab bridge; a further window's is scoped over its
  // root's (made by the chrome's wiring) when the root has one. Without the
  // chrome, a window that offers saved logins still listens for the tab
  // agent: its active tab is the site whose logins may be listed.
  bool scopedOverRoot = serviceRoot_ && serviceRoot_->chromeTabBridge() && sharedWindowID_;
  const bool tabsForLogins = bridges_.credential && config.enablePasswords;
  if (device && (config.nativeChrome || tabsForLogins) && !scopedOverRoot)
    bridges_.tab = factory->makeTabBridge(*device);

  // 11. Network refresh; a VM on the platform's NAT follows the host itself.
  if (own) {
    bridges_.networkRefresh = factory->makeNetworkRefreshBridge(*device);
    if (warmVM()->bootedNetworkMode != "nat") factory->registerNetworkRefresh(bridges_.networkRefresh);
  }

  // 12. The debug shell.
  if (own && config.enableAutomation && factory->environmentSwitch("HALCYTE_DEBUG_VUDORE"))
    bridges_.shell = factory->makeShellBridge(*device);

  // 13. Whether the organisation enforces recording (also without a socket device).
  bridges_.cloudTraceEnforced = !serviceRoot_ && bridges_.managedProfile && profile() &&
                                profile()->settings.traceLevel != TraceLevel::disabled;

  // 14. The trace and its header items.
  if (own && (config.traceLevel != TraceLevel::disabled || bridges_.cloudTraceEnforced)) buildTraceBridge(*device);

  // 15. Keyboard layout.
  if (own && config.matchKeyboardLayout) bridges_.keyboard = factory->makeKeyboardBridge(*device);

  // 16. CJK input over the VM view.
  if (device) {
    bridges_.cjkInput = factory->makeCJKInputBridge(*device);
    if (bridges_.cjkInput && precisionView_)
      bridges_.cjkInput->install(CJKInputView::surface(new CJKInputView(precisionView_, window())));
  }

  // 17. Pinch gestures.
  if (device) {
    bridges_.gesture = factory->makeGestureBridge(*device);
    if (dropTarget_) {
      dropTarget_->onMagnify = [weak](double magnification, std::int64_t x, std::int64_t y) {
        auto self = weak.lock();
        if (self && self->bridges_.gesture) self->bridges_.gesture->sendPinchZoom(magnification, int(x), int(y));
      };
    }
  }

  // 18. The guest pointer, with a paravirtual display: the root's when it has one.
  if (device && graphics) {
    if (!(serviceRoot_ && serviceRoot_->bridges_.pointer)) bridges_.pointer = factory->makeGuestPointerBridge(*device);
    if (precisionView_) {
      precisionView_->pointerBridgeSend = [weak](double x, double y, std::int64_t buttons, bool immediately) {
        auto self = weak.lock();
        if (GuestPointerBridge* pointer = self ? self->pointerBridge() : nullptr)
          pointer->send(x, y, int(buttons), immediately);
      };
      precisionView_->setMouseTracking(true);
      precisionView_->pointerBridgeIdentity = pointerBridge();
      precisionView_->tracePointer = [&defaults = env_.defaults] {
        return defaults.boolValue("vm.traceGPUFrames").value_or(false);
      };
    }
  }

  // 19. Precise scrolling, unless turned off (a stored false; any other value is on).
  if (device && env_.defaults.value("vm.precisionScroll") != nlohmann::json(false)) {
    bool targetScoped = graphics && graphics->outputCapacity() > 1;
    bridges_.scroll = factory->makePrecisionScrollBridge(*device, targetScoped);
    scrollInjector_ = std::make_unique<PrecisionScrollInjector>(*bridges_.scroll);
    wirePrecisionScroll();
  }
}

void BrowserSessionWindow::buildTraceBridge(SocketDevice& device) {
  SessionBridgeFactory& factory = *env_.bridgeFactory;
  const bool enforced = bridges_.cloudTraceEnforced;
  const bool recording = enforced || !profile() || profile()->settings.traceAutoStart;
  bridges_.trace = factory.makeTraceBridge(device, UUID::random().string(), enforced);
  if (!recording) bridges_.trace->setRecording(false);

  if (enforced) {
    const ManagedProfile& managed = *bridges_.managedProfile;
    CloudTracePolicy policy;
    policy.enabled = true;
    policy.endpoint = CloudTracePolicy::defaultEndpoint();
    policy.level = policyLevel(profile()->settings.traceLevel);
    if (auto identity = factory.installIdentity(managed.installId)) {
      CloudTraceUploader::SessionContext context{UUID::random().string(), managed.id, managed.installId,
                                                 managed.orgSlug, identity->userEmail};
      bridges_.cloudTraceUploader = factory.makeCloudTraceUploader(std::move(context), policy);
      if (!bridges_.cloudTraceUploader) {
        logLine("Trace", "the managed recording of " + managed.orgSlug +
                             " cannot be uploaded: the uploader could not be set up; the trace stays in this window");
      }
    } else {
      logLine("Trace", "the managed recording of " + managed.orgSlug +
                           " cannot be uploaded: no install identity for its enrolment; the trace stays in this window");
    }
    if (CloudTraceUploader* uploader = bridges_.cloudTraceUploader.get()) {
      auto previous = bridges_.trace->onNewEvent;
      bridges_.trace->onNewEvent = [previous, uploader](const TraceEvent& event) {
        if (previous) previous(event);
        uploader->ingest(event);
      };
    } else {
      bridges_.cloudTraceUploadUnavailable = true;
    }
  }
  addTraceItems(recording);
}

void BrowserSessionWindow::wireDropTarget() {
  if (!dropTarget_) return;
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto picker = [weak]() -> FilePickerBridge* {
    auto self = weak.lock();
    return self ? self->bridges_.filePicker.get() : nullptr;
  };
  dropTarget_->onDragEnter = [picker](std::int64_t x, std::int64_t y) {
    if (auto* bridge = picker()) bridge->sendDragEnter(x, y);
  };
  dropTarget_->onDragMove = [picker](std::int64_t x, std::int64_t y) {
    if (auto* bridge = picker()) bridge->sendDragMove(x, y);
  };
  dropTarget_->onDragExit = [picker] {
    if (auto* bridge = picker()) bridge->sendDragExit();
  };
  // The picker sends every file through the file transfer bridge first (its
  // onSendFile) and names them to the guest once they are written.
  dropTarget_->onDrop = [picker](const std::vector<QUrl>& urls, std::int64_t x, std::int64_t y) {
    auto* bridge = picker();
    if (!bridge) return;
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : urls)
      if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    bridge->sendDrop(files, x, y);
  };
}

void BrowserSessionWindow::wirePrecisionScroll() {
  PrecisionScrollBridge& scroll = *bridges_.scroll;
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  if (precisionView_) {
    precisionView_->scrollBridgeCanSend = [weak] {
      auto self = weak.lock();
      return self && self->bridges_.scroll && self->bridges_.scroll->canSend();
    };
    precisionView_->scrollBridgeSend = [weak](double dx, double dy, double x, double y, bool shift, bool ctrl,
                                              bool alt) {
      auto self = weak.lock();
      if (self && self->bridges_.scroll) self->bridges_.scroll->sendScroll(dx, dy, x, y, shift, ctrl, alt);
    };
  }
  if (CDPBridge* cdp = devToolsBridge(); cdp && env_.bridgeFactory) {
    bridges_.wheelInjector = env_.bridgeFactory->makeWheelInjector(*cdp);
    bridges_.wheelInjector->start();
    scroll.injector = bridges_.wheelInjector;
  }
  scroll.activeTargetId = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    TabBridge* bridge = self ? self->rootTabBridge() : nullptr;
    if (!self || !self->isNativeChrome_ || !bridge) return std::nullopt;
    auto tab = bridge->activeTab();
    if (!tab) return std::nullopt;
    return tab->id;
  };
  const std::int64_t inset = sessionConfig_.nativeChromeInset;
  if (precisionView_) precisionView_->viewportInsetPixels = inset;
  QPointer<PrecisionScrollVMView> view = precisionView_;
  scroll.defaultPoint = [view, inset]() -> std::pair<double, double> {
    if (!view) return {400, 300};
    QWindow* handle = view->window() ? view->window()->windowHandle() : nullptr;
    double s = handle ? std::max(handle->devicePixelRatio(), 1.0) : 2.0;
    QRectF bounds(view->rect());
    double x = s * bounds.center().x();
    double y = s * (bounds.height() - (bounds.center().y() - double(inset) / (2 * s))) -
               double(view->viewportInsetPixels);
    return {std::max(x, 0.0), std::max(y, 0.0)};
  };
}

CDPBridge* BrowserSessionWindow::devToolsBridge() const {
  return serviceRoot_ ? serviceRoot_->bridges_.cdp.get() : bridges_.cdp.get();
}

GuestPointerBridge* BrowserSessionWindow::pointerBridge() const {
  if (bridges_.pointer) return bridges_.pointer.get();
  return serviceRoot_ ? serviceRoot_->bridges_.pointer.get() : nullptr;
}

TabBridge* BrowserSessionWindow::rootTabBridge() const {
  if (bridges_.tab) return bridges_.tab.get();
  if (!nativeChrome_) return nullptr;
  auto* link = dynamic_cast<TabBridgeLink*>(&nativeChrome_->tabBridge());
  return link ? &link->bridge() : nullptr;
}

// The window's services stop in a fixed order; each step runs only for a
// member that is set, which it clears.
void BrowserSessionWindow::stopWindowServices() {
  auto& b = bridges_;
  std::vector<std::string> steps;
  auto step = [&steps](const char* name) { steps.emplace_back(name); };
  if (b.fileDrawerModel) b.fileDrawerModel->detach(), step("fileDrawerModel");
  if (b.fileTransfer) b.fileTransfer->stop(), step("fileTransferBridge");
  if (b.credential) b.credential->stop(), step("credentialBridge");
  if (b.phishingAnalysis) b.phishingAnalysis->stop(), step("phishingAnalysisBridge");
  b.fileTransfer.reset();
  b.credential.reset();
  b.phishingAnalysis.reset();
  b.fileDrawerModel.reset();
  if (b.linkSender) b.linkSender->stop(), b.linkSender.reset(), step("linkSenderBridge");
  if (b.filePicker) b.filePicker->stop(), b.filePicker.reset(), step("filePickerBridge");
  if (b.warp) b.warp->stop(), b.warp.reset(), step("warpBridge");
  if (b.wireGuard) b.wireGuard->stop(), b.wireGuard.reset(), step("wireGuardBridge");
  if (b.ikev2) b.ikev2->stop(), b.ikev2.reset(), step("ikev2Bridge");
  if (b.openVPN) b.openVPN->stop(), b.openVPN.reset(), step("openVPNBridge");
  if (b.networkRefresh) {
    if (env_.bridgeFactory) env_.bridgeFactory->unregisterNetworkRefresh(*b.networkRefresh);
    b.networkRefresh->stop();
    b.networkRefresh.reset();
    step("networkRefreshBridge");
  }
  if (b.webcam) b.webcam->stop(), b.webcam.reset(), step("webcamBridge");
  if (precisionView_) {
    precisionView_->pointerBridgeSend = nullptr;
    precisionView_->scrollBridgeCanSend = nullptr;
    precisionView_->scrollBridgeSend = nullptr;
  }
  if (b.pointer) b.pointer->stop(), b.pointer.reset(), step("pointerBridge");
  if (b.scroll) {
    b.scroll->stop();
    scrollInjector_.reset();
    b.scroll.reset();
    b.wheelInjector.reset();  // stopped and dropped by the scroll bridge's stop
    step("scrollBridge");
  }
  if (b.cdp) cdpPool_.reset(), b.cdp->stop(), b.cdp.reset(), step("cdpBridge");
  // The native chrome owns the tab bridge once it is wired; stopping the
  // chrome stops the bridge with it.
  if (TabBridge* tab = rootTabBridge()) {
    if (nativeChrome_) nativeChrome_->stop();
    else tab->stop();
    b.tab.reset();
    step("tabBridge");
  } else if (nativeChrome_) {
    nativeChrome_->stop();
  }
  if (keyRepeatFilter_) {
    qApp->removeEventFilter(keyRepeatFilter_);
    delete keyRepeatFilter_;
    keyRepeatFilter_ = nullptr;
    step("keyRepeatFilterMonitor");
  }
  if (b.shell) b.shell->stop(), b.shell.reset(), step("shellBridge");
  if (b.trace) b.trace->stop(), step("traceBridge");
  if (b.cloudTraceUploader) {
    // The last batch is cut and started on the uploader's queue; the window
    // does not wait for that queue.
    b.cloudTraceUploader->closeWithoutWaiting();
    step("cloudTraceUploader");
  }
  b.cloudTraceUploader.reset();
  b.trace.reset();
  if (b.keyboard) b.keyboard->stop(), b.keyboard.reset(), step("keyboardBridge");
  if (b.cjkInput) b.cjkInput->stop(), b.cjkInput.reset(), step("cjkInputBridge");
  if (autoSuspend_) autoSuspend_->stop(), autoSuspend_.reset(), step("autoSuspend");
  if (traceWindow_) traceWindow_->hide(), traceWindow_.reset(), step("traceWindow");
  if (effectsPanel()) effectsPanel()->hide(), step("effectsPanel");
  stopWarpPulse();
  rendererStatusTimer_.cancel();
  if (!steps.empty()) stoppedServices_ = std::move(steps);
}

SessionDiagnostic BrowserSessionWindow::vsockDiagnostic() const {
  const TabBridge* tab = rootTabBridge();
  using State = VsockServiceStatus::State;
  const auto& b = bridges_;
  auto state = [](bool present, bool connected) {
    return !present ? State::disabled : connected ? State::connected : State::listening;
  };
  struct Row {
    const char* suffix;
    const char* name;
    std::uint32_t port;
    State state;
  };
  const Row rows[] = {
      {"-filetransfer", "File Transfer", 5100, state(bool(b.fileTransfer), b.fileTransfer && b.fileTransfer->isConnected())},
      {"-credentials", "Credentials", 5201, state(bool(b.credential), b.credential && b.credential->isConnected())},
      {"-linksender", "Link Sender", 5300, state(bool(b.linkSender), b.linkSender && b.linkSender->isConnected())},
      {"-webcam", "Webcam", 5400, state(bool(b.webcam), b.webcam && b.webcam->isConnected())},
      {"-keyboard", "Keyboard Layout", 5006, state(bool(b.keyboard), true)},
      {"-cjkinput", "CJK Input", 5007, state(bool(b.cjkInput), b.cjkInput && b.cjkInput->isCJKActive())},
      {"-cdp", "CDP Automation", 5200, state(bool(b.cdp), b.cdp && b.cdp->isReady())},
      {"-filepicker", "File Picker", 5600, state(bool(b.filePicker), b.filePicker && b.filePicker->isConnected())},
      {"-warp", "WARP VPN", 5700, state(bool(b.warp), b.warp && b.warp->isAgentConnected())},
      {"-wireguard", "WireGuard VPN", 5701, state(bool(b.wireGuard), b.wireGuard && b.wireGuard->isAgentConnected())},
      {"-ikev2", "IKEv2 VPN", 5702, state(bool(b.ikev2), b.ikev2 && b.ikev2->isAgentConnected())},
      {"-openvpn", "OpenVPN", 5704, state(bool(b.openVPN), b.openVPN && b.openVPN->isAgentConnected())},
      {"-shell", "Shell", 5800, state(bool(b.shell), b.shell && b.shell->isReady())},
      {"-tabbar", "Native Tab Bar", 5810, state(tab != nullptr, tab && !tab->tabs().empty())},
      {"-trace", "HTTP Trace", 5900, state(bool(b.trace), b.trace && b.trace->isConnected())},
      {"-netrefresh", "Network Refresh", 5703,
       state(bool(b.networkRefresh), b.networkRefresh && b.networkRefresh->isAgentConnected())},
      {"-phishing", "Phishing Analysis", 5950,
       state(bool(b.phishingAnalysis), b.phishingAnalysis && b.phishingAnalysis->isConnected())},
  };
  SessionDiagnostic diagnostic;
  diagnostic.id = id();
  diagnostic.name = profile() ? profile()->name : "Ephemeral";
  for (const Row& row : rows)
    diagnostic.services.push_back({id().string() + row.suffix, row.name, row.port, row.state});
  return diagnostic;
}

void BrowserSessionWindow::applyWebcamEffects(const WebcamEffects& effects) {
  if (bridges_.webcam) bridges_.webcam->updateEffects(effects);
}

void BrowserSessionWindow::pushMTLSMaterial(const ManagedMTLSMaterial& material) {
  if (bridges_.mtlsReload) bridges_.mtlsReload->push(material.certPem, material.keyPem, material.caPem);
}

}  // namespace halcyte
