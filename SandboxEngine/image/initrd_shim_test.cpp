/*
 * Tests the shim from its bytes up to a running guest. The first test reads the archive at fixed
 * offsets, the next two check the written file, its unpacking by cpio and the failure paths, and
 * the last boots a kernel in QEMU with the shimmed initramfs. Tests that need outside programs or
 * a kernel skip when these are missing. In the boot test a reader thread gathers the console text
 * under a mutex, while the test's own thread runs the executor and waits for markers in that text.
 */
#include "SandboxEngine/image/initrd_shim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/qemu_machine.h"
#include "testing/busybox_guest.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string readShimFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeShimFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The archive's layout, field by field: the first entry's header and name,
// the script's offset, the trailer's fields, 4-byte alignment throughout.
TEST(InitrdShim, ArchiveLayout) {
  // Offsets follow from the header: field i, counted from 0, starts at 6 + 8 * i. That puts the
  // mode (1) at 14, the links (4) at 38, the content size (6) at 54, the name length (11) at 94
  // and the name at 110.
  std::string archive = InitrdShim::buildShimCpioSegment(1280);
  ASSERT_EQ(archive.size() % 4, 0u);
  EXPECT_EQ(archive.substr(0, 6), "070701");
  EXPECT_EQ(archive.substr(14, 8), "000081ed");  // 100755
  EXPECT_EQ(archive.substr(38, 8), "00000001");  // links
  EXPECT_EQ(archive.substr(94, 8), "0000000d");  // "init.halcyte" and its zero byte
  EXPECT_EQ(archive.substr(110, 13), std::string("init.halcyte\0", 13));
  // The single padding byte: the name ends at 110 + 13 = 123, and the script starts at 124.
  EXPECT_EQ(archive[123], '\0');
  std::string script = InitrdShim::earlyInitScript(1280);
  EXPECT_EQ(archive.substr(124, script.size()), script);
  EXPECT_EQ(std::stoul(archive.substr(54, 8), nullptr, 16), script.size());

  // The last magic number in the archive belongs to the trailer, as no content follows it.
  auto trailer = archive.rfind("070701");
  ASSERT_NE(trailer, std::string::npos);
  EXPECT_EQ(trailer % 4, 0u);
  EXPECT_EQ(archive.substr(trailer + 14, 8), "00000000");  // mode
  EXPECT_EQ(archive.substr(trailer + 54, 8), "00000000");  // size
  EXPECT_EQ(archive.substr(trailer + 38, 8), "00000001");  // links
  EXPECT_EQ(archive.substr(trailer + 110, 11), std::string("TRAILER!!!\0", 11));
  EXPECT_EQ(archive.size(), trailer + 124);  // 121 bytes of header and name, padded; no zero blocks

  EXPECT_NE(script.find("log \"halcyte-shim: clamping MTU to 1280\""), std::string::npos);
  EXPECT_NE(script.find("echo 1280 > \"$f\""), std::string::npos);
  EXPECT_NE(InitrdShim::dhcpHookScript(1280).find("mtu 1280"), std::string::npos);
}

