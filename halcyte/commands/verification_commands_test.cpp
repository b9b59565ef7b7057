// The verification and test commands in-process: `verify-image` on the real
// boot check over loopback machines, `verify-browsers` and `test` on VM pools
// of loopback machines whose simulated guests are scripted per case, all on
// a manual clock so that deadlines of many seconds pass at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <fstream>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_test_support.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/serial_line_collector.h"
#include "halcyte/commands/test_command.h"
#include "halcyte/commands/verify_browsers_command.h"
#include "halcyte/commands/verify_image_command.h"
#include "testing/built_paths.h"
#include "testing/busybox_guest.h"
#include "testing/captured_stream.h"
#include "testing/fake_installation_engine.h"
#include "testing/sim_boot_check_engine.h"
#include "testing/sim_pool_machines.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using Op = testing::FakeInstallationEngine::Operation::Kind;

using testing::CapturedStream;

// Plain substring test. An empty part is found in every text, so an expectation left empty in a
// case table would pass without checking anything.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Parses `arguments` for one command and runs it, ending as the root command
// does: the status, with "Error: " and the message of any other error on
// standard error.
template <class Command>
int runCommand(std::vector<std::string> arguments, std::function<VerificationEnvironment()> environment,
               std::FILE* err) {
  CLI::App root{"halcyte", "halcyte"};
  CLI::App* command = root.add_subcommand(Command::name, Command::abstract);
  // define() declares the options on the subcommand and gives back the action. The action is run
  // only after parsing, so a refused argument ends in exitUsage before the command itself has
  // started.
  auto run = Command::define(*command, std::move(environment));
  arguments.insert(arguments.begin(), Command::name);
  // CLI11 takes a vector of arguments in reverse order because it pops them from the back. For
  // example, verify-image --timeout 7 has to be passed as 7, --timeout, verify-image.
  std::reverse(arguments.begin(), arguments.end());
  try {
    root.parse(arguments);
  } catch (const CLI::ParseError& error) {
    std::fprintf(err, "%s\n", error.what());
    return exitUsage;
  }
  // Handlers are tried from top to bottom, so the two command errors have to stand before
  // std::exception to keep their own endings. CommandFailure adds no text here and only sets the
  // status; the other two print their message first.
  try {
    run();
  } catch (const CommandFailure&) {
    return exitFailure;
  } catch (const CommandValidationError& error) {
    std::fprintf(err, "Error: %s\n", error.what());
    return exitUsage;
  } catch (const std::exception& error) {
    std::fprintf(err, "Error: %s\n", error.what());
    return exitFailure;
  }
  return exitSuccess;
}

// ---- verify-image ----

struct VerifyImageCommand : ::testing::Test {
  // Stays the first member: members are built in order and destroyed in reverse, so the paths
  // below can use sim.dir in their initialisers and the engine made from sim.services() is let go
  // before sim is.
  testing::SimBuildVMs sim;
  std::unique_ptr<CapturedStream> out = std::make_unique<CapturedStream>();
  std::unique_ptr<CapturedStream> err = std::make_unique<CapturedStream>();
  // New streams for the next case.
  void freshStreams() {
    // environment() and verify() read these pointers on each call, so a run writes to whichever
    // streams are current. Without a change of streams, the exact comparisons in the looped tests
    // would also see the text of earlier cases.
    out = std::make_unique<CapturedStream>();
    err = std::make_unique<CapturedStream>();
  }
  // Made by the first makeEngine call and then reused, so the verifications it records add up over
  // all runs of one test.
  std::shared_ptr<testing::SimBootCheckEngine> engine;
  std::vector<fs::path> engineDirs;
  fs::path images = sim.dir / "images";

  void SetUp() override {
    // May be called again within a test: an existing directory is no error, and opening the files
    // for writing recreates those that were removed. Each file holds just its own name as content.
    fs::create_directories(images);
    for (const char* name : {"disk.img", "vmlinuz", "initrd"}) std::ofstream(images / name) << name;
  }

  VerificationEnvironment environment() {
    VerificationEnvironment env;
    env.out = out->file();
    env.err = err->file();
    env.executor = &sim.executor;
    // Drives the simulation until the command reports that it is done. After 60 s on the simulated
    // clock it throws, so a command that is stuck ends as an error instead of holding up the test
    // run.
    env.runUntil = [this](const std::function<bool()>& done) {
      if (!sim.drive(done, std::chrono::seconds(60))) throw std::runtime_error("the command did not end");
    };
    // Notes the directory of each request, even when the existing engine is handed out again. An
    // empty engineDirs therefore shows that the command stopped before it asked for an engine at
    // all.
    env.makeEngine = [this](const fs::path& dir) {
      engineDirs.push_back(dir);
      if (!engine) engine = std::make_shared<testing::SimBootCheckEngine>(sim.services(), dir);
      return engine;
    };
    return env;
  }

  int verify(std::vector<std::string> arguments) {
    return runCommand<VerifyImage>(std::move(arguments), [this] { return environment(); }, err->file());
  }
  std::vector<std::string> files() {
    return {"--disk", (images / "disk.img").string(), "--kernel", (images / "vmlinuz").string(), "--initrd",
            (images / "initrd").string()};
  }
};

