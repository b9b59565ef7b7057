/*
 * Drives a password helper process through a handshake and then runs encrypted commands over it.
 * connect() chains asynchronous steps: hello, first key message, the code typed by the user, then
 * the proof, each continuing from the reply of the one before. Each request passes through
 * exchange(), which blocks on a worker queue and brings the reply back to the main sequence
 * through Link. Callbacks wait in pending_ by number, so whoever removes an entry first, the reply
 * or abandonExchanges(), is the one that answers it. Bridge members are touched on the main
 * sequence; the worker holds just its own references to the host and the link.
 */
#include "BrowserBridges/credentials/icloud_passwords_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "BrowserBridges/credentials/password_helper_debug.h"
#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"

namespace halcyte {
namespace {

// A stat that fails for whatever reason, a denied directory included, counts as absent. The file
// type and the execute permission are not looked at.
bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Absent covers a non-object, a missing member and a value of another type: "14" and 14.0 both
// give none. Callers compare the optional directly, and an empty optional differs from every
// number, so a missing STATUS never passes for 0.
std::optional<long long> integerMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// payload.PAKE of a reply: Base64 of the UTF-8 JSON text of an object.
enum class PakeState { missing, undecodable, ok };
// Writes `out` only on ok. The caller's object stays as it was in the other two states, which
// differ just in the line that afterMessage1 logs.
PakeState pakeOf(const nlohmann::json& reply, nlohmann::json& out) {
  auto payload = reply.find("payload");
  if (payload == reply.end() || !payload->is_object()) return PakeState::missing;
  auto pake = payload->find("PAKE");
  if (pake == payload->end() || !pake->is_string()) return PakeState::missing;
  auto bytes = base64Decode(pake->get_ref<const std::string&>());
  // The decoded bytes come from another process, so they are checked as UTF-8 before parsing, and
  // the parser is given a nesting limit.
  if (!bytes || !isValidUTF8(*bytes)) return PakeState::undecodable;
  auto object = parseOutsideJSON(*bytes, NativeMessagingHost::kMaxMessageNesting);
  if (object.is_discarded() || !object.is_object()) return PakeState::undecodable;
  out = std::move(object);
  return PakeState::ok;
}

// Spaces and tabs off both ends; line breaks stay.
std::string trimmedCode(const std::string& code) {
  // For " 24-68-13\t" first is 1 and last is 8, so substr(1, 8) gives the bare code. Text of
  // blanks alone gives an empty string, which afterCode treats as a cancelled prompt.
  auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = code.find_last_not_of(" \t");
  return code.substr(first, last - first + 1);
}

// The host is the domain itself or lies under it on a label boundary.
bool hostWithin(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  // The size test keeps the index from wrapping below zero. With domain "example.com" (11
  // characters), "login.example.com" (17) has its dot at index 5 and matches, while
  // "badexample.com" (14) has 'd' at index 2 and does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// How the worker's replies reach the bridge: only while it exists.
struct ICloudPasswordsBridge::Link {
  std::mutex mutex;
  MainExecutor* executor;          // guarded by mutex; null once the bridge is gone
  ICloudPasswordsBridge* bridge;   // main sequence only

  explicit Link(ICloudPasswordsBridge* owner) : executor(&owner->mainExecutor_), bridge(owner) {}
  static void post(const std::shared_ptr<Link>& link, std::function<void(ICloudPasswordsBridge&)> task) {
    // Held across the executor's post as well as the null check. The destructor takes the same
    // mutex to clear the pointer, so once it has done so no worker can still be calling an
    // executor that may be about to go.
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    // The task owns a reference to the link, so it can look at `bridge` even if the bridge was
    // destroyed between posting and running.
    link->executor->post([link, task = std::move(task)] {
      if (link->bridge) task(*link->bridge);
    });
  }
};

bool ICloudPasswordsBridge::isAvailable() { return fileExists(kHelperPath); }

ICloudPasswordsBridge::ICloudPasswordsBridge(MainExecutor& mainExecutor, PasswordCodePrompt& codePrompt,
                                             Options options)
    : mainExecutor_(mainExecutor),
      codePrompt_(codePrompt),
      options_(std::move(options)),
      link_(std::make_shared<Link>(this)) {}

ICloudPasswordsBridge::~ICloudPasswordsBridge() {
  stopHelper();  // ends a receive that still waits
  // These answers run after the bridge is gone, so a callback given to exchange() must not touch
  // `this` when its reply is none.
  abandonExchanges();
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

// Leaves host_ set; queued exchanges hold the same host and find it stopped. host_ is null until a
// first connect has started a helper.
void ICloudPasswordsBridge::stopHelper() {
  if (host_) host_->stop();
}

void ICloudPasswordsBridge::exchange(nlohmann::json request, std::function<void(std::optional<Reply>)> done) {
  // The queued work keeps its own reference, so a disconnect() that resets host_ cannot destroy
  // the host under a blocked receive.
  std::shared_ptr<NativeMessagingHost> host = host_;
  std::shared_ptr<Link> link = link_;
  const std::uint64_t id = ++lastExchange_;
  pending_.emplace(id, std::move(done));
  queue_.post([host, link, id, request = std::move(request)]() mutable {
    auto sent = host->send(request);
    // A failed send skips the wait and is delivered as an error reply, so callers handle both
    // kinds of transport failure in one place.
    auto reply = std::make_shared<Reply>(sent ? host->receive() : Reply(fail(sent.error())));
    Link::post(link, [id, reply](ICloudPasswordsBridge& bridge) {
      // An exchange the bridge abandoned meanwhile was answered then.
      auto found = bridge.pending_.find(id);
      if (found == bridge.pending_.end()) return;
      // Taken out of the map before it is called, because the callback may start another exchange
      // or end the session, and both change pending_. It also keeps abandonExchanges() from
      // answering this caller a second time.
      auto done = std::move(found->second);
      bridge.pending_.erase(found);
      done(std::move(*reply));
    });
  });
}

void ICloudPasswordsBridge::abandonExchanges() {
  // Each caller still gets its (empty) answer, later on the main sequence,
  // so that nothing waits for a reply that will never come.
  for (auto& [id, done] : std::exchange(pending_, {}))
    mainExecutor_.post([done = std::move(done)] { done(std::nullopt); });
}

// With `stop` false the helper keeps running until the next connect(), a disconnect() or the
// destructor stops it. connecting_ is cleared before `done` runs, so the callback may call
// connect() again at once.
void ICloudPasswordsBridge::connectFailed(const std::string& line, bool stop, std::function<void(bool)>& done) {
  passwordHelperDebug(line);
  if (stop) stopHelper();
  connecting_ = false;
  done(false);
}

void ICloudPasswordsBridge::connect(std::optional<WindowHandle> window, std::function<void(bool)> done) {
  // Answers without waiting: true on an established session, false while another attempt is still
  // under way. The second caller does not join that attempt.
  if (connecting_ || sessionEstablished_) {
    done(sessionEstablished_);
    return;
  }
  if (!fileExists(options_.helperPath)) {
    passwordHelperDebug("helper not found");
    done(false);
    return;
  }
  auto host = std::make_shared<NativeMessagingHost>(options_.helperPath, options_.extensionOrigin,
                                                    options_.replyDeadline);
  if (auto started = host->start(); !started) {
    passwordHelperDebug("connect failed: " + started.error().description());
    // host_ still names the helper of an earlier attempt here, if there was one; the new host was
    // never stored.
    stopHelper();
    done(false);
    return;
  }
  stopHelper();  // a helper of an earlier attempt
  host_ = std::move(host);
  connecting_ = true;
  ++attempt_;
  exchange({{"cmd", 14}}, [this, window, done = std::move(done)](std::optional<Reply> reply) mutable {
    // None means that the session was ended, possibly with the bridge itself, so only the captured
    // callback may be used here. disconnect() has already reset connecting_ in its case.
    if (!reply) return done(false);
    afterHello(std::move(*reply), window, std::move(done));
  });
}

void ICloudPasswordsBridge::afterHello(Reply reply, std::optional<WindowHandle> window,
                                       std::function<void(bool)> done) {
  if (!reply) return connectFailed("connect failed: " + reply.error().description(), true, done);
  auto cmd = integerMember(*reply, "cmd");
  if (!cmd) return connectFailed("unexpected hello response", false, done);
  if (*cmd == 9 || *cmd == 10)
    return connectFailed("passwords disabled or relogin needed (cmd=" + std::to_string(*cmd) + ")", false, done);
  if (*cmd != 14) return connectFailed("unexpected cmd " + std::to_string(*cmd) + " from hello", false, done);
  if (auto caps = reply->find("capabilities"); caps != reply->end() && caps->is_object()) capabilities_ = *caps;

  srp_ = SRPClient::create();
  if (!srp_) return connectFailed("connect failed: the random generator failed", true, done);
  auto base64 = capabilities_.find("shouldUseBase64");
  // Only a JSON true switches this on; a missing member or a number such as 1 leaves it off. Both
  // settings must be in place before initialMessage() is built below.
  srp_->shouldUseBase64 = base64 != capabilities_.end() && base64->is_boolean() && base64->get<bool>();
  srp_->protocolVersion = int(integerMember(capabilities_, "secretSessionVersion").value_or(0));

  // The message travels as JSON text inside the string member "msg", so it is built as a string
  // here and not nested as an object.
  std::string m0 = "{\"QID\":\"m0\",\"PAKE\":\"" + srp_->initialMessage() + "\",\"HSTBRSR\":\"" + kBrowserName + "\"}";
  exchange({{"cmd", 2}, {"msg", m0}}, [this, window, done = std::move(done)](std::optional<Reply> reply) mutable {
    if (!reply) return done(false);
    afterMessage1(std::move(*reply), window, std::move(done));
  });
}

void ICloudPasswordsBridge::afterMessage1(Reply reply, std::optional<WindowHandle> window,
                                          std::function<void(bool)> done) {
  if (!reply) return connectFailed("connect failed: " + reply.error().description(), true, done);
  nlohmann::json message1;
  switch (pakeOf(*reply, message1)) {
    case PakeState::missing: return connectFailed("no PAKE in msg1 response", false, done);
    case PakeState::undecodable: return connectFailed("failed to decode PAKE msg1", false, done);
    case PakeState::ok: break;
  }
  std::shared_ptr<Link> link = link_;
  std::uint64_t attempt = attempt_;
  // connecting_ stays true while the prompt is open, so other connect() calls get false meanwhile.
  // The callback captures the link instead of `this`, as the prompt may answer after the bridge is
  // gone. A matching attempt number also means that no disconnect() has cleared srp_.
  codePrompt_.requestCode(window, [link, attempt, message1 = std::move(message1),
                                   done = std::move(done)](std::optional<std::string> code) mutable {
    // The alert answers on the main sequence; the bridge may be gone, or
    // the attempt given up: the caller still hears that it failed.
    if (!link->bridge || link->bridge->attempt_ != attempt) return done(false);
    link->bridge->afterCode(std::move(code), std::move(message1), std::move(done));
  });
}

void ICloudPasswordsBridge::afterCode(std::optional<std::string> code, nlohmann::json message1,
                                      std::function<void(bool)> done) {
  // A dismissed prompt and a blank code end the same way: the helper is stopped and the caller
  // gets false.
  std::string typed = code ? trimmedCode(*code) : std::string();
  if (typed.empty()) return connectFailed("user cancelled PIN entry", true, done);
  srp_->pin = std::move(typed);
  auto m2 = srp_->processMessage1(message1);
  if (!m2) return connectFailed("connect failed: " + m2.error().description(), true, done);
  std::string text = "{\"QID\":\"m2\",\"PAKE\":\"" + *m2 + "\"}";
  exchange({{"cmd", 2}, {"msg", text}}, [this, done = std::move(done)](std::optional<Reply> reply) mutable {
    if (!reply) return done(false);
    afterMessage3(std::move(*reply), std::move(done));
  });
}

void ICloudPasswordsBridge::afterMessage3(Reply reply, std::function<void(bool)> done) {
  if (!reply) return connectFailed("connect failed: " + reply.error().description(), true, done);
  auto cmd = integerMember(*reply, "cmd");
  if (cmd && (*cmd == 9 || *cmd == 10))
    return connectFailed("session rejected (cmd=" + std::to_string(*cmd) + ")", true, done);
  nlohmann::json message3;
  // A missing cmd counts as different from 2. message3 is filled by the second test, which runs
  // only when the first has passed.
  if (cmd != 2 || pakeOf(*reply, message3) != PakeState::ok)
    return connectFailed("session not confirmed: unexpected m2 response", true, done);
  // The flag that lets command() send is set only after this check accepts the helper's message; a
  // well-formed reply alone is not enough.
  if (auto accepted = srp_->processMessage3(message3); !accepted)
    return connectFailed("connect failed: " + accepted.error().description(), true, done);
  sessionEstablished_ = true;
  connecting_ = false;
  passwordHelperDebug("session established");
  done(true);
}

void ICloudPasswordsBridge::disconnect() {
  sessionEstablished_ = false;
  connecting_ = false;
  ++attempt_;  // late replies of the old session find nothing to do
  // Must come before host_.reset(): the worker may hold its own reference while blocked in
  // receive, so dropping ours would not wake it.
  stopHelper();
  abandonExchanges();
  host_.reset();
  srp_.reset();
}

void ICloudPasswordsBridge::sessionLost() {
  // State is cleared before the owner is told, so the handler already sees isEstablished() as
  // false. Other commands under way get their empty answers from later main-sequence tasks.
  disconnect();
  if (onSessionLost) onSessionLost();
}

// Prefers the "Entries" array, even an empty one, but only if every element is an object. One
// stray element makes the whole array ignored, and the "Entry_" members are collected instead,
// skipping those that are not objects.
ICloudPasswordsBridge::Entries ICloudPasswordsBridge::entriesOf(const nlohmann::json& answer) {
  Entries entries;
  if (auto list = answer.find("Entries"); list != answer.end() && list->is_array() &&
                                          std::all_of(list->begin(), list->end(), [](auto& e) { return e.is_object(); })) {
    entries.assign(list->begin(), list->end());
    return entries;
  }
  std::map<std::string, const nlohmann::json*> sorted;  // whole names in string order: Entry_10 before Entry_2
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (it.key().starts_with("Entry_") && it->is_object()) sorted[it.key()] = &*it;
  }
  for (auto& [name, entry] : sorted) entries.push_back(*entry);
  return entries;
}

void ICloudPasswordsBridge::command(int cmd, const char* qid, const nlohmann::json& commandObject,
                                    std::optional<std::string> url, const char* operation,
                                    std::function<void(std::optional<nlohmann::json>)> done) {
  // Commands outside an established session are answered with none immediately, within the call,
  // and nothing is sent.
  if (!sessionEstablished_ || !host_ || !srp_) {
    done(std::nullopt);
    return;
  }
  std::string errorLine = std::string(operation) + " error: ";
  auto smsg = srp_->createSMSG(commandObject.dump());
  if (!smsg) {
    passwordHelperDebug(errorLine + smsg.error().description());
    done(std::nullopt);
    return;
  }
  // The request carries its payload as dumped JSON text, whereas the reply's payload is expected
  // as an object below.
  nlohmann::json request{{"cmd", cmd}, {"tabId", 0}, {"frameId", 0},
                         {"payload", nlohmann::json{{"QID", qid}, {"SMSG", *smsg}}.dump()}};
  if (url) request["url"] = *url;
  exchange(std::move(request), [this, errorLine, done = std::move(done)](std::optional<Reply> answered) mutable {
    if (!answered) return done(std::nullopt);  // the session ended first
    Reply& reply = *answered;
    // Only a transport error ends the session. A reply that is malformed or cannot be decrypted
    // fails this one command and leaves the session up for the next.
    if (!reply) {
      passwordHelperDebug(errorLine + reply.error().description());
      // A helper that died or stays silent cannot carry this session on.
      sessionLost();
      // The owner may have reacted to sessionLost() by now, so just the captured callback is used
      // from here on.
      done(std::nullopt);
      return;
    }
    auto payload = reply->find("payload");
    if (payload == reply->end() || !payload->is_object()) return done(std::nullopt);
    auto smsg = payload->find("SMSG");
    if (smsg == payload->end() || !(smsg->is_string() || smsg->is_object())) return done(std::nullopt);
    // The helper may send SMSG as text or as a nested object; parseSMSG takes text, so an object
    // is dumped back first.
    std::string text = smsg->is_string() ? smsg->get<std::string>() : smsg->dump();
    if (!srp_) return done(std::nullopt);
    auto plaintext = srp_->parseSMSG(text);
    if (!plaintext) {
      passwordHelperDebug(errorLine + plaintext.error().description());
      return done(std::nullopt);
    }
    auto answer = parseOutsideJSON(*plaintext, NativeMessagingHost::kMaxMessageNesting);
    if (answer.is_discarded() || !answer.is_object()) return done(std::nullopt);
    done(std::move(answer));
  });
}

void ICloudPasswordsBridge::getLoginNames(const std::string& hostname,
                                          std::function<void(std::vector<ICloudCredentialEntry>)> done) {
  nlohmann::json object{{"ACT", 5}, {"URL", hostname}};
  command(4, "CmdGetLoginNames4URL", object, hostname, "getLoginNames",
          [hostname, done = std::move(done)](std::optional<nlohmann::json> answer) {
            std::vector<ICloudCredentialEntry> result;
            if (!answer) return done(result);
            auto status = integerMember(*answer, "STATUS");
            // A missing or non-integer STATUS also lands here and is logged as nil or as its raw
            // JSON.
            if (status != 0) {
              auto it = answer->find("STATUS");
              passwordHelperDebug("getLoginNames status: " + (it == answer->end() ? "nil" : it->dump()));
              return done(result);
            }
            for (const auto& entry : entriesOf(*answer)) {
              auto user = entry.find("USR");
              if (user == entry.end() || !user->is_string()) continue;
              const std::string& username = user->get_ref<const std::string&>();
              if (username == "Passwords not saved") continue;
              // Drops logins of another domain. The filter applies only when the entry names its
              // domain as a string; entries without one are kept.
              if (auto hld = entry.find("highLevelDomain"); hld != entry.end() && hld->is_string() &&
                                                            !hostWithin(hostname, hld->get<std::string>())) {
                passwordHelperDebug("skipping entry for HLD " + hld->get<std::string>() + " \u2014 doesn't match " +
                                    hostname);
                continue;
              }
              std::vector<std::string> sites;
              if (auto list = entry.find("sites"); list != entry.end() && list->is_array()) {
                for (const auto& site : *list) {
                  if (site.is_string()) sites.push_back(site.get<std::string>());
                }
              }
              std::string domain = hostname;
              // The asked host is reported when the entry lists it or lists no sites; otherwise
              // the first site stands in. For login.example.com, sites one.com and
              // login.example.com give login.example.com, while one.com and two.com give one.com.
              if (!sites.empty() && std::find(sites.begin(), sites.end(), hostname) == sites.end()) domain = sites[0];
              result.push_back({username, std::nullopt, domain});
            }
            // The count and the login names only: never the decrypted text.
            std::string names;
            for (const auto& entry : result) names += (names.empty() ? "" : ", ") + entry.username;
            passwordHelperDebug("getLoginNames: " + std::to_string(result.size()) + " entries" +
                                (names.empty() ? "" : " (" + names + ")"));
            done(std::move(result));
          });
}

void ICloudPasswordsBridge::getPassword(const std::string& url, const std::string& username,
                                        std::function<void(std::optional<std::string>)> done) {
  nlohmann::json object{{"ACT", 2}, {"URL", url}, {"USR", username}};
  command(5, "CmdGetPassword4LoginName", object, url, "getPassword",
          [username, done = std::move(done)](std::optional<nlohmann::json> answer) {
            if (!answer || integerMember(*answer, "STATUS") != 0) return done(std::nullopt);
            for (const auto& entry : entriesOf(*answer)) {
              auto user = entry.find("USR");
              auto password = entry.find("PWD");
              // The answer may hold other accounts, so the name must match exactly; without this
              // test another login's password could be returned.
              if (user == entry.end() || !user->is_string() || user->get_ref<const std::string&>() != username)
                continue;
              // The helper's placeholder text must not be handed out as a password. The search
              // goes on, since a later entry for the same login may hold the real one.
              if (password == entry.end() || !password->is_string() || password->get<std::string>() == "Not Included")
                continue;
              return done(password->get<std::string>());
            }
            done(std::nullopt);
          });
}

void ICloudPasswordsBridge::savePassword(const std::string& url, const std::string& username,
                                         const std::string& password, std::function<void(bool)> done) {
  // The login to store goes in NURL, NUSR and NPWD, while URL, USR and PWD are sent as empty
  // strings. No outer url is passed to command(), so the request has no "url" member.
  nlohmann::json object{{"ACT", 4}, {"URL", ""},        {"USR", ""},         {"PWD", ""},
                        {"NURL", url}, {"NUSR", username}, {"NPWD", password}};
  command(6, "CmdSetPassword4LoginName_URL", object, std::nullopt, "savePassword",
          [done = std::move(done)](std::optional<nlohmann::json> answer) {
            // A failed exchange and an answer without an integer STATUS both become none, logged
            // as nil and reported as false.
            auto status = answer ? integerMember(*answer, "STATUS") : std::nullopt;
            passwordHelperDebug("savePassword status: " + (status ? std::to_string(*status) : std::string("nil")));
            done(status == 0);
          });
}

}  // namespace halcyte
