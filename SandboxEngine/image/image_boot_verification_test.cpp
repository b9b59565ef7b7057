// The boot check: on the simulated guest for its outcomes, and once for real
// under QEMU (TCG) on a kernel and busybox initramfs built here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_test_support.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "testing/busybox_guest.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;

// A simulated guest with a manager and the events of one check. The mutex guards the events
// because console output can be reported from the reader's thread while the test looks at them.
struct Verification {
  testing::SimBuildVMs sim;
  LinuxImageManager manager{sim.storage()};
  std::mutex mutex;
  std::vector<ProgressEvent> events;

  Verification() {
    // Each file holds just its own name; the simulated guest takes its behaviour from
    // guestArguments instead.
    for (const char* name : {"disk.img", "kernel", "initrd"}) std::ofstream(sim.dir / name) << name;
  }
  // The progress callback keeps a pointer to this object, so the object must outlive the returned
  // task.
  Task<void> verify(const BuildVMServices& services, double timeout) {
    return manager.verifyImageBoots(services, sim.dir / "disk.img", sim.dir / "kernel", sim.dir / "initrd", timeout,
                                    [this](const ProgressEvent& e) {
                                      std::lock_guard lock(mutex);
                                      events.push_back(e);
                                    });
  }
};

// Runs every case on a fresh simulated guest and compares the final result as text. The cleanup
// and hardware checks apply to failed boots too, since a failed check must leave no guest behind
// either.
TEST(ImageBootVerification, Outcomes) {
  // Built through the same factory as the real error, so the test does not depend on how a
  // description is worded around the message.
  const std::string panic = SandboxError::vmStartFailed("Kernel panic during boot verification.").description();
  const std::string oops = SandboxError::vmStartFailed("Guest kernel crashed during boot verification.").description();
  struct Case {
    const char* name;
    std::vector<std::string> bootLines;
    double timeout;
    std::string outcome;
  };
  // Two cases fix less obvious rules: a prompt that arrives together with a panic counts as
  // success, and a limit of zero fails even though the guest would print its prompt.
  for (auto& c : std::vector<Case>{
           {"the root prompt", {"localhost:~# "}, 60, "success"},
           {"a kernel panic", {"Kernel panic - not syncing: Attempted to kill init!"}, 60, panic},
           {"an oops before a later prompt", {"Internal error: Oops: 96000004 [#1] SMP"}, 60, oops},
           {"prompt and panic in one poll", {"Kernel panic - not syncing", "root@localhost:~# "}, 60, "success"},
           {"silence", {}, 5,
            SandboxError::vmStartFailed("Timed out waiting for ':~#' \u2014 No console output received for 5s.")
                .description()},
           {"a zero limit", {"localhost:~# "}, 0,
            SandboxError::vmStartFailed("Timed out waiting for ':~#' \u2014 No console output received for 0s.")
                .description()},
       }) {
    SCOPED_TRACE(c.name);
    Verification v;
    v.sim.guestArguments = {"--login", "none"};
    // Each line becomes its own "--boot-line" pair, in the order given.
    for (auto& line : c.bootLines) v.sim.guestArguments.insert(v.sim.guestArguments.end(), {"--boot-line", line});
    // The prompt some polls later.
    if (c.bootLines.size() == 1 && c.bootLines[0].find("Oops") != std::string::npos)
      v.sim.guestArguments.insert(v.sim.guestArguments.end(),
                                  {"--prompt-delay-ms", "50", "--run", "echo localhost:~# "});
    auto services = v.sim.services();
    EXPECT_EQ(describe(v.sim.run(v.verify(services, c.timeout))), c.outcome);
    EXPECT_TRUE(v.sim.guestsGone());
    EXPECT_TRUE(v.sim.filters.at(0)->stopped);
    auto& hardware = v.sim.machines.at(0)->configuration;
    EXPECT_EQ(hardware.bootLoader->commandLine, std::string(LinuxImageManager::kKernelCommandLineBase) +
                                                    VMConfig::defaultExtraKernelOptions());
    EXPECT_EQ(hardware.cpuCount, 2u);
    EXPECT_EQ(hardware.blockDevices.size(), 1u);
    // The guest writes to its disk while booting, so the disk must not be attached read-only.
    EXPECT_FALSE(hardware.blockDevices[0].readOnly);
    EXPECT_TRUE(hardware.directoryShares.empty());
    std::vector<std::string> messages;
    for (auto& e : v.events)
      if (e.kind == ProgressEvent::Kind::message) messages.push_back(e.text);
    if (c.outcome == "success") {
      EXPECT_EQ(messages, (std::vector<std::string>{"Booting image (waiting for the root serial prompt)\u2026",
                                                    "Boot verified \u2014 powering off\u2026"}));
      // The console text came between the two messages, the power-off's after them.
      EXPECT_EQ(v.events.front().kind, ProgressEvent::Kind::message);
      EXPECT_NE(v.events.back().text.find("Power down"), std::string::npos);
    }
  }
}