// Boots one simulated guest per case and compares the status, both streams and the clean-up. All
// three runs go to the same engine, whose recorded verifications are looked at after the loop.
TEST_F(VerifyImageCommand, ReportsTheBootCheckOutcome) {
  struct Case {
    const char* what;
    std::vector<std::string> guest;
    std::vector<std::string> extra;
    int status;
    // The expected beginning of standard error, compared over its own length only. That lets the
    // timeout case stop after ':~#' and leave the rest of that message open.
    std::string inErr;
  };
  // Printed before the outcome is known, so the expected text of successes and failures alike
  // begins with it.
  const std::string booting = "[verify-image] Booting image (waiting for the root serial prompt)\u2026\n";
  for (auto& c : std::vector<Case>{
           {"prompt, then power-off",
            {"--login", "none", "--boot-line", "Starting browser image", "--boot-line", "localhost:~# "},
            {},
            0,
            booting + "[verify-image] Boot verified \u2014 powering off\u2026\n"},
           {"a kernel panic fails early",
            {"--login", "none", "--boot-line", "Kernel panic - not syncing: VFS"},
            {},
            1,
            booting + "Error: Failed to start virtual machine: Kernel panic during boot verification.\n"},
           {"no prompt within the limit",
            {"--login", "none"},
            {"--timeout", "7"},
            1,
            booting + "Error: Failed to start virtual machine: Timed out waiting for ':~#'"},
       }) {
    SCOPED_TRACE(c.what);
    freshStreams();
    sim.guestArguments = c.guest;
    auto arguments = files();
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(verify(arguments), c.status);
    // Only the text messages reach standard error: no guest console.
    EXPECT_EQ(err->text().substr(0, c.inErr.size()), c.inErr);
    EXPECT_FALSE(has(err->text(), "Linux version")) << err->text();
    EXPECT_EQ(out->text(), c.status == 0 ? "Image boot verification passed: " + (images / "disk.img").string() + "\n"
                                        : "");
    EXPECT_TRUE(sim.guestsGone());
  }
  // One entry per case, in table order. The first case gives no --timeout and so shows the default
  // of 300, while the third passes 7. The assertion comes first because the lines below index into
  // the vector.
  ASSERT_EQ(engine->verifications.size(), 3u);
  EXPECT_EQ(engine->verifications[0].timeout, 300);
  EXPECT_EQ(engine->verifications[2].timeout, 7);
  // The image manager works on the disk's directory.
  EXPECT_EQ(engineDirs.front(), images);
}

TEST_F(VerifyImageCommand, NamesOnlyTheFirstMissingFileAndBootsNothing) {
  struct Case {
    std::vector<const char*> remove;
    const char* named;
  };
  // The files are checked in the order disk, kernel, initrd. With disk.img and vmlinuz both gone,
  // the message names disk.img alone.
  for (auto& c : std::vector<Case>{{{"vmlinuz"}, "vmlinuz"},
                                   {{"disk.img", "vmlinuz"}, "disk.img"},
                                   {{"disk.img", "vmlinuz", "initrd"}, "disk.img"},
                                   {{"initrd"}, "initrd"}}) {
    // Puts back the files that the previous case removed, so that each case lacks exactly the ones
    // it lists.
    SetUp();
    for (auto* name : c.remove) fs::remove(images / name);
    freshStreams();
    EXPECT_EQ(verify(files()), exitUsage);
    EXPECT_EQ(err->text(), "Error: no file at " + (images / c.named).string() + "\n");
  }
  // The refusal has to come before an engine is requested, not merely before a guest starts, so
  // both lists must still be empty after all four cases.
  EXPECT_TRUE(engineDirs.empty());
  EXPECT_TRUE(sim.machines.empty());
  EXPECT_EQ(out->text(), "");
}

TEST_F(VerifyImageCommand, ResolvesRelativePathsAndRefusesBadOptions) {
  sim.guestArguments = {"--login", "none", "--boot-line", "localhost:~# "};
  auto previous = fs::current_path();
  // The current directory belongs to the whole process, so it is changed for this one run and put
  // back before anything is checked. The success message must still name the absolute path of the
  // disk.
  fs::current_path(sim.dir.path());
  int status = verify({"--disk", "images/disk.img", "--kernel", "images/vmlinuz", "--initrd", "./images/initrd"});
  fs::current_path(previous);
  EXPECT_EQ(status, 0) << err->text();
  EXPECT_EQ(out->text(), "Image boot verification passed: " + (images / "disk.img").string() + "\n");

  // Each bad option is added after a complete set of files, so the option itself is the only
  // reason for the refusal. The last entry is a second --disk with no value after it.
  for (auto& bad : std::vector<std::vector<std::string>>{{"--timeout", "-1"}, {"--timeout", "soon"}, {"--disk"}}) {
    auto arguments = files();
    arguments.insert(arguments.end(), bad.begin(), bad.end());
    EXPECT_EQ(verify(arguments), exitUsage) << bad[0];
  }
  EXPECT_EQ(verify({"--disk", "x"}), exitUsage);
  // Still the single verification of the successful run above: none of the refused command lines
  // got as far as the engine.
  EXPECT_EQ(engine->verifications.size(), 1u);
}

