/*
 * A test derives from the fixture and writes request lines to the guest's end of the connection.
 * Bridge work on the main sequence advances as the helpers pump it, and replies are cut out of a
 * shared buffer and parsed. The doubles record what they were asked and answer from queues or maps
 * the test fills beforehand. The connection is made in the constructor, so a test body can send at
 * once. Settling between steps checks that no unexpected reply is waiting.
 */
#pragma once

// Shared by the credential channel's tests: a CredentialBridge on a
// socketpair device and the manual-clock main sequence, with the scripted
// alert presenter, an in-memory keychain that counts its calls, a scripted
// passkey provider and system password manager, and the guest's side of the
// connection.

#include <atomic>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/alert_sheet_presenter.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_socket_device.h"
#include "testing/memory_keychain.h"

namespace halcyte::testing {

// The debug switch is read once per process: on before any test runs.
inline const bool kCredentialDebugOn = [] {
  ::setenv("HALCYTE_DEBUG_KEYCHAIN", "", 1);
  // The value only gives the lambda something to initialise, so that setenv runs during static
  // initialisation.
  return true;
}();

inline constexpr WindowHandle kSessionWindow = 0x5e55;

// Counts the calls and passes them to the in-memory keychain, or to `real`
// (the Secret Service) when a test sets it.
class CountingKeychain final : public Keychain {
 public:
  // As in the other overrides, the call is counted before it is forwarded, so a failing call
  // counts too.
  Result<std::optional<std::string>, KeychainFailure> read(const std::string& s, const std::string& a) override {
    ++calls;
    return target().read(s, a);
  }
  Result<void, KeychainFailure> write(const std::string& s, const std::string& a, const std::string& v) override {
    ++calls;
    return target().write(s, a, v);
  }
  Result<void, KeychainFailure> writeWithLabel(const std::string& s, const std::string& a, const std::string& v,
                                               const std::string& label) override {
    ++calls;
    return target().writeWithLabel(s, a, v, label);
  }
  Result<void, KeychainFailure> remove(const std::string& s, const std::string& a) override {
    ++calls;
    return target().remove(s, a);
  }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& s) override {
    ++calls;
    return target().accounts(s);
  }
  Result<std::vector<std::string>, KeychainFailure> services(const std::string& prefix) override {
    ++calls;
    return target().services(prefix);
  }
  // Chosen afresh on every call: setting `real` redirects later calls but carries over nothing
  // already stored in `inner`.
  Keychain& target() { return real ? *real : static_cast<Keychain&>(inner); }
  MemoryKeychain inner;
  // Not owned, and a plain pointer that the worker thread reads: set it before the bridge uses the
  // keychain, and keep the target alive until it is done.
  Keychain* real = nullptr;
  std::atomic<int> calls{0};  // the keychain worker calls from its own thread
};

// Answers each operation with the next scripted outcome, at once or when the
// test releases it.
class ScriptedPasskeyProvider final : public PasskeyProvider {
 public:
  struct Call {
    std::string kind, rpId, origin, challenge, userId, userName, displayName;
    std::vector<std::string> allowed;
  };
  // Kept apart from the provider because the fixture's factory builds a new provider each time it
  // is called; sharing this state lets the script and the call log carry on across them.
  struct State {
    std::vector<Call> calls;
    std::deque<Result<PasskeyCreateResult, PasskeyFailure>> creates;
    std::deque<Result<CredentialGetResult, PasskeyFailure>> gets;
    // While true, an answer is parked in `held` until the test calls it. There is one slot, so
    // release an answer before the next operation, which would overwrite it.
    bool hold = false;
    std::function<void()> held;
  };
  explicit ScriptedPasskeyProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void createPasskey(const std::string& rpId, const std::string& origin, const std::string& challenge,
                     const std::string& userId, const std::string& userName, const std::string& displayName,
                     Done<PasskeyCreateResult> done) override {
    state_->calls.push_back({"create", rpId, origin, challenge, userId, userName, displayName, {}});
    // With no outcome scripted, the operation fails with a default PasskeyFailure. The outcome is
    // taken now, not at release, so scripting more while an answer is held does not change it.
    auto outcome = state_->creates.empty() ? Result<PasskeyCreateResult, PasskeyFailure>(fail(PasskeyFailure{}))
                                           : state_->creates.front();
    if (!state_->creates.empty()) state_->creates.pop_front();
    // Captured by value, since a held answer runs after this call has returned.
    finish([done, outcome] { done(outcome); });
  }
  void getCredential(const std::string& rpId, const std::string& origin, const std::string& challenge,
                     const std::vector<std::string>& allowed, Done<CredentialGetResult> done) override {
    state_->calls.push_back({"get", rpId, origin, challenge, {}, {}, {}, allowed});
    auto outcome = state_->gets.empty() ? Result<CredentialGetResult, PasskeyFailure>(fail(PasskeyFailure{}))
                                        : state_->gets.front();
    if (!state_->gets.empty()) state_->gets.pop_front();
    finish([done, outcome] { done(outcome); });
  }

 private:
  void finish(std::function<void()> answer) {
    // Without `hold`, the callback runs before the provider's method returns.
    if (state_->hold) state_->held = std::move(answer);
    else answer();
  }
  std::shared_ptr<State> state_;
};

