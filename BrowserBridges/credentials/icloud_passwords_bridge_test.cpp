#include "BrowserBridges/credentials/icloud_passwords_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/built_paths.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

const bool kDebugOn = [] {
  ::setenv("HALCYTE_DEBUG_KEYCHAIN", "", 1);
  return true;
}();

const char* kFakeHelper = built::kFakePasswordHelperPath;

// The fake helper reads its script from the environment it inherits.
class HelperScript {
 public:
  using Values = std::vector<std::pair<const char*, std::string>>;
  explicit HelperScript(Values values) {
    for (const char* name : {"FAKE_PASSWORD_HELPER_SCRIPT", "FAKE_PASSWORD_HELPER_BASE64", "FAKE_PASSWORD_HELPER_PROTO",
                             "FAKE_PASSWORD_HELPER_ANSWER", "FAKE_PASSWORD_HELPER_SAVE_STATUS",
                             "FAKE_PASSWORD_HELPER_CODE", "FAKE_PASSWORD_HELPER_SALT"})
      ::unsetenv(name);
    for (auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
    ::setenv("FAKE_PASSWORD_HELPER_LOG", logPath.c_str(), 1);
  }
  HelperScript(const char* name, std::string value) : HelperScript(Values{{name, std::move(value)}}) {}
  ~HelperScript() { std::filesystem::remove(logPath); }
  std::string log() const {
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string logPath = (std::filesystem::temp_directory_path() /
                         ("fake-helper-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log"))
                            .string();
  static inline int counter = 0;
};

// Transport.

TEST(NativeMessagingHost, FramesBothWays) {
  auto path = std::filesystem::temp_directory_path() / ("frames-" + std::to_string(::getpid()));
  // tee copies the frames to the file named by its one argument and echoes them.
  NativeMessagingHost host("/usr/bin/tee", path.string());
  EXPECT_EQ(host.arguments(), (std::vector<std::string>{path.string()}));
  ASSERT_TRUE(host.start());
  EXPECT_TRUE(host.isRunning());
  ASSERT_TRUE(host.send({{"cmd", 14}}));
  EXPECT_EQ(host.receive().value(), (json{{"cmd", 14}}));
  ASSERT_TRUE(host.send(json::array({1, 2})));
  EXPECT_EQ(host.receive().error(), SRPError::invalidMessage("Invalid JSON from native host"));
  host.stop();
  EXPECT_FALSE(host.isRunning());
  std::ifstream in(path, std::ios::binary);
  std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(written.substr(0, 14), std::string("\x0a\0\0\0{\"cmd\":14}", 14));
  std::filesystem::remove(path);
  EXPECT_TRUE(NativeMessagingHost("/bin/true", std::nullopt).arguments().empty());
}

TEST(NativeMessagingHost, RefusesBadFramesAndBoundsEveryWait) {
  struct Case {
    std::string script;
    std::optional<SRPError> error;
  };
  const Case cases[] = {
      {"length-9999999", std::nullopt},
      {"length-10000000", SRPError::invalidMessage("Invalid message length: 10000000")},
      {"length-16777216", SRPError::invalidMessage("Invalid message length: 16777216")},
      {"length-0", SRPError::invalidMessage("Invalid message length: 0")},
      {"die-mid-frame", SRPError::invalidMessage("Unexpected EOF")},
      {"silent", SRPError::invalidMessage("Native host did not answer in time")},
  };
  for (const auto& c : cases) {
    HelperScript script("FAKE_PASSWORD_HELPER_SCRIPT", c.script);
    // The silent helper is given a short deadline; a 10 MB frame needs longer.
    NativeMessagingHost host(kFakeHelper, std::nullopt, milliseconds(c.script == "silent" ? 500 : 5000));
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.send({{"cmd", 14}}));
    auto reply = host.receive();
    if (c.error) EXPECT_EQ(reply.error(), *c.error) << c.script;
    else if (reply) EXPECT_EQ(reply.value()["x"].get_ref<const std::string&>().size(), 9'999'991u) << c.script;
    else ADD_FAILURE() << c.script << ": " << reply.error().description();
    host.stop();
  }
}

TEST(NativeMessagingHost, AHelperThatIsGoneFailsTheExchange) {
  NativeMessagingHost missing("/nonexistent/helper", std::nullopt);
  EXPECT_FALSE(missing.start());
  EXPECT_FALSE(missing.isRunning());

  NativeMessagingHost gone("/bin/true", std::nullopt);
  ASSERT_TRUE(gone.start());
  EXPECT_EQ(gone.receive().error(), SRPError::invalidMessage("Native host closed connection"));
  // Its input closes with it (the kernel may take a moment to release the
  // pipe): a send fails, and no signal ends this process.
  EXPECT_TRUE(testing::waitUntil([&] { return !gone.send({{"cmd", 14}}); }, milliseconds(5000)));
  gone.stop();  // already exited: nothing to signal
  EXPECT_FALSE(gone.isRunning());
}

// stop() ends a receive that waits in another thread at once, even when
// the helper ignores SIGTERM and would keep it waiting out its deadline.
TEST(NativeMessagingHost, StopEndsABlockedReceiveAtOnce) {
  testing::TempDir dir;
  const auto helper = dir / "stubborn-helper";
  std::ofstream(helper) << "#!/bin/sh\ntrap '' TERM\nexec sleep 120\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  NativeMessagingHost host(helper.string(), std::nullopt, milliseconds(120'000));
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.send({{"cmd", 14}}));
  auto receiving = std::async(std::launch::async, [&] { return host.receive(); });
  EXPECT_EQ(receiving.wait_for(milliseconds(200)), std::future_status::timeout);
  host.stop();
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "still waiting";
  EXPECT_EQ(receiving.get().error(), SRPError::invalidMessage("Native host was stopped"));
  EXPECT_EQ(host.send({{"cmd", 14}}).error(), SRPError::invalidMessage("Native host was stopped"));
}