TEST(VerifyImageHelp, NamesTheHostArchitecture) {
  // Compares the help text with hostArchitectureName() itself, which holds on any host. The
  // literal name is checked only in builds for x86-64, where it is known at compile time.
  EXPECT_EQ(VerifyImage::kernelHelp(), std::string("Path to the raw ") + hostArchitectureName() +
                                           " kernel (vmlinuz artifact).");
#if defined(__x86_64__)
  EXPECT_EQ(std::string(hostArchitectureName()), "x86_64");
#endif
}

// Appends a newc archive whose /init replaces the one of `initramfs` (the
// kernel unpacks concatenated archives in order).
std::string withInit(std::string initramfs, const std::string& script) {
  // Writes one archive entry: header, name with its zero byte, padding, data, padding. The header
  // is 6 characters of magic and 13 fields of 8 hex digits, 110 in all, and the array has one more
  // for the terminator that snprintf adds and the append leaves out.
  auto entry = [](std::string& out, const std::string& name, unsigned mode, const std::string& data) {
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 901u, mode,
                  0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out.append(header, 110);
    out += name;
    out += '\0';
    // The format aligns the data to 4 bytes, counted from the start of the archive. For "init" the
    // header and name take 110 + 5 = 115 bytes, so one zero byte brings it to 116. The outer
    // remainder turns a padding of 4 into none when the size is already aligned.
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - out.size() % 4) % 4, '\0');
  };
  // The offsets inside the added archive are counted from its own start, so it has to begin on a
  // multiple of 4 in the joined file for its alignment to hold there too.
  initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
  std::string extra;
  // The mode is that of a regular file with the execute bits set; the kernel could not start the
  // script as init without them.
  entry(extra, "init", 0100755, script);
  // The entry with this reserved name and no data marks the end of a newc archive.
  entry(extra, "TRAILER!!!", 0, {});
  return initramfs + extra;
}

// The whole command once for real: the `halcyte` executable boots a Debian
// kernel with a busybox initramfs under QEMU (emulation forced through the
// settings: /dev/kvm on build machines can hang guests), sees the root
// prompt and powers the guest off.
TEST(VerifyImageUnderTCG, BootsARealGuestToItsPrompt) {
  // A missing emulator, kernel or initramfs skips the test with the reason, so machines without
  // them do not report a failure.
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "qemu-system-x86 is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << why;
  auto initramfs = testing::buildInitramfs(*kernel, why);
  if (!initramfs) GTEST_SKIP() << why;
  testing::TempDir home;
  fs::create_directories(home / "config" / "halcyte");
  std::ofstream(home / "config" / "halcyte" / "defaults.json") << R"({"vm.forceTCG": true})";
  auto images = home / "images";
  fs::create_directories(images);
  // Loads the numbered modules from 0 up to the first missing number, ignoring those that fail,
  // then waits up to 50 times 0.1 s for the console device. The prompt is printed without a line
  // end, as a shell would do it, and the loop then reads lines until poweroff arrives.
  const std::string init =
      "#!/bin/busybox sh\n"
      "/bin/busybox --install -s /bin\n"
      "export PATH=/bin\n"
      "mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev\n"
      "i=0; while [ -e /mod/$i.ko ]; do insmod /mod/$i.ko 2>/dev/null; i=$((i+1)); done\n"
      "for i in $(seq 50); do [ -e /dev/hvc0 ] && break; sleep 0.1; done\n"
      "exec </dev/hvc0 >/dev/hvc0 2>&1\n"
      "printf 'localhost:~# '\n"
      "while read -r line; do [ \"$line\" = poweroff ] && poweroff -f; done\n";
  std::ofstream(images / "initrd", std::ios::binary) << withInit(*initramfs, init);
  // One mebibyte of zero bytes is enough for a disk here, because the init script above never
  // mounts it.
  std::ofstream(images / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');

  // The variables are set through env for the child alone, which points its home, data and
  // settings at the temporary directory. The limit of 90 s lies well above the command's own 40 s,
  // so a guest that hangs is reported by the command and not cut off by the subprocess limit.
  auto output = runSubprocess({"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(), built::kHalcyteExecutable, "verify-image",
                               "--disk", (images / "disk.img").string(), "--kernel", kernel->kernel.string(),
                               "--initrd", (images / "initrd").string(), "--timeout", "40"},
                              {}, std::chrono::seconds(90));
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->status.exitCode, 0) << output->standardError;
  EXPECT_EQ(output->standardOutput, "Image boot verification passed: " + (images / "disk.img").string() + "\n");
  EXPECT_TRUE(has(output->standardError, "[verify-image] Boot verified \u2014 powering off\u2026\n"))
      << output->standardError;
  EXPECT_FALSE(has(output->standardError, "localhost:~#"));  // no guest console without HALCYTE_DEBUG
}

// ---- the pool commands ----

