#pragma once

// The client of the system password manager's browser-extension helper: it
// starts the helper (NativeMessagingHost), introduces itself (hello, cmd 14),
// runs the SRP exchange whose password is the code the user types into the
// code alert, and then sends encrypted commands: the login names of a site,
// the password of one login, and the storing of a password. Every operation
// answers on the main sequence and never fails with an error: a failure is
// the empty result (false, an empty list, none) and a diagnostic line.
//
// Exchanges (a send and its reply) run one at a time on the bridge's own
// worker thread, so operations of several sessions never interleave their
// frames. A session is established only after the helper accepted the
// exchange (a message 3 that passes the proof check). A transport failure
// (the helper died, or stayed silent past the deadline) ends the session:
// the helper is stopped and onSessionLost runs, after which the owner drops
// the bridge and makes a new one on the next request.
//
// The helper exists only where the system ships it; elsewhere isAvailable()
// is false and the bridge is never created.
//
// Construct, call and destroy on the main sequence.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/credentials/native_messaging_host.h"
#include "BrowserBridges/credentials/password_code_prompt.h"
#include "BrowserBridges/credentials/srp_client.h"
#include "BrowserBridges/credentials/system_password_manager.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

class ICloudPasswordsBridge final : public SystemPasswordManager {
 public:
  static constexpr const char* kHelperPath =
      "/System/Cryptexes/App/System/Library/CoreServices/PasswordManagerBrowserExtensionHelper.app/Contents/MacOS/"
      "PasswordManagerBrowserExtensionHelper";
  static constexpr const char* kExtensionOrigin = "chrome-extension://pejdijmoenmkgeppbflobdenhhabjlaj/";
  static constexpr const char* kBrowserName = "Halcyte";

  struct Options {
    std::string helperPath = kHelperPath;
    std::string extensionOrigin = kExtensionOrigin;
    std::chrono::milliseconds replyDeadline = NativeMessagingHost::kReceiveDeadline;
  };

  // True when the helper exists at its system path (never on Linux).
  static bool isAvailable();

  ICloudPasswordsBridge(MainExecutor& mainExecutor, PasswordCodePrompt& codePrompt, Options options);
  ~ICloudPasswordsBridge() override;  // stops the helper
  ICloudPasswordsBridge(const ICloudPasswordsBridge&) = delete;
  ICloudPasswordsBridge& operator=(const ICloudPasswordsBridge&) = delete;

  // Starts a helper and runs hello and key exchange, asking for the code with
  // `window` as the alert's parent. True when the encrypted session is up.
  void connect(std::optional<WindowHandle> window, std::function<void(bool)> done);

  bool isEstablished() const override { return sessionEstablished_; }
  void getLoginNames(const std::string& hostname,
                     std::function<void(std::vector<ICloudCredentialEntry>)> done) override;
  // Only the password of the requested login, never another account's.
  void getPassword(const std::string& url, const std::string& username,
                   std::function<void(std::optional<std::string>)> done) override;
  // True only when the helper's decrypted answer reports STATUS 0.
  void savePassword(const std::string& url, const std::string& username, const std::string& password,
                    std::function<void(bool)> done);
  void disconnect();

  // Main sequence: the session ended after a transport failure.
  std::function<void()> onSessionLost;

  const nlohmann::json& capabilities() const { return capabilities_; }

 private:
  struct Link;
  using Reply = Result<nlohmann::json, SRPError>;
  using Entries = std::vector<nlohmann::json>;

  // Sends `request` and waits for the next frame, on the worker; `done` runs
  // once, on the main sequence, with the reply, or with none when the
  // session ended (disconnect, a lost session, the bridge's end) first.
  void exchange(nlohmann::json request, std::function<void(std::optional<Reply>)> done);
  // Answers every exchange still under way with none.
  void abandonExchanges();
  void stopHelper();
  void connectFailed(const std::string& line, bool stop, std::function<void(bool)>& done);
  void afterHello(Reply reply, std::optional<WindowHandle> window, std::function<void(bool)> done);
  void afterMessage1(Reply reply, std::optional<WindowHandle> window, std::function<void(bool)> done);
  void afterCode(std::optional<std::string> code, nlohmann::json message1, std::function<void(bool)> done);
  void afterMessage3(Reply reply, std::function<void(bool)> done);

  // Runs one command; `done` gets the answer's entries (STATUS 0), or none.
  void command(int cmd, const char* qid, const nlohmann::json& commandObject, std::optional<std::string> url,
               const char* operation, std::function<void(std::optional<nlohmann::json>)> done);
  void sessionLost();
  static Entries entriesOf(const nlohmann::json& answer);

  MainExecutor& mainExecutor_;
  PasswordCodePrompt& codePrompt_;
  Options options_;
  std::shared_ptr<NativeMessagingHost> host_;
  std::optional<SRPClient> srp_;
  bool sessionEstablished_ = false;
  bool connecting_ = false;
  nlohmann::json capabilities_ = nlohmann::json::object();
  std::uint64_t attempt_ = 0;  // a disconnect() makes the steps of an older attempt stop
  std::map<std::uint64_t, std::function<void(std::optional<Reply>)>> pending_;  // exchanges under way
  std::uint64_t lastExchange_ = 0;
  std::shared_ptr<Link> link_;
  WorkerPool worker_{1};  // last: joined before the members above go
  SerialQueue queue_{worker_, "io.halcyte.password-helper"};
};

}  // namespace halcyte