class ScriptedPasswordManager final : public SystemPasswordManager {
 public:
  bool isEstablished() const override { return established; }
  void getLoginNames(const std::string& hostname,
                     std::function<void(std::vector<ICloudCredentialEntry>)> done) override {
    asked.push_back("names " + hostname);
    std::vector<ICloudCredentialEntry> entries;
    // Every scripted name is offered for whichever hostname was asked about; only `asked` shows
    // which one it was.
    for (const auto& name : names) entries.push_back({name, std::nullopt, hostname});
    done(entries);
  }
  void getPassword(const std::string& url, const std::string& username,
                   std::function<void(std::optional<std::string>)> done) override {
    asked.push_back("password " + url + " " + username);
    auto it = passwords.find(username);
    // The lookup goes by user name alone. With passwords {"ann": "pw"}, "ann" gets "pw" for any
    // url and "bob" gets nullopt.
    done(it == passwords.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  bool established = true;
  std::vector<std::string> names;
  std::map<std::string, std::string> passwords;
  std::vector<std::string> asked;
};

class CredentialChannelTest : public ::testing::Test {
 protected:
  CredentialChannelTest() {
    sheets_.openWindows.insert(kSessionWindow);
    // Read at each call, so a test can change activeHost_ midway, or reset it for no host.
    bridge_.activeTabHost = [this] { return activeHost_; };
    bridge_.onKillSession = [this] { ++kills_; };
    guest_ = connectGuest();
  }

  UniqueFd connectGuest() {
    auto guest = device_.connectFromGuest(CredentialBridge::vsockPort);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed connect yields an empty UniqueFd.
    EXPECT_TRUE(guest);
    main_.runPending();
    return guest ? std::move(*guest) : UniqueFd();
  }

  // Sends `line` (a line feed added) and returns the next `count` replies.
  std::vector<nlohmann::json> send(const std::string& line, std::size_t count = 1) {
    EXPECT_TRUE(sendAll(guest_, line + "\n"));
    return replies(count);
  }
  nlohmann::json ask(const nlohmann::json& request) {
    auto got = send(request.dump());
    return got.empty() ? nlohmann::json() : got.front();
  }

  // May return more than `count` if several lines arrive together. An unfinished line stays in
  // pending_ for the next call: `{"a":1}\n{"b"` gives one reply and keeps `{"b"`. That buffer is
  // shared by all connections, so finish reading one before passing another as `from`.
  std::vector<nlohmann::json> replies(std::size_t count, const UniqueFd* from = nullptr) {
    const UniqueFd& fd = from ? *from : guest_;
    std::vector<nlohmann::json> out;
    bool ok = pumpUntil(main_, [&] {
      pending_ += receive(fd, SIZE_MAX, 1);
      std::size_t feed;
      while ((feed = pending_.find('\n')) != std::string::npos) {
        // Throws on a reply that is not valid JSON, which fails the test.
        out.push_back(nlohmann::json::parse(pending_.substr(0, feed)));
        pending_.erase(0, feed + 1);
      }
      return out.size() >= count;
    });
    EXPECT_TRUE(ok) << "got " << out.size() << " of " << count << " replies";
    return out;
  }

  // Everything sent so far has been handled: a marker of an unknown type is
  // answered (and the clock moves on, so the marker's rate-limit bucket is
  // free again).
  void settle() {
    // A fresh id each time (sync1, sync2) tells this marker's reply from an earlier one.
    std::string id = "sync" + std::to_string(++syncs_);
    auto got = send(nlohmann::json{{"type", "__sync"}, {"requestId", id}}.dump());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["requestId"], id) << "an earlier line was answered: " << got[0];
    main_.advance(std::chrono::seconds(1));
  }

  // The whole reply a refused request should get, for comparing with ==; member order does not
  // matter.
  static nlohmann::json failure(const std::string& type, const std::string& id, const std::string& error) {
    return {{"type", type}, {"requestId", id}, {"success", false}, {"error", error}};
  }

  // Writes to `inner` directly, so it leaves keychain_.calls alone and is not seen by the bridge
  // while `real` is set.
  void savePassword(const std::string& domain, const std::string& user, const std::string& password) {
    ASSERT_TRUE(keychain_.inner.write(SavedPasswordStore::service(domain), user, password));
  }

  LogCapture log_;
  FakeMainExecutor main_;
  WorkerPool workers_{2};
  FakeSocketDevice device_;
  FakeAlertPresenter alerts_;
  AlertSheetPresenter sheets_{alerts_};
  CountingKeychain keychain_;
  std::shared_ptr<ScriptedPasskeyProvider::State> passkeys_ = std::make_shared<ScriptedPasskeyProvider::State>();
  std::optional<std::string> activeHost_ = "example.com";
  int kills_ = 0;
  // Declared after everything it refers to: members are built in this order and destroyed in
  // reverse, so the bridge goes before its services and executors.
  CredentialBridge bridge_{device_, kSessionWindow,
                           CredentialBridge::Services{
                               sheets_, keychain_,
                               [state = passkeys_](WindowHandle) {
                                 return std::make_shared<ScriptedPasskeyProvider>(state);
                               }},
                           main_, workers_};
  UniqueFd guest_;
  std::string pending_;
  int syncs_ = 0;
};

}  // namespace halcyte::testing
