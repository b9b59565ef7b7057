/*
 * Relays JSON requests from the guest to an HTTP service and writes the answers back as JSON
 * lines. The listener's line reader feeds handleLines(), handleMessage() picks a handler by type,
 * and admit() decides whether the request may go out. The handlers then call post(), which
 * performs the HTTP exchange away from the caller and brings the outcome back through the main
 * executor, where a callback builds the reply. The token count and the in-flight count are shared
 * by all request types. post() checks neither, so admit() has to come first.
 */
#include "BrowserBridges/files/phishing_analysis_bridge.h"

#include <algorithm>

#include "BrowserBridges/files/blocking_transfers.h"
#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/log.h"
#include "Platform/http/url.h"
#include "SandboxEngine/bridges/line_reader.h"

#ifndef HALCYTE_PHISHING_ANALYSIS_HOST
// A bare host name: defaultServerBaseURL() adds the scheme in front and the path behind it.
#define HALCYTE_PHISHING_ANALYSIS_HOST "phishing.halcyte.app"
#endif

namespace halcyte {
namespace {

constexpr const char* kPhishingAnalysisBridgeTag = "PhishingAnalysis";

void phishingAnalysisBridgeDebug(const std::string& message) {
  if (environmentSwitch("HALCYTE_DEBUG_PHISHING")) logLine(kPhishingAnalysisBridgeTag, message);
}

// A member of another type counts as absent, so "requestId":7 is treated like no requestId.
std::optional<std::string> verdictStringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isHTTPURL(const std::string& text) {
  auto url = parseURLComponents(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// `base` and `path` with exactly one slash between.
std::string endpoint(std::string base, const std::string& path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + path;
}

// The body as a JSON object, parsed with the nesting limit; none otherwise.
std::optional<nlohmann::json> bodyObject(const std::string& body) {
  return parseGuestJSONObject(body, PhishingAnalysisBridge::kMaxNestingDepth);
}

}  // namespace

// One finished exchange with the service.
struct PhishingAnalysisBridge::Exchange {
  // Test this before status, which is also 0 after a transport error and would then pass for a
  // non-HTTP answer.
  std::optional<std::string> transportError;  // set: no answer came
  long status = 0;                            // 0: the answer was not HTTP
  std::string body;
};

const std::string& PhishingAnalysisBridge::defaultServerBaseURL() {
  static const std::string url = std::string("https://") + HALCYTE_PHISHING_ANALYSIS_HOST + "/api";
  return url;
}

PhishingAnalysisBridge::PhishingAnalysisBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, Options options,
                                               WorkerPool& workers)
    : mainExecutor_(mainExecutor),
      http_(options.http ? *options.http : HTTPClient::shared()),
      registerTimeout_(options.registerTimeout),
      analyzeTimeout_(options.analyzeTimeout),
      lastRefill_(mainExecutor.now()),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{kPort, kPhishingAnalysisBridgeTag, "io.halcyte.phishing-analysis",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxOutgoingBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      // Each call makes a new reader, so half a line held by one reader is never
                      // joined to bytes given to another.
                      return std::make_unique<LineReader>(
                          kMaxPendingBytes, std::move(poster),
                          [this](std::vector<std::string> lines) { handleLines(std::move(lines)); });
                    },
                    [](int descriptor) { phishingAnalysisBridgeDebug("guest connected (fd=" + std::to_string(descriptor) + ")"); },
                    [](GuestConnection::Ending ending) {
                      if (ending == GuestConnection::Ending::inputRefused) phishingAnalysisBridgeDebug("buffer overflow \u2014 disconnecting");
                      else phishingAnalysisBridgeDebug("connection closed");
                    }}) {
  if (options.serverBaseURL) {
    serverBaseURL_ = *options.serverBaseURL;
  } else {
    UserDefaults& defaults = options.defaults ? *options.defaults : UserDefaults::standard();
    auto stored = defaults.stringValue(serverURLKey);
    serverBaseURL_ = stored && isHTTPURL(*stored) ? *stored : defaultServerBaseURL();
  }
  phishingAnalysisBridgeDebug("init: setting up vsock listener on port " + std::to_string(kPort));
}

PhishingAnalysisBridge::~PhishingAnalysisBridge() { stop(); }

// Requests already under way are not aborted. While the bridge exists their completions still
// lower inFlight_, and sendResponse() drops their replies once there is no connection.
void PhishingAnalysisBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  phishingAnalysisBridgeDebug("stop");
  listener_.stop();
}

// Lines are handled in order, but replies need not keep it: a refusal is written at once, a
// service answer only when it comes. The guest pairs them by requestId.
void PhishingAnalysisBridge::handleLines(std::vector<std::string> lines) {
  for (const auto& line : lines) handleMessage(line);
}

