// The trace road end to end: the simulated guest of a LoopbackMachine writes
// the fixture stream to port 5900 over hybrid vsock, and the bridge stores it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/subprocess.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_test_support.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// The recording a guest produces is the saved-recording format byte for byte,
// and the exported database is a plain SQLite file holding every row.
TEST(TraceBridgeOverLoopback, RecordsTheGuestsStreamAndExportsIt) {
  auto lines = traceFixtureLines();
  ASSERT_EQ(lines.size(), 10u);
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  TraceBridge bridge(vm.socketDevice(), "loopback-" + std::to_string(::getpid()), /*inMemory=*/false, executor);
  std::vector<TraceEvent> received;
  bridge.onNewEvent = [&](const TraceEvent& event) { received.push_back(event); };
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(kTracePort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(executor.runUntil([&] { return bridge.isConnected(); }, 10s));

  // Each sim command is one guest write; the pauses let the host read between them.
  std::vector<std::string> writes = {lines[0] + lines[1], lines[2], lines[3], lines[4] + lines[5]};
  writes.push_back(lines[6].substr(0, 30));  // one line over three writes
  writes.push_back(lines[6].substr(30, 100));
  writes.push_back(lines[6].substr(130));
  writes.insert(writes.end(), {lines[7], lines[8], lines[9]});
  for (const auto& bytes : writes) {
    vm.guestSendBytes(channel, bytes);
    executor.runFor(20ms);
  }
  ASSERT_TRUE(executor.runUntil([&] { return received.size() >= 6; }, 10s));
  EXPECT_EQ(idsOf(received), kTraceFixtureArrivalOrder);

  auto golden = readFile(traceTestdata() / "trace_export.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(bridge.exportAsJSON(), *golden);

  testing::TempDir exported;
  auto copy = exported / "trace.sqlite";
  bridge.exportDatabase(copy);
  auto cli = runSubprocess({"sqlite3", copy.string(),
                            "PRAGMA integrity_check;"
                            "SELECT (SELECT COUNT(*) FROM events) || ' ' || (SELECT COUNT(*) FROM headers) || ' ' ||"
                            " (SELECT COUNT(*) FROM bodies) || ' ' || (SELECT COUNT(*) FROM form_snapshots);"
                            "SELECT id FROM events ORDER BY timestamp;"},
                           {}, 30s);
  ASSERT_TRUE(cli) << cli.error().description();
  EXPECT_EQ(cli->standardOutput, "ok\n6 5 3 2\nreq-0\nnav-1\nreq-1\nreq-2\nform-1\nreq-3\n") << cli->standardError;

  // Stopping closes the guest's channel.
  bridge.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

}  // namespace
}  // namespace halcyte
