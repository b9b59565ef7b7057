#include "BrowserBridges/credentials/credential_bridge.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "BrowserBridges/credentials/credential_bridge_test_support.h"
#include "BrowserBridges/credentials/credential_request_line.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/secret_service_keychain.h"

namespace halcyte {
namespace {

using testing::CredentialChannelTest;
using testing::kSessionWindow;
using testing::sendAll;
using json = nlohmann::json;

json fill(const std::string& id, const std::string& domain = "example.com", const std::string& user = "alice") {
  return {{"type", "password_fill"}, {"requestId", id}, {"domain", domain}, {"username", user}};
}
json save(const std::string& id, const std::string& password = "pw", const std::string& domain = "example.com") {
  return {{"type", "password_save"}, {"requestId", id}, {"domain", domain}, {"username", "alice"},
          {"password", password}};
}
json get(const std::string& id, const std::string& domain = "example.com") {
  return {{"type", "password_get"}, {"requestId", id}, {"domain", domain}};
}

TEST(CredentialDomainRule, AcceptsHostNamesOnly) {
  std::string decomposed;  // "é" as e + combining acute: one character, three bytes
  for (int i = 0; i < 251; ++i) decomposed += "e\u0301";
  const std::pair<json, bool> cases[] = {
      {"example.com", true},       {"a.b", true},          {"sub.example.co.uk", true},
      {"example.com/", false},     {"user@example.com", false}, {"example.com:443", false},
      {"exa mple.com", false},     {"*.example.com", false},    {"localhost", false},
      {".example.com", false},     {"example.com.", false},     {"", false},
      {"a?b.com", false},          {"a#b.com", false},          {"a\\b.com", false},
      {"a\tb.com", false},         {"a\nb.com", false},         {"a\rb.com", false},
      {5, false},                  {json(), false},
      {std::string("example.com\0.x", 14), false},            {"a\x7f" "b.com", false},
      {"a\u0085b.com", false},                                {"\u00e9cole.fr", true},
      {std::string(249, 'a') + ".com", true},                  // 253 characters
      {std::string(250, 'a') + ".com", false},                 // 254
      {"a." + decomposed, true},                               // 253 characters, 755 bytes
      {"ab." + decomposed, false},
  };
  for (const auto& [domain, valid] : cases) EXPECT_EQ(CredentialBridge::isValidDomain(domain), valid) << domain;
}

// A request nests at most 16 levels; a deeper line is dropped as no request.
// What the log quotes of the guest is cut to its bound.
TEST_F(CredentialChannelTest, DropsDeepRequestsAndLogsTheGuestsTextCut) {
  auto nested = [](const std::string& id, int levels) {  // the object is one level, the rest arrays
    return R"({"type":"nothing","requestId":")" + id + R"(","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  ASSERT_TRUE(sendAll(guest_, nested("deep", 17) + "\n" + nested("deeper", 30000) + "\n"));
  settle();
  EXPECT_FALSE(log_.contains("requestId=deep"));
  EXPECT_EQ(send(nested("shallow", 16))[0], failure("unknown_response", "shallow", "unknown_type"));
  main_.advance(std::chrono::seconds(1));

  const std::string longId(100000, 'i');
  EXPECT_EQ(ask({{"type", "nothing"}, {"requestId", longId}})["requestId"], longId);
  std::istringstream lines(log_.text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), credential_line::kMaxLoggedBytes + 64) << line.substr(0, 80);
  }
  EXPECT_TRUE(log_.contains("received: nothing requestId=iiii"));
}

// Lines split over reads and joined in one read are handled in order; blank
// lines and lines that are not requests get no reply.
TEST_F(CredentialChannelTest, FramesLinesAndDropsWhatIsNotARequest) {
  std::string two = fill("1", "bad domain").dump() + "\n\n" + save("2", "pw", "x").dump() + "\n";
  std::string third = get("3", "other.example").dump();
  ASSERT_TRUE(sendAll(guest_, two + third.substr(0, 10)));
  auto first = replies(2);
  ASSERT_TRUE(sendAll(guest_, third.substr(10) + "\n"));
  auto last = replies(1);
  EXPECT_EQ(first[0], failure("password_fill_response", "1", "invalid_params"));
  EXPECT_EQ(first[1], failure("password_save_response", "2", "invalid_params"));
  EXPECT_EQ(last[0], failure("password_get_response", "3", "no_credentials"));

  for (const char* line : {"not json", "[1,2]", R"({"type":"password_get"})", R"({"type":"password_get","requestId":7})",
                           R"({"type":5,"requestId":"x"})", "{\"type\":\"password_get\",\"requestId\":\"\xff\"}", "\n"}) {
    ASSERT_TRUE(sendAll(guest_, std::string(line) + "\n"));
  }
  settle();
  EXPECT_TRUE(log_.contains("[CredentialBridge] invalid message"));
  EXPECT_TRUE(bridge_.isConnected());
}

// Pending input may reach 1 MiB (here a request padded with leading
// whitespace, its line feed the last byte); one byte more disconnects.
TEST_F(CredentialChannelTest, PendingInputIsCappedAtOneMebibyte) {
  std::string request = get("big", "other.example").dump();
  std::string line = std::string(CredentialBridge::kMaxPendingBytes - request.size() - 1, ' ') + request + "\n";
  std::thread flood([&] { sendAll(guest_, line); });
  auto reply = replies(1);
  flood.join();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], failure("password_get_response", "big", "no_credentials"));
  EXPECT_TRUE(bridge_.isConnected());

  std::thread over([&] { sendAll(guest_, std::string(CredentialBridge::kMaxPendingBytes + 1, ' ')); });
  EXPECT_TRUE(testing::peerClosed(guest_));
  over.join();
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return !bridge_.isConnected(); }));
  EXPECT_TRUE(log_.contains("[CredentialBridge] buffer overflow \u2014 disconnecting"));
}

