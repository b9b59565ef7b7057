// The file picker end to end on a LoopbackMachine: the simulated guest
// reaches the picker on port 5600 and the file-transfer agent's port 5100
// over hybrid vsock, as the guest's agent would.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BrowserBridges/files/file_picker_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "testing/fake_open_panel.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A pick answered with a chosen file: its contents on the transfer channel,
// then the result naming it; then a cancelled pick.
TEST(FilePickerOverLoopback, SendsTheChosenFileThenItsResult) {
  AsioMainExecutor executor;
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "spool");
  std::ofstream(dir / "hello.txt") << "hello guest";
  testing::LoopbackVM vm(executor);
  testing::FakeOpenPanel panel(executor);
  FileTransferBridge transfer(vm.socketDevice(), dir / "spool", executor);
  FilePickerBridge picker(vm.socketDevice(), panel, executor);
  picker.onSendFile = [&](const std::filesystem::path& file, std::function<void(bool)> sent) {
    transfer.sendFile(file, std::move(sent));
  };
  ASSERT_TRUE(vm.boot());
  int files = vm.guestConnect(FileTransferBridge::kPort);
  int picks = vm.guestConnect(FilePickerBridge::kPort);
  ASSERT_GT(files, 0);
  ASSERT_GT(picks, 0);
  ASSERT_TRUE(executor.runUntil([&] { return transfer.isConnected() && picker.isConnected(); }, 10s));

  vm.guestSend(picks, R"({"type":"pick","requestId":"p1","accept":"text/*"})");
  ASSERT_TRUE(executor.runUntil([&] { return panel.isOpen(); }, 10s));
  panel.choose(dir / "hello.txt");
  const std::string result =
      R"({"filename":"hello.txt","mimeType":"text/plain","requestId":"p1","size":11,"status":"ok","type":"pick_result"})"
      "\n";
  ASSERT_TRUE(executor.runUntil([&] { return vm.guestReceived(picks) == result; }, 10s)) << vm.guestReceived(picks);
  EXPECT_NE(vm.guestReceived(files).find("hello guest"), std::string::npos);

  vm.guestSend(picks, R"({"type":"pick","requestId":"p2"})");
  ASSERT_TRUE(executor.runUntil([&] { return panel.isOpen(); }, 10s));
  panel.cancel();
  ASSERT_TRUE(executor.runUntil(
      [&] { return vm.guestReceived(picks) == result + R"({"requestId":"p2","status":"cancelled","type":"pick_result"})" "\n"; },
      10s))
      << vm.guestReceived(picks);

  picker.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(picks));
}

}  // namespace
}  // namespace halcyte
