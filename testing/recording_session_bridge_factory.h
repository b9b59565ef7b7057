/*
 * Makes session bridges through the real base factory while logging each request, so a test can
 * check what was built and in what order. An override first appends a name to the log and then
 * delegates to the base class, which was given pointers to the fakes held here. Registration calls
 * are merely counted, and questions about profile, identity and environment are answered from
 * public members the test sets beforehand. Cloud trace uploaders are the exception to plain
 * delegation: they are assembled here around the recording HTTP client.
 */
#pragma once

// A session window's bridge factory that writes down what the window builds
// ("WireGuardBridge", "TraceBridge(inMemory)", ...) in order, and still makes
// the real bridges, over whatever socket device the window's VM has. It owns
// fakes for every service the bridges need, answers the managed-profile,
// install-identity and environment questions from its members, and gives
// trace uploaders an HTTP client that keeps every request (nothing leaves
// the process).

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BrowserBridges/tabs-input/input_source_monitor.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/managed/managed_profile_store.h"
#include "SandboxEngine/trace/analytics_mtls_identity.h"
#include "SandboxEngine/trace/cloud_trace_uploader.h"
#include "halcyte/session/session_bridge_factory.h"
#include "testing/alert_sheet_presenter.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_camera_source.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_open_panel.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// Answers every request 200 and keeps its body.
class RecordingHTTPClient final : public HTTPClient {
 public:
  // The transfer handlers are ignored, so a caller gets no progress callbacks, just the finished
  // response. The lock lets uploads on worker threads overlap with a test reading bodies().
  HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers&) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(request.body);
    HTTPResponse response;
    response.status = 200;
    return response;
  }
  // Returns a copy, so the caller can look through it while further requests arrive.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

class RecordingSessionBridgeFactory final : public SessionBridgeFactory {
 public:
  // An input source that stays at the xkb layout "us". The callback given to watch() is dropped,
  // so a change is never reported.
  struct StillInputSource final : InputSourceMonitor {
    std::optional<InputSource> currentInputSource() override { return InputSource{"xkb", "us"}; }
    std::unique_ptr<Watch> watch(std::function<void()>) override { return std::make_unique<Watch>(); }
  };
  // The order of the members counts: sheets is built on alerts and must come after it. The
  // keychain and the temporary directory are shared by the base services and the managed store
  // below.
  struct Fakes {
    explicit Fakes(MainExecutor& executor) : openPanel(executor) {}
    TempDir dir;
    FakeHostSettings host;
    FakeAlertPresenter alerts;
    AlertSheetPresenter sheets{alerts};
    MemoryKeychain keychain;
    FakeOpenPanel openPanel;
    FakeCameraSource cameras;
    StillInputSource inputSources;
  };

  // The fakes are created here, ahead of the private constructor, because the base class needs
  // them and is initialised before any member of this class.
  RecordingSessionBridgeFactory(MainExecutor& executor, UserDefaults& defaults)
      : RecordingSessionBridgeFactory(executor, defaults, std::make_shared<Fakes>(executor)) {}

  // What the window asked for, in order.
  std::vector<std::string> built;
  // The answers to the window's questions.
  std::optional<ManagedProfile> managed;
  // Returned whatever name is asked for; when left empty, the window is told there is no identity.
  std::optional<InstallIdentity> identity;
  // Names of the switches that count as on. The process's real environment is not consulted.
  std::set<std::string> environment;
  // When set, the request for an uploader is still logged, but the window receives null.
  bool uploaderDeclines = false;
  // The uploaders' queue threads (the shared pool when null).
  WorkerPool* uploaderWorkers = nullptr;
  // Network refresh bridges registered with the host watcher, and unregistered.
  int registered = 0, unregistered = 0;
  // Shared with the uploaders, so the recorded bodies remain readable after an uploader is
  // destroyed.
  std::shared_ptr<RecordingHTTPClient> uploads = std::make_shared<RecordingHTTPClient>();

  Fakes& fakes() { return *fakes_; }

  std::optional<ManagedProfile> managedProfile(const UUID&) override { return managed; }
  std::optional<InstallIdentity> installIdentity(const std::string&) override { return identity; }
  bool environmentSwitch(const char* name) override { return environment.count(name) > 0; }

