/*
 * Turns each line the guest sends into one credential operation and one JSON reply. A line is
 * parsed, passes the checks in handleMessage and goes to its handler, which waits for a consent
 * sheet, the password manager, the keychain worker or a passkey provider. Those steps finish in
 * callbacks, so a Request copy travels with them to address the reply. The handlers share
 * requestInFlight_, which keeps one operation open at a time and has to be cleared on each path
 * that ends one, and the count of consecutive declines. Callbacks reach the bridge through a weak
 * pointer to self_ and stop early once it is gone.
 */
#include "BrowserBridges/credentials/credential_bridge.h"

#include <algorithm>

#include "BrowserBridges/credentials/credential_request_line.h"
#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/bridges/line_reader.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

constexpr const char* kCredentialBridgeTag = "CredentialBridge";
void debug(const std::string& message) {
  // Messages quote text from the guest, so they pass through loggable first. The fill and save
  // messages name the domain and account but leave the password out; keep it that way when adding
  // one.
  if (environmentSwitch("HALCYTE_DEBUG_KEYCHAIN")) logLine(kCredentialBridgeTag, credential_line::loggable(message));
}

// A non-empty string member, or none.
std::optional<std::string> nonEmptyString(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  // The nested "rp" and "user" values can be of any JSON type, so a value that is not an object
  // simply has no members.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A string member that is strict standard Base64; its bytes.
std::optional<std::string> base64Member(const nlohmann::json& object, const char* key) {
  auto text = stringMember(object, key);
  if (!text) return std::nullopt;
  return base64Decode(*text);
}

std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    // Only ASCII letters change, whatever the locale: "Example.COM" becomes "example.com", while
    // the bytes of a multi-byte UTF-8 character stay as they are.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The connection handlers capture a plain this instead of the weak self_. That relies on listener_
// being the last member: it is built after everything handleLines uses and destroyed before any of
// it.
CredentialBridge::CredentialBridge(SocketDevice& socketDevice, std::optional<WindowHandle> window, Services services,
                                   MainExecutor& mainExecutor, WorkerPool& workers)
    : window_(window),
      sheets_(services.sheets),
      store_(services.keychain),
      passkeyProviders_(std::move(services.passkeyProviders)),
      mainExecutor_(mainExecutor),
      listener_(socketDevice, mainExecutor, workers,
                ListeningBridge::Options{vsockPort, kCredentialBridgeTag, "io.halcyte.credentials",
                                         GuestConnection::Limits{kReadChunkBytes, kMaxPendingBytes}},
                ListeningBridge::Handlers{
                    [this](ListeningBridge::ConnectionPoster poster) {
                      return std::make_unique<LineReader>(
                          kMaxPendingBytes, std::move(poster),
                          [this](std::vector<std::string> lines) { handleLines(std::move(lines)); });
                    },
                    [](int descriptor) { debug("guest connected (fd=" + std::to_string(descriptor) + ")"); },
                    [](GuestConnection::Ending ending) {
                      if (ending == GuestConnection::Ending::inputRefused) debug("buffer overflow \u2014 disconnecting");
                      else debug("connection closed");
                    }}) {
  debug("init: setting up vsock listener on port " + std::to_string(vsockPort));
}

// The channel closes while all members still exist. self_ goes afterwards, and from then on
// callbacks still pending fail to lock it and return.
CredentialBridge::~CredentialBridge() { stop(); }

void CredentialBridge::stop() {
  // The destructor calls stop() again after an explicit stop; this check keeps the second call out
  // of the log.
  if (listener_.isListening()) debug("stop");
  listener_.stop();
}

// Takes the raw JSON value so that callers need no type check of their own; get_ref would throw on
// a value that is not a string. The text has to be a bare host name, since it is compared with the
// active tab's host and used as a lookup key.
bool CredentialBridge::isValidDomain(const nlohmann::json& domain) {
  if (!domain.is_string()) return false;
  const std::string& text = domain.get_ref<const std::string&>();
  if (text.empty() || text.find_first_of("/:@?#\\* ") != std::string::npos || credential_line::holdsControlCharacter(text)) return false;
  // A dot is needed, but not at either end: "a.b" passes, while "localhost", ".example.com" and
  // "example.com." fail.
  if (text.find('.') == std::string::npos || text.front() == '.' || text.back() == '.') return false;
  // Counted as user-perceived characters.
  return unicode::characters(text).size() <= kMaxDomainCharacters;
}

void CredentialBridge::handleLines(std::vector<std::string> lines) {
  // Lines that arrive together are handled back to back. If the first one is left waiting for a
  // sheet, the ones after it are answered "busy" or "rate_limited" rather than queued.
  for (const auto& line : lines) handleMessage(line);
}

void CredentialBridge::handleMessage(const std::string& line) {
  auto parsed = credential_line::parseRequestLine(line);
  if (!parsed) {
    debug("invalid message");
    return;
  }
  const nlohmann::json* message = &parsed->message;
  const std::string* type = &parsed->type;
  // Copies the type and ID because the parsed line ends with this method, while the reply may be
  // sent much later. The generation is taken now, as the guest may have reconnected by then.
  Request request{parsed->type, parsed->requestId, listener_.generation()};
  debug("received: " + parsed->type + " requestId=" + parsed->requestId);
  // Comes before the busy check, so a request refused as "busy" has already used its type's slot:
  // a second fill within the same second gets "rate_limited", not "busy" again.
  if (isRateLimited(*type)) return sendError(request, *type + "_response", "rate_limited");
  if (requestInFlight_) return sendError(request, *type + "_response", "busy");

  const std::string& t = *type;
  bool passkey = t == "passkey_create" || t == "passkey_get";
  bool password = t == "password_get" || t == "password_fill" || t == "password_save";
  // An unknown type belongs to neither group, so the feature switches do not affect it and it
  // falls through to "unknown_type" below.
  if ((passkey && !enablePasskeys) || (password && !enablePasswords))
    return sendError(request, t + "_response", "disabled");
  if (t == "passkey_create") return handlePasskeyCreate(*message, request);
  if (t == "passkey_get") return handlePasskeyGet(*message, request);
  if (t == "password_get") return handlePasswordGet(*message, request);
  if (t == "password_fill") return handlePasswordFill(*message, request);
  if (t == "password_save") return handlePasswordSave(*message, request);
  debug("unknown type: " + t);
  // The reply type is fixed here, but an unknown type refused earlier gets its own name back:
  // "mystery" yields "mystery_response" when rate limited and "unknown_response" when it gets this
  // far.
  sendError(request, "unknown_response", "unknown_type");
}

bool CredentialBridge::isRateLimited(const std::string& type) {
  auto known = std::find(kRequestTypes.begin(), kRequestTypes.end(), type);
  // The index is 0 to 4 for a known type, for example 2 for "password_get". For any other, find
  // returns the end, which gives 5, the additional slot at the end of lastRequestTime_.
  auto& last = lastRequestTime_[std::size_t(known - kRequestTypes.begin())];  // the shared bucket when unknown
  auto now = mainExecutor_.now();
  if (last && now - *last < kRateInterval) {
    debug("rate limited: " + type);
    return true;
  }
  // Only an accepted request moves the time, so refused attempts do not prolong the wait: accepted
  // at 0 s, refused at 0.6 s, accepted again at 1.0 s.
  last = now;
  return false;
}

// Asked anew for each sheet, because a window can close between requests. The provider's answer is
// used as given; only the stored window_ is checked for existence here.
std::optional<WindowHandle> CredentialBridge::resolveWindow() const {
  if (windowProvider) {
    if (auto provided = windowProvider()) return provided;
  }
  if (window_ && sheets_.windowExists(*window_)) return window_;
  return std::nullopt;
}

// Sends one reply line, or drops it if the connection has changed: a request from generation 1
// gets no answer once the listener is at generation 2. Callers still have to clear
// requestInFlight_ themselves, as a dropped reply is not reported to them.
void CredentialBridge::sendResponse(const Request& request, nlohmann::json reply) {
  // Only to the connection that asked.
  if (!listener_.isConnected() || listener_.generation() != request.generation) return;
  std::string line;
  try {
    // dump throws when a string, such as a stored user name or password, is not valid UTF-8. The
    // exception is caught here so that the caller goes on to finish its request.
    line = reply.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // dump without indentation writes no line breaks and escapes those inside strings, so this is
  // the only line feed and marks the end of the message.
  line.push_back('\n');
  listener_.send(std::move(line));
}

void CredentialBridge::sendError(const Request& request, const std::string& replyType, const std::string& error) {
  sendResponse(request, {{"type", replyType}, {"requestId", request.id}, {"success", false}, {"error", error}});
}

void CredentialBridge::declined() {
  // The third decline brings the count to 3 and triggers the offer. The count is reset first, so
  // the next offer takes three more declines, even if no window was found to show this one.
  if (++consecutiveDenials_ >= kDeclinesBeforeKillOffer) {
    consecutiveDenials_ = 0;
    offerKillSession();
  }
}

void CredentialBridge::offerKillSession() {
  auto window = resolveWindow();
  if (!window) return;
  // Locking this keeps only the small cell holding the bridge's address alive, not the bridge. It
  // serves as a check that the bridge still exists, which relies on the callback running on the
  // main sequence.
  std::weak_ptr<CredentialBridge*> weak = self_;
  sheets_.beginSheet(CredentialSheet::suspiciousRequests(), *window, [weak](std::size_t button) {
    auto self = weak.lock();
    // Button 0 is "Close Session"; any other answer leaves the session open.
    if (!self || button != 0) return;
    if ((*self)->onKillSession) (*self)->onKillSession();
  });
}

std::shared_ptr<SystemPasswordManager> CredentialBridge::passwordManager() {
  // A manager whose session ended is dropped; the next lookup asks again.
  if (icloudBridge && !icloudBridge->isEstablished()) icloudBridge.reset();
  return icloudBridge;
}

// Passwords.

void CredentialBridge::handlePasswordGet(const nlohmann::json& message, const Request& request) {
  const std::string replyType = "password_get_response";
  auto domainValue = message.find("domain");
  if (domainValue == message.end() || !isValidDomain(*domainValue)) return sendError(request, replyType, "invalid_params");
  std::string domain = domainValue->get<std::string>();
  // Login names only for the page the user is looking at.
  auto activeHost = activeTabHost ? activeTabHost() : std::nullopt;
  // Both sides are lowercased, so a tab at "Example.COM" matches a request for "example.com". With
  // no active tab, or no activeTabHost set, the request is refused. The guest gets the same
  // "no_credentials" as for a site without logins; only the log tells them apart.
  if (!activeHost || asciiLowercase(*activeHost) != asciiLowercase(domain)) {
    debug("password_get for " + domain + ": not the active tab's host");
    return sendError(request, replyType, "no_credentials");
  }
  // Set before the manager is asked for, so that other requests are answered "busy" while it
  // connects. answerLoginNames clears it once the reply is made.
  requestInFlight_ = true;
  if (!passwordManager() && onConnectICloudPasswords) {
    std::weak_ptr<CredentialBridge*> weak = self_;
    // The request stays open until this callback is called, so onConnectICloudPasswords has to
    // call it in every case, with null when there is no manager. The keychain alone then answers.
    onConnectICloudPasswords([weak, domain, request](std::shared_ptr<SystemPasswordManager> manager) {
      auto self = weak.lock();
      if (!self) return;
      (*self)->icloudBridge = std::move(manager);
      (*self)->answerLoginNames(domain, request);
    });
    return;
  }
  answerLoginNames(domain, request);
}

// Gathers names in two steps, first from the manager if there is one, then from the keychain, and
// sends one combined list. Expects requestInFlight_ to be set and clears it at the end.
void CredentialBridge::answerLoginNames(const std::string& domain, const Request& request) {
  auto reply = [this, domain, request](std::vector<ICloudCredentialEntry> fromManager) {
    withStore<SavedLogins>(
        [domain](SavedPasswordStore& store) { return store.search(domain); },
        [domain, request, fromManager = std::move(fromManager)](CredentialBridge& bridge,
                                                                 std::optional<SavedLogins> saved) {
          nlohmann::json list = nlohmann::json::array();
          for (const auto& entry : fromManager) list.push_back({{"username", entry.username}, {"source", "icloud"}});
          // A failed keychain read counts as an empty list, so the manager's names are still sent.
          // Names are not merged: "carol" and "alice" from the manager with "alice" and "bob" from
          // the keychain give four entries. The password is read but stays out of the reply.
          for (const auto& [account, password] : saved.value_or(SavedLogins{})) {
            list.push_back({{"username", account}, {"source", "local"}});
          }
          debug("password_get for " + domain + ": " +
                (list.empty() ? std::string("no credentials") : std::to_string(list.size()) + " credential(s)"));
          if (list.empty()) bridge.sendError(request, "password_get_response", "no_credentials");
          else
            bridge.sendResponse(request, {{"type", "password_get_response"},
                                          {"requestId", request.id},
                                          {"success", true},
                                          {"credentials", std::move(list)}});
          bridge.requestInFlight_ = false;
        });
  };
  auto manager = passwordManager();
  if (!manager) return reply({});
  std::weak_ptr<CredentialBridge*> weak = self_;
  manager->getLoginNames(domain, [weak, reply](std::vector<ICloudCredentialEntry> entries) {
    // reply holds a plain this, so it may run only after the bridge is known to exist.
    if (weak.lock()) reply(std::move(entries));
  });
}

void CredentialBridge::handlePasswordFill(const nlohmann::json& message, const Request& request) {
  const std::string replyType = "password_fill_response";
  auto domainValue = message.find("domain");
  auto username = credential_line::loginName(message, "username");
  if (domainValue == message.end() || !isValidDomain(*domainValue) || !username)
    return sendError(request, replyType, "invalid_params");
  auto window = resolveWindow();
  if (!window) return sendError(request, replyType, "no_window");
  std::string domain = domainValue->get<std::string>();
  requestInFlight_ = true;
  std::weak_ptr<CredentialBridge*> weak = self_;
  // No password is looked up until the user presses button 0. The callback copies the names
  // because message does not outlive this call.
  sheets_.beginSheet(CredentialSheet::fill(domain, *username), *window,
                     [weak, domain, username = *username, request, replyType](std::size_t button) {
                       auto self = weak.lock();
                       if (!self) return;
                       CredentialBridge& bridge = **self;
                       if (button == 0) return bridge.fillApprovedPassword(domain, username, request);
                       // Cleared before declined(), which may open the offer to close the session;
                       // that sheet does not count as a request in flight.
                       bridge.requestInFlight_ = false;
                       bridge.declined();
                       bridge.sendError(request, replyType, "user_cancelled");
                     });
}

// Call only after the user has approved the fill. The manager is asked first and the keychain is
// the fallback: if both hold "carol", the manager's password is sent, and an account it does not
// know is looked up in the keychain.
void CredentialBridge::fillApprovedPassword(const std::string& domain, const std::string& username,
                                            const Request& request) {
  auto manager = passwordManager();
  if (!manager) return fillFromKeychain(domain, username, request);
  std::weak_ptr<CredentialBridge*> weak = self_;
  manager->getPassword(domain, username, [weak, domain, username, request](std::optional<std::string> password) {
    auto self = weak.lock();
    if (!self) return;
    CredentialBridge& bridge = **self;
    if (!password) return bridge.fillFromKeychain(domain, username, request);
    bridge.succeeded();
    debug("password_fill for " + domain + "/" + username + ": ok");
    bridge.sendResponse(request, {{"type", "password_fill_response"},
                                  {"requestId", request.id},
                                  {"success", true},
                                  {"username", username},
                                  {"password", *password}});
    bridge.requestInFlight_ = false;
  });
}

void CredentialBridge::fillFromKeychain(const std::string& domain, const std::string& username,
                                        const Request& request) {
  withStore<SavedLogins>(
      [domain](SavedPasswordStore& store) { return store.search(domain); },
      [domain, username, request](CredentialBridge& bridge, std::optional<SavedLogins> found) {
        auto saved = found.value_or(SavedLogins{});
        // The name has to match exactly, including case. A failed read leaves saved empty and ends
        // in "no_credentials" too, which neither adds to the declines nor resets them.
        auto match =
            std::find_if(saved.begin(), saved.end(), [&](const auto& pair) { return pair.first == username; });
        if (match == saved.end()) {
          bridge.sendError(request, "password_fill_response", "no_credentials");
        } else {
          bridge.succeeded();
          debug("password_fill for " + domain + "/" + username + ": ok");
          bridge.sendResponse(request, {{"type", "password_fill_response"},
                                        {"requestId", request.id},
                                        {"success", true},
                                        {"username", match->first},
                                        {"password", match->second}});
        }
        bridge.requestInFlight_ = false;
      });
}

// Runs job on the keychain worker and hands its result to done through the main executor. A
// failure arrives as an empty optional, so done has to handle that. Once the listener has stopped,
// done runs before this call returns; if the bridge is destroyed meanwhile, done does not run at
// all.
template <class T>
void CredentialBridge::withStore(std::function<T(SavedPasswordStore&)> job,
                                 std::function<void(CredentialBridge&, std::optional<T>)> done) {
  // Stopped: no reply can go anywhere, so the keyring is not asked.
  if (!listener_.isListening()) return done(*this, std::nullopt);
  std::weak_ptr<CredentialBridge*> weak = self_;
  // The job gets its own copy of store_ and runs away from the main sequence, so it should capture
  // values and not the bridge.
  KeychainWorker::shared().run<T>(
      mainExecutor_,
      [store = store_, job = std::move(job)]() mutable -> Result<T, KeychainFailure> { return job(store); },
      [weak, done = std::move(done)](Result<T, KeychainFailure> result) {
        auto self = weak.lock();
        if (!self) return;  // stopped: the reply would go nowhere
        // Logged even without the debug switch, since done sees only an empty result and cannot
        // tell why the keychain failed.
        if (!result) logLine("CredentialBridge", "keychain: " + result.error().detail);
        done(**self, result ? std::optional<T>(std::move(result.value())) : std::nullopt);
      });
}

void CredentialBridge::handlePasswordSave(const nlohmann::json& message, const Request& request) {
  const std::string replyType = "password_save_response";
  auto window = resolveWindow();
  if (!window) return sendError(request, replyType, "no_window");
  auto domainValue = message.find("domain");
  auto username = credential_line::loginName(message, "username");
  auto password = nonEmptyString(message, "password");
  if (domainValue == message.end() || !isValidDomain(*domainValue) || !username || !password)
    return sendError(request, replyType, "invalid_params");
  std::string domain = domainValue->get<std::string>();
  requestInFlight_ = true;
  std::weak_ptr<CredentialBridge*> weak = self_;
  sheets_.beginSheet(
      CredentialSheet::save(domain, *username), *window,
      [weak, domain, username = *username, password = *password, request, replyType](std::size_t button) {
        auto self = weak.lock();
        if (!self) return;
        CredentialBridge& bridge = **self;
        // Unlike a fill, a save stops being in flight when the sheet is answered, not when the
        // write ends, so another request can be accepted while the write is still queued.
        bridge.requestInFlight_ = false;
        if (button != 0) {
          bridge.declined();
          return bridge.sendError(request, replyType, "user_cancelled");
        }
        // The approval itself resets the declines, whether or not the write then works.
        bridge.succeeded();
        // The keychain worker runs calls in order: a request after this one
        // finds the password saved.
        bridge.withStore<bool>(
            [domain, username, password](SavedPasswordStore& store) { return store.save(domain, username, password); },
            [domain, username, request, replyType](CredentialBridge& bridge, std::optional<bool> stored) {
              // A failed keychain call and a save that returns false look the same to the guest:
              // "success" is false, with no "error" code.
              bool saved = stored.value_or(false);
              debug("password_save for " + domain + "/" + username + ": " + (saved ? "true" : "false"));
              bridge.sendResponse(request, {{"type", replyType}, {"requestId", request.id}, {"success", saved}});
            });
      });
}

// Passkeys.

std::shared_ptr<PasskeyProvider> CredentialBridge::makeProvider(WindowHandle window) {
  std::shared_ptr<PasskeyProvider> provider = passkeyProviders_ ? passkeyProviders_(window) : nullptr;
  // Covers both a missing factory and one that returns null. The request then fails through the
  // usual callback, not as a cancellation, so it does not count as a decline.
  if (!provider) provider = std::make_shared<UnavailablePasskeyProvider>();
  return provider;
}

// Has to be the last step of a passkey callback. Moving activeProvider_ out leaves it null, so a
// new request can store its own provider before the posted task drops the old one.
void CredentialBridge::releaseProvider() {
  // The provider is still on the stack (its completion runs): let it go later.
  if (auto provider = std::move(activeProvider_)) mainExecutor_.post([provider] {});
  requestInFlight_ = false;
}

void CredentialBridge::handlePasskeyCreate(const nlohmann::json& message, const Request& request) {
  const std::string replyType = "passkey_create_response";
  auto window = resolveWindow();
  if (!window) return sendError(request, replyType, "no_window");
  auto rp = message.find("rp");
  auto user = message.find("user");
  std::optional<std::string> rpId = rp != message.end() ? stringMember(*rp, "id") : std::nullopt;
  std::optional<std::string> userId = user != message.end() ? base64Member(*user, "id") : std::nullopt;
  std::optional<std::string> userName = user != message.end() ? stringMember(*user, "name") : std::nullopt;
  auto challenge = base64Member(message, "challenge");
  if (!rpId || !userId || !userName || !challenge) return sendError(request, replyType, "invalid_params");
  // user can be dereferenced here because userName was found in it.
  std::string displayName = stringMember(*user, "displayName").value_or(*userName);
  std::string origin = stringMember(message, "origin").value_or("https://" + *rpId);

  activeProvider_ = makeProvider(*window);
  // Set before the call because a provider may finish inside it, as the unavailable one does. Set
  // afterwards, the flag would stay on with nothing left to clear it.
  requestInFlight_ = true;
  std::weak_ptr<CredentialBridge*> weak = self_;
  // This second reference keeps the provider alive for the whole call, even if its callback runs
  // at once and empties activeProvider_.
  std::shared_ptr<PasskeyProvider> provider = activeProvider_;
  provider->createPasskey(
      *rpId, origin, *challenge, *userId, *userName, displayName,
      [weak, request, replyType](Result<PasskeyCreateResult, PasskeyFailure> result) {
        auto self = weak.lock();
        if (!self) return;
        CredentialBridge& bridge = **self;
        if (result) {
          bridge.succeeded();
          // The provider's strings are sent unchanged, so they have to be text already. Incoming
          // values differ: the challenge and user ID are decoded from Base64 before the provider
          // gets them.
          bridge.sendResponse(request, {{"type", replyType},
                                        {"requestId", request.id},
                                        {"success", true},
                                        {"credentialId", result->credentialId},
                                        {"attestationObject", result->attestationObject},
                                        {"clientDataJSON", result->clientDataJSON}});
        } else if (result.error().cancelled) {
          bridge.declined();
          bridge.sendError(request, replyType, "user_cancelled");
        } else {
          debug("passkey_create: failed: " + result.error().description);
          bridge.sendError(request, replyType, "failed");
        }
        bridge.releaseProvider();
      });
}

void CredentialBridge::handlePasskeyGet(const nlohmann::json& message, const Request& request) {
  const std::string replyType = "passkey_get_response";
  auto window = resolveWindow();
  if (!window) return sendError(request, replyType, "no_window");
  auto rpId = stringMember(message, "rpId");
  auto challenge = base64Member(message, "challenge");
  if (!rpId || !challenge) return sendError(request, replyType, "invalid_params");
  std::vector<std::string> allowed;
  // One entry that is not an object discards the whole list, while an object with a missing or
  // malformed "id" is only skipped. Entries with the IDs "!!" and "AQ==" leave one ID, the byte
  // 0x01; an object followed by a bare string leaves none.
  if (auto list = message.find("allowCredentials");
      list != message.end() && list->is_array() &&
      std::all_of(list->begin(), list->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
    for (const auto& descriptor : *list) {
      if (auto id = base64Member(descriptor, "id")) allowed.push_back(std::move(*id));
    }
  }
  std::string origin = stringMember(message, "origin").value_or("https://" + *rpId);

  activeProvider_ = makeProvider(*window);
  requestInFlight_ = true;
  std::weak_ptr<CredentialBridge*> weak = self_;
  std::shared_ptr<PasskeyProvider> provider = activeProvider_;
  provider->getCredential(
      *rpId, origin, *challenge, allowed,
      [weak, request, replyType](Result<CredentialGetResult, PasskeyFailure> result) {
        auto self = weak.lock();
        if (!self) return;
        CredentialBridge& bridge = **self;
        if (result) {
          bridge.succeeded();
          nlohmann::json reply{{"type", replyType}, {"requestId", request.id}, {"success", true}};
          // The user may have chosen a saved password instead of a passkey. Only that reply has
          // "isPassword", which tells the guest which set of members to read.
          if (auto* passkey = std::get_if<PasskeyGetResult>(&*result)) {
            reply["credentialId"] = passkey->credentialId;
            reply["authenticatorData"] = passkey->authenticatorData;
            reply["signature"] = passkey->signature;
            reply["userHandle"] = passkey->userHandle;
            reply["clientDataJSON"] = passkey->clientDataJSON;
          } else {
            const auto& password = std::get<PasswordGetResult>(*result);
            reply["isPassword"] = true;
            reply["username"] = password.username;
            reply["password"] = password.password;
          }
          bridge.sendResponse(request, std::move(reply));
        } else if (result.error().cancelled) {
          bridge.declined();
          debug("passkey_get: cancelled");
          bridge.sendError(request, replyType, "user_cancelled");
        } else {
          debug("passkey_get: failed: " + result.error().description);
          // Failures other than a cancellation are reported as "no_credentials" here, whereas
          // creating a passkey answers "failed". The cause goes only to the debug log.
          bridge.sendError(request, replyType, "no_credentials");
        }
        bridge.releaseProvider();
      });
}

}  // namespace halcyte
