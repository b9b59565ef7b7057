#include "BrowserBridges/tabs-input/link_sender_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "BrowserBridges/tabs-input/tab_bridge_test_support.h"

namespace halcyte {
namespace {

using testing::pumpUntil;
using testing::sendAll;

class LinkSenderTest : public ::testing::Test {
 protected:
  LinkSenderTest() {
    bridge_.onOpenInProfile = [this](const std::string& url) { opened_.push_back(url); };
  }

  UniqueFd connectClient() {
    auto guest = device_.connectFromGuest(LinkSenderBridge::vsockPort);
    EXPECT_TRUE(guest);
    main_.runPending();
    return guest ? std::move(*guest) : UniqueFd();
  }

  // What the host answered, once `count` lines have arrived.
  std::string answers(const UniqueFd& client, std::size_t count) {
    std::string got;
    EXPECT_TRUE(pumpUntil(main_, [&] {
      got += testing::receive(client, SIZE_MAX, 5);
      return static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= count;
    })) << got;
    return got;
  }

  LogCapture log_;
  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  LinkSenderBridge bridge_{device_, main_, workers_};
  std::vector<std::string> opened_;
};

// Only an object of type "open_in_profile" whose "url" is an absolute http
// or https URL, the scheme in lower case as written, is accepted.
TEST(LinkSenderValidation, AcceptsOnlyHttpAndHttpsLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"open_in_profile","url":"https://example.com/a?b#c"})", "https://example.com/a?b#c"},
      {R"({"type":"open_in_profile","url":"http://example.com","extra":[1]})", "http://example.com"},
      {R"({"type":"open_in_profile","url":"ftp://example.com/"})", nullptr},
      {R"({"type":"open_in_profile","url":"HTTPS://example.com/"})", nullptr},
      {R"({"type":"open_in_profile","url":"https://"})", nullptr},
      {R"({"type":"open_in_profile","url":"https://exa mple.com/"})", nullptr},
      {R"x({"type":"open_in_profile","url":"javascript:alert(1)"})x", nullptr},
      {R"({"type":"open_in_profile","url":5})", nullptr},
      {R"({"type":"open_in_profile"})", nullptr},
      {R"({"type":"OPEN_IN_PROFILE","url":"https://example.com/"})", nullptr},
      {R"(["open_in_profile","https://example.com/"])", nullptr},
      {R"(not json)", nullptr},
  };
  for (const auto& [line, url] : cases) {
    auto accepted = LinkSenderBridge::acceptedURL(line);
    if (url) EXPECT_EQ(accepted, std::string(url)) << line;
    else EXPECT_FALSE(accepted) << line;
  }
}

// Two requests in one read and one split over two reads each get their
// acknowledgement; an invalid line and empty lines get none and the client
// stays connected.
TEST_F(LinkSenderTest, AcknowledgesEachValidRequest) {
  UniqueFd client = connectClient();
  ASSERT_TRUE(sendAll(client, "{\"type\":\"open_in_profile\",\"url\":\"https://a.example/\"}\n\n"
                              "{\"type\":\"open_in_profile\",\"url\":\"ftp://b.example/\"}\n"
                              "{\"type\":\"open_in_profile\",\"url\":\"https://c.example/\"}\n{\"type\":\"open_in"));
  ASSERT_TRUE(pumpUntil(main_, [&] { return opened_.size() == 2; }));
  ASSERT_TRUE(sendAll(client, "_profile\",\"url\":\"http://d.example/\"}\n"));
  std::string acks = answers(client, 3);
  EXPECT_EQ(acks, "{\"type\":\"open_in_profile_ack\",\"url\":\"https://a.example/\"}\n"
                  "{\"type\":\"open_in_profile_ack\",\"url\":\"https://c.example/\"}\n"
                  "{\"type\":\"open_in_profile_ack\",\"url\":\"http://d.example/\"}\n");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://a.example/", "https://c.example/", "http://d.example/"}));
  EXPECT_TRUE(bridge_.isConnected());
  EXPECT_TRUE(log_.contains("[LinkSender] ignoring invalid message"));
}

// The acknowledgement is queued before the callback runs: even a callback
// that stops the bridge at once lets it out.
TEST_F(LinkSenderTest, TheAcknowledgementPrecedesTheCallback) {
  UniqueFd client = connectClient();
  bridge_.onOpenInProfile = [&](const std::string& url) {
    opened_.push_back(url);
    bridge_.stop();
  };
  ASSERT_TRUE(sendAll(client, "{\"type\":\"open_in_profile\",\"url\":\"https://a.example/\"}\n"));
  EXPECT_EQ(answers(client, 1), "{\"type\":\"open_in_profile_ack\",\"url\":\"https://a.example/\"}\n");
  EXPECT_TRUE(testing::peerClosed(client));
  EXPECT_EQ(opened_.size(), 1u);
}

// One client over the 1 MiB line cap is dropped; the others go on. Client
// ids keep rising across disconnections.
TEST_F(LinkSenderTest, AnOverflowingClientLeavesTheOthers) {
  UniqueFd flooder = connectClient();
  UniqueFd other = connectClient();
  std::thread flood([&] { sendAll(flooder, std::string(LinkSenderBridge::kMaxLineBytes + 1, 'x')); });
  EXPECT_TRUE(testing::peerClosed(flooder));
  flood.join();
  ASSERT_TRUE(pumpUntil(main_, [&] { return log_.contains("[LinkSender] client 1 buffer overflow, disconnecting"); }));
  ASSERT_TRUE(sendAll(other, "{\"type\":\"open_in_profile\",\"url\":\"https://a.example/\"}\n"));
  answers(other, 1);
  UniqueFd third = connectClient();
  EXPECT_TRUE(log_.contains("[LinkSender] guest connected (id=3,"));
}

// At most 8 clients: a ninth is closed at once, and once one leaves a new
// client is taken again.
TEST_F(LinkSenderTest, AFloodOfClientsIsCapped) {
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < LinkSenderBridge::kMaxClients; ++i) clients.push_back(connectClient());
  UniqueFd ninth = connectClient();
  EXPECT_TRUE(testing::peerClosed(ninth));
  EXPECT_TRUE(log_.contains("[LinkSender] too many clients (8), closing connection"));

  clients.front().reset();
  ASSERT_TRUE(pumpUntil(main_, [&] { return log_.contains("[LinkSender] client 1 cancelled"); }));
  UniqueFd late = connectClient();
  ASSERT_TRUE(sendAll(late, "{\"type\":\"open_in_profile\",\"url\":\"https://a.example/\"}\n"));
  answers(late, 1);
  EXPECT_TRUE(log_.contains("[LinkSender] guest connected (id=9, fd="));
}

// stop() closes every client and the listener.
TEST_F(LinkSenderTest, StopClosesEveryClient) {
  UniqueFd a = connectClient();
  UniqueFd b = connectClient();
  EXPECT_TRUE(bridge_.isConnected());
  bridge_.stop();
  EXPECT_FALSE(bridge_.isConnected());
  EXPECT_FALSE(device_.hasListener(LinkSenderBridge::vsockPort));
  EXPECT_TRUE(testing::peerClosed(a));
  EXPECT_TRUE(testing::peerClosed(b));
  main_.runPending();
  EXPECT_TRUE(opened_.empty());
  bridge_.stop();  // idempotent
}

}  // namespace
}  // namespace halcyte
