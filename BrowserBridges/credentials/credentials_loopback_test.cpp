// The credential channel end to end on a LoopbackMachine: the simulated
// guest reaches it over hybrid vsock on port 5201, as the guest browser's
// credential agent would.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "testing/alert_sheet_presenter.h"
#include "testing/fake_alert_presenter.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A save approved on the sheet and a login-name lookup for the active tab.
TEST(CredentialChannelOverLoopback, SavesAndListsAPassword) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  testing::FakeAlertPresenter alerts;
  testing::AlertSheetPresenter sheets(alerts);
  sheets.openWindows.insert(WindowHandle(1));
  testing::MemoryKeychain keychain;
  CredentialBridge bridge(vm.socketDevice(), WindowHandle(1), {sheets, keychain, {}}, executor);
  bridge.activeTabHost = [] { return std::optional<std::string>("example.com"); };
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(CredentialBridge::vsockPort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(executor.runUntil([&] { return bridge.isConnected(); }, 10s));

  alerts.answer(0);
  vm.guestSend(channel, R"({"type":"password_save","requestId":"s1","domain":"example.com","username":"alice","password":"pw"})");
  vm.guestSend(channel, R"({"type":"password_get","requestId":"g1","domain":"example.com"})");
  const std::string expected =
      "{\"requestId\":\"s1\",\"success\":true,\"type\":\"password_save_response\"}\n"
      "{\"credentials\":[{\"source\":\"local\",\"username\":\"alice\"}],\"requestId\":\"g1\",\"success\":true,"
      "\"type\":\"password_get_response\"}\n";
  ASSERT_TRUE(executor.runUntil([&] { return vm.guestReceived(channel) == expected; }, 10s)) << vm.guestReceived(channel);
  EXPECT_EQ(keychain.read(SavedPasswordStore::service("example.com"), "alice").value(), "pw");

  bridge.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

}  // namespace
}  // namespace halcyte
