#pragma once

// The host end of the guest browser's credential channel (virtio-socket port
// 5201; the guest connects): saved passwords and platform passkeys, each
// request passing the guards before its handler, with the user's consent.
//
// Protocol: UTF-8 JSON objects, one per line, both ways. Requests carry a
// string "type" and "requestId"; replies echo the ID with "success" and,
// on failure, one "error" code. Lines that are not such objects are
// dropped without reply. Pending input above 1 MiB disconnects the guest.
//
// Guards, in order: the rate limit (one accepted request per type per
// second on the steady clock; the five known types have a bucket each and
// every other type shares one), one request at a time ("busy"), the feature
// switches ("disabled"), the window for sheets ("no_window") and the
// parameters ("invalid_params"). "password_get" names only logins and only
// for the host of the session's active tab (activeTabHost); any other
// domain is "no_credentials" without a store being touched. Fill and save
// need the user's approval on a sheet; three declines in a row offer to
// close the session.
//
// A reply goes to the connection that carried its request, and is dropped
// when that connection has gone.
//
// Construct, call and destroy on the main sequence.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "BrowserBridges/credentials/credential_sheets.h"
#include "BrowserBridges/credentials/passkey_provider.h"
#include "BrowserBridges/credentials/saved_password_store.h"
#include "BrowserBridges/credentials/system_password_manager.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class CredentialBridge {
 public:
  static constexpr VsockPort vsockPort = 5201;
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  static constexpr std::size_t kMaxDomainCharacters = 253;
  static constexpr auto kRateInterval = std::chrono::seconds(1);
  static constexpr int kDeclinesBeforeKillOffer = 3;

  // The request types with their own rate-limit bucket; everything else
  // shares the last one.
  static constexpr std::array<std::string_view, 5> kRequestTypes = {"passkey_create", "passkey_get", "password_get",
                                                                    "password_fill", "password_save"};

  struct Services {
    CredentialSheetPresenter& sheets;
    Keychain& keychain;
    // Makes the provider of each passkey request; none: the unavailable one.
    PasskeyProviderFactory passkeyProviders;
  };

  // Listens on port 5201 of `socketDevice`, which must outlive stop().
  // `window` is the session's window, used when windowProvider yields none.
  CredentialBridge(SocketDevice& socketDevice, std::optional<WindowHandle> window, Services services,
                   MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared());
  ~CredentialBridge();  // stop()
  CredentialBridge(const CredentialBridge&) = delete;
  CredentialBridge& operator=(const CredentialBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }
  // Removes the listener and closes the connection; requests still being
  // served finish, but their replies go nowhere. Idempotent.
  void stop();

  // Set by the creator after construction.
  std::function<std::optional<WindowHandle>()> windowProvider;
  bool enablePasskeys = true;
  bool enablePasswords = true;
  // The host of the session's active tab: the only domain "password_get"
  // answers for.
  std::function<std::optional<std::string>()> activeTabHost;
  // The system password manager, once obtained; asked for on "password_get"
  // while there is none (or it lost its session).
  std::shared_ptr<SystemPasswordManager> icloudBridge;
  std::function<void(std::function<void(std::shared_ptr<SystemPasswordManager>)>)> onConnectICloudPasswords;
  std::function<void()> onKillSession;

  // The domain rule of the password requests.
  static bool isValidDomain(const nlohmann::json& domain);

  int consecutiveDenials() const { return consecutiveDenials_; }
  bool requestInFlight() const { return requestInFlight_; }

 private:
  struct Request {
    std::string type;
    std::string id;
    std::uint64_t generation = 0;  // the connection that carried it
  };

  void handleLines(std::vector<std::string> lines);
  void handleMessage(const std::string& line);
  bool isRateLimited(const std::string& type);
  std::optional<WindowHandle> resolveWindow() const;

  void sendResponse(const Request& request, nlohmann::json reply);
  void sendError(const Request& request, const std::string& replyType, const std::string& error);

  void handlePasswordGet(const nlohmann::json& message, const Request& request);
  void answerLoginNames(const std::string& domain, const Request& request);
  void handlePasswordFill(const nlohmann::json& message, const Request& request);
  void fillApprovedPassword(const std::string& domain, const std::string& username, const Request& request);
  void fillFromKeychain(const std::string& domain, const std::string& username, const Request& request);
  void handlePasswordSave(const nlohmann::json& message, const Request& request);
  void handlePasskeyCreate(const nlohmann::json& message, const Request& request);
  void handlePasskeyGet(const nlohmann::json& message, const Request& request);

  void declined();
  void succeeded() { consecutiveDenials_ = 0; }
  void offerKillSession();
  std::shared_ptr<PasskeyProvider> makeProvider(WindowHandle window);
  void releaseProvider();
  std::shared_ptr<SystemPasswordManager> passwordManager();

  std::optional<WindowHandle> window_;
  CredentialSheetPresenter& sheets_;
  SavedPasswordStore store_;
  PasskeyProviderFactory passkeyProviders_;
  MainExecutor& mainExecutor_;
  std::shared_ptr<PasskeyProvider> activeProvider_;
  bool requestInFlight_ = false;
  int consecutiveDenials_ = 0;
  std::array<std::optional<MainExecutor::Clock::time_point>, kRequestTypes.size() + 1> lastRequestTime_{};
  // Async completions hold this weakly: they do nothing once the bridge is gone.
  std::shared_ptr<CredentialBridge*> self_ = std::make_shared<CredentialBridge*>(this);
  ListeningBridge listener_;  // last: stopped before the members above go
};

}  // namespace halcyte