  std::unique_ptr<FileTransferBridge> makeFileTransferBridge(SocketDevice& device,
                                                             const std::filesystem::path& spool) override {
    // Logged before the base call, as in the other overrides, so the entry is there whatever the
    // base returns. The log has no lock, so make calls and reads of it belong on one thread.
    built.push_back("FileTransferBridge");
    return SessionBridgeFactory::makeFileTransferBridge(device, spool);
  }
  std::unique_ptr<FileDrawerModel> makeFileDrawerModel(FileDrawerModel::Settings settings) override {
    built.push_back("FileDrawerModel");
    return SessionBridgeFactory::makeFileDrawerModel(std::move(settings));
  }
  std::unique_ptr<CredentialBridge> makeCredentialBridge(SocketDevice& device, WindowHandle window) override {
    built.push_back("CredentialBridge");
    return SessionBridgeFactory::makeCredentialBridge(device, window);
  }
  std::unique_ptr<PhishingAnalysisBridge> makePhishingAnalysisBridge(SocketDevice& device) override {
    built.push_back("PhishingAnalysisBridge");
    return SessionBridgeFactory::makePhishingAnalysisBridge(device);
  }
  std::unique_ptr<LinkSenderBridge> makeLinkSenderBridge(SocketDevice& device) override {
    built.push_back("LinkSenderBridge");
    return SessionBridgeFactory::makeLinkSenderBridge(device);
  }
  std::unique_ptr<MTLSReloadBridge> makeMTLSReloadBridge(SocketDevice& device) override {
    built.push_back("MTLSReloadBridge");
    return SessionBridgeFactory::makeMTLSReloadBridge(device);
  }
  std::unique_ptr<FilePickerBridge> makeFilePickerBridge(SocketDevice& device) override {
    built.push_back("FilePickerBridge");
    return SessionBridgeFactory::makeFilePickerBridge(device);
  }
  std::unique_ptr<WebcamBridge> makeWebcamBridge(SocketDevice& device, std::optional<std::string> cameraID,
                                                 WebcamQuality quality, WebcamEffects effects) override {
    built.push_back("WebcamBridge");
    return SessionBridgeFactory::makeWebcamBridge(device, std::move(cameraID), quality, std::move(effects));
  }
  std::unique_ptr<VPNAgentBridge> makeVPNBridge(SocketDevice& device, VPNMode mode) override {
    // Indexed by the numeric value of VPNMode, so the names must follow the enum's order: value 2
    // logs "WireGuardBridge". Value 0 would log an empty string, and a new mode needs a new entry
    // here.
    static const char* names[] = {"", "WarpBridge", "WireGuardBridge", "IKEv2Bridge", "OpenVPNBridge"};
    built.push_back(names[int(mode)]);
    return SessionBridgeFactory::makeVPNBridge(device, mode);
  }
  std::unique_ptr<CDPBridge> makeCDPBridge(SocketDevice& device) override {
    built.push_back("CDPBridge");
    return SessionBridgeFactory::makeCDPBridge(device);
  }
  std::unique_ptr<TabBridge> makeTabBridge(SocketDevice& device) override {
    built.push_back("TabBridge");
    return SessionBridgeFactory::makeTabBridge(device);
  }
  std::shared_ptr<NetworkRefreshBridge> makeNetworkRefreshBridge(SocketDevice& device) override {
    built.push_back("NetworkRefreshBridge");
    return SessionBridgeFactory::makeNetworkRefreshBridge(device);
  }
  // Counts without calling the base class, so the bridge is not passed on to the host watcher and
  // the test controls any refresh itself.
  void registerNetworkRefresh(const std::shared_ptr<NetworkRefreshBridge>&) override { ++registered; }
  void unregisterNetworkRefresh(const NetworkRefreshBridge&) override { ++unregistered; }
  std::shared_ptr<ShellBridge> makeShellBridge(SocketDevice& device) override {
    built.push_back("ShellBridge");
    return SessionBridgeFactory::makeShellBridge(device);
  }
  std::unique_ptr<TraceBridge> makeTraceBridge(SocketDevice& device, const std::string& sessionID,
                                               bool inMemory) override {
    // The storage mode is part of the logged name, so a test can tell from the log which kind of
    // trace the window asked for.
    built.push_back(inMemory ? "TraceBridge(inMemory)" : "TraceBridge");
    return SessionBridgeFactory::makeTraceBridge(device, sessionID, inMemory);
  }
  std::unique_ptr<CloudTraceUploader> makeCloudTraceUploader(CloudTraceUploader::SessionContext context,
                                                             CloudTracePolicy policy) override {
    // Indexed by the numeric policy level and therefore bound to that enum's order: value 1 logs
    // "headers".
    static const char* levels[] = {"basic", "headers", "full"};
    // The entry is composed before context and policy are moved into create() below, and before
    // the decline check, so declined requests show up too.
    built.push_back(std::string("CloudTraceUploader(") + levels[int(policy.level)] + ", " + context.userEmail + ")");
    if (uploaderDeclines) return nullptr;
    // This local hides the member of the same name, the set of switches, for the rest of the
    // method.
    CloudTraceUploader::Environment environment;
    environment.identities = std::make_shared<AnalyticsMTLSIdentity>(noProfiles(), fakes_->keychain);
    // Replaces the network: requests the uploader sends through this client end up in uploads and
    // are answered with 200.
    environment.client = uploads;
    environment.workers = uploaderWorkers;
    return CloudTraceUploader::create(std::move(context), std::move(policy), std::move(environment));
  }
  std::unique_ptr<KeyboardBridge> makeKeyboardBridge(SocketDevice& device) override {
    built.push_back("KeyboardBridge");
    return SessionBridgeFactory::makeKeyboardBridge(device);
  }
  std::unique_ptr<CJKInputBridge> makeCJKInputBridge(SocketDevice& device) override {
    built.push_back("CJKInputBridge");
    return SessionBridgeFactory::makeCJKInputBridge(device);
  }
  std::unique_ptr<GestureBridge> makeGestureBridge(SocketDevice& device) override {
    built.push_back("GestureBridge");
    return SessionBridgeFactory::makeGestureBridge(device);
  }
  std::unique_ptr<GuestPointerBridge> makeGuestPointerBridge(SocketDevice& device) override {
    built.push_back("GuestPointerBridge");
    return SessionBridgeFactory::makeGuestPointerBridge(device);
  }
  std::unique_ptr<PrecisionScrollBridge> makePrecisionScrollBridge(SocketDevice& device, bool targetScoped) override {
    // As with traces, the flag is written into the name, so the two variants can be told apart in
    // the log.
    built.push_back(targetScoped ? "PrecisionScrollBridge(targetScoped)" : "PrecisionScrollBridge");
    return SessionBridgeFactory::makePrecisionScrollBridge(device, targetScoped);
  }
  // Takes an existing CDP bridge rather than a socket device, so its entry normally follows that
  // of the bridge it is given.
  std::unique_ptr<CDPWheelInjector> makeWheelInjector(CDPBridge& bridge) override {
    built.push_back("CDPWheelInjector");
    return SessionBridgeFactory::makeWheelInjector(bridge);
  }