// Without both a type and a requestId there is no reply, as no request could be named in it. For
// "analyze" the checks that need no service come before admit(), so a disabled or incomplete
// request spends no token.
void PhishingAnalysisBridge::handleMessage(const std::string& line) {
  auto message = parseGuestJSONObject(line, kMaxNestingDepth);
  auto type = message ? verdictStringMember(*message, "type") : std::nullopt;
  auto requestId = message ? verdictStringMember(*message, "requestId") : std::nullopt;
  if (!type || !requestId) {
    phishingAnalysisBridgeDebug("invalid message");
    return;
  }
  if (*type == "register") {
    if (admit(*requestId, "registerResult")) handleRegister(*requestId);
  } else if (*type == "registerSolve") {
    std::string challengeId = verdictStringMember(*message, "challengeId").value_or("");
    // Kept as JSON rather than text, so a number goes to the service as a number and a string as a
    // string.
    std::optional<nlohmann::json> nonce;
    if (auto it = message->find("nonce"); it != message->end()) nonce = *it;
    if (admit(*requestId, "registerResult")) handleRegisterSolve(*requestId, challengeId, nonce);
  } else if (*type == "analyze") {
    // The switch covers analysis alone; both registration steps work while it is off.
    if (!enabled) return sendError(*requestId, "disabled");
    auto payload = message->find("payload");
    if (payload == message->end() || !payload->is_object()) return sendError(*requestId, "missing_payload");
    phishingAnalysisBridgeDebug("analyzing domain: " + verdictStringMember(*payload, "domain").value_or("?") + " requestId=" + *requestId);
    if (admit(*requestId, "analysisResult")) forwardAnalysis(*requestId, verdictStringMember(*message, "token"), *payload);
  } else {
    phishingAnalysisBridgeDebug("unknown type: " + *type);
    sendError(*requestId, "unknown_type");
  }
}

