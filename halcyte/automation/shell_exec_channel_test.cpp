// The guest shell exec channel against a fake agent on a socketpair: the
// request frame's bytes, the reply's defaults, lengths around the bounds,
// short and silent agents; and the exec route around it.

#include "halcyte/automation/shell_exec_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "halcyte/automation/automation_test_support.h"
#include "halcyte/automation/shell_reply_fuzz_check_test_support.h"
#include "testing/fuzz_corpus.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::AutomationServerTest;
using testing::kSession;

std::string frame(std::string_view json) {
  auto n = static_cast<std::uint32_t>(json.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(json);
}

// A reply whose "extra" member holds `depth` arrays, one in the other.
std::string nestedReply(int depth) {
  return R"({"stdout":"x","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::uint32_t lengthOf(const std::string& prefix) {
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Plays the agent: reads the request frame, then sends `reply` (raw bytes) and
// closes unless `stayOpen`. Returns the request's JSON text.
struct FakeAgent {
  explicit FakeAgent(std::string reply, bool stayOpen = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host = UniqueFd(fds[0]);
    thread = std::thread([this, fd = fds[1], reply = std::move(reply), stayOpen] {
      UniqueFd agent(fd);
      std::string prefix = testing::readExactly(agent.get(), 4);
      if (prefix.size() == 4) request = testing::readExactly(agent.get(), lengthOf(prefix));
      testing::writeBytes(agent.get(), reply);
      if (stayOpen) testing::readToEnd(agent.get(), 5000ms);  // until the host drops the stream
    });
  }
  ~FakeAgent() {
    host.reset();
    if (thread.joinable()) thread.join();
  }
  // The request the agent read, once it is done.
  std::string takeRequest() {
    thread.join();
    return request;
  }
  std::optional<ShellExecResult> run(std::string_view command, std::int64_t timeout = 30,
                                     std::chrono::milliseconds limit = 2000ms) {
    return executeShellCommand(host.get(), command, timeout, automation::deadlineAfter(limit));
  }
  UniqueFd host;
  std::string request;
  std::thread thread;
};

// The request is one compact JSON frame carrying the command unchanged.
TEST(ShellExecChannel, SendsTheCommandInOneLengthPrefixedFrame) {
  std::string command = "printf '%s' \"a b\"\nécho ✓";
  auto frameBytes = encodeShellRequest(command, 5);
  ASSERT_TRUE(frameBytes);
  std::string json = R"({"cmd":"printf '%s' \"a b\"\nécho ✓","timeout":5})";
  EXPECT_EQ(*frameBytes, frame(json));
  FakeAgent agent(frame(R"({"stdout":"ok"})"));
  ASSERT_TRUE(agent.run(command, 5));
  EXPECT_EQ(agent.takeRequest(), json);
}

// Absent or mistyped members take their defaults; other members are ignored.
TEST(ShellExecChannel, ReadsTheReplyWithItsDefaults) {
  struct Row {
    std::string reply;
    std::string out, err;
    std::int64_t exitCode;
  };
  const Row rows[] = {
      {R"({"stdout":"Linux\n","exit_code":0})", "Linux\n", "", 0},
      {R"({"stdout":"x","stderr":"boom","exit_code":2,"extra":[1]})", "x", "boom", 2},
      {R"({"stderr":5,"exit_code":"1"})", "", "", -1},
      {R"({"exit_code":1.5})", "", "", -1},
      {R"({})", "", "", -1},
      {nestedReply(kMaxShellReplyNesting - 1), "x", "", -1},  // the object and its member at the limit
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    FakeAgent agent(frame(row.reply));
    auto result = agent.run("id");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, row.out);
    EXPECT_EQ(result->standardError, row.err);
    EXPECT_EQ(result->exitCode, row.exitCode);
  }
}

