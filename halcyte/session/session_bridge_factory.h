#pragma once

// Makes the host bridges of one session window on its VM's socket device,
// and answers the few questions the session asks before it builds them (the
// managed profile, the install identity, an environment switch). One virtual
// member per bridge, so that tests record what a session builds and with
// which arguments (testing/recording_session_bridge_factory.h) while the
// bridges themselves stay real. Main sequence only; the services must
// outlive every bridge made.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BrowserBridges/credentials/window_handle.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/managed/install_identity.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/trace/cloud_trace_uploader.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/files-safety/file_drawer_model.h"

class QWidget;

namespace halcyte {

class AlertPresenter;
class CameraSource;
class CDPBridge;
class CDPWheelInjector;
class CJKInputBridge;
class CredentialBridge;
class CredentialSheetPresenter;
class FilePickerBridge;
class FileTransferBridge;
class GestureBridge;
class GuestPointerBridge;
class HostNetworkWatcher;
class HostSettings;
class InputSourceMonitor;
class Keychain;
class KeyboardBridge;
class LinkSenderBridge;
class MTLSReloadBridge;
class NetworkRefreshBridge;
class OpenPanel;
class PhishingAnalysisBridge;
class PrecisionScrollBridge;
class ShellBridge;
class SocketDevice;
class TabBridge;
class TraceBridge;
class UserDefaults;
class VPNAgentBridge;
class WebcamBridge;

class SessionBridgeFactory {
 public:
  struct Services {
    MainExecutor& executor;
    UserDefaults& defaults;
    HostSettings& host;
    // The credential channel's sheets and saved passwords; without both no
    // credential bridge is made.
    CredentialSheetPresenter* credentialSheets = nullptr;
    Keychain* keychain = nullptr;
    // The guest file picker's panel (or its maker) and the webcam's cameras;
    // without them the file picker and the webcam bridge are not made.
    OpenPanel* openPanel = nullptr;
    CameraSource* cameras = nullptr;
    // Makes a panel for each file picker of its own, in place of the shared
    // `openPanel` (one window's pick then never closes another's).
    std::function<std::unique_ptr<OpenPanel>()> makeOpenPanel;
    // The host's keyboard input sources, for CJK input; none: not made.
    InputSourceMonitor* inputSources = nullptr;
    // Where network refresh bridges are registered; none: nowhere.
    HostNetworkWatcher* networkWatcher = nullptr;
    // The drawer's folders and scanner.
    std::function<FileDrawerModel::Environment()> drawerEnvironment;
    // The verified managed profile with an id; none: not managed.
    std::function<std::optional<ManagedProfile>(const UUID& id)> managedProfile;
    // The stored install identity of an enrolment; none: missing or unreadable.
    std::function<std::optional<InstallIdentity>(const std::string& installId)> installIdentity;
    // The client certificates of trace uploads; none: no uploader can be made.
    std::shared_ptr<AnalyticsMTLSIdentity> traceIdentities;
    // Whether an environment variable is present.
    std::function<bool(const char* name)> environmentSwitch;
  };

  explicit SessionBridgeFactory(Services services);
  virtual ~SessionBridgeFactory();
  SessionBridgeFactory(const SessionBridgeFactory&) = delete;
  SessionBridgeFactory& operator=(const SessionBridgeFactory&) = delete;

  const Services& services() const { return services_; }

  // Questions asked before the bridges are made.
  virtual std::optional<ManagedProfile> managedProfile(const UUID& id);
  virtual std::optional<InstallIdentity> installIdentity(const std::string& installId);
  virtual bool environmentSwitch(const char* name);

  // The bridges. A member returns none where its services are missing.
  virtual std::unique_ptr<FileTransferBridge> makeFileTransferBridge(SocketDevice& device,
                                                                     const std::filesystem::path& spoolDirectory);
  virtual std::unique_ptr<FileDrawerModel> makeFileDrawerModel(FileDrawerModel::Settings settings);
  virtual std::unique_ptr<CredentialBridge> makeCredentialBridge(SocketDevice& device, WindowHandle window);
  virtual std::unique_ptr<PhishingAnalysisBridge> makePhishingAnalysisBridge(SocketDevice& device);
  virtual std::unique_ptr<LinkSenderBridge> makeLinkSenderBridge(SocketDevice& device);
  virtual std::unique_ptr<MTLSReloadBridge> makeMTLSReloadBridge(SocketDevice& device);
  virtual std::unique_ptr<FilePickerBridge> makeFilePickerBridge(SocketDevice& device);
  virtual std::unique_ptr<WebcamBridge> makeWebcamBridge(SocketDevice& device, std::optional<std::string> cameraID,
                                                         WebcamQuality quality, WebcamEffects effects);
  // The agent bridge of `mode` (not none).
  virtual std::unique_ptr<VPNAgentBridge> makeVPNBridge(SocketDevice& device, VPNMode mode);
  virtual std::unique_ptr<CDPBridge> makeCDPBridge(SocketDevice& device);
  virtual std::unique_ptr<TabBridge> makeTabBridge(SocketDevice& device);
  virtual std::shared_ptr<NetworkRefreshBridge> makeNetworkRefreshBridge(SocketDevice& device);
  virtual void registerNetworkRefresh(const std::shared_ptr<NetworkRefreshBridge>& bridge);
  virtual void unregisterNetworkRefresh(const NetworkRefreshBridge& bridge);
  virtual std::shared_ptr<ShellBridge> makeShellBridge(SocketDevice& device);
  virtual std::unique_ptr<TraceBridge> makeTraceBridge(SocketDevice& device, const std::string& sessionID,
                                                       bool inMemory);
  // None when the uploader declines (no identities, policy off, no endpoint).
  virtual std::unique_ptr<CloudTraceUploader> makeCloudTraceUploader(CloudTraceUploader::SessionContext context,
                                                                     CloudTracePolicy policy);
  virtual std::unique_ptr<KeyboardBridge> makeKeyboardBridge(SocketDevice& device);
  virtual std::unique_ptr<CJKInputBridge> makeCJKInputBridge(SocketDevice& device);
  virtual std::unique_ptr<GestureBridge> makeGestureBridge(SocketDevice& device);
  virtual std::unique_ptr<GuestPointerBridge> makeGuestPointerBridge(SocketDevice& device);
  virtual std::unique_ptr<PrecisionScrollBridge> makePrecisionScrollBridge(SocketDevice& device, bool targetScoped);
  virtual std::unique_ptr<CDPWheelInjector> makeWheelInjector(CDPBridge& bridge);

 private:
  Services services_;
};

}  // namespace halcyte