// The guest's start-up script: a working network and the configuration agent,
// then `after` (commands separated by ';').
std::vector<std::string> guestRunning(const std::string& after = {}, const std::string& probe = {}) {
  // Each alias gives a command name and the commands that the simulated guest runs in its place.
  // With "echo booted" as after, the start-up script becomes echo HALCYTE_NET_OK;sim-agent
  // 5000;echo booted.
  std::vector<std::string> arguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000" +
                                                       (after.empty() ? "" : ";" + after)};
  // The probe line's first command after its assignment is "for".
  if (!probe.empty()) arguments.insert(arguments.end(), {"--alias", "for=" + probe});
  return arguments;
}

// Builds the guest command that prints one report line. The process number and product are fixed,
// since the tests vary only the executable and the number of page targets.
std::string report(const std::string& exe, const std::string& pages = "1") {
  return "echo HALCYTE_VERIFY_BROWSER exe=" + exe + " pid=42 pages=" + pages + " product=Chrome/131.0";
}

// Ends the answer to the probe. The cases put it after a report, or send it without one to show a
// browser that did not answer.
const std::string kEnd = "echo HALCYTE_VERIFY_BROWSER_END";

// Serves both pool commands: the aliases further down only give each its own suite name. The tests
// set the guest's script, the postinstall outcome and the catalog in the members, and
// environment() hands these to the command in place of real machines.
struct PoolCommand : ::testing::Test {
  testing::SimPoolMachines sim;
  std::unique_ptr<CapturedStream> out = std::make_unique<CapturedStream>();
  std::unique_ptr<CapturedStream> err = std::make_unique<CapturedStream>();
  // New streams for the next case.
  void freshStreams() {
    out = std::make_unique<CapturedStream>();
    err = std::make_unique<CapturedStream>();
  }
  std::shared_ptr<testing::FakeInstallationEngine> engine = std::make_shared<testing::FakeInstallationEngine>();
  // Null means that the postinstall run succeeds; otherwise the fake engine fails the operation
  // with this exception.
  std::exception_ptr postinstallFailure;
  std::vector<std::string> postinstallConsole;
  ImageCatalog catalog;
  fs::path storage = sim.writeImage();
  // Counts the loads of the catalog, so a test can show that a refused argument ended the run
  // before the catalog was read.
  int baselineLoads = 0;

  void SetUp() override {
    // Listed against their order numbers on purpose: step 2 stands before step 1, so the tests can
    // tell whether the command sorts the steps or takes them as they come.
    catalog.postinstall = {{"b-step", 2, "Install Google Chrome", "true", std::nullopt},
                           {"a-step", 1, "Install fonts", "true", std::nullopt}};
    // Plays one postinstall run: progress and console text first, then exactly one ending. The
    // console lines and the failure are read when the operation starts, so a test may set them
    // after SetUp.
    engine->onStart = [this](testing::FakeInstallationEngine::Operation& op) {
      op.progress(ProgressEvent::stepStart("Installing recommended packages"));
      for (auto& text : postinstallConsole) op.emitFromWorker(ProgressEvent::consoleOutput(text));
      op.progress(ProgressEvent::download(1, 2));
      op.progress(ProgressEvent::stepDone("Installing recommended packages"));
      if (postinstallFailure) {
        op.failWith(postinstallFailure);
      } else {
        op.succeed();
      }
    };
  }

  VerificationEnvironment environment() {
    VerificationEnvironment env;
    env.out = out->file();
    env.err = err->file();
    env.executor = &sim.executor;
    env.runUntil = [this](const std::function<bool()>& done) {
      if (!sim.drive(done, std::chrono::seconds(90))) throw std::runtime_error("the command did not end");
    };
    // Each of these limits lies far below the 90 s of runUntil, so a guest that fails to boot or
    // to take its configuration ends with the pool's own error before the test gives up on the
    // command.
    env.poolEnvironment = [this] {
      auto pool = sim.poolEnvironment();
      pool.boot.bootLimit = std::chrono::seconds(10);
      pool.push.limit = std::chrono::seconds(5);
      pool.push.rejectWindow = std::chrono::milliseconds(300);
      pool.networkProbeTimeout = std::chrono::seconds(5);
      pool.releaseLimit = std::chrono::seconds(5);
      return pool;
    };
    env.makeEngine = [this](const fs::path&) { return engine; };
    env.baselineCatalog = [this] {
      ++baselineLoads;
      return catalog;
    };
    env.defaultStorageDirectory = [this] { return storage; };
    return env;
  }

  int verifyBrowsers(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--dir", storage.string()});
    return runCommand<VerifyBrowsers>(std::move(arguments), [this] { return environment(); }, err->file());
  }
  int test(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--storage-dir", storage.string()});
    return runCommand<TestCommand>(std::move(arguments), [this] { return environment(); }, err->file());
  }

  // Nothing the command started is left: no guest, no session clone, no address.
  void expectEverythingReleased() {
    EXPECT_TRUE(sim.guestsGone());
    EXPECT_EQ(sim.runningGuests(), 0u);
    std::size_t clones = 0;
    // With an error code, a directory that does not exist yields an empty range instead of an
    // exception, so a run that never made the folder counts as zero clones. A name counts when it
    // begins with "session-".
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(temporaryDirectory() / "halcyte", ec))
      clones += entry.path().filename().string().rfind("session-", 0) == 0;
    EXPECT_EQ(clones, 0u);
    for (auto& attachment : sim.network->attachments) EXPECT_TRUE(attachment->stopped);
  }
};

