// Provisioner runs and the provisioner build on the loopback machine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_dialogue.h"
#include "SandboxEngine/image/build_vm_test_support.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/vm/warm_vm.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;
using testing::readAll;

// What this process has open: descriptor targets, sorted.
std::vector<std::string> openDescriptors() {
  // Sorting lets std::includes compare two listings, and duplicate targets are kept, so two
  // descriptors on one file count as two.
  std::vector<std::string> targets;
  // The iterator holds a descriptor on the folder it lists, so that entry turns up in every
  // listing and cancels out when two are compared.
  for (auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor that closes between the listing and this read gives an empty target through the
    // error code instead of an exception.
    targets.push_back(fs::read_symlink(entry.path(), ec).string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// A test sets the guest's arguments in sim, builds a request with run() and hands it to go(),
// which drives the run to its end and returns its error, or null on success. The request's
// progress callback gathers events in the fixture, and messages() and console() read them back by
// kind.
class ProvisionerRunTest : public ::testing::Test {
 protected:
  ProvisionerRunTest() { sim.writeNetbootFiles(); }

  // The request's callback captures the fixture, not a particular simulator. A test may therefore
  // run the request on a SimBuildVMs of its own and still read the output through console().
  LinuxImageManager::ProvisionerRun run(std::string command = "sh /tmp/vm-setup/postinstall.sh") {
    LinuxImageManager::ProvisionerRun run;
    run.stage = "Customizing the image";
    run.runLabel = "installing packages";
    run.command = std::move(command);
    run.outShareDir = sim.dir / "out";
    fs::create_directories(*run.outShareDir);
    run.successMarker = "SANDBOX_POSTINSTALL_DONE";
    run.failureMarker = "SANDBOX_POSTINSTALL_FAILED";
    // Seconds without console output, not a limit on the whole run: the silent guest below fails
    // with "No console output received for 5s", while steady output may go on for longer.
    run.markerTimeout = 5;
    run.progress = [this](const ProgressEvent& event) {
      // The same mutex guards the readers, since a test may call messages() while the run is still
      // reporting, as the cancellation test does.
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
    return run;
  }

  // Services are built anew for each run and kept in the fixture, so the object that
  // runProvisioner receives by reference stays alive while sim.run drives it.
  std::exception_ptr go(LinuxImageManager::ProvisionerRun r) {
    services.emplace(sim.services());
    if (configure) configure(*services);
    return sim.run(manager.runProvisioner(*services, std::move(r)));
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.kind == ProgressEvent::Kind::message) out.push_back(e.text);
    return out;
  }
  // The chunks are joined before a test searches them, because a typed line may be split over
  // several events and would be found in none of them alone.
  std::string console() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& e : events)
      if (e.kind == ProgressEvent::Kind::consoleOutput) out += e.text;
    return out;
  }
  // Index 0 is the first VM since sim.machines was last cleared, so a test with a second run must
  // clear the list to see that run's configuration. With no VM, at() throws.
  const VirtualMachineConfiguration& configuration() { return sim.machines.at(0)->configuration; }

  // Must stay ahead of manager: members are initialised in the order of declaration, and manager
  // takes its storage folder from sim.
  testing::SimBuildVMs sim;
  LinuxImageManager manager{sim.storage()};
  std::optional<BuildVMServices> services;
  std::function<void(BuildVMServices&)> configure;
  std::mutex mutex;
  std::vector<ProgressEvent> events;
};

// The whole dialogue without a proxy: the typed lines in order, the
// netboot command line on the CDN, the shares and the hardware; afterwards
// the guest, its console and the network are gone.
TEST_F(ProvisionerRunTest, TypesTheDialogueAndReleasesEverything) {
  // The alias stands in for the setup script: when the run types its sh command, the guest prints
  // these two lines, and the second is the success marker.
  sim.guestArguments = {"--login", "root", "--alias", "sh=echo working;echo SANDBOX_POSTINSTALL_DONE"};
  // A first run starts the process's shared workers; the second must leave
  // nothing behind (the fixture's copies of the console and filter aside).
  EXPECT_EQ(describe(go(run())), "success");
  // Clearing the machines makes index 0 the second run's VM, and clearing the events keeps the
  // first run's text from satisfying the search for typed lines below.
  sim.machines.clear();
  sim.filters.clear();
  events.clear();
  auto descriptors = openDescriptors();
  auto r = run();
  r.stepShareDir = sim.dir / "steps";
  fs::create_directories(*r.stepShareDir);
  fs::create_directories(sim.dir / "fonts-system");
  r.shareFonts = true;
  auto start = sim.now();
  EXPECT_EQ(describe(go(r)), "success");

  std::string text = console();
  std::vector<std::string> typed = {"root", mtuLine(1280), "modprobe -a 9pnet_virtio 9p",
                                    "mkdir -p /tmp/vm-setup && mount -t 9p -o trans=virtio,version=9p2000.L,ro setup "
                                    "/tmp/vm-setup",
                                    "sh /tmp/vm-setup/postinstall.sh", "poweroff"};
  // Each search starts one character past the start of the previous match, so the lines must
  // appear in this order, while prompts and other output may lie between them.
  std::size_t at = 0;
  for (auto& line : typed) {
    auto found = text.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + 1;
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"Customizing the image: waiting for the prompt\u2026",
                                                  "Customizing the image: signing in\u2026",
                                                  "Customizing the image: mounting setup files\u2026",
                                                  "Customizing the image: installing packages\u2026",
                                                  "Customizing the image: shutting down\u2026"}));
  // The guest powered off within the 3 s pause.
  EXPECT_LT(sim.now() - start, 10s);
  // The guest obeyed the typed poweroff, so the host did not have to stop it by force. The guest
  // that ignores poweroff in GuestOutcomes shows the other path.
  EXPECT_EQ(sim.machines[0]->hardStops, 0);

  auto& c = configuration();
  ASSERT_TRUE(c.bootLoader);
  EXPECT_EQ(c.bootLoader->kernel, sim.storage() / "netboot-vmlinuz");
  EXPECT_EQ(*c.bootLoader->initialRamdisk, sim.storage() / "netboot-initramfs-shimmed");
  EXPECT_EQ(c.bootLoader->commandLine,
            "console=hvc0 rdinit=/init.halcyte alpine_repo=https://cdn.example/alpine/v3.22/main "
            "modloop=https://cdn.example/alpine/v3.22/releases/x86_64/netboot-3.22.3/modloop-virt "
            "modules=loop,squashfs,virtio-net,virtio-blk");
  EXPECT_EQ(c.cpuCount, 4u);
  // 2 GiB, that is 2048 × 1,048,576 bytes.
  EXPECT_EQ(c.memorySize, 2147483648ull);
  // The run gets no disk at all: what the guest reads from the host and writes back passes through
  // the directory shares checked below.
  EXPECT_TRUE(c.blockDevices.empty());
  EXPECT_EQ(c.networkDevices.size(), 1u);
  EXPECT_TRUE(c.entropy);
  EXPECT_FALSE(c.memoryBalloon || c.socketDevice || c.usbKeyboard || !c.displays.empty() || c.audio);
  // Flattened to tuples, the shares are compared in one step for tag, folder, access and order.
  // Only "out" may be written by the guest.
  std::vector<std::tuple<std::string, fs::path, bool>> shares;
  for (auto& s : c.directoryShares) shares.emplace_back(s.tag, s.hostPath, s.readOnly);
  EXPECT_EQ(shares, (std::vector<std::tuple<std::string, fs::path, bool>>{
                        {"setup", sim.resources() / "vm-setup", true},
                        {"postinstall", sim.dir / "steps", true},
                        {"out", sim.dir / "out", false},
                        {"fonts", sim.dir / "fonts-system", true}}));  // the second font folder does not exist
  // rfind with position 0 looks at the start alone, so this is a prefix test: whatever the shim
  // adds has to come after the original first bytes.
  EXPECT_TRUE(readAll(sim.storage() / "netboot-initramfs-shimmed").rfind("INITRAMFS", 0) == 0);

  EXPECT_TRUE(sim.guestsGone());
  EXPECT_TRUE(sim.filters.at(0)->stopped);
  sim.machines.clear();
  sim.filters.clear();
  // Nothing is open that was not before (a process watch of the first run
  // may close its descriptor a little later).
  std::vector<std::string> after;
  // Polled rather than checked once, since a descriptor may close late. The last listing lives
  // outside the lambda so that a failure can print it.
  EXPECT_TRUE(sim.drive(
      [&] {
        after = openDescriptors();
        // True when each target still open was also open before, counted with its duplicates.
        // Fewer open descriptors than before also pass.
        return std::includes(descriptors.begin(), descriptors.end(), after.begin(), after.end());
      },
      std::chrono::seconds(5)))
      << ::testing::PrintToString(after) << " vs " << ::testing::PrintToString(descriptors);
  // The machine's socket folder went with it.
  for (auto& entry : fs::directory_iterator(sim.dir.path()))
    EXPECT_NE(entry.path().filename().string().rfind("vm-", 0), 0u) << entry.path();
}