// The output is the input, its padding and the archive; a second write
// replaces the first; Debian's cpio reads the appended archive.
TEST(InitrdShim, OutputPaddingReplacementAndCpio) {
  testing::TempDir dir;
  // The sizes cover no padding (1000), three zeros (1001) and one zero (1003).
  for (std::size_t size : {1000u, 1001u, 1003u}) {
    std::string input(size, 'x');
    writeShimFile(dir / "in", input);
    InitrdShim::writeShimmedInitrd(dir / "in", 1400, dir / "out");
    std::string output = readShimFile(dir / "out");
    // Rounds up to a multiple of 4: for 1001, 1004 / 4 * 4 = 1004.
    std::size_t padded = (size + 3) / 4 * 4;
    ASSERT_EQ(output.substr(0, size), input);
    EXPECT_EQ(output.substr(size, padded - size), std::string(padded - size, '\0')) << size;
    EXPECT_EQ(output.substr(padded), InitrdShim::buildShimCpioSegment(1400));
  }
  // This output is much shorter than the one before it, so bytes left over from the old file would
  // break the comparison.
  writeShimFile(dir / "in", "tiny");
  InitrdShim::writeShimmedInitrd(dir / "in", 1280, dir / "out");
  EXPECT_EQ(readShimFile(dir / "out"), "tiny" + InitrdShim::buildShimCpioSegment(1280));
  EXPECT_EQ(readShimFile(dir / "in"), "tiny");

  // Skipping returns from the test here; the checks above have already run.
  if (::access("/usr/bin/cpio", X_OK) != 0) GTEST_SKIP() << "cpio is not installed";
  writeShimFile(dir / "segment", InitrdShim::buildShimCpioSegment(1280));
  fs::create_directories(dir / "x");
  // The paths are passed as $1 and $2, with "sh" as $0, so the shell does not parse them as code.
  // The d option makes cpio create "etc", for which the archive has no entry.
  auto status = runSubprocess({"/bin/sh", "-c", "cd \"$1\" && cpio -idm --quiet < \"$2\"", "sh",
                               (dir / "x").string(), (dir / "segment").string()},
                              {}, 20s);
  ASSERT_TRUE(status) << status.error().description();
  EXPECT_TRUE(status->status.success()) << status->standardError;
  EXPECT_EQ(readShimFile(dir / "x" / "init.halcyte"), InitrdShim::earlyInitScript(1280));
  EXPECT_EQ(readShimFile(dir / "x" / "etc/udhcpc/post-bound/zz-halcyte-mtu"), InitrdShim::dhcpHookScript(1280));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "etc/udhcpc/post-bound"));
  EXPECT_EQ(fs::status(dir / "x" / "init.halcyte").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(InitrdShim, UnreadableInputThrowsAndWritesNothing) {
  testing::TempDir dir;
  writeShimFile(dir / "out", "old");
  EXPECT_THROW(InitrdShim::writeShimmedInitrd(dir / "missing", 1280, dir / "out"), fs::filesystem_error);
  // The input is read before the destination is removed, so the old output survives.
  EXPECT_EQ(readShimFile(dir / "out"), "old");
  writeShimFile(dir / "in", "data");
  EXPECT_THROW(InitrdShim::writeShimmedInitrd(dir / "in", 1280, dir / "no-such-dir" / "out"), fs::filesystem_error);
}

// A real boot under TCG: the busybox guest's initramfs with the shim, booted
// with rdinit=/init.halcyte, prints the shim's lines and then runs the
// guest's own /init (its login prompt).
TEST(InitrdShim, RealBootRunsTheShimThenTheOriginalInit) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "qemu-system-x86 is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << why;
  // Alpine's initramfs has /bin/sh, the script's interpreter; the test
  // guest gets one that hands over to busybox.
  auto initramfs = testing::buildInitramfs(*kernel, why, {{"bin/sh", "#!/bin/busybox sh\nexec /bin/busybox sh \"$@\"\n"}});
  if (!initramfs) GTEST_SKIP() << why;
  testing::TempDir dir;
  writeShimFile(dir / "initrd", *initramfs);
  InitrdShim::writeShimmedInitrd(dir / "initrd", 1280, dir / "initrd-shimmed");

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Each pipe has a guest end and a host end: the guest reads its input from in[0] and writes its
  // console to out[1], while the test holds the other two.
  UniqueFd guestInput(in[0]), hostInput(in[1]), hostOutput(out[0]), guestOutput(out[1]);
  VirtualMachineConfiguration configuration;
  configuration.memorySize = 256ull << 20;
  // The rdinit option makes the kernel start the shim in place of /init; without it the appended
  // script would be unpacked but not run.
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{
      kernel->kernel, dir / "initrd-shimmed", "console=hvc0 quiet panic=-1 rdinit=/init.halcyte"};
  configuration.serialPorts.push_back({guestInput.get(), guestOutput.get()});

  AsioMainExecutor executor;
  QemuMachineOptions options;
  options.accelerator = QemuMachineOptions::Accelerator::tcg;  // /dev/kvm can hang guests on build machines
  options.socketRoot = dir.path();
  auto created = QemuMachine::create(configuration, executor, options);
  ASSERT_TRUE(created) << created.error().description();
  auto machine = std::move(created).value();

  std::mutex mutex;
  std::condition_variable changed;
  std::string console;
  std::atomic<bool> stop{false};
  // The thread ends at end of file or on a read error. It looks at the stop flag only after a read
  // returns, so the flag alone cannot wake it from a silent pipe.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(hostOutput.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop) return;
      std::lock_guard lock(mutex);
      console.append(buffer, static_cast<std::size_t>(n));
      changed.notify_all();
    }
  });
  std::optional<Result<void, VirtualMachineFailure>> started;
  // The result arrives through a callback while the executor runs, so `started` must outlive the
  // wait below.
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 60s));
  ASSERT_TRUE(*started) << started->error().description();
  // Closes the test's own copy of the write end. While it stayed open, the reader would get no end
  // of file after the guest had gone, and the join would hang.
  guestOutput.reset();
  auto waitFor = [&](const std::string& marker) {
    // Generous: TCG on a loaded machine.
    std::unique_lock lock(mutex);
    // Searches all the text so far, so a marker printed before the call counts too. On a timeout
    // the result is the last state of the condition.
    return changed.wait_for(lock, 240s, [&] { return console.find(marker) != std::string::npos; });
  };
  // The shim ran before the console driver existed, so its lines are read
  // back from the kernel log, which it writes too.
  bool prompted = waitFor("login:");
  bool logged = false;
  if (prompted) {
    // The terminal may echo the command, but the echo holds "shim-$((40+2))". Only the shell's own
    // output contains "shim-42", and it comes after the lines from dmesg.
    std::string command = "dmesg | grep halcyte-shim; echo shim-$((40+2))\n";
    EXPECT_EQ(::write(hostInput.get(), command.data(), command.size()), static_cast<ssize_t>(command.size()));
    logged = waitFor("shim-42\r\n") || waitFor("shim-42\n");
  }
  std::string text;
  {
    // The reader may still be appending, so the copy is taken under the lock.
    std::lock_guard lock(mutex);
    text = console;
  }
  std::optional<Result<void, VirtualMachineFailure>> stopped;
  machine->stop([&](Result<void, VirtualMachineFailure> result) { stopped = result; });
  executor.runUntil([&] { return stopped.has_value(); }, 30s);
  // The order matters: the flag is set and the machine destroyed before the join, so that the
  // reader's blocked read can return.
  stop = true;
  hostInput.reset();
  machine.reset();
  reader.join();

  // Checked only after the join, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  ASSERT_TRUE(prompted) << text;
  ASSERT_TRUE(logged) << text;
  auto prompt = text.find("login:");
  // The search starts at the prompt so that it finds the lines printed by dmesg, in the order the
  // kernel logged them.
  auto bringUp = text.find("halcyte-shim: bringing lo + eth0 up", prompt);
  auto dhcp = text.find("halcyte-shim: running udhcpc -i eth0 -q -n", prompt);
  auto clamp = text.find("halcyte-shim: clamping MTU to 1280", prompt);
  auto route = text.find("halcyte-shim: ip route show", prompt);
  ASSERT_NE(bringUp, std::string::npos) << text;
  // npos is the largest value, so a missing last line would pass the final comparison unnoticed. A
  // missing DHCP or MTU line fails the comparisons by itself.
  ASSERT_NE(route, std::string::npos) << text;
  EXPECT_LT(bringUp, dhcp);
  EXPECT_LT(dhcp, clamp);
  EXPECT_LT(clamp, route);
}

}  // namespace
}  // namespace halcyte