// A token bucket combined with a cap on requests under way. Time since the last call is turned
// into fractional tokens, limited to kRequestBurst: with 0.7 tokens left, half a refill interval
// makes 1.2, the request passes and 0.2 remain. A refusal costs no token, and the fraction
// gathered so far is kept.
bool PhishingAnalysisBridge::admit(const std::string& requestId, const char* replyType) {
  auto now = mainExecutor_.now();
  double refilled = std::chrono::duration<double>(now - lastRefill_) / kRequestRefill;
  tokens_ = std::min<double>(kRequestBurst, tokens_ + refilled);
  lastRefill_ = now;
  if (inFlight_ < kMaxRequestsInFlight && tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  phishingAnalysisBridgeDebug("busy: refusing " + requestId);
  // Analysis replies also carry a "verdict" of "error", which sendError() adds; registration
  // replies have only the error.
  if (std::string(replyType) == "analysisResult") sendError(requestId, "busy");
  else sendResponse({{"type", replyType}, {"requestId", requestId}, {"error", "busy"}});
  return false;
}

void PhishingAnalysisBridge::post(const std::string& path, std::string body, std::optional<std::string> token,
                                  std::chrono::milliseconds timeout, std::function<void(Exchange)> done) {
  HTTPRequest request;
  request.method = "POST";
  request.url = endpoint(serverBaseURL_, path);
  request.headers = {{"Content-Type", "application/json"}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = std::move(body);
  request.timeout = timeout;
  request.maxBodyBytes = kMaxResponseBytes;
  // Raised before the hand-over, so the next admit() already counts this request. The completion
  // below lowers it once, after a transport error as well.
  ++inFlight_;
  std::weak_ptr<PhishingAnalysisBridge*> weak = self_;
  // The task may outlive the bridge, so it captures no `this`; the HTTP client and the executor it
  // refers to must last until it ends.
  runShortRequest([&http = http_, &main = mainExecutor_, request = std::move(request), weak, done = std::move(done)] {
    Exchange exchange;
    try {
      HTTPResponse response = http.perform(request);
      exchange.status = response.status;
      exchange.body = std::move(response.body);
    } catch (const HTTPError& error) {
      exchange.transportError = error.description();
    }
    main.post([weak, done, exchange = std::move(exchange)]() mutable {
      auto self = weak.lock();
      // The handlers' callbacks hold a plain `this`, so `done` must not run once the bridge is
      // gone.
      if (!self) return;
      --(*self)->inFlight_;
      done(std::move(exchange));
    });
  });
}

void PhishingAnalysisBridge::handleRegister(const std::string& requestId) {
  post("v1/register", "{}", std::nullopt, registerTimeout_, [this, requestId](Exchange exchange) {
    nlohmann::json reply = {{"type", "registerResult"}, {"requestId", requestId}};
    if (exchange.transportError) {
      phishingAnalysisBridgeDebug("register error: " + *exchange.transportError);
      reply["error"] = "network_error";
      return sendResponse(reply);
    }
    auto body = exchange.status == 200 ? bodyObject(exchange.body) : std::nullopt;
    if (!body) {
      reply["error"] = "server_error";
      return sendResponse(reply);
    }
    // Copied with whatever JSON type the service used. A missing key is left out of the reply, and
    // other members of the answer are not passed on.
    for (const char* key : {"challenge", "challengeId", "difficulty"}) {
      if (auto it = body->find(key); it != body->end()) reply[key] = *it;
    }
    sendResponse(reply);
  });
}

// A missing nonce is sent as an empty string, leaving the service to refuse it.
void PhishingAnalysisBridge::handleRegisterSolve(const std::string& requestId, const std::string& challengeId,
                                                 const std::optional<nlohmann::json>& nonce) {
  nlohmann::json reply = {{"type", "registerResult"}, {"requestId", requestId}};
  std::string body;
  try {
    body = nlohmann::json{{"challengeId", challengeId}, {"nonce", nonce.value_or("")}}.dump();
  } catch (const nlohmann::json::exception&) {
    reply["error"] = "serialization_error";
    return sendResponse(reply);
  }
  post("v1/register/solve", std::move(body), std::nullopt, registerTimeout_, [this, reply](Exchange exchange) mutable {
    if (exchange.transportError) {
      phishingAnalysisBridgeDebug("registerSolve error: " + *exchange.transportError);
      reply["error"] = "network_error";
      return sendResponse(reply);
    }
    // A non-HTTP answer counts as an empty body.
    auto answer = exchange.status != 0 ? bodyObject(exchange.body) : std::nullopt;
    auto token = answer ? verdictStringMember(*answer, "token") : std::nullopt;
    if (exchange.status == 200 && token) {
      reply["token"] = *token;
    } else {
      auto error = answer ? verdictStringMember(*answer, "error") : std::nullopt;
      // The service's own error text is passed on when there is one. An answer without it, even a
      // 200 that lacks a token, becomes "solve_failed".
      reply["error"] = error.value_or("solve_failed");
    }
    sendResponse(reply);
  });
}

// Only the payload becomes the request body; the token travels in the Authorization header. The
// payload belongs to the caller's parsed message, so it is turned into text before the exchange
// starts.
void PhishingAnalysisBridge::forwardAnalysis(const std::string& requestId, const std::optional<std::string>& token,
                                             const nlohmann::json& payload) {
  std::string body;
  try {
    body = payload.dump();
  } catch (const nlohmann::json::exception&) {
    // The reservation made for this request is given back.
    tokens_ = std::min<double>(kRequestBurst, tokens_ + 1);
    return sendError(requestId, "serialization_error");
  }
  post("v1/analyze", std::move(body), token, analyzeTimeout_, [this, requestId](Exchange exchange) {
    if (exchange.transportError) {
      phishingAnalysisBridgeDebug("HTTP error: " + *exchange.transportError);
      return sendError(requestId, "network_error");
    }
    if (exchange.status == 0) return sendError(requestId, "invalid_response");
    // An unreadable body becomes an empty object, so the lookups below find nothing: a 200 then
    // ends as "invalid_server_response", while 429 and 503 use their default reasons.
    nlohmann::json body = bodyObject(exchange.body).value_or(nlohmann::json::object());
    nlohmann::json reply = {{"type", "analysisResult"}, {"requestId", requestId}};
    switch (exchange.status) {
      case 200: {
        auto verdict = verdictStringMember(body, "verdict");
        if (!verdict) return sendError(requestId, "invalid_server_response");
        auto confidence = body.find("confidence");
        // A confidence that is missing or not a number, such as "0.9" in quotes, is reported as
        // 0.0; only the verdict is required.
        double value = confidence != body.end() && confidence->is_number() ? confidence->get<double>() : 0.0;
        std::string reason = verdictStringMember(body, "reason").value_or("");
        phishingAnalysisBridgeDebug("verdict: " + *verdict + " confidence: " + std::to_string(value));
        reply["verdict"] = *verdict;
        reply["confidence"] = value;
        reply["reason"] = reason;
        return sendResponse(reply);
      }
      // The replies for 401, 429 and 503 have no "verdict" member, unlike those from sendError().
      case 401: reply["error"] = "invalid_token"; return sendResponse(reply);
      case 429:
        reply["error"] = "token_limit";
        reply["reason"] = verdictStringMember(body, "reason").value_or("Daily limit reached.");
        return sendResponse(reply);
      case 503:
        reply["error"] = "degraded";
        reply["reason"] = verdictStringMember(body, "reason").value_or("Service in degraded mode.");
        return sendResponse(reply);
      default:
        phishingAnalysisBridgeDebug("server returned " + std::to_string(exchange.status));
        // The status becomes part of the error, so a 500 reaches the guest as "server_error_500".
        return sendError(requestId, "server_error_" + std::to_string(exchange.status));
    }
  });
}

// The reply type is fixed, so the registration handlers build their own errors. Requests of an
// unknown type are answered in this form too.
void PhishingAnalysisBridge::sendError(const std::string& requestId, const std::string& error) {
  sendResponse({{"type", "analysisResult"}, {"requestId", requestId}, {"verdict", "error"}, {"error", error}});
}

void PhishingAnalysisBridge::sendResponse(const nlohmann::json& reply) {
  // A reply is not kept for a later connection. The check is made when the answer is ready, not
  // when the request came in.
  if (!listener_.isConnected()) return;
  std::string line;
  try {
    line = reply.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // dump() without an indent writes a single line and escapes line feeds inside strings, so this
  // one alone marks the end of the message.
  line.push_back('\n');
  listener_.send(std::move(line));
}

}  // namespace halcyte
