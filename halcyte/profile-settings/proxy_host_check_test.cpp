#include "halcyte/profile-settings/proxy_host_check.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "halcyte/profile-settings/profile_settings_model.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

// Answers when the test says so, in any order, from any thread.
class FakeResolver final : public HostResolver {
 public:
  void resolve(const std::string& host, std::function<void(bool)> done) override {
    asked.push_back(host);
    pending.push_back(std::move(done));
  }
  void answer(std::size_t index, bool resolved) { pending.at(index)(resolved); }

  std::vector<std::string> asked;
  std::vector<std::function<void(bool)>> pending;
};

struct ProxyHostCheckTest : ::testing::Test {
  testing::FakeMainExecutor executor;
  FakeResolver resolver;
  int changes = 0;
  std::unique_ptr<ProxyHostCheck> check =
      std::make_unique<ProxyHostCheck>(executor, resolver, [this] { ++changes; });
};

std::string cannotResolve(const std::string& host) {
  return "Cannot resolve \u201C" + host + "\u201D \u2014 check the hostname";
}

TEST_F(ProxyHostCheckTest, LiteralsPassWithoutTheResolverAndNamesAreResolvedTrimmed) {
  for (const char* literal : {" 10.0.0.1 ", "\t::1\n", "fe80::1", "192.168.1.254"}) {
    check->validate(literal);
    EXPECT_TRUE(check->checking()) << literal;
    executor.runPending();
    EXPECT_FALSE(check->checking()) << literal;
    EXPECT_FALSE(check->error()) << literal;
  }
  EXPECT_TRUE(resolver.asked.empty());
  for (const char* notLiteral : {"10.0.0", "1.2.3.4.5", "::g", "256.1.1.1"}) EXPECT_FALSE(isAddressLiteral(notLiteral));

  check->validate("  proxy.corp.example \n");
  ASSERT_EQ(resolver.asked, std::vector<std::string>{"proxy.corp.example"});
  resolver.answer(0, false);
  EXPECT_TRUE(check->checking()) << "the answer lands on the main sequence";
  executor.runPending();
  EXPECT_FALSE(check->checking());
  EXPECT_EQ(check->error(), cannotResolve("proxy.corp.example"));

  // An edit clears the message; blank text clears it and starts nothing.
  check->hostEdited();
  EXPECT_FALSE(check->error());
  check->validate("bad.example");
  resolver.answer(1, false);
  executor.runPending();
  ASSERT_TRUE(check->error());
  check->validate(" \t\n");
  EXPECT_FALSE(check->error());
  EXPECT_FALSE(check->checking());
  EXPECT_EQ(resolver.asked.size(), 2u);
}

// Checks are never cancelled: the first to end clears the spinner and may name its own, older host.
TEST_F(ProxyHostCheckTest, OverlappingAndSlowChecks) {
  check->validate("slow.example");
  check->validate("fast.example");
  std::thread([&] { resolver.answer(1, false); }).join();  // from a resolver thread
  executor.runPending();
  EXPECT_FALSE(check->checking());
  EXPECT_EQ(check->error(), cannotResolve("fast.example"));
  resolver.answer(0, true);
  executor.runPending();
  EXPECT_EQ(check->error(), cannotResolve("fast.example")) << "a success clears nothing";

  // Editing while a check runs keeps the spinner; the failure names the host that was checked.
  check->validate("old.example");
  check->hostEdited();
  EXPECT_TRUE(check->checking());
  resolver.answer(2, false);
  executor.runPending();
  EXPECT_EQ(check->error(), cannotResolve("old.example"));

  // A check that ends after the page is gone is dropped.
  check->validate("late.example");
  check.reset();
  resolver.answer(3, false);
  executor.runPending();
}

// A quit while a lookup runs: the settings window's model goes, then the
// main executor; the lookup's thread answers afterwards and must touch
// neither (under AddressSanitizer a post into the freed executor is a
// use after free). While the executor lives, nothing is posted into it.
TEST(ProxyHostCheckAtQuit, ALookupEndingAfterTheQuitTouchesNothing) {
  FakeResolver resolver;
  for (bool executorGone : {false, true}) {
    auto executor = std::make_unique<testing::FakeMainExecutor>();
    UserDefaults defaults{""};
    ProfileSettingsModel::Environment env{*executor, defaults, nullptr};
    env.hostResolver = &resolver;
    ProfileSettingsInputs inputs{.draft = Profile("Work", "", std::nullopt, ProfileSettings())};
    auto model = std::make_unique<ProfileSettingsModel>(std::move(inputs), env);
    model->setProxyHost("proxy.corp.example");
    model->validateProxyHost();
    ASSERT_TRUE(model->proxyHostChecking());
    executor->runPending();

    model.reset();
    executor->runPending();
    if (executorGone) executor.reset();
    std::thread([&] { resolver.pending.back()(false); }).join();
    if (executor) {
      EXPECT_EQ(executor->runPending(), 0u) << "posted after the check was gone";
    }
  }
  EXPECT_EQ(resolver.asked.size(), 2u);
}

TEST(HostResolver, TheSystemResolverAnswersOffTheCallingThread) {
  std::promise<std::pair<bool, std::thread::id>> answer;
  HostResolver::system().resolve("localhost", [&](bool resolved) {
    answer.set_value({resolved, std::this_thread::get_id()});
  });
  auto [resolved, thread] = answer.get_future().get();
  EXPECT_TRUE(resolved);
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace halcyte