// Bad lengths, short replies, garbage and silence all give no result, in bounded time.
TEST(ShellExecChannel, RefusesBadLengthsShortRepliesGarbageAndSilence) {
  auto prefix = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  const std::string replies[] = {
      prefix(0),
      prefix(104857600),
      prefix(0xFFFFFFFF),
      prefix(104857599) + "{",  // within the bound, but the agent closes long before
      frame(R"({"stdout":"x"})").substr(0, 9),
      "\x00\x00",
      frame("not json"),
      frame(R"(["stdout"])"),
      frame(nestedReply(kMaxShellReplyNesting)),
      frame(nestedReply(1 << 20)),
  };
  for (const auto& reply : replies) {
    FakeAgent agent(reply);
    EXPECT_FALSE(agent.run("id"));
  }
  FakeAgent silent("", /*stayOpen=*/true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.run("sleep 100", 100, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The fuzzer's seeds (replies well formed, mistyped and nested too deep) keep its checks.
TEST(ShellExecChannel, TheFuzzCorpusKeepsItsChecks) {
  auto inputs = testing::corpusInputs("shell_reply");
  for (const auto& input : inputs) fuzz::shellReply(input);
  EXPECT_GT(inputs.size(), 5u);
}

// The exec route: the request's timeout (or 30), the reply's three members,
// and 502 when no agent answers.
TEST_F(AutomationServerTest, RunsAShellCommandThroughTheExecRoute) {
  startServer();
  std::string path = std::string("/sessions/") + kSession + "/exec";
  struct Row {
    std::string body;
    std::int64_t sentTimeout;
  };
  for (const Row& row : {Row{R"({"command":"uname"})", 30}, Row{R"({"command":"uname","timeout":5})", 5},
                         Row{R"({"command":"uname","timeout":2.5})", 30}}) {
    SCOPED_TRACE(row.body);
    UniqueFd agent = host_.offerShellStream(kSession);
    std::string requestJSON;
    auto response = testing::withClient(executor_, [&] {
      auto client = testing::connectTo(server_->boundPort());
      testing::writeBytes(client.get(), testing::withBody("POST", path, row.body));
      std::string prefix = testing::readExactly(agent.get(), 4);
      requestJSON = testing::readExactly(agent.get(), lengthOf(prefix));
      testing::writeBytes(agent.get(), frame(R"({"stdout":"Linux\n","exit_code":0})"));
      return testing::parseResponse(testing::readToEnd(client.get()));
    });
    EXPECT_EQ(nlohmann::json::parse(requestJSON), (nlohmann::json{{"cmd", "uname"}, {"timeout", row.sentTimeout}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json(), (nlohmann::json{{"exitCode", 0}, {"stderr", ""}, {"stdout", "Linux\n"}}));
  }

  auto none = send(testing::withBody("POST", "/sessions/GONE/exec", R"({"command":"id"})"));
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.json(), (nlohmann::json{{"error", "No shell connection available for session GONE after 10s"}}));

  // A silent agent: the host waits the command's timeout and the margin, then gives up.
  UniqueFd silent = host_.offerShellStream(kSession);
  auto late = send(testing::withBody("POST", path, R"({"command":"sleep 9","timeout":0})"));
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(late.json(), (nlohmann::json{{"error", "Shell command execution failed"}}));
  EXPECT_EQ(testing::readToEnd(silent.get(), 2000ms), frame(R"({"cmd":"sleep 9","timeout":0})"));  // then the drop

  // A reply nested past the limit fails as any unreadable reply does.
  UniqueFd deep = host_.offerShellStream(kSession);
  auto refused = testing::withClient(executor_, [&] {
    auto client = testing::connectTo(server_->boundPort());
    testing::writeBytes(client.get(), testing::withBody("POST", path, R"({"command":"id"})"));
    std::string prefix = testing::readExactly(deep.get(), 4);
    (void)testing::readExactly(deep.get(), lengthOf(prefix));
    testing::writeBytes(deep.get(), frame(nestedReply(kMaxShellReplyNesting)));
    return testing::parseResponse(testing::readToEnd(client.get()));
  });
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json(), (nlohmann::json{{"error", "Shell command execution failed"}}));
}

}  // namespace
}  // namespace halcyte