using VerifyBrowsersCommand = PoolCommand;

TEST_F(VerifyBrowsersCommand, PassesWhenEachBrowserAnswersInListOrder) {
  // The first session VM serves Chromium, every later one Google Chrome.
  sim.argumentsFor = [](std::size_t index) {
    return guestRunning({}, report(index == 0 ? "/usr/lib/chromium/chromium" : "/opt/google/chrome/chrome") + ";" +
                                kEnd);
  };
  postinstallConsole = {"fetch http://dl.example/chrome.deb\n", "Setting up google-chrome-stable\n"};
  EXPECT_EQ(verifyBrowsers({}), 0) << err->text();
  EXPECT_EQ(out->text(), "Browser verification passed: Chromium, Google Chrome\n");
  auto log = err->text();
  EXPECT_TRUE(has(log, "[verify-browsers] applying 2 catalog postinstall step(s): Install fonts; Install Google Chrome\n"));
  EXPECT_TRUE(has(log, "[verify-browsers] Installing recommended packages\n"));
  EXPECT_TRUE(has(log, "[verify-browsers] catalog postinstall applied\n"));
  EXPECT_FALSE(has(log, "Setting up google-chrome-stable"));  // console text is only collected
  auto chromium = log.find("[verify-browsers] === Chromium: booting a session (VMPool warmUp + claim) ===");
  auto chrome = log.find("[verify-browsers] === Google Chrome: booting a session (VMPool warmUp + claim) ===");
  // A missing heading gives npos, the largest value, so the order check alone would also pass if
  // the Google Chrome heading were absent. Both are therefore asserted to exist first.
  ASSERT_NE(chromium, std::string::npos);
  ASSERT_NE(chrome, std::string::npos);
  EXPECT_LT(chromium, chrome);
  EXPECT_TRUE(has(log, "[verify-browsers] Chromium: DevTools up \u2014 exe=/usr/lib/chromium/chromium pid=42 pages=1 "
                       "product=Chrome/131.0\n[verify-browsers] Chromium: OK\n"));
  EXPECT_TRUE(has(log, "[verify-browsers] Google Chrome: OK\n"));
  // Every steps of the catalog in run order, applied once.
  ASSERT_EQ(engine->count(Op::postinstall), 1u);
  // a-step has order number 1 but stands second in the catalog, so finding it in front shows that
  // the steps were sorted before they reached the engine.
  EXPECT_EQ(engine->operations()[0]->steps.front().uuid, "a-step");
  // The session configuration of each browser reached its guest.
  ASSERT_GE(sim.machines.size(), 2u);
  expectEverythingReleased();
}