// The repository base and the typed prefix for each proxy outcome.
TEST_F(ProvisionerRunTest, ProxyOutcomesChooseTheRepositoryBase) {
  // host decides whether the services name a guest proxy host, proxy what the injected startProxy
  // does, and provisioner which installer environment is booted. Without a host, startProxy must
  // not be called at all, whatever proxy says.
  struct Case {
    const char* name;
    bool host;
    enum { none, started, portZero, throws } proxy;
    bool provisioner;
  };
  for (Case c : {Case{"no guest proxy host", false, Case::none, false},
                 Case{"a running proxy", true, Case::started, false},
                 Case{"a running proxy, provisioner environment", true, Case::started, true},
                 Case{"a proxy on port 0", true, Case::portZero, false},
                 Case{"a proxy that fails to start", true, Case::throws, false}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own simulator, so machines.at(0) is that case's VM, although the request
    // and its events still belong to the fixture.
    testing::SimBuildVMs vms;
    vms.writeNetbootFiles();
    vms.guestProxyHost = c.host ? std::optional<std::string>("127.0.0.1") : std::nullopt;
    vms.guestArguments = {"--login", "root", "--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"};
    LinuxImageManager images(vms.storage());
    auto services = vms.services();
    int starts = 0;
    std::uint16_t port = 0;
    // Replacing the factory lets the test count the starts and choose their outcome. The returned
    // proxy belongs to the run, which is why the port is noted here for the check after the run.
    services.startProxy = [&](const std::string& host) {
      ++starts;
      EXPECT_EQ(host, "127.0.0.1");
      if (c.proxy == Case::throws) throw AlpinePackageProxy::Error(AlpinePackageProxy::Error::Code::bind, host, EADDRINUSE);
      auto proxy = std::make_unique<AlpinePackageProxy>();
      // For portZero the proxy is handed over without being started, so it has no port to offer
      // and the run has to fall back to the CDN.
      if (c.proxy == Case::started) {
        proxy->start(host);
        port = proxy->port();
      }
      return proxy;
    };
    auto r = run();
    // Two one-byte files are enough for the provisioner environment, because the simulated guest
    // does not boot them; the test only looks at which paths and arguments reach the
    // configuration.
    if (c.provisioner) {
      std::ofstream(vms.storage() / "pk") << "K";
      std::ofstream(vms.storage() / "pi") << "I";
      r.environment = InstallerEnvironment::provisioner(vms.storage() / "pk", vms.storage() / "pi");
    }
    LogCapture log;
    EXPECT_EQ(describe(vms.run(images.runProvisioner(services, r))), "success");
    EXPECT_EQ(starts, c.host ? 1 : 0);

    // Only a started proxy changes the base. No host, port 0 and a failed start all lead to the
    // CDN and to the command without a prefix, and the run still succeeds.
    std::string base = c.proxy == Case::started ? "http://127.0.0.1:" + std::to_string(port) : "https://cdn.example";
    auto& line = vms.machines.at(0)->configuration.bootLoader->commandLine;
    if (c.provisioner) {
      // The provisioner environment boots without repository, modloop or module arguments, even
      // with a proxy running, so there the proxy's address reaches the guest through the typed
      // prefix alone.
      EXPECT_EQ(line, "console=hvc0 rdinit=/init.halcyte");
      EXPECT_EQ(*vms.machines[0]->configuration.bootLoader->initialRamdisk, vms.storage() / "provisioner-initrd-shimmed");
    } else {
      EXPECT_NE(line.find("alpine_repo=" + base + "/alpine/v3.22/main "), std::string::npos) << line;
    }
    std::string typed = c.proxy == Case::started ? "ALPINE_REPO_BASE='" + base + "' sh /tmp/vm-setup/postinstall.sh"
                                                 : "sh /tmp/vm-setup/postinstall.sh";
    EXPECT_NE(console().find(typed + "\n"), std::string::npos);
    // Compared with the case instead of expected outright, so the message is also required to be
    // absent when the proxy did not fail.
    EXPECT_EQ(log.contains("[postinstall] Alpine package proxy failed to start ("), c.proxy == Case::throws);
    if (c.proxy == Case::started) {
      // Stopped with the run: nothing listens on its port any more.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    // The fixture's events outlive the case. Left in place, the plain command typed in the first
    // case would satisfy the search in a later one that typed something else.
    std::lock_guard lock(mutex);
    events.clear();
  }
}

// How each guest ends the run: the error, whether the host had to stop the
// VM, and the least virtual time it took.
TEST_F(ProvisionerRunTest, GuestOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string outcome;
    bool hardStop;
    std::chrono::seconds atLeast;
  };
  const std::string crashed = SandboxError::diskCreationFailed("The postinstall VM crashed.").description();
  // The time bounds follow the waits: the silent guest needs the 5 s of markerTimeout, a
  // successful one the 3 s pause after poweroff, and the one that ignores poweroff 33 s, 30 s more
  // than a guest that obeys, before the host stops it. The crash texts differ by phase, one for
  // booting and one for the time after the command.
  std::vector<Case> cases = {
      {"a panic before the login prompt",
       {"--boot-line", "Kernel panic - not syncing: VFS: Unable to mount root fs", "--login", "none", "--poweroff",
        "ignore"},
       SandboxError::diskCreationFailed("The postinstall VM crashed while booting.").description(),
       true,
       2s},
      {"silence after the command",
       {"--login", "root", "--alias", "sh=echo started"},
       SandboxError::vmStartFailed("Timed out waiting for 'SANDBOX_POSTINSTALL_DONE' \u2014 No console output received "
                                   "for 5s.")
           .description(),
       false,
       5s},
      {"the failure marker",
       {"--login", "root", "--alias", "sh=echo SANDBOX_POSTINSTALL_FAILED: apk exited 1"},
       SandboxError::diskCreationFailed(
           "Postinstall failed inside the VM. Check your internet connection and try again.")
           .description(),
       false,
       2s},
      {"an oops while running", {"--login", "root", "--alias", "sh=echo Internal error: Oops: 5 [#1]"}, crashed, false,
       2s},
      {"both markers in one poll",
       {"--login", "root", "--alias", "sh=echo SANDBOX_POSTINSTALL_FAILED;echo SANDBOX_POSTINSTALL_DONE"},
       "success",
       false,
       3s},
      {"a guest that ignores poweroff",
       {"--login", "root", "--poweroff", "ignore", "--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"},
       "success",
       true,
       33s},
      {"a delayed prompt", {"--login", "root", "--prompt-delay-ms", "50", "--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"},
       "success", false, 3s},
      // Every wait searches the whole console, the text before the login too.
      // The command prints no success marker: one that reached the buffer
      // before the wait's first poll would win over the earlier failure
      // marker (the marker is looked for first), and a guest that answers
      // within the moment between the typed line and that poll is a race.
      {"the failure marker before login",
       {"--boot-line", "SANDBOX_POSTINSTALL_FAILED", "--login", "root", "--alias", "sh=echo started"},
       SandboxError::diskCreationFailed(
           "Postinstall failed inside the VM. Check your internet connection and try again.")
           .description(),
       false, 2s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SimBuildVMs vms;
    vms.writeNetbootFiles();
    vms.guestArguments = c.arguments;
    LinuxImageManager images(vms.storage());
    auto services = vms.services();
    auto start = vms.now();
    EXPECT_EQ(describe(vms.run(images.runProvisioner(services, run()))), c.outcome);
    // A one-sided check: it proves that no wait was cut short, not how much longer the run took.
    EXPECT_GE(vms.now() - start, c.atLeast);
    // An assertion, not an expectation, because the next line indexes the list and would read past
    // its end if no VM had been created.
    ASSERT_EQ(vms.machines.size(), 1u);
    EXPECT_EQ(vms.machines[0]->hardStops > 0, c.hardStop);
    // Checked for failures as well as successes: each outcome in the table must leave no guest
    // behind and a stopped filter.
    EXPECT_TRUE(vms.guestsGone());
    EXPECT_TRUE(vms.filters.at(0)->stopped);
  }
}

// A command the console cannot take whole is refused, never cut: nothing of
// it reaches the guest and the run fails with that error. One at the limit
// goes whole.
TEST_F(ProvisionerRunTest, ACommandLongerThanTheConsoleTakesIsRefusedWhole) {
  sim.guestArguments = {"--login", "root", "--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"};
  const std::string prefix = "sh /tmp/vm-setup/postinstall.sh ";
  // The prefix is 32 bytes long, so with a limit of 4095 the filler is 4063 bytes and the line
  // exactly 4095. The newline that ends it is not counted.
  const std::string fits = prefix + std::string(ConsolePipes::kMaxLineBytes - prefix.size(), 'a');
  EXPECT_EQ(describe(go(run(fits))), "success");
  EXPECT_NE(console().find(fits + "\n"), std::string::npos);

  sim.machines.clear();
  events.clear();
  LogCapture log;
  // One byte more: 32 + 4064 = 4096. The filler changes from a to b so that a search for "bbbb"
  // can only find text of the refused line.
  const std::string over = prefix + std::string(ConsolePipes::kMaxLineBytes + 1 - prefix.size(), 'b');
  EXPECT_EQ(describe(go(run(over))),
            SandboxError::diskCreationFailed("A line of 4096 bytes is longer than the build VM's console takes (4095 "
                                             "bytes).")
                .description());
  EXPECT_EQ(console().find("bbbb"), std::string::npos) << "no part of the line was typed";
  EXPECT_TRUE(log.contains("[BuildVM] a console line of 4096 bytes refused (at most 4095)")) << log.text();
  EXPECT_TRUE(sim.guestsGone());
}

// Output every few (virtual) seconds for longer than the limit in all is no
// silence.
TEST_F(ProvisionerRunTest, SteadyOutputPastTheLimitIsNoSilence) {
  sim.guestArguments = {"--login", "root", "--alias", "sh=sim-tick 200 10 fetching;echo SANDBOX_POSTINSTALL_DONE"};
  // Ticks 10 ms apart in real time are at most some 17 virtual seconds apart.
  auto r = run();
  // Raised from 5 because a gap of up to 17 virtual seconds between ticks would count as silence
  // under the fixture's default.
  r.markerTimeout = 60;
  auto start = sim.now();
  EXPECT_EQ(describe(go(r)), "success") << console();
  // Shows that the run really outlasted the limit; without this, success would not prove that
  // output restarts the wait.
  EXPECT_GT(sim.now() - start, 60s);
}

// Bytes that are no UTF-8 and a flood
// reach the console as text; the markers after them are still seen.
TEST_F(ProvisionerRunTest, InvalidUTF8AndFloodsStillShowTheMarker) {
  std::string flood;
  // 200 lines of 400 characters come to more than 80,000 bytes between the odd bytes and the
  // marker.
  for (int i = 0; i < 200; ++i) flood += ";echo " + std::string(400, 'x');
  // ff, 80 and fe cannot start a UTF-8 character and must show up as U+FFFD, while c3 a9 is the
  // valid encoding of é and must survive next to them.
  sim.guestArguments = {"--login", "root", "--alias",
                        "sh=sim-bytes ff80fec3a9" + flood + ";echo SANDBOX_POSTINSTALL_DONE"};
  EXPECT_EQ(describe(go(run())), "success");
  std::string text = console();
  EXPECT_NE(text.find("\uFFFD"), std::string::npos);
  EXPECT_NE(text.find("\u00e9"), std::string::npos);
}

TEST_F(ProvisionerRunTest, SetupProblemsFailBeforeAnyVMStarts) {
  fs::remove(sim.storage() / "netboot-initramfs");
  EXPECT_NE(describe(go(run())), "success");  // the shim's read error
  EXPECT_TRUE(sim.machines.empty());
  // Puts the initramfs back, so that the second failure can only come from the missing vm-setup
  // folder.
  sim.writeNetbootFiles();
  fs::remove_all(sim.resources() / "vm-setup");
  EXPECT_EQ(describe(go(run())),
            SandboxError::diskCreationFailed("vm-setup resources not found in bundle").description());
  EXPECT_TRUE(sim.machines.empty());
  // A filter already exists at this point although no VM was created, so the failing path has to
  // stop it too.
  EXPECT_TRUE(sim.filters.back()->stopped);
}

TEST_F(ProvisionerRunTest, CancellationDuringTheShutdownPauseEndsTheRun) {
  CancellationToken token;
  sim.guestArguments = {"--login", "root", "--poweroff", "ignore", "--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"};
  bool finished = false;
  std::exception_ptr error;
  // go() would return only after the run had ended, so the test spawns the run itself and drives
  // it in two steps, with the cancel between them.
  services.emplace(sim.services());
  // The services take a copy of the token; cancelling the local one afterwards must still reach
  // the run.
  services->cancellation = token;
  spawn(manager.runProvisioner(*services, run()), [&](std::exception_ptr e) {
    // The error is stored before the flag, so it is in place once the predicate below sees
    // finished.
    error = e;
    finished = true;
  });
  // The fifth message is "shutting down", so the cancel falls after the script has succeeded. The
  // guest ignores poweroff, which keeps that wait open long enough to be interrupted.
  ASSERT_TRUE(sim.drive([&] { return messages().size() == 5; }));
  token.cancel();
  ASSERT_TRUE(sim.drive([&] { return finished; }));
  EXPECT_EQ(describe(error), "cancelled");
  EXPECT_TRUE(sim.guestsGone());
}

TEST(BuildVMProcessors, TwoBelowFourElseHalfTheHost) {
  testing::FakeMainExecutor executor;
  BuildVMServices services(executor, {});
  // The pairs surround the change of rule: 3 still gives 2, 5 gives 2 and 13 gives 6 because
  // halving drops the remainder. A host with a single processor also gets a VM with two.
  for (auto [host, vm] : {std::pair{1u, 2u}, {3u, 2u}, {4u, 2u}, {5u, 2u}, {12u, 6u}, {13u, 6u}}) {
    services.processorCount = host;
    EXPECT_EQ(services.buildVMProcessors(), vm) << host;
  }
}

// ---- The provisioner build ----

TEST_F(ProvisionerRunTest, ProvisionerBuildInstallsThePairOnlyWhenTheGuestWroteIt) {
  auto services = sim.services();
  // An old pair is in place first, so the failed build can be shown to leave both files untouched.
  std::ofstream(sim.storage() / "provisioner-vmlinuz") << "OLD-K";
  std::ofstream(sim.storage() / "provisioner-initrd") << "OLD-I";

  // The guest reports success without writing anything to the out share: the marker alone must not
  // be enough to install a pair.
  sim.guestArguments = {"--login", "root", "--alias", "sh=echo SANDBOX_PROVISIONER_DONE"};
  std::vector<ProgressEvent> seen;
  // buildProvisioner is called as a plain function, not handed to sim.run like runProvisioner;
  // runBlocking returns what it threw. Its events go to seen, since the build makes its own
  // request and the fixture's callback is not involved.
  auto error = sim.runBlocking([&] {
    manager.buildProvisioner(services, [&](const ProgressEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  });
  EXPECT_EQ(describe(error), SandboxError::diskCreationFailed(
                                 "build-provisioner.sh reported success but wrote no provisioner-initrd")
                                 .description());
  EXPECT_EQ(readAll(sim.storage() / "provisioner-vmlinuz"), "OLD-K");
  EXPECT_EQ(readAll(sim.storage() / "provisioner-initrd"), "OLD-I");
  // The work folder has to go after a failure as well as after the success below.
  EXPECT_FALSE(fs::exists(sim.storage() / "provisioner-build"));

  sim.guestArguments = {"--login", "root", "--alias",
                        "sh=sim-write out provisioner-initrd NEW-INITRD;echo SANDBOX_PROVISIONER_DONE"};
  seen.clear();
  error = sim.runBlocking([&] {
    manager.buildProvisioner(services, [&](const ProgressEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  });
  EXPECT_EQ(describe(error), "success");
  // The guest wrote only the initrd, so the kernel of the new pair is supplied from the host's
  // side, and both old files are replaced together.
  EXPECT_EQ(readAll(sim.storage() / "provisioner-vmlinuz"), "KERNEL");
  EXPECT_EQ(readAll(sim.storage() / "provisioner-initrd"), "NEW-INITRD\n");
  EXPECT_TRUE(manager.hasProvisioner());
  EXPECT_FALSE(fs::exists(sim.storage() / "provisioner-build"));
  auto& last = sim.machines.back()->configuration;
  EXPECT_EQ(last.directoryShares.back().tag, "out");
  std::vector<std::string> texts;
  for (auto& e : seen)
    if (e.kind == ProgressEvent::Kind::message) texts.push_back(e.text);
  // The first and last messages frame the build; those between come from the run, which puts the
  // stage name before each step.
  EXPECT_EQ(texts.front(), "Building the customization tools\u2026");
  EXPECT_EQ(texts[1], "Building the customization tools: waiting for the prompt\u2026");
  EXPECT_EQ(texts.back(), "Provisioner ready: provisioner-vmlinuz + provisioner-initrd");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Building the customization tools: packing\u2026"), texts.end());
}

}  // namespace
}  // namespace halcyte
