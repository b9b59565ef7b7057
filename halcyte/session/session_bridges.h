#pragma once

// The host bridges of one session window, each present only when the window
// has it, and what the window learnt while building them. The window builds
// them in a fixed order during construction and stops them in another fixed
// order on teardown (browser_session_window.cpp, session_bridges.cpp).

#include <memory>
#include <optional>
#include <string>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "BrowserBridges/files/file_picker_bridge.h"
#include "BrowserBridges/files/phishing_analysis_bridge.h"
#include "BrowserBridges/tabs-input/cdp_bridge.h"
#include "BrowserBridges/tabs-input/cdp_wheel_injector.h"
#include "BrowserBridges/tabs-input/cjk_input_bridge.h"
#include "BrowserBridges/tabs-input/gesture_bridge.h"
#include "BrowserBridges/tabs-input/link_sender_bridge.h"
#include "BrowserBridges/tabs-input/precision_scroll_bridge.h"
#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "BrowserBridges/webcam/webcam_bridge.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/guest_pointer_bridge.h"
#include "SandboxEngine/bridges/keyboard_bridge.h"
#include "SandboxEngine/bridges/mtls_reload_bridge.h"
#include "SandboxEngine/bridges/vpn_agent_bridge.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/network/network_refresh_bridge.h"
#include "SandboxEngine/trace/cloud_trace_uploader.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/vm/shell_bridge.h"
#include "halcyte/automation/automation_session_bridges.h"
#include "halcyte/files-safety/file_drawer_model.h"

namespace halcyte {

struct SessionBridges {
  // Shared with the drawer view, and with the windows of a shared VM.
  std::shared_ptr<FileDrawerModel> fileDrawerModel;
  std::unique_ptr<FileTransferBridge> fileTransfer;
  std::unique_ptr<CredentialBridge> credential;
  std::unique_ptr<PhishingAnalysisBridge> phishingAnalysis;
  std::unique_ptr<LinkSenderBridge> linkSender;
  std::unique_ptr<MTLSReloadBridge> mtlsReload;
  std::unique_ptr<FilePickerBridge> filePicker;
  std::unique_ptr<WebcamBridge> webcam;
  std::unique_ptr<VPNAgentBridge> warp, wireGuard, ikev2, openVPN;
  std::unique_ptr<CDPBridge> cdp;
  std::unique_ptr<TabBridge> tab;
  std::shared_ptr<NetworkRefreshBridge> networkRefresh;
  std::shared_ptr<ShellBridge> shell;
  std::unique_ptr<TraceBridge> trace;
  std::unique_ptr<CloudTraceUploader> cloudTraceUploader;
  std::unique_ptr<KeyboardBridge> keyboard;
  std::unique_ptr<CJKInputBridge> cjkInput;
  std::unique_ptr<GestureBridge> gesture;
  std::unique_ptr<GuestPointerBridge> pointer;
  std::unique_ptr<PrecisionScrollBridge> scroll;
  std::shared_ptr<CDPWheelInjector> wheelInjector;  // also held by the scroll bridge

  // The profile's managed entry, when it has one.
  std::optional<ManagedProfile> managedProfile;
  bool hasWebcam = false;
  // The organisation enforces recording of this window's trace.
  bool cloudTraceEnforced = false;
  // Enforced, but nothing can be uploaded: the recording stays here.
  bool cloudTraceUploadUnavailable = false;

  // The one VPN agent bridge of the window, if any.
  VPNAgentBridge* vpn() const;
};

// What the automation callbacks reach of the DevTools and scroll bridges.
class CDPBridgePool final : public CDPConnectionPool {
 public:
  explicit CDPBridgePool(CDPBridge& bridge) : bridge_(bridge) {}
  std::optional<UniqueFd> dequeueConnection() override { return bridge_.dequeueConnection(); }
  bool isReady() const override { return bridge_.isReady(); }

 private:
  CDPBridge& bridge_;
};

class PrecisionScrollInjector final : public ScrollInjector {
 public:
  explicit PrecisionScrollInjector(PrecisionScrollBridge& bridge) : bridge_(bridge) {}
  bool canSend() const override { return bridge_.canSend(); }
  void sendScroll(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt) override {
    bridge_.sendScroll(dx, dy, x, y, shift, ctrl, alt);
  }
  std::optional<std::pair<double, double>> defaultPoint() const override {
    if (!bridge_.defaultPoint) return std::nullopt;
    return bridge_.defaultPoint();
  }

 private:
  PrecisionScrollBridge& bridge_;
};

}  // namespace halcyte