TEST_F(VerifyBrowsersCommand, FailsWithTheProbesReason) {
  const std::string excerptHead = "\n--- guest lines mentioning xinitrc/X/browser/errors ---\n";
  struct Case {
    const char* what;
    std::string probe;
    std::vector<std::string> inErr;
    // Whether the error quotes the guest's console. The two cases in which a report arrived name
    // the cause directly and quote nothing.
    bool excerpt;
    std::string timeout = "3";
    std::chrono::seconds atLeast{0};  // of virtual time before the failure
  };
  // Carries the 3 s of the default timeout in its text, so it fits only cases that keep that
  // default. The case with a timeout of 0 spells out its own message.
  const std::string didNotComeUp =
      "Error: Failed to start virtual machine: Chromium: browser did not come up within 3s (DevTools on "
      "127.0.0.1:9222 never answered).";
  const std::string poweredOff =
      "Error: Failed to start virtual machine: Chromium: the session VM powered itself off \u2014 the browser exited "
      "right after launch (missing binary, crash on start, or X never came up).";
  // Chromium is the first browser checked, so every message names it. The guest's power-down line
  // and the machine's actual exit are two different signals, and both must lead to the same
  // explanation.
  for (auto& c : std::vector<Case>{
           {"a report from the wrong browser",
            report("/opt/google/chrome/chrome") + ";" + kEnd,
            {"Error: Failed to start virtual machine: Chromium: DevTools is served by /opt/google/chrome/chrome, "
             "expected a binary under chromium \u2014 the profile's browser choice did not take effect\n"},
            false},
           {"no page target",
            report("/usr/lib/chromium/chromium", "0") + ";" + kEnd,
            {"Error: Failed to start virtual machine: Chromium: browser process is up (/usr/lib/chromium/chromium) "
             "but has no page target \u2014 no window/tab was created\n"},
            false},
           {"an end marker without a report",
            "echo xinit: unable to connect to X server;" + kEnd,
            {didNotComeUp + excerptHead + "xinit: unable to connect to X server\n--- last serial lines ---\n"},
            true},
           {"a power-down line", "sim-tick 70 0 Chromium error: crashed;echo reboot: Power down", {poweredOff}, true},
           {"a stopped VM", "echo Xorg fatal error;sim-exit 1", {poweredOff, "Xorg fatal error"}, true},
           // The console's echo of the typed line holds the marker only in $M.
           {"silence until the deadline", "echo still waiting", {didNotComeUp}, true, "3", std::chrono::seconds(18)},
           // One try in the guest; the host still waits its 15 s.
           {"a zero timeout",
            "echo still waiting",
            {"Chromium: browser did not come up within 0s (DevTools on 127.0.0.1:9222 never answered)."},
            true,
            "0",
            std::chrono::seconds(15)},
       }) {
    SCOPED_TRACE(c.what);
    freshStreams();
    sim.guestArguments = guestRunning({}, c.probe);
    auto started = sim.executor.now();
    // Postinstall is skipped for more than speed: its log names the step "Install Google Chrome",
    // which would break the check below that Google Chrome is not mentioned.
    EXPECT_EQ(verifyBrowsers({"--skip-postinstall", "--browser-timeout", c.timeout}), 1);
    auto log = err->text();
    for (auto& part : c.inErr) EXPECT_TRUE(has(log, part)) << log;
    EXPECT_EQ(has(log, excerptHead), c.excerpt) << log;
    EXPECT_EQ(out->text(), "");
    EXPECT_FALSE(has(log, "Google Chrome"));  // the first failure ends the run
    // Measured on the simulated clock. In the silent case the least time is the 3 s given plus the
    // host's own 15 s, so 18 s; with a timeout of 0 only the 15 s remain.
    EXPECT_GE(sim.executor.now() - started, c.atLeast);
    // The excerpt quotes the console's echo of the typed line, which shows the loop bounds. A
    // timeout of 0 must still give one round, because seq 1 0 would print nothing and the loop
    // would never try.
    if (c.timeout == "0") {
      EXPECT_TRUE(has(log, "$(seq 1 1)")) << log;
    }
    if (c.excerpt) {
      // At most 40 interesting and 25 last lines.
      auto excerpt = log.substr(log.find(excerptHead));
      auto tail = excerpt.find("--- last serial lines ---");
      ASSERT_NE(tail, std::string::npos);
      auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
      EXPECT_LE(count(excerpt.substr(0, tail)), 42);  // two heading line ends and 40 lines
      // The heading's own line end and at most 25 lines.
      EXPECT_LE(count(excerpt.substr(tail)), 26);
    }
    expectEverythingReleased();
  }
}

TEST_F(VerifyBrowsersCommand, ValidatesBeforeBootingAnything) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string inErr;
  };
  // Removed beforehand so that its absence after the loop shows something: the refused runs must
  // not have written it.
  fs::remove(storage / "image-version");
  for (auto& c : std::vector<Case>{
           {"a capitalised name", {"--browsers", "chromium", "Chrome"}, 64,
            "Error: unknown browser 'Chrome' (expected chromium or chrome)\n"},
           {"an unknown name", {"--browsers", "firefox"}, 64, "unknown browser 'firefox'"},
           {"--browsers without a value", {"--browsers"}, 64, "--browsers"},
           {"a negative timeout", {"--browser-timeout", "-5"}, 64, "--browser-timeout"},
       }) {
    SCOPED_TRACE(c.what);
    freshStreams();
    EXPECT_EQ(verifyBrowsers(c.arguments), c.status);
    EXPECT_TRUE(has(err->text(), c.inErr)) << err->text();
  }
  EXPECT_TRUE(sim.machines.empty());
  EXPECT_EQ(baselineLoads, 0);
  // A refused argument leaves the directory as it was.
  EXPECT_FALSE(fs::exists(storage / "image-version"));

  // With good arguments but no kernel file, the directory itself is refused, again as a usage
  // error. The streams still hold the text of the last case, which is why the message is searched
  // for and not compared whole.
  fs::remove(storage / "vmlinuz");
  EXPECT_EQ(verifyBrowsers({}), 64);
  EXPECT_TRUE(has(err->text(), "Error: " + storage.string() + " must contain linux-base.img, vmlinuz and initrd\n"));
}

TEST_F(VerifyBrowsersCommand, PostinstallFailuresEndTheRunBeforeAnyBoot) {
  // A failing run shows the error and the last 60 console lines.
  for (int i = 1; i <= 70; ++i) postinstallConsole.push_back("apt line " + std::to_string(i) + "\n");
  postinstallFailure = std::make_exception_ptr(SandboxError::vmStartFailed("post-install VM stopped"));
  EXPECT_EQ(verifyBrowsers({}), 1);
  auto log = err->text();
  EXPECT_TRUE(has(log, "[verify-browsers] catalog postinstall FAILED: Failed to start virtual machine: post-install VM "
                       "stopped\n--- last guest console lines ---\napt line 11\n"));
  EXPECT_TRUE(has(log, "apt line 70\n---\n"));
  EXPECT_FALSE(has(log, "apt line 10\n"));

  // A catalog without steps installs nothing.
  catalog.postinstall.clear();
  // The failure set above is still in place but plays no part now: without steps the command stops
  // before it starts an operation, so the count at the end stays at the one from the first run.
  freshStreams();
  EXPECT_EQ(verifyBrowsers({}), 1);
  EXPECT_TRUE(has(err->text(), "Error: Failed to create disk image: bundled browser-img-catalog.json has no postinstall "
                              "steps \u2014 nothing would install Chrome\n"));
  EXPECT_TRUE(sim.machines.empty());
  EXPECT_EQ(engine->count(Op::postinstall), 1u);
}

