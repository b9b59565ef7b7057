#include "SandboxEngine/bridges/mtls_reload_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using testing::pumpUntil;

// The debug switch is read once per process: on before any test runs.
const bool kDebugOn = [] {
  ::setenv("HALCYTE_DEBUG", "", 1);
  return true;
}();

std::string pem(const char* label, std::size_t lines) {
  std::string text = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < lines; ++i) text += std::string(64, static_cast<char>('A' + i % 26)) + "\n";
  return text + "-----END " + label + "-----\n";
}

class MTLSReloadBridgeTest : public ::testing::Test {
 protected:
  UniqueFd connect() {
    auto guest = device_.connectFromGuest(MTLSReloadBridge::kPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return bridge_.isConnected(); }));
    return std::move(*guest);
  }

  testing::FakeMainExecutor main_;
  WorkerPool workers_{2};
  testing::FakeSocketDevice device_;
  MTLSReloadBridge bridge_{device_, main_, workers_};
};

// A bundle far larger than the guest's receive buffer leaves whole, as one
// line, and "sent" is reported only after its last byte.
TEST_F(MTLSReloadBridgeTest, ALargeBundleArrivesWholeAsOneLine) {
  UniqueFd guest = connect();
  int small = 2048;
  ::setsockopt(guest.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string cert = pem("CERTIFICATE", 4000), key = pem("PRIVATE KEY", 2000), ca = pem("CERTIFICATE", 3000);
  std::string expected = MTLSReloadBridge::reloadLine(cert, key, ca);
  ASSERT_GT(expected.size(), 500000u);

  LogCapture log;
  bridge_.push(cert, key, ca);  // returns at once: the guest has read nothing yet
  main_.runPending();
  std::string sent = "[MTLSReload] push: sent " + std::to_string(expected.size()) + " bytes\n";
  EXPECT_FALSE(log.contains(sent));

  std::string received = testing::receive(guest, expected.size(), 5000);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(received.find('\n'), received.size() - 1) << "the PEM line breaks are escaped";
  auto json = nlohmann::json::parse(received);
  EXPECT_EQ(json, (nlohmann::json{{"type", "mtls_update"}, {"certPem", cert}, {"keyPem", key}, {"caPem", ca}}));
  ASSERT_TRUE(pumpUntil(main_, [&] { return log.contains(sent); }));
  EXPECT_TRUE(bridge_.isConnected());
}

TEST_F(MTLSReloadBridgeTest, AFailedWriteDropsTheConnectionAndSaysSo) {
  UniqueFd guest = connect();
  int small = 2048;
  ::setsockopt(guest.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  LogCapture log;
  bridge_.push(pem("CERTIFICATE", 30000), "k", "c");
  guest.reset();  // gone before taking the line
  ASSERT_TRUE(pumpUntil(main_, [&] { return !bridge_.isConnected(); }));
  ASSERT_TRUE(pumpUntil(main_, [&] { return log.contains("[MTLSReload] push: write failed at "); }));
  EXPECT_FALSE(log.contains("push: sent"));
}

// Nothing is held for a later agent; guest input is read and ignored; the
// newest connection gets the push; stop twice is harmless.
TEST_F(MTLSReloadBridgeTest, ConnectionsAndPushes) {
  LogCapture log;
  bridge_.push("c", "k", "a");
  EXPECT_TRUE(log.contains("[MTLSReload] push: no guest connection, dropping\n"));
  UniqueFd first = connect();
  EXPECT_EQ(testing::receive(first, SIZE_MAX, 100), "") << "an earlier push is not replayed";
  ASSERT_TRUE(testing::sendAll(first, "ignored bytes\n"));
  UniqueFd second = connect();
  EXPECT_TRUE(testing::peerClosed(first));
  main_.runPending();
  bridge_.push("c", "k", "a");
  std::string line = MTLSReloadBridge::reloadLine("c", "k", "a");
  EXPECT_EQ(testing::receive(second, line.size()), line);
  EXPECT_EQ(line, "{\"caPem\":\"a\",\"certPem\":\"c\",\"keyPem\":\"k\",\"type\":\"mtls_update\"}\n");
  bridge_.push("c\xff", "k", "a");  // not UTF-8: cannot be JSON text
  EXPECT_TRUE(log.contains("[MTLSReload] push: serialize failed\n"));

  second.reset();
  ASSERT_TRUE(pumpUntil(main_, [&] { return !bridge_.isConnected(); }));
  EXPECT_TRUE(log.contains("[MTLSReload] connection closed\n"));
  bridge_.stop();
  bridge_.stop();
  EXPECT_FALSE(device_.hasListener(MTLSReloadBridge::kPort));
  EXPECT_EQ(log.text().find("[MTLSReload] stop\n"), log.text().rfind("[MTLSReload] stop\n"));
}

}  // namespace
}  // namespace halcyte
