#pragma once

// The host end of the guest browser's phishing-analysis channel
// (virtio-socket port 5950; the guest connects): each request becomes one
// HTTPS POST to the phishing-analysis service, and its outcome goes back as
// one JSON line. The host keeps no token and no exchange state.
//
//   "register"       POST v1/register        "{}"                       10 s
//   "registerSolve"  POST v1/register/solve  {"challengeId","nonce"}    10 s
//   "analyze"        POST v1/analyze         the guest's payload        15 s
//                    (Authorization "Bearer <token>" when it has one)
//
// Protocol: UTF-8 JSON objects, one per line, both ways. A line without a
// string "type" and "requestId" gets no reply; more than 256 KiB without a
// line feed disconnects the guest. Replies echo "requestId" and go out in the
// order their exchanges finish, to whichever connection is current.
//
// Limits: the service is reachable from any guest, even one whose own network
// is cut off, so at most four requests are in flight and a token bucket
// (ten at once, one more each second) spaces the rest; a request over either
// limit is answered at once with the error "busy". Both limits belong to the
// bridge, so a guest does not reset them by reconnecting.
//
// Construct, call and destroy on the main sequence. "[PhishingAnalysis]"
// lines are written only while HALCYTE_DEBUG_PHISHING is set.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/http/http_client.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class PhishingAnalysisBridge {
 public:
  static constexpr VsockPort kPort = 5950;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;
  // Replies are short; a few of them queued for a slow reader.
  static constexpr std::size_t kMaxOutgoingBytes = 1024 * 1024;
  // Pages' data is shallow; deeper lines are not parsed.
  static constexpr int kMaxNestingDepth = 64;
  // A verdict or a challenge is small; a larger answer is a broken service.
  static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
  static constexpr std::size_t kMaxRequestsInFlight = 4;
  static constexpr int kRequestBurst = 10;
  static constexpr std::chrono::seconds kRequestRefill{1};

  // The user default that overrides the built-in base URL.
  static constexpr const char* serverURLKey = "phishingAnalysis.serverURL";
  // https://<the service's host, a build setting>/api
  static const std::string& defaultServerBaseURL();

  struct Options {
    // Used when set; else the user default when it is an http(s) URL; else
    // the built-in one.
    std::optional<std::string> serverBaseURL;
    HTTPClient* http = nullptr;          // none: HTTPClient::shared()
    UserDefaults* defaults = nullptr;    // none: UserDefaults::standard()
    std::chrono::milliseconds registerTimeout{10000};
    std::chrono::milliseconds analyzeTimeout{15000};
  };

  // Listens on port 5950 of `socketDevice`, which must outlive stop(); the
  // HTTP client must outlive every request.
  PhishingAnalysisBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, Options options,
                         WorkerPool& workers = WorkerPool::shared());
  PhishingAnalysisBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor)
      : PhishingAnalysisBridge(socketDevice, mainExecutor, Options()) {}
  ~PhishingAnalysisBridge();  // stop()
  PhishingAnalysisBridge(const PhishingAnalysisBridge&) = delete;
  PhishingAnalysisBridge& operator=(const PhishingAnalysisBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }
  const std::string& serverBaseURL() const { return serverBaseURL_; }
  void setServerBaseURL(std::string url) { serverBaseURL_ = std::move(url); }
  // When false, "analyze" is answered "disabled"; registration still passes.
  bool enabled = true;

  // Removes the listener and closes the connection. Requests in flight
  // finish; their replies are dropped. Idempotent.
  void stop();

 private:
  struct Exchange;

  void handleLines(std::vector<std::string> lines);
  void handleMessage(const std::string& line);
  // False, with "busy" answered, when the request is over a limit.
  bool admit(const std::string& requestId, const char* replyType);
  void post(const std::string& path, std::string body, std::optional<std::string> token,
            std::chrono::milliseconds timeout, std::function<void(Exchange)> done);
  void handleRegister(const std::string& requestId);
  void handleRegisterSolve(const std::string& requestId, const std::string& challengeId,
                           const std::optional<nlohmann::json>& nonce);
  void forwardAnalysis(const std::string& requestId, const std::optional<std::string>& token,
                       const nlohmann::json& payload);
  void sendError(const std::string& requestId, const std::string& error);
  void sendResponse(const nlohmann::json& reply);

  MainExecutor& mainExecutor_;
  HTTPClient& http_;
  std::string serverBaseURL_;
  std::chrono::milliseconds registerTimeout_;
  std::chrono::milliseconds analyzeTimeout_;
  std::size_t inFlight_ = 0;
  double tokens_ = kRequestBurst;
  MainExecutor::Clock::time_point lastRefill_;
  bool stopped_ = false;
  // Exchanges hold this weakly: their replies are dropped once the bridge is gone.
  std::shared_ptr<PhishingAnalysisBridge*> self_ = std::make_shared<PhishingAnalysisBridge*>(this);
  ListeningBridge listener_;  // last
};

}  // namespace halcyte