// The bridge against the fake helper.

class CodePromptScript final : public PasswordCodePrompt {
 public:
  void requestCode(std::optional<WindowHandle> window, Done done) override {
    windows.push_back(window);
    done(code);
  }
  std::optional<std::string> code = "123456";
  std::vector<std::optional<WindowHandle>> windows;
};

class PasswordsBridgeTest : public ::testing::Test {
 protected:
  ICloudPasswordsBridge& bridge(std::string path = kFakeHelper, milliseconds deadline = milliseconds(2000)) {
    bridge_ = std::make_unique<ICloudPasswordsBridge>(
        main_, prompt_, ICloudPasswordsBridge::Options{std::move(path), ICloudPasswordsBridge::kExtensionOrigin, deadline});
    bridge_->onSessionLost = [this] { ++lost_; };
    return *bridge_;
  }
  bool connect() {
    std::optional<bool> result;
    bridge_->connect(WindowHandle(7), [&](bool ok) { result = ok; });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return result.has_value(); }));
    return result.value_or(false);
  }
  template <class T, class Start>
  T await(Start start) {
    std::optional<T> result;
    start([&](T value) { result = std::move(value); });
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return result.has_value(); }));
    return result ? std::move(*result) : T();
  }
  std::vector<std::string> names(const std::string& host) {
    auto entries = await<std::vector<ICloudCredentialEntry>>(
        [&](auto done) { bridge_->getLoginNames(host, std::move(done)); });
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.username + "@" + entry.domain);
    return out;
  }
  std::optional<std::string> password(const std::string& user) {
    return await<std::optional<std::string>>(
        [&](auto done) { bridge_->getPassword("example.com", user, std::move(done)); });
  }

  LogCapture log_;
  testing::FakeMainExecutor main_;
  CodePromptScript prompt_;
  std::unique_ptr<ICloudPasswordsBridge> bridge_;
  int lost_ = 0;
};