// A guest that ignores "poweroff" is stopped after 30 s and still passes; a
// cancellation while the check waits for it ends the check.
TEST(ImageBootVerification, PowerOffOutcomes) {
  {
    // First case: the boot passes but the guest never powers off by itself.
    Verification v;
    v.sim.guestArguments = {"--login", "none", "--boot-line", "localhost:~# ", "--poweroff", "ignore"};
    auto services = v.sim.services();
    auto start = v.sim.now();
    EXPECT_EQ(describe(v.sim.run(v.verify(services, 60))), "success");
    // The time is read from the simulation's clock, so it shows that the full 30 s of the
    // power-off limit ran before the single hard stop below.
    EXPECT_GE(v.sim.now() - start, 30s);
    EXPECT_EQ(v.sim.machines.at(0)->hardStops, 1);
  }
  {
    Verification v;
    v.sim.guestArguments = {"--login", "none", "--boot-line", "localhost:~# ", "--poweroff", "ignore"};
    CancellationToken token;
    auto services = v.sim.services();
    services.cancellation = token;
    bool finished = false;
    std::exception_ptr error;
    // Spawned rather than run to its end, so that the test can step in and cancel halfway.
    spawn(v.verify(services, 60), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    // The cancellation must wait for this message: sent earlier, it would hit the wait for the
    // prompt and test a different path.
    ASSERT_TRUE(v.sim.drive([&] {
      std::lock_guard lock(v.mutex);
      // The console may echo more after the message; any sighting will do.
      return std::any_of(v.events.begin(), v.events.end(),
                         [](const ProgressEvent& e) { return e.text == "Boot verified \u2014 powering off\u2026"; });
    }));
    token.cancel();
    ASSERT_TRUE(v.sim.drive([&] { return finished; }));
    // The boot had already been verified, yet a cancellation is still reported as such.
    EXPECT_EQ(describe(error), "cancelled");
    EXPECT_TRUE(v.sim.guestsGone());
  }
}

// ---- One real boot ----

// Appends a newc archive whose /init replaces the one of `initramfs` (the
// kernel unpacks concatenated archives in order).
std::string withInit(std::string initramfs, const std::string& script) {
  // Writes one newc entry: a header of 6 magic characters and 13 fields of 8 hex digits, 6 + 104 =
  // 110 in all, then the name and the data. The array has one more byte for the terminator of
  // snprintf, which is not copied out.
  auto entry = [](std::string& out, const std::string& name, unsigned mode, const std::string& data) {
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 900u, mode,
                  0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out.append(header, 110);
    out += name;
    // The terminating zero belongs to the name, which is why the header gives its size plus one.
    out += '\0';
    // Data must start on a multiple of four. For "init" that is 110 + 5 = 115 bytes, so one zero
    // is added; when the size already fits, the outer remainder turns 4 into 0.
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - out.size() % 4) % 4, '\0');
  };
  // Padding the first archive keeps the offsets inside the second one, which are counted from its
  // own start, aligned in the joined file as well.
  initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
  std::string extra;
  // The octal mode is a regular file with rwxr-xr-x; the kernel could not run init without the
  // execute bits.
  entry(extra, "init", 0100755, script);
  // An entry of this name marks the end of a newc archive.
  entry(extra, "TRAILER!!!", 0, {});
  return initramfs + extra;
}