TEST(VerifyBrowsersProbe, TypesALineWhoseEchoIsNoMarker) {
  auto line = VerifyBrowsers::probeLine(180);
  // The marker is assigned to M once and used as $M afterwards. The console echoes what is typed,
  // and an echo with the full marker text could be mistaken for the guest's answer; the next two
  // checks rule that out.
  EXPECT_EQ(line.rfind("M=HALCYTE_VERIFY_BROWSER; for i in $(seq 1 180)", 0), 0u);
  EXPECT_FALSE(SerialLineCollector::isEndMarker(line));
  EXPECT_FALSE(SerialLineCollector::parseReport(line));
  // The limit of 2 s keeps one unanswered request from using up the whole wait, and --noproxy '*'
  // makes curl reach the loopback address directly even when a proxy is configured in the guest.
  EXPECT_TRUE(has(line, "curl -s -m 2 --noproxy '*' http://127.0.0.1:9222/json/version"));
  // The bare -- ends pgrep's options; without it the pattern, which itself begins with dashes,
  // would be read as an option. With -o only the oldest matching process is named.
  EXPECT_TRUE(has(line, "pgrep -o -f -- --remote-debugging-port=9222"));
  EXPECT_TRUE(has(line, "'\"type\": *\"page\"'"));
  EXPECT_TRUE(has(line, "readlink -f /proc/$P/exe"));
  auto config = VerifyBrowsers::sessionConfig(BrowserChoice::chrome);
  EXPECT_EQ(config.browser, BrowserChoice::chrome);
  EXPECT_FALSE(config.enableGPU || config.enableWebGL || config.enableAudio);
}

// ---- test ----

using TestCommandRun = PoolCommand;

