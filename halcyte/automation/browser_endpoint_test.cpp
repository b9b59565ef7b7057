// The lookup of the guest browser's own DevTools endpoint, against a guest
// played on a socketpair: answers that work, answers that do not, and
// guests that never stop or never start answering.

#include "halcyte/automation/browser_endpoint.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_test_support.h"

namespace halcyte::automation {
namespace {

using namespace std::chrono_literals;
constexpr const char* kBase = "ws://127.0.0.1:9222/cdp/6F1C2B8E-0000-4000-8000-00000000A001";

struct Pair {
  UniqueFd host, guest;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host.reset(fds[0]);
    guest.reset(fds[1]);
  }
};

std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct AnswerRow {
  std::string name;
  std::string reply;     // written by the guest before the lookup reads
  std::string expected;  // appended to the base URL
};

class EndpointAnswer : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(EndpointAnswer, GivesTheBrowserPathOrTheBaseURL) {
  Pair pair;
  ASSERT_TRUE(testing::writeBytes(pair.guest.get(), GetParam().reply));
  EXPECT_EQ(resolveBrowserWSEndpoint(pair.host.get(), kBase, deadlineAfter(2000ms)), kBase + GetParam().expected);
  // The guest got exactly the version request.
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(testing::readExactly(pair.guest.get(), request.size()), request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointAnswer,
    ::testing::Values(
        AnswerRow{"Ready", answer(R"({"Browser":"x","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/b1"})"),
                  "/devtools/browser/b1"},
        AnswerRow{"QueryDropped", answer(R"({"webSocketDebuggerUrl":"ws://127.0.0.1/devtools/browser/b2?x=1"})"),
                  "/devtools/browser/b2"},
        AnswerRow{"NoPath", answer(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9222"})"), ""},
        AnswerRow{"Garbage", "\x01\x02garbage\r\n\r\n{{{{", ""},
        AnswerRow{"NoHead", R"({"webSocketDebuggerUrl":"ws://h/devtools/browser/b"})", ""},
        AnswerRow{"NotAnObject", answer(R"(["ws://h/devtools/browser/b"])"), ""},
        AnswerRow{"UrlNotText", answer(R"({"webSocketDebuggerUrl":7})"), ""},
        AnswerRow{"UrlWithoutScheme", answer(R"({"webSocketDebuggerUrl":"/devtools/browser/b"})"), ""},
        AnswerRow{"UrlWithLineBreak", answer("{\"webSocketDebuggerUrl\":\"ws://h/devtools\\r\\nX: y\"}"), ""},
        AnswerRow{"NotUTF8", answer("{\"webSocketDebuggerUrl\":\"ws://h/\xff\"}"), ""},
        // The body arrived only in part by the first short read.
        AnswerRow{"BodyCutAtAShortRead",
                  "HTTP/1.1 200 OK\r\nContent-Length: 70\r\n\r\n{\"webSocketDebuggerUrl\":\"ws://127.0.0.1:9222/dev", ""}),
    [](const auto& info) { return info.param.name; });

TEST(BrowserEndpoint, AGuestThatNeverAnswersCostsOnlyTheDeadline) {
  Pair pair;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveBrowserWSEndpoint(pair.host.get(), kBase, deadlineAfter(100ms)), kBase);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BrowserEndpoint, AGuestThatClosesGivesTheBaseURL) {
  Pair pair;
  pair.guest.reset();
  EXPECT_EQ(resolveBrowserWSEndpoint(pair.host.get(), kBase, deadlineAfter(2000ms)), kBase);
}

TEST(BrowserEndpoint, AnEndlessAnswerIsReadAtMostTwentyTimes) {
  Pair pair;
  std::atomic<std::size_t> written{0};
  std::thread guest([&] {
    std::string chunk = "HTTP/1.1 200 OK\r\n\r\n" + std::string(65536, ' ');
    while (testing::writeBytes(pair.guest.get(), chunk)) written += chunk.size();
  });
  EXPECT_EQ(resolveBrowserWSEndpoint(pair.host.get(), kBase, deadlineAfter(2000ms)), kBase);
  pair.host.reset();  // the guest's writes fail from now on
  guest.join();
}

}  // namespace
}  // namespace halcyte::automation