// Every type has its own one-second bucket on the executor's steady clock;
// all unknown types share one. An interval of exactly 1.0 s passes.
TEST_F(CredentialChannelTest, RateLimitsPerTypeOnTheSteadyClock) {
  bridge_.enablePasswords = false;
  EXPECT_EQ(ask(fill("1")), failure("password_fill_response", "1", "disabled"));
  EXPECT_EQ(ask(fill("2")), failure("password_fill_response", "2", "rate_limited"));
  EXPECT_EQ(ask(get("3")), failure("password_get_response", "3", "disabled"));  // its own bucket
  EXPECT_EQ(ask({{"type", "mystery"}, {"requestId", "4"}}), failure("unknown_response", "4", "unknown_type"));
  EXPECT_EQ(ask({{"type", "mystery"}, {"requestId", "5"}}), failure("mystery_response", "5", "rate_limited"));
  // Unknown types share one bucket: a stream of new names cannot grow the table.
  EXPECT_EQ(ask({{"type", "other"}, {"requestId", "6"}}), failure("other_response", "6", "rate_limited"));
  main_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ask(fill("7")), failure("password_fill_response", "7", "rate_limited"));
  main_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ask(fill("8")), failure("password_fill_response", "8", "disabled"));
  EXPECT_EQ(ask({{"type", "other"}, {"requestId", "9"}}), failure("unknown_response", "9", "unknown_type"));
}