// Hello, key exchange in both text modes and both protocols, then the
// commands; a password only for the requested login, a save only on STATUS 0.
// The code holds '-', which neither hex nor Base64 text can hold, so it is
// never found in a logged text by chance. In Base64 mode the salt's text
// begins "0x" (its first byte 0xd3, the next one's high nibble 1), which is
// part of the text there, not a prefix.
TEST_F(PasswordsBridgeTest, EstablishesASessionAndRunsCommands) {
  const std::string code = "24-68-13";
  const std::string salt = "d31002030405060708090a0b0c0d0e0f";
  const std::vector<std::pair<const char*, std::string>> modes[] = {
      {{"FAKE_PASSWORD_HELPER_BASE64", "0"}, {"FAKE_PASSWORD_HELPER_PROTO", "1"}, {"FAKE_PASSWORD_HELPER_CODE", code}},
      {{"FAKE_PASSWORD_HELPER_BASE64", "1"},
       {"FAKE_PASSWORD_HELPER_PROTO", "0"},
       {"FAKE_PASSWORD_HELPER_CODE", code},
       {"FAKE_PASSWORD_HELPER_SALT", salt}},
      {{"FAKE_PASSWORD_HELPER_BASE64", "1"},
       {"FAKE_PASSWORD_HELPER_PROTO", "1"},
       {"FAKE_PASSWORD_HELPER_CODE", code},
       {"FAKE_PASSWORD_HELPER_SALT", salt}}};
  for (const auto& mode : modes) {
    HelperScript script(mode);
    bridge();
    prompt_.code = " " + code + "\t";  // used without the spaces
    ASSERT_TRUE(connect()) << log_.text();
    EXPECT_TRUE(bridge_->isEstablished());
    EXPECT_EQ(names("example.com"), (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
    EXPECT_EQ(password("alice"), "alice-secret");
    EXPECT_FALSE(password("bob"));    // "Not Included"
    EXPECT_FALSE(password("carol"));  // never another account's password
    EXPECT_TRUE(await<bool>([&](auto done) { bridge_->savePassword("example.com", "dave", "d-pw", std::move(done)); }));
    EXPECT_NE(script.log().find("command CmdGetPassword4LoginName {"), std::string::npos);
    EXPECT_NE(script.log().find("\"NPWD\":\"d-pw\""), std::string::npos);
    bridge_.reset();
  }
  EXPECT_EQ(prompt_.windows.back(), WindowHandle(7));
  EXPECT_TRUE(log_.contains("[iCloudPasswords] session established"));
  EXPECT_TRUE(log_.contains("[iCloudPasswords] getLoginNames: 2 entries (alice, bob)"));
  // Neither the code, nor a password, nor a decrypted answer reaches the log.
  for (const std::string& secret : {code, std::string("alice-secret"), std::string("d-pw"), std::string("STATUS")})
    EXPECT_FALSE(log_.contains(secret)) << secret;
  EXPECT_EQ(lost_, 0);

  HelperScript refusing({{"FAKE_PASSWORD_HELPER_SAVE_STATUS", "1"}, {"FAKE_PASSWORD_HELPER_CODE", code}});
  bridge();
  ASSERT_TRUE(connect());
  EXPECT_FALSE(await<bool>([&](auto done) { bridge_->savePassword("example.com", "dave", "d-pw", std::move(done)); }));
}

TEST_F(PasswordsBridgeTest, ConnectionFailures) {
  struct Case {
    std::string script;
    std::optional<std::string> code;
    const char* line;
  };
  const Case cases[] = {
      {"normal", "654321", "[iCloudPasswords] connect failed: SRP auth failed: Server returned error 3"},
      {"normal", std::nullopt, "[iCloudPasswords] user cancelled PIN entry"},
      {"normal", " \t ", "[iCloudPasswords] user cancelled PIN entry"},
      {"hello-cmd-10", "123456", "[iCloudPasswords] passwords disabled or relogin needed (cmd=10)"},
      {"hello-cmd-3", "123456", "[iCloudPasswords] unexpected cmd 3 from hello"},
      {"hello-no-cmd", "123456", "[iCloudPasswords] unexpected hello response"},
      {"no-pake", "123456", "[iCloudPasswords] no PAKE in msg1 response"},
      {"m2-cmd-9", "123456", "[iCloudPasswords] session rejected (cmd=9)"},
      {"m2-no-payload", "123456", "[iCloudPasswords] session not confirmed"},
      {"die-mid-frame", "123456", "[iCloudPasswords] connect failed: SRP: Unexpected EOF"},
      {"silent", "123456", "[iCloudPasswords] connect failed: SRP: Native host did not answer in time"},
  };
  for (const auto& c : cases) {
    HelperScript script("FAKE_PASSWORD_HELPER_SCRIPT", c.script);
    // Only the silent helper is given a short deadline.
    bridge(kFakeHelper, milliseconds(c.script == "silent" ? 500 : 5000));
    prompt_.code = c.code;
    EXPECT_FALSE(connect()) << c.script;
    EXPECT_FALSE(bridge_->isEstablished());
    EXPECT_TRUE(log_.contains(c.line)) << c.script << "\n" << log_.text();
    EXPECT_TRUE(names("example.com").empty());  // nothing is sent while not established
    EXPECT_EQ(script.log().find("cmd 4"), std::string::npos);
  }

  bridge("/nonexistent/helper");
  std::size_t prompts = prompt_.windows.size();
  EXPECT_FALSE(connect());
  EXPECT_TRUE(log_.contains("[iCloudPasswords] helper not found"));
  EXPECT_EQ(prompt_.windows.size(), prompts);
  EXPECT_FALSE(ICloudPasswordsBridge::isAvailable());  // no such helper on this system
}

// A helper that dies or stays silent ends the session: the owner is told and
// drops the bridge.
TEST_F(PasswordsBridgeTest, ATransportFailureEndsTheSession) {
  for (const char* behaviour : {"die-on-command", "silent-commands"}) {
    HelperScript script("FAKE_PASSWORD_HELPER_SCRIPT", behaviour);
    // Long enough for the key exchange on a slow sanitizer build; the silent command waits it out.
    bridge(kFakeHelper, milliseconds(2000));
    lost_ = 0;
    ASSERT_TRUE(connect());
    EXPECT_TRUE(names("example.com").empty());
    EXPECT_EQ(lost_, 1) << behaviour;
    EXPECT_FALSE(bridge_->isEstablished());
    EXPECT_FALSE(password("alice"));
    EXPECT_TRUE(log_.contains("[iCloudPasswords] getLoginNames error: "));
  }
}

// Commands waiting for the helper when the session ends, by a disconnect
// or with the bridge, are still answered (empty): a caller that waits for
// the answer, such as a session's credential channel, is never left busy.
TEST_F(PasswordsBridgeTest, CommandsUnderWayAreAnsweredWhenTheSessionEnds) {
  HelperScript script("FAKE_PASSWORD_HELPER_SCRIPT", "silent-commands");
  for (bool destroyed : {false, true}) {
    bridge(kFakeHelper, milliseconds(120'000));
    ASSERT_TRUE(connect());
    std::optional<std::vector<ICloudCredentialEntry>> names;
    std::optional<std::optional<std::string>> secret;
    bridge_->getLoginNames("example.com", [&](auto entries) { names = std::move(entries); });
    bridge_->getPassword("example.com", "alice", [&](auto value) { secret = std::move(value); });
    main_.runPending();
    if (destroyed) bridge_.reset();
    else bridge_->disconnect();
    EXPECT_TRUE(testing::pumpUntil(main_, [&] { return names && secret; })) << (destroyed ? "destroyed" : "disconnected");
    EXPECT_TRUE(names && names->empty());
    EXPECT_TRUE(secret && !*secret);
  }
  EXPECT_EQ(lost_, 0);
}

TEST_F(PasswordsBridgeTest, ReadsEntriesOfEitherShape) {
  struct Case {
    const char* answer;
    const char* host;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"STATUS":0,"Entry_2":{"USR":"two"},"Entry_10":{"USR":"ten"},"Entry_3":"not an entry"})", "example.com",
       {"ten@example.com", "two@example.com"}},
      {R"({"STATUS":0,"Entries":[{"USR":"Passwords not saved"},{"USR":"a","highLevelDomain":"example.com"},)"
       R"({"USR":"b","highLevelDomain":"other.com"},{"USR":"c","sites":["one.com","login.example.com"]},)"
       R"({"USR":"d","sites":["one.com","two.com"]},{"PWD":"no user"}]})",
       "login.example.com",
       {"a@login.example.com", "c@login.example.com", "d@one.com"}},
      // On a label boundary only: "example.com" does not cover "badexample.com".
      {R"({"STATUS":0,"Entries":[{"USR":"a","highLevelDomain":"example.com"},{"USR":"b","highLevelDomain":"badexample.com"}]})",
       "badexample.com",
       {"b@badexample.com"}},
      {R"({"STATUS":1,"Entries":[{"USR":"a"}]})", "example.com", {}},
      {R"({"Entries":[{"USR":"a"}]})", "example.com", {}},
  };
  for (const auto& c : cases) {
    HelperScript script("FAKE_PASSWORD_HELPER_ANSWER", c.answer);
    bridge();
    ASSERT_TRUE(connect());
    EXPECT_EQ(names(c.host), c.names) << c.answer;
  }
  EXPECT_TRUE(log_.contains("[iCloudPasswords] getLoginNames status: 1"));
  EXPECT_TRUE(log_.contains("[iCloudPasswords] getLoginNames status: nil"));
}

}  // namespace
}  // namespace halcyte