 private:
  // The base is initialised first, from *fakes, and only then is the pointer moved into fakes_.
  // Moving a shared_ptr leaves the object where it is, so the addresses already handed to the base
  // stay valid.
  RecordingSessionBridgeFactory(MainExecutor& executor, UserDefaults& defaults, std::shared_ptr<Fakes> fakes)
      : SessionBridgeFactory(services(executor, defaults, *fakes)), fakes_(std::move(fakes)) {}
  // Static because it runs before the base class exists, when no member of this object may be
  // used; everything it needs comes in as arguments.
  static Services services(MainExecutor& executor, UserDefaults& defaults, Fakes& fakes) {
    Services s{executor, defaults, fakes.host};
    s.credentialSheets = &fakes.sheets;
    s.keychain = &fakes.keychain;
    s.openPanel = &fakes.openPanel;
    s.cameras = &fakes.cameras;
    s.inputSources = &fakes.inputSources;
    std::filesystem::path root = fakes.dir.path();
    // Captures the path by value, since the lambda is stored and runs after this function has
    // returned. The Downloads directory is created on each call, which does no harm when it
    // already exists.
    s.drawerEnvironment = [root] {
      std::filesystem::create_directories(root / "Downloads");
      return FileDrawerModel::Environment{root / "drawers", root / "Downloads", {}};
    };
    return s;
  }
  // A managed store without profiles: the uploader's client certificate is
  // looked up and not found, which the recording client does not mind.
  ManagedProfileStore& noProfiles() {
    // Created on first use and then reused, so uploaders from the same factory share one store. It
    // is backed by the same fake keychain the bridges use.
    if (!store_) store_ = std::make_unique<ManagedProfileStore>(fakes_->dir.path() / "managed", fakes_->keychain, defaults_, nullptr);
    return *store_;
  }

  std::shared_ptr<Fakes> fakes_;
  // Separate from the defaults passed to the constructor, so the managed store does not share
  // settings with the session under test.
  UserDefaults defaults_{std::filesystem::path{}};
  // Declared after fakes_ and defaults_, which it is built from, so it is destroyed before them.
  std::unique_ptr<ManagedProfileStore> store_;
};

}  // namespace halcyte::testing