// The guards in order: rate limit, busy, switch, window, parameters (a save
// checks its window first, a fill its parameters).
TEST_F(CredentialChannelTest, GuardsAnswerInTheirOrder) {
  struct Case {
    json request;
    bool passwords = true, passkeys = true, window = true;
    std::string error;
  };
  const Case cases[] = {
      {fill("a"), false, true, true, "disabled"},
      {{{"type", "passkey_get"}, {"requestId", "b"}, {"rpId", "x.com"}, {"challenge", "AA=="}}, true, false, true,
       "disabled"},
      {save("c", "pw", "bad"), true, true, false, "no_window"},
      {fill("d", "bad"), true, true, false, "invalid_params"},
      {fill("e", "example.com", ""), true, true, true, "invalid_params"},
      {save("f", ""), true, true, true, "invalid_params"},
      {fill("g"), true, true, false, "no_window"},
      {{{"type", "passkey_create"}, {"requestId", "h"}}, true, true, false, "no_window"},
      {{{"type", "passkey_create"}, {"requestId", "i"}}, true, true, true, "invalid_params"},
  };
  for (const auto& c : cases) {
    bridge_.enablePasswords = c.passwords;
    bridge_.enablePasskeys = c.passkeys;
    if (c.window) sheets_.openWindows.insert(kSessionWindow);
    else sheets_.openWindows.clear();
    std::string type = c.request["type"];
    EXPECT_EQ(ask(c.request), failure(type + "_response", c.request["requestId"], c.error)) << c.request;
    main_.advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(alerts_.shown().empty());

  // Busy comes after the rate limit.
  sheets_.openWindows.insert(kSessionWindow);
  alerts_.holdSheets(true);
  EXPECT_EQ(send(fill("j").dump(), 0).size(), 0u);
  settle();
  ASSERT_EQ(alerts_.shown().size(), 1u);
  EXPECT_EQ(ask(fill("k")), failure("password_fill_response", "k", "busy"));
  EXPECT_EQ(ask(fill("l")), failure("password_fill_response", "l", "rate_limited"));
  EXPECT_EQ(ask(get("m")), failure("password_get_response", "m", "busy"));
  alerts_.answer(1);
  alerts_.answerHeldSheet();
  EXPECT_EQ(replies(1)[0], failure("password_fill_response", "j", "user_cancelled"));
}

// Login names only for the active tab's host: any other domain, or no tab,
// is "no_credentials" without asking the password manager or the keychain.
TEST_F(CredentialChannelTest, LoginNamesOnlyForTheActiveTab) {
  auto manager = std::make_shared<testing::ScriptedPasswordManager>();
  manager->names = {"carol", "alice"};
  int connects = 0;
  bridge_.onConnectICloudPasswords = [&](auto done) {
    ++connects;
    done(manager);
  };
  savePassword("example.com", "alice", "a-pw");
  savePassword("example.com", "bob", "b-pw");
  savePassword("other.example", "eve", "e-pw");
  keychain_.calls = 0;

  EXPECT_EQ(ask(get("1", "other.example")), failure("password_get_response", "1", "no_credentials"));
  main_.advance(std::chrono::seconds(1));
  activeHost_.reset();
  EXPECT_EQ(ask(get("2")), failure("password_get_response", "2", "no_credentials"));
  EXPECT_EQ(keychain_.calls, 0);
  EXPECT_EQ(connects, 0);

  activeHost_ = "Example.COM";
  main_.advance(std::chrono::seconds(1));
  json expected{{"type", "password_get_response"},
                {"requestId", "3"},
                {"success", true},
                {"credentials",
                 {{{"username", "carol"}, {"source", "icloud"}},
                  {{"username", "alice"}, {"source", "icloud"}},
                  {{"username", "alice"}, {"source", "local"}},
                  {{"username", "bob"}, {"source", "local"}}}}};
  EXPECT_EQ(ask(get("3")), expected);
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(log_.contains("[CredentialBridge] password_get for example.com: 4 credential(s)"));
  EXPECT_EQ(bridge_.consecutiveDenials(), 0);

  // A manager whose session ended is asked for again; none: the keychain alone.
  manager->established = false;
  bridge_.onConnectICloudPasswords = [&](auto done) {
    ++connects;
    done(nullptr);
  };
  main_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask(get("4"))["credentials"].size(), 2u);
  EXPECT_EQ(connects, 2);
  EXPECT_FALSE(bridge_.requestInFlight());
}