// Loads the console's modules (numbered in dependency order), then runs `rest`.
std::string initScript(const std::string& rest) {
  // The module loop ends at the first missing number, and a module that fails to load does not
  // stop it. The second loop gives the console device up to 50 waits of 0.1 s, about 5 s, to
  // appear before the rest uses it.
  return "#!/bin/busybox sh\n"
         "/bin/busybox --install -s /bin\n"
         "export PATH=/bin\n"
         "mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev\n"
         "i=0; while [ -e /mod/$i.ko ]; do insmod /mod/$i.ko 2>/dev/null; i=$((i+1)); done\n"
         "for i in $(seq 50); do [ -e /dev/hvc0 ] && break; sleep 0.1; done\n" +
         rest;
}

// Needs QEMU, a kernel and busybox from the host, and skips with the reason when one of them
// cannot be had.
TEST(ImageBootVerification, RealGuestUnderTCG) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "qemu-system-x86 is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << why;
  auto initramfs = testing::buildInitramfs(*kernel, why);
  if (!initramfs) GTEST_SKIP() << why;

  struct Case {
    const char* name;
    std::string init;
    std::string outcome;
  };
  // The first init keeps reading lines after its prompt, because it must stay alive until
  // "poweroff" arrives.
  for (auto& c : std::vector<Case>{
           {"a root prompt",
            initScript("exec </dev/hvc0 >/dev/hvc0 2>&1\n"
                       "printf 'localhost:~# '\n"
                       "while read -r line; do [ \"$line\" = poweroff ] && poweroff -f; done\n"),
            "success"},
           // The kernel panics when init exits.
           {"a crashing init", initScript("echo 'init: giving up' >/dev/hvc0\nexit 1\n"),
            SandboxError::vmStartFailed("Kernel panic during boot verification.").description()},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::ofstream(dir / "initrd", std::ios::binary) << withInit(*initramfs, c.init);
    {
      std::ofstream disk(dir / "disk.img", std::ios::binary);
      // One MiB of zeros is enough, as neither init script mounts or reads the disk.
      disk << std::string(1 << 20, '\0');
    }
    AsioMainExecutor executor;
    // /dev/kvm on build machines can hang guests.
    UserDefaults defaults{fs::path{}};
    defaults.set("vm.forceTCG", true);
    BuildVMServices services(executor, qemuBuildMachines(executor, defaults));
    services.makeNetwork = [] { return ProvisionerNetwork{}; };
    LinuxImageManager manager(dir / "storage");
    std::mutex mutex;
    std::string console;
    bool finished = false;
    std::exception_ptr error;
    // The 50 s of the loop below exceed the 40 s limit given to the check, which leaves a silent
    // guest time to fail with the check's own error.
    auto started = std::chrono::steady_clock::now();
    spawn(manager.verifyImageBoots(services, dir / "disk.img", kernel->kernel, dir / "initrd", 40,
                                   [&](const ProgressEvent& e) {
                                     std::lock_guard lock(mutex);
                                     // The text is kept only to be printed when an assertion
                                     // fails.
                                     if (e.kind == ProgressEvent::Kind::consoleOutput) console += e.text;
                                   }),
          [&](std::exception_ptr e) {
            error = e;
            finished = true;
          });
    while (!finished && std::chrono::steady_clock::now() - started < 50s) executor.runFor(100ms);
    std::lock_guard lock(mutex);
    // Comes before the look at the error, which stays null until the check has ended and would
    // otherwise pass for success.
    ASSERT_TRUE(finished) << console;
    EXPECT_EQ(describe(error), c.outcome) << console;
  }
}

}  // namespace
}  // namespace halcyte
