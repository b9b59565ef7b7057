/*
 * Builds a session's bridges from one bundle of services, handing each constructor the references
 * it needs. The factory keeps no record of what it makes: ownership goes to the caller, and
 * `services_` stays as it was given. Where an optional service is absent, a method returns null,
 * falls back to a default or does nothing, so callers have to check for null before using a bridge
 * that depends on one.
 */
#include "halcyte/session/session_bridge_factory.h"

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
#include "BrowserBridges/vpn/warp_bridge.h"
#include "BrowserBridges/webcam/webcam_bridge.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/guest_pointer_bridge.h"
#include "SandboxEngine/bridges/ikev2_bridge.h"
#include "SandboxEngine/bridges/keyboard_bridge.h"
#include "SandboxEngine/bridges/mtls_reload_bridge.h"
#include "SandboxEngine/bridges/openvpn_bridge.h"
#include "SandboxEngine/bridges/wireguard_bridge.h"
#include "SandboxEngine/network/host_network_watcher.h"
#include "SandboxEngine/network/network_refresh_bridge.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/vm/shell_bridge.h"

namespace halcyte {

// Moving the bundle takes over its functions and the shared trace identities, while its references
// and raw pointers go on naming objects owned elsewhere.
SessionBridgeFactory::SessionBridgeFactory(Services services) : services_(std::move(services)) {}

SessionBridgeFactory::~SessionBridgeFactory() = default;

// An unset hook gives the same empty answer as a hook that finds no profile, so a caller cannot
// tell the two apart.
std::optional<ManagedProfile> SessionBridgeFactory::managedProfile(const UUID& id) {
  return services_.managedProfile ? services_.managedProfile(id) : std::nullopt;
}

std::optional<InstallIdentity> SessionBridgeFactory::installIdentity(const std::string& installId) {
  return services_.installIdentity ? services_.installIdentity(installId) : std::nullopt;
}

bool SessionBridgeFactory::environmentSwitch(const char* name) {
  // The `halcyte::` qualifier is needed: inside the class the bare name finds this member first,
  // and the fallback would call itself without end. A hook that is set replaces the process-wide
  // lookup entirely; its false is final.
  return services_.environmentSwitch ? services_.environmentSwitch(name) : halcyte::environmentSwitch(name);
}

std::unique_ptr<FileTransferBridge> SessionBridgeFactory::makeFileTransferBridge(
    SocketDevice& device, const std::filesystem::path& spoolDirectory) {
  return std::make_unique<FileTransferBridge>(device, spoolDirectory, services_.executor);
}

std::unique_ptr<FileDrawerModel> SessionBridgeFactory::makeFileDrawerModel(FileDrawerModel::Settings settings) {
  // The hook runs once for each model, so it can give every drawer its own folders and scanner.
  // The standard environment is built only when the hook is unset.
  auto environment = services_.drawerEnvironment ? services_.drawerEnvironment()
                                                 : FileDrawerModel::standardEnvironment(services_.executor);
  return std::make_unique<FileDrawerModel>(std::move(settings), services_.executor, std::move(environment));
}

std::unique_ptr<CredentialBridge> SessionBridgeFactory::makeCredentialBridge(SocketDevice& device,
                                                                             WindowHandle window) {
  // Both pointers are dereferenced below, so one without the other is not enough.
  if (!services_.credentialSheets || !services_.keychain) return nullptr;
  // No platform passkeys here: the provider factory stays empty.
  return std::make_unique<CredentialBridge>(
      device, window, CredentialBridge::Services{*services_.credentialSheets, *services_.keychain, {}},
      services_.executor);
}

std::unique_ptr<PhishingAnalysisBridge> SessionBridgeFactory::makePhishingAnalysisBridge(SocketDevice& device) {
  PhishingAnalysisBridge::Options options;
  // The options carry the address of the defaults, not a copy; the other options keep their
  // initial values.
  options.defaults = &services_.defaults;
  return std::make_unique<PhishingAnalysisBridge>(device, services_.executor, std::move(options));
}

std::unique_ptr<LinkSenderBridge> SessionBridgeFactory::makeLinkSenderBridge(SocketDevice& device) {
  return std::make_unique<LinkSenderBridge>(device, services_.executor);
}

std::unique_ptr<MTLSReloadBridge> SessionBridgeFactory::makeMTLSReloadBridge(SocketDevice& device) {
  return std::make_unique<MTLSReloadBridge>(device, services_.executor);
}

std::unique_ptr<FilePickerBridge> SessionBridgeFactory::makeFilePickerBridge(SocketDevice& device) {
  // The maker wins when both it and a shared panel are set. A panel from the maker is handed over
  // with its ownership, one for each call; the shared one is passed by reference, so several
  // bridges may use it and its owner must keep it alive.
  if (services_.makeOpenPanel)
    return std::make_unique<FilePickerBridge>(device, services_.makeOpenPanel(), services_.executor);
  if (!services_.openPanel) return nullptr;
  return std::make_unique<FilePickerBridge>(device, *services_.openPanel, services_.executor);
}

std::unique_ptr<WebcamBridge> SessionBridgeFactory::makeWebcamBridge(SocketDevice& device,
                                                                     std::optional<std::string> cameraID,
                                                                     WebcamQuality quality, WebcamEffects effects) {
  // Only a missing camera source prevents the bridge. An unset `cameraID` is passed on as it is,
  // not treated as a reason to return null.
  if (!services_.cameras) return nullptr;
  return std::make_unique<WebcamBridge>(device, services_.executor, *services_.cameras, std::move(cameraID), quality,
                                        std::move(effects));
}

std::unique_ptr<VPNAgentBridge> SessionBridgeFactory::makeVPNBridge(SocketDevice& device, VPNMode mode) {
  // With no default label, a compiler that warns about unhandled enumerators can point out a newly
  // added mode. Until such a mode gets its case here it yields null, just as `none` does.
  switch (mode) {
    case VPNMode::cloudflareWarp: return std::make_unique<WarpBridge>(device, services_.executor);
    case VPNMode::wireGuard: return std::make_unique<WireGuardBridge>(device, services_.executor);
    case VPNMode::ikev2: return std::make_unique<IKEv2Bridge>(device, services_.executor);
    case VPNMode::openVPN: return std::make_unique<OpenVPNBridge>(device, services_.executor);
    case VPNMode::none: break;
  }
  return nullptr;
}

std::unique_ptr<CDPBridge> SessionBridgeFactory::makeCDPBridge(SocketDevice& device) {
  return std::make_unique<CDPBridge>(device, services_.executor);
}

std::unique_ptr<TabBridge> SessionBridgeFactory::makeTabBridge(SocketDevice& device) {
  return std::make_unique<TabBridge>(device, services_.executor);
}

// Shared rather than unique ownership, because registerNetworkRefresh() hands the same bridge on
// to the watcher as a shared pointer.
std::shared_ptr<NetworkRefreshBridge> SessionBridgeFactory::makeNetworkRefreshBridge(SocketDevice& device) {
  return NetworkRefreshBridge::create(services_.executor, device);
}

void SessionBridgeFactory::registerNetworkRefresh(const std::shared_ptr<NetworkRefreshBridge>& bridge) {
  // Without a watcher the bridge still exists and can be used by its owner; it is just not
  // registered.
  if (services_.networkWatcher) services_.networkWatcher->registerBridge(bridge);
}

void SessionBridgeFactory::unregisterNetworkRefresh(const NetworkRefreshBridge& bridge) {
  // The bridge is named by its address, so this must be the very object that was registered,
  // though the caller needs no shared pointer to it.
  if (services_.networkWatcher) services_.networkWatcher->unregisterBridge(&bridge);
}

std::shared_ptr<ShellBridge> SessionBridgeFactory::makeShellBridge(SocketDevice& device) {
  return ShellBridge::create(services_.executor, device);
}

std::unique_ptr<TraceBridge> SessionBridgeFactory::makeTraceBridge(SocketDevice& device, const std::string& sessionID,
                                                                   bool inMemory) {
  return std::make_unique<TraceBridge>(device, sessionID, inMemory, services_.executor);
}

std::unique_ptr<CloudTraceUploader> SessionBridgeFactory::makeCloudTraceUploader(
    CloudTraceUploader::SessionContext context, CloudTracePolicy policy) {
  // Checked first, so without identities the context and policy are dropped and no uploader is
  // attempted.
  if (!services_.traceIdentities) return nullptr;
  CloudTraceUploader::Environment environment;
  // Copies the shared pointer, so the identities stay alive for the uploader even if the factory
  // goes first. The rest of the environment keeps its defaults.
  environment.identities = services_.traceIdentities;
  return CloudTraceUploader::create(std::move(context), std::move(policy), std::move(environment));
}

std::unique_ptr<KeyboardBridge> SessionBridgeFactory::makeKeyboardBridge(SocketDevice& device) {
  return std::make_unique<KeyboardBridge>(device, services_.executor, std::nullopt, services_.host,
                                          services_.defaults);
}

std::unique_ptr<CJKInputBridge> SessionBridgeFactory::makeCJKInputBridge(SocketDevice& device) {
  // The monitor is dereferenced below, so a host without one gets no CJK bridge.
  if (!services_.inputSources) return nullptr;
  return std::make_unique<CJKInputBridge>(device, services_.executor, *services_.inputSources);
}

std::unique_ptr<GestureBridge> SessionBridgeFactory::makeGestureBridge(SocketDevice& device) {
  return std::make_unique<GestureBridge>(device, services_.executor);
}

std::unique_ptr<GuestPointerBridge> SessionBridgeFactory::makeGuestPointerBridge(SocketDevice& device) {
  return std::make_unique<GuestPointerBridge>(device, services_.executor, services_.defaults);
}

std::unique_ptr<PrecisionScrollBridge> SessionBridgeFactory::makePrecisionScrollBridge(SocketDevice& device,
                                                                                       bool targetScoped) {
  // `targetScoped` is the caller's choice and passes through unchanged. The defaults come before
  // the host settings here, the reverse of the order KeyboardBridge takes.
  return std::make_unique<PrecisionScrollBridge>(device, services_.executor, targetScoped, services_.defaults,
                                                 services_.host);
}

std::unique_ptr<CDPWheelInjector> SessionBridgeFactory::makeWheelInjector(CDPBridge& bridge) {
  // Works over an existing CDP bridge instead of the socket device, so makeCDPBridge() has to come
  // first, and the caller keeps ownership of that bridge. The worker pool is the shared one, not
  // part of the services.
  return std::make_unique<CDPWheelInjector>(bridge, services_.executor, WorkerPool::shared(), services_.defaults);
}

}  // namespace halcyte