TEST_F(CredentialChannelTest, FillsAnApprovedLoginFromEitherSource) {
  auto manager = std::make_shared<testing::ScriptedPasswordManager>();
  manager->passwords = {{"carol", "c-pw"}};
  bridge_.icloudBridge = manager;
  savePassword("example.com", "alice", "a-pw");
  savePassword("example.com", "carol", "stale");
  struct Case {
    std::string user;
    std::size_t button;
    json reply;
  };
  const Case cases[] = {
      {"carol", 0, {{"success", true}, {"username", "carol"}, {"password", "c-pw"}}},  // the manager first
      {"alice", 0, {{"success", true}, {"username", "alice"}, {"password", "a-pw"}}},  // then the keychain
      {"nobody", 0, {{"success", false}, {"error", "no_credentials"}}},
      {"alice", 1, {{"success", false}, {"error", "user_cancelled"}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    alerts_.answer(c.button);
    json reply = c.reply;
    reply["type"] = "password_fill_response";
    reply["requestId"] = std::to_string(++id);
    EXPECT_EQ(ask(fill(std::to_string(id), "example.com", c.user)), reply) << c.user;
    main_.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(alerts_.shown().size(), 4u);
  const auto& sheet = alerts_.shown()[0];
  EXPECT_EQ(sheet.alert.messageText, "Fill password?");
  EXPECT_EQ(sheet.alert.informativeText, "The browser asks for your password for \u201cexample.com\u201d.\n\nAccount: carol");
  EXPECT_EQ(sheet.alert.buttons, (std::vector<std::string>{"Fill", "Cancel"}));
  EXPECT_EQ(sheet.window, reinterpret_cast<QWidget*>(kSessionWindow));
  EXPECT_FALSE(log_.contains("c-pw"));
  EXPECT_FALSE(log_.contains("a-pw"));
}

// A guest's name with a NUL (or another control character) never reaches
// the keyring, where the attribute would end at the NUL and name another
// account or site: saves and fills for such names are refused before any
// sheet, on the real Secret Service.
TEST_F(CredentialChannelTest, NamesWithControlCharactersNeverReachAnotherItem) {
  if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  SecretServiceKeychain keyring;
  keychain_.real = &keyring;
  std::string domain = "site-" + UUID::random().string() + ".test";
  for (char& c : domain) c = char(std::tolower(static_cast<unsigned char>(c)));
  activeHost_ = domain;
  const std::string service = SavedPasswordStore::service(domain);
  ASSERT_TRUE(keyring.write(service, "alice", "real-pw"));
  const std::string nul("\0.x", 3);
  auto saveAs = [&](const std::string& id, const std::string& site, const std::string& user) {
    return json{{"type", "password_save"}, {"requestId", id}, {"domain", site}, {"username", user}, {"password", "forged"}};
  };
  struct Case {
    const char* name;
    json request;
    std::string replyType;
  } cases[] = {
      {"save for a NUL-suffixed user", saveAs("1", domain, "alice" + nul), "password_save_response"},
      {"save for a NUL-suffixed domain", saveAs("2", domain + nul, "alice"), "password_save_response"},
      {"fill for a NUL-suffixed domain", fill("3", domain + nul, "alice"), "password_fill_response"},
      {"fill for a NUL-suffixed user", fill("4", domain, "alice" + nul), "password_fill_response"},
      {"save for a user with a line feed", saveAs("5", domain, "alice\n"), "password_save_response"},
  };
  for (const auto& c : cases) {
    alerts_.answer(0);  // a sheet, were one shown, would be approved
    EXPECT_EQ(ask(c.request), failure(c.replyType, c.request["requestId"], "invalid_params")) << c.name;
    main_.advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(alerts_.shown().empty());
  EXPECT_EQ(keyring.read(service, "alice").value(), "real-pw");
  EXPECT_EQ(keyring.accounts(service).value(), std::vector<std::string>{"alice"});
  EXPECT_FALSE(log_.contains("real-pw"));

  // The plain names still work against the same keyring.
  alerts_.answer(0);
  EXPECT_EQ(ask(fill("6", domain, "alice")),
            (json{{"type", "password_fill_response"}, {"requestId", "6"}, {"success", true}, {"username", "alice"},
                  {"password", "real-pw"}}));
  ASSERT_TRUE(keyring.remove(service, "alice"));
}

// Saving twice leaves one item with the second password; a refused save
// keeps the previous one and answers false.
TEST_F(CredentialChannelTest, SavesAfterApproval) {
  auto service = SavedPasswordStore::service("example.com");
  alerts_.answer(0);
  EXPECT_EQ(ask(save("1", "first")), (json{{"type", "password_save_response"}, {"requestId", "1"}, {"success", true}}));
  main_.advance(std::chrono::seconds(1));
  alerts_.answer(0);
  EXPECT_EQ(ask(save("2", "second"))["success"], true);
  EXPECT_EQ(keychain_.inner.itemCount(), 1u);
  EXPECT_EQ(keychain_.inner.read(service, "alice").value(), "second");

  keychain_.inner.failWrites = true;
  main_.advance(std::chrono::seconds(1));
  alerts_.answer(0);
  EXPECT_EQ(ask(save("3", "third")), (json{{"type", "password_save_response"}, {"requestId", "3"}, {"success", false}}));
  EXPECT_EQ(keychain_.inner.read(service, "alice").value(), "second");

  main_.advance(std::chrono::seconds(1));
  alerts_.answer(1);
  EXPECT_EQ(ask(save("4", "fourth")), failure("password_save_response", "4", "user_cancelled"));
  EXPECT_EQ(alerts_.shown().back().alert.buttons, (std::vector<std::string>{"Save", "Don\u2019t Save"}));
  EXPECT_FALSE(log_.contains("second"));
}

// Three declines without a success in between offer to close the session;
// the count then starts again.
TEST_F(CredentialChannelTest, RepeatedDeclinesOfferToCloseTheSession) {
  savePassword("example.com", "alice", "a-pw");
  struct Step {
    json request;
    std::size_t button;  // the consent sheet's answer
    bool offer;          // the suspicious-requests sheet follows
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"three cancels", {{fill("a"), 1, false}, {fill("b"), 1, false}, {fill("c"), 1, true}, {fill("d"), 1, false}}},
      {"a save in between",
       {{fill("a"), 1, false}, {fill("b"), 1, false}, {save("s"), 0, false}, {fill("c"), 1, false},
        {fill("d"), 1, false}}},
      {"no_credentials does not count",
       {{fill("a"), 1, false}, {fill("b"), 1, false}, {fill("n", "example.com", "nobody"), 0, false},
        {fill("c"), 1, true}}},
  };
  for (const auto& scenario : scenarios) {
    std::size_t before = alerts_.shown().size();
    int offers = 0;
    for (const auto& step : scenario.steps) {
      alerts_.answer(step.button);
      if (step.offer) alerts_.answer(1);  // "Keep Open"
      ask(step.request);
      main_.advance(std::chrono::seconds(1));
      if (alerts_.shown().back().alert.messageText == "Suspicious credential requests") ++offers;
    }
    EXPECT_EQ(offers, std::count_if(scenario.steps.begin(), scenario.steps.end(), [](auto& s) { return s.offer; }))
        << scenario.name;
    EXPECT_GT(alerts_.shown().size(), before);
    // Start the next scenario from zero.
    alerts_.answer(0);
    ask(save("reset"));
    main_.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(kills_, 0);

  // "Close Session" calls the callback once.
  for (const char* id : {"x", "y", "z"}) {
    alerts_.answer(1);
    if (std::string(id) == "z") alerts_.answer(0);
    EXPECT_EQ(ask(fill(id))["error"], "user_cancelled");
    main_.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(kills_, 1);
  const auto& offer = alerts_.shown().back().alert;
  EXPECT_EQ(offer.style, Alert::Style::critical);
  EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Close Session", "Keep Open"}));
  EXPECT_EQ(bridge_.consecutiveDenials(), 0);
}

TEST_F(CredentialChannelTest, PasskeyRequestsReachTheProvider) {
  passkeys_->creates.push_back(PasskeyCreateResult{"Y3JlZA==", "", "Y2Q="});
  json create{{"type", "passkey_create"},
              {"requestId", "1"},
              {"rp", {{"id", "login.example"}}},
              {"user", {{"id", "dXNlcg=="}, {"name", "alice"}}},
              {"challenge", "Y2hhbGxlbmdl"}};
  EXPECT_EQ(ask(create), (json{{"type", "passkey_create_response"},
                               {"requestId", "1"},
                               {"success", true},
                               {"credentialId", "Y3JlZA=="},
                               {"attestationObject", ""},
                               {"clientDataJSON", "Y2Q="}}));
  ASSERT_EQ(passkeys_->calls.size(), 1u);
  const auto& call = passkeys_->calls[0];
  EXPECT_EQ(call.origin, "https://login.example");
  EXPECT_EQ(call.displayName, "alice");
  EXPECT_EQ(call.userId, "user");
  EXPECT_EQ(call.challenge, "challenge");

  // Base64 strictly: URL-safe or unpadded text is refused.
  for (const char* challenge : {"Y2hh-_==", "Y2hhbGxlbmdlMQ", "Y2hh bGxl"}) {
    main_.advance(std::chrono::seconds(1));
    json bad = create;
    bad["requestId"] = challenge;
    bad["challenge"] = challenge;
    EXPECT_EQ(ask(bad), failure("passkey_create_response", challenge, "invalid_params"));
  }

  passkeys_->gets.push_back(CredentialGetResult(PasswordGetResult{"alice", "pw"}));
  main_.advance(std::chrono::seconds(1));
  json assertion{{"type", "passkey_get"},
                 {"requestId", "2"},
                 {"rpId", "login.example"},
                 {"origin", "https://app.login.example"},
                 {"challenge", "AA=="},
                 {"allowCredentials", {{{"id", "!!"}}, {{"id", "AQ=="}}, {{"type", "public-key"}}}}};
  EXPECT_EQ(ask(assertion), (json{{"type", "passkey_get_response"},
                                  {"requestId", "2"},
                                  {"success", true},
                                  {"isPassword", true},
                                  {"username", "alice"},
                                  {"password", "pw"}}));
  EXPECT_EQ(passkeys_->calls[1].allowed, (std::vector<std::string>{"\x01"}));
  EXPECT_EQ(passkeys_->calls[1].origin, "https://app.login.example");

  // A bare string in the list drops the whole list; a failure is "no_credentials".
  passkeys_->gets.push_back(fail(PasskeyFailure{false, "no passkey"}));
  main_.advance(std::chrono::seconds(1));
  assertion["requestId"] = "3";
  assertion["allowCredentials"] = {{{"id", "AQ=="}}, "AQ=="};
  EXPECT_EQ(ask(assertion), failure("passkey_get_response", "3", "no_credentials"));
  EXPECT_TRUE(passkeys_->calls[2].allowed.empty());
  EXPECT_TRUE(log_.contains("[CredentialBridge] passkey_get: failed: no passkey"));
}

// The system sheet's cancellation is a decline, in any mix with password
// sheets; the provider's other failures are not.
TEST_F(CredentialChannelTest, CancelledPasskeySheetsCountAsDeclines) {
  json create{{"type", "passkey_create"}, {"requestId", "1"}, {"rp", {{"id", "x.example"}}},
              {"user", {{"id", "AA=="}, {"name", "a"}}}, {"challenge", "AA=="}};
  json assertion{{"type", "passkey_get"}, {"requestId", "2"}, {"rpId", "x.example"}, {"challenge", "AA=="}};
  passkeys_->creates.push_back(fail(PasskeyFailure{false, "platform error"}));
  EXPECT_EQ(ask(create), failure("passkey_create_response", "1", "failed"));
  passkeys_->creates.push_back(fail(PasskeyFailure{true, "cancelled"}));
  main_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask(create)["error"], "user_cancelled");
  passkeys_->gets.push_back(fail(PasskeyFailure{true, "cancelled"}));
  EXPECT_EQ(ask(assertion)["error"], "user_cancelled");
  EXPECT_EQ(bridge_.consecutiveDenials(), 2);
  alerts_.answer(1);  // Cancel the fill
  alerts_.answer(1);  // Keep Open
  EXPECT_EQ(ask(fill("3"))["error"], "user_cancelled");
  EXPECT_EQ(alerts_.shown().back().alert.messageText, "Suspicious credential requests");

  // While the system sheet is up the bridge answers "busy".
  passkeys_->hold = true;
  passkeys_->gets.push_back(fail(PasskeyFailure{true, "cancelled"}));
  main_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(sendAll(guest_, assertion.dump() + "\n"));
  settle();
  EXPECT_EQ(ask(get("4"))["error"], "busy");
  passkeys_->held();
  EXPECT_EQ(replies(1)[0]["error"], "user_cancelled");
  EXPECT_FALSE(bridge_.requestInFlight());
}

// Without a platform passkey service every operation fails, never as a decline.
TEST(CredentialPasskeys, TheUnavailableProviderFails) {
  UnavailablePasskeyProvider provider;
  bool created = false, asserted = false;
  provider.createPasskey("r", "o", "c", "u", "n", "d", [&](auto result) {
    created = !result && !result.error().cancelled;
  });
  provider.getCredential("r", "o", "c", {}, [&](auto result) { asserted = !result && !result.error().cancelled; });
  EXPECT_TRUE(created && asserted);
}

// A reply belongs to the connection that asked: once the guest reconnects,
// or the bridge stops, the answer of an earlier request goes nowhere.
TEST_F(CredentialChannelTest, RepliesStayWithTheirConnection) {
  savePassword("example.com", "alice", "a-pw");
  alerts_.holdSheets(true);
  ASSERT_TRUE(sendAll(guest_, fill("old").dump() + "\n"));
  settle();
  UniqueFd first = std::move(guest_);
  guest_ = connectGuest();
  EXPECT_TRUE(bridge_.isConnected());
  alerts_.answer(0);
  alerts_.answerHeldSheet();
  // The fill ends after a keychain read on a worker; once it has, the
  // marker's reply is the only one on the new connection.
  EXPECT_TRUE(pumpUntil(main_, [&] { return !bridge_.requestInFlight(); }));
  settle();
  EXPECT_TRUE(testing::peerClosed(first));

  ASSERT_TRUE(sendAll(guest_, fill("late").dump() + "\n"));
  settle();
  bridge_.stop();
  alerts_.answer(0);
  alerts_.answerHeldSheet();
  main_.runPending();
  EXPECT_FALSE(bridge_.isConnected());
  EXPECT_FALSE(device_.hasListener(CredentialBridge::vsockPort));
  EXPECT_TRUE(testing::peerClosed(guest_));
}

}  // namespace
}  // namespace halcyte