TEST_F(TestCommandRun, CountsTheMarkerLinesOfOneScenario) {
  struct Case {
    const char* what;
    std::string guest;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> inOut;
  };
  // sim-bytes writes its bytes with no line end of its own.
  auto bytes = [](const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned so that bytes above 127 give an index from 0 to 15 and not a
    // negative one. A carriage return becomes 0d and a line feed 0a.
    for (unsigned char c : text) hex += std::string{digits[c >> 4], digits[c & 15]};
    return "sim-bytes " + hex;
  };
  // The first case ends its lines with CR LF, with a lone CR and with nothing, and all three must
  // count. In the second, pass=7 replaces the 3 lines counted so far and gives 7, not 10. In the
  // third, pass=x leaves the 3 standing while fail=2 is taken. In the last, the missing summary
  // itself counts as one failure.
  for (auto& c : std::vector<Case>{
           {"awkward line ends and a summary without one",
            bytes("  PASS: dark mode  \r\nFAIL: audio muted\rTEST_SUITE_DONE:pass=1:fail=1"),
            {},
            1,
            {"\n\u2501\u2501\u2501 Scenario: privacy \u2501\u2501\u2501\n", "  \u2718 FAIL: audio muted\n",
             "  \u2718 privacy: 1 passed, 1 failed\n", "Total: 1 passed, 1 failed\n"}},
           {"the summary wins",
            "echo PASS: a;echo PASS: b;echo PASS: c;echo TEST_SUITE_DONE:pass=7:fail=0",
            {},
            0,
            {"  \u2714 privacy: 7 passed, 0 failed\n", "\n\u2501\u2501\u2501 Results \u2501\u2501\u2501\nTotal: 7 passed, 0 failed\n"}},
           {"a malformed count",
            "echo PASS: a;echo PASS: b;echo PASS: c;echo TEST_SUITE_DONE:pass=x:fail=2",
            {},
            1,
            {"  \u2718 privacy: 3 passed, 2 failed\n"}},
           {"a silent guest fails at the timeout",
            "echo booted",
            {"--timeout", "9"},
            1,
            {"  \u2718 FAIL: no TEST_SUITE_DONE within 9s\n", "  \u2718 privacy: 0 passed, 1 failed\n"}},
       }) {
    SCOPED_TRACE(c.what);
    freshStreams();
    sim.guestArguments = guestRunning(c.guest);
    auto arguments = std::vector<std::string>{"--scenario", "privacy"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    auto started = sim.executor.now();
    EXPECT_EQ(test(arguments), c.status) << out->text() << err->text();
    for (auto& part : c.inOut) EXPECT_TRUE(has(out->text(), part)) << out->text();
    // Has to repeat the name of the case exactly, or the check of the elapsed time is left out for
    // it.
    if (std::string(c.what) == "a silent guest fails at the timeout") {
      EXPECT_GE(sim.executor.now() - started, std::chrono::seconds(9));
    }
    expectEverythingReleased();
  }
}

TEST_F(TestCommandRun, AddsUpTwoScenarios) {
  // The first machine plays the first scenario and every later one the second, so the two sets of
  // results cannot be confused.
  sim.argumentsFor = [](std::size_t index) {
    return guestRunning(index == 0 ? "echo PASS: one;echo TEST_SUITE_DONE:pass=1:fail=0"
                                   : "echo PASS: two;echo FAIL: three;echo TEST_SUITE_DONE:pass=1:fail=1");
  };
  // Cut to the first two, defaults and dark-mode. The scenarios go straight to runScenarios, past
  // the command line, so the test has to turn CommandFailure into a status itself.
  auto scenarios = TestCommand::allScenarios();
  scenarios.resize(2);
  int status = 0;
  try {
    auto env = environment();
    TestCommand::runScenarios(scenarios, storage, 30, env);
  } catch (const CommandFailure&) {
    status = 1;
  }
  EXPECT_EQ(status, 1);
  auto text = out->text();
  EXPECT_TRUE(has(text, "  \u2714 defaults: 1 passed, 0 failed\n")) << text;
  EXPECT_TRUE(has(text, "  \u2718 FAIL: three\n  \u2718 dark-mode: 1 passed, 1 failed\n")) << text;
  // The totals are sums over the scenarios: 1 + 1 passed and 0 + 1 failed. One failed line in
  // either is enough for the run to fail.
  EXPECT_TRUE(has(text, "Total: 2 passed, 1 failed\n")) << text;
  expectEverythingReleased();
}

TEST_F(TestCommandRun, RefusesOrFailsBeforeCounting) {
  // The guest never takes its session configuration: the claim fails.
  sim.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK"};
  // This failure is reported on standard output, and no results section follows, because the run
  // ended before anything could be counted.
  EXPECT_EQ(test({"--scenario", "defaults"}), 1);
  EXPECT_TRUE(has(out->text(), "\nTest run failed: Failed to start virtual machine: Failed to claim VM for test "
                              "scenario 'defaults'\n"))
      << out->text();
  EXPECT_FALSE(has(out->text(), "Results"));
  expectEverythingReleased();

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string inErr;
  };
  // Scenario names are matched exactly, capitals included, so "Privacy" is as unknown as "media".
  // Both are usage errors, unlike the failed claim above.
  for (auto& c : std::vector<Case>{{{"--scenario", "media"}, 64, "unknown scenario 'media'"},
                                   {{"--scenario", "Privacy"}, 64, "unknown scenario 'Privacy'"},
                                   {{"--timeout", "-1"}, 64, "--timeout"}}) {
    EXPECT_EQ(test(c.arguments), c.status);
    EXPECT_TRUE(has(err->text(), c.inErr)) << err->text();
  }
  // The first run of this test already started machines, so the last check compares with this
  // number and not with zero.
  std::size_t machines = sim.machines.size();
  // Without this file the directory does not count as holding a base image, even though the other
  // files are still there. The run then fails with status 1, not as a usage error.
  fs::remove(storage / "image-version");
  freshStreams();
  EXPECT_EQ(test({}), 1);
  EXPECT_EQ(out->text(), "No base image. Run 'halcyte init' first.\n");
  EXPECT_EQ(sim.machines.size(), machines);
}

TEST(TestScenarios, ThirteenInOrderWithTheSuiteOn) {
  auto scenarios = TestCommand::allScenarios();
  std::vector<std::string> names;
  for (auto& s : scenarios) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"defaults", "dark-mode", "gpu-off", "audio-off", "audio-50pct",
                                             "clipboard-on", "file-transfer", "downloads-blocked", "privacy", "proxy",
                                             "link-sender", "custom-cas", "locale-fr"}));
  for (auto& s : scenarios) EXPECT_TRUE(s.config.testSuite) << s.name;
  // The indices follow the list of names above, with 1 for dark-mode, 4 for audio-50pct and 12 for
  // locale-fr. A scenario added in the middle shifts the ones behind it, and these lines have to
  // move along.
  EXPECT_TRUE(scenarios[1].config.forceDarkMode);
  EXPECT_FALSE(scenarios[0].config.forceDarkMode);
  EXPECT_EQ(scenarios[4].config.audioVolume, 50);
  // File transfer stays on here, so that it is the block alone that stops downloads in this
  // scenario.
  EXPECT_TRUE(scenarios[7].config.blockDownloads && scenarios[7].config.enableFileTransfer);
  EXPECT_EQ(scenarios[9].config.proxyPort, 8080);
  EXPECT_EQ(scenarios[12].config.locale, "fr_FR");
  // A scenario's name selects that one alone, while "all" stands for the whole list.
  EXPECT_EQ(TestCommand::buildScenarios("privacy").size(), 1u);
  EXPECT_EQ(TestCommand::buildScenarios("all").size(), 13u);
  EXPECT_TRUE(has(TestCommand::scenarioHelp(), "'locale-fr'"));
  // The refusal test uses "media" as its unknown name, so the help must not offer it.
  EXPECT_FALSE(has(TestCommand::scenarioHelp(), "media"));
}

}  // namespace
}  // namespace halcyte
