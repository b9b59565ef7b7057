// The local build on the loopback machine, with the netboot tools served by
// a loopback server and an installer guest that writes the transfer disk.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/crypto/sha256.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_test_support.h"
#include "testing/gzip_test_file.h"
#include "testing/http_test_server.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;
using testing::readAll;
using testing::HTTPTestServer;

// Packs the members into a gzip-compressed tar held in memory. libarchive hands its output to the
// callback below, which appends it to the string. The map sorts its keys, so members are written
// in name order, not in the order a caller lists them.
std::string tarball(const std::map<std::string, std::string>& members) {
  std::string bytes;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &bytes, nullptr,
      [](archive*, void* target, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
        // Reporting the full size tells libarchive that the whole block was taken; a smaller count
        // would make it offer the rest again.
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (auto& [name, content] : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The tar header carries the size, so it has to be known before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive through the callback, so the
  // string is complete only after this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

// Makes a step whose command succeeds at once; the tests care about its identifier and sequence
// number.
PostinstallStep step(std::string uuid, std::int64_t seq) {
  PostinstallStep s;
  s.uuid = std::move(uuid);
  s.seq = seq;
  s.command = "true";
  return s;
}

// Runs real createBaseImage calls against simulated guests and a loopback server. installer()
// decides what the guests do and what the server offers, build() runs the request and collects its
// progress events, and steps() and console() read those events back. A test that needs the
// download to succeed calls installer() before build(), because build() uses the architecture and
// archive digest recorded there.
class LocalImageBuildTest : public ::testing::Test {
 protected:
  // The installer guest writes `kernel` and "INSTALLED-INITRD" to the
  // transfer disk (leaving out `cut` bytes) before its setup reports
  // `setupOutput`; the post-install guest succeeds.
  void installer(const std::string& architecture, const std::string& kernel, std::string setupOutput,
                 std::size_t cut = 0, std::vector<std::string> extra = {}) {
    std::ofstream(sim.dir / "installed-kernel", std::ios::binary) << kernel;
    std::ofstream(sim.dir / "installed-initrd", std::ios::binary) << "INSTALLED-INITRD";
    // The last number is how many bytes the guest leaves out when it writes the transfer disk.
    std::string transfer = "sim-transfer 1 " + (sim.dir / "installed-kernel").string() + " " +
                           (sim.dir / "installed-initrd").string() + " " + std::to_string(cut);
    // Called with a machine's configuration to choose its guest's behaviour. The parameters are
    // captured by copy because they are gone by the time a guest starts. checkBootLine is reached
    // through this, so its value at that moment counts.
    sim.argumentsFor = [=, this](const VirtualMachineConfiguration& c) {
      // The boot check's VM: one disk, no shares, straight to a root shell.
      if (c.directoryShares.empty()) return std::vector<std::string>{"--login", "none", "--boot-line", checkBootLine};
      std::vector<std::string> arguments = {"--login", "root"};
      // Extra arguments follow the default login, so a case can give --login a second time.
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      // The installer has two disks, the image and the transfer disk, which sets it apart from the
      // post-install guest. Its sh is replaced: when the setup line runs sh, the guest writes the
      // transfer disk first and then prints setupOutput, so a done marker comes after the copy.
      if (c.blockDevices.size() == 2) {
        arguments.insert(arguments.end(), {"--alias", "sh=" + transfer + ";" + setupOutput});
      } else {
        arguments.insert(arguments.end(), {"--alias", "sh=echo SANDBOX_POSTINSTALL_DONE"});
      }
      return arguments;
    };
    architecture_ = architecture;
    // An arm64 netboot kernel is an EFI stub as well.
    std::string netbootKernel = architecture == "aarch64" ? "STUB" + testing::gzipMember("NETBOOT-KERNEL") : "NETBOOT-KERNEL";
    // The member names are those the build looks for inside the netboot archive.
    std::string archive = tarball({{"boot/vmlinuz-virt", netbootKernel}, {"boot/initramfs-virt", "NETBOOT-INITRD"}});
    std::string path = "/alpine/v3.22/releases/" + architecture + "/alpine-netboot-3.22.3-" + architecture + ".tar.gz";
    server.serve(path, HTTPTestServer::Response::text(200, archive));
    server.serve(path + ".sha256", HTTPTestServer::Response::text(200, sha256Hex(archive) + "\n"));
    // The archive is made afresh here, so its digest is pinned from the same bytes that are
    // served. The pin is looked up by file name, which therefore has to match the last part of the
    // path above.
    pinnedArchive_ = {"alpine-netboot-3.22.3-" + architecture + ".tar.gz", sha256Hex(archive)};
  }

  // Gives back the exception that ended the build, or an empty pointer, which describe() renders
  // as "success".
  std::exception_ptr build(LinuxImageManager::LocalBuild request) {
    auto services = sim.services();
    // Drops the last character of the base URL, its slash, because the served paths begin with one
    // of their own.
    services.netboot.cdnOrigin = server.baseURL().substr(0, server.baseURL().size() - 1);
    services.netboot.architecture = architecture_;
    services.netboot.pinnedSHA256 = {pinnedArchive_};
    services.aptDirectory = sim.dir / "apt";
    fs::create_directories(services.aptDirectory);
    // Written anew for each build, so a test can change aptSources up to the moment it calls
    // build().
    std::ofstream(services.aptDirectory / "sources.list") << aptSources;
    // createBaseImage blocks while its machines run on the executor, so it cannot be called
    // straight from the thread that drives that executor.
    return sim.runBlocking([&] {
      manager.createBaseImage(services, request, [this](const ProgressEvent& e) {
        // Progress may arrive on another thread than the one that reads the events.
        std::lock_guard lock(mutex);
        events.push_back(e);
      });
    });
  }

  // The values differ from each other so that each can be recognised in the setup line, which
  // reads 'de' false 'de_DE' 2. fossOnly chooses its last word, foss or user.
  static LinuxImageManager::LocalBuild request(bool fossOnly = false, std::vector<PostinstallStep> steps = {}) {
    LinuxImageManager::LocalBuild r;
    r.diskSizeMB = 1;
    r.keyboardLayout = "de";
    r.naturalScrolling = false;
    r.locale = "de_DE";
    r.displayScale = 2;
    r.extraKernelOptions = "quiet";
    r.fossOnly = fossOnly;
    r.postinstallSteps = std::move(steps);
    return r;
  }

  // Keeps the starts and ends of steps in order and drops console output and messages, so a test
  // can compare the complete sequence.
  std::vector<ProgressEvent> steps() {
    std::lock_guard lock(mutex);
    std::vector<ProgressEvent> out;
    for (auto& e : events)
      if (e.kind == ProgressEvent::Kind::stepStart || e.kind == ProgressEvent::Kind::stepDone) out.push_back(e);
    return out;
  }
  // Joins the chunks in order, so a search also finds text that was split between two events.
  std::string console() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& e : events)
      if (e.kind == ProgressEvent::Kind::consoleOutput) out += e.text;
    return out;
  }

  HTTPTestServer server;
  // Must precede the manager, which takes its storage directory from here.
  testing::SimBuildVMs sim;
  LinuxImageManager manager{sim.storage()};
  std::string architecture_ = "x86_64";
  std::pair<std::string, std::string> pinnedArchive_;
  // What the guest of the boot check prints: the root prompt that check waits for. A test replaces
  // it to make the check fail.
  std::string checkBootLine = "root@localhost:~# ";
  std::string aptSources = "deb [arch=amd64] http://archive.test/debian bookworm main\n";
  std::mutex mutex;
  std::vector<ProgressEvent> events;
};

// Both architectures: the arm64 kernel comes back as an EFI stub whose raw
// image is extracted; the x86_64 one boots as it is.
TEST_F(LocalImageBuildTest, BuildsPromotesAndRecordsTheImage) {
  // The arm64 kernel is 4096 bytes of stub, a gzip member and a trailer. Only the unpacked 5000
  // bytes may end up as the live kernel.
  std::string payload(5000, 'P');
  for (auto [architecture, installed, live] :
       {std::tuple<std::string, std::string, std::string>{"x86_64", "BZIMAGE-BYTES", "BZIMAGE-BYTES"},
        {"aarch64", std::string(4096, 'S') + testing::gzipMember(payload) + "TRAILER", payload}}) {
    SCOPED_TRACE(architecture);
    // The step list is compared as a whole, so events of the first architecture must not remain.
    events.clear();
    // The fonts share depends on this directory; with it in place the installer gets two shares.
    fs::create_directories(sim.dir / "fonts-system");
    installer(architecture, installed, "echo SANDBOX_SETUP_DONE");
    // The steps are given against their sequence numbers, 9 before 1, which shows that the record
    // below is not sorted by them.
    EXPECT_EQ(describe(build(request(false, {step("s-2", 9), step("s-1", 1)}))), "success");

    EXPECT_EQ(readAll(sim.storage() / "vmlinuz"), live);
    EXPECT_EQ(readAll(sim.storage() / "initrd"), "INSTALLED-INITRD");
    // A request for 1 MB gives 1 * 1024 * 1024 = 1048576 bytes.
    EXPECT_EQ(fs::file_size(sim.storage() / "linux-base.img"), 1048576u);
    EXPECT_EQ(readAll(sim.storage() / "image-version"), "504");
    auto state = manager.loadImageState();
    ASSERT_TRUE(state);
    // A local build records no image identifier, only the version and the applied steps.
    EXPECT_FALSE(state->imageUUID);
    EXPECT_EQ(state->appliedStepUUIDs, (std::vector<std::string>{"s-2", "s-1"}));  // as given
    EXPECT_EQ(readAll(sim.storage() / "graphics-capabilities.json"),
              readAll(sim.resources() / "vm-setup" / "configs" / "graphics-capabilities.json"));
    EXPECT_TRUE(manager.baseImageExists());
    // Besides tidiness, this matters to the next round: with the netboot files gone the second
    // architecture has to download its own, so both rounds report the same steps.
    for (const char* gone : {"netboot-vmlinuz", "netboot-initramfs", "netboot-initramfs-shimmed", "transfer.img",
                             "installed-vmlinuz-efi", "linux-base.img.building", "vmlinuz.building", "initrd.building"})
      EXPECT_FALSE(fs::exists(sim.storage() / gone)) << gone;

    EXPECT_EQ(steps(), (std::vector<ProgressEvent>{
                           ProgressEvent::stepStart("Downloading the build tools"),
                           ProgressEvent::stepDone("Downloading the build tools"),
                           ProgressEvent::stepStart("Creating disk image"),
                           ProgressEvent::stepDone("Creating disk image"),
                           ProgressEvent::stepStart("Installing Debian Linux with Chromium"),
                           ProgressEvent::stepDone("Installing Debian Linux with Chromium"),
                           ProgressEvent::stepStart("Preparing boot files"),
                           ProgressEvent::stepDone("Preparing boot files"),
                           ProgressEvent::stepStart("Installing recommended packages"),
                           ProgressEvent::stepDone("Installing recommended packages"),
                           ProgressEvent::stepStart("Checking that the image boots"),
                           ProgressEvent::stepDone("Checking that the image boots"),
                       }));
    EXPECT_EQ(events.back(), ProgressEvent::message("Linux image created at " + (sim.storage() / "linux-base.img").string()));

    // The check booted a copy of the staged files, which then went.
    auto& checkVM = sim.machines.back()->configuration;
    // Stops the test before the index below if the disk count is wrong. A single disk also shows
    // that the transfer disk is not attached to the check.
    ASSERT_EQ(checkVM.blockDevices.size(), 1u);
    EXPECT_EQ(checkVM.blockDevices[0].path, sim.storage() / "linux-base.img.checking");
    // The kernel still has its staged name, so the check ran before the promotion.
    EXPECT_EQ(checkVM.bootLoader->kernel, sim.storage() / "vmlinuz.building");
    EXPECT_FALSE(fs::exists(sim.storage() / "linux-base.img.checking"));
    // The round started three machines, the installer, the post-install guest and the check, so
    // the installer is third from the end.
    auto& installerVM = sim.machines.at(sim.machines.size() - 3)->configuration;
    // 35 characters reach just past the second space: 12 for the console, 20 for rdinit, two
    // spaces and the first letter of the next option.
    EXPECT_EQ(installerVM.bootLoader->commandLine.substr(0, 35), "console=hvc0 rdinit=/init.halcyte a");
    EXPECT_NE(installerVM.bootLoader->commandLine.find("/releases/" + architecture + "/netboot-3.22.3/modloop-virt "
                                                       "modules=loop,squashfs,virtio-net,virtio-blk quiet"),
              std::string::npos);
    EXPECT_EQ(installerVM.blockDevices.at(1).path, sim.storage() / "transfer.img");
    EXPECT_TRUE(installerVM.usbKeyboard && installerVM.usbPointer);
    std::vector<std::string> tags;
    for (auto& s : installerVM.directoryShares) tags.push_back(s.tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"setup", "fonts"}));
    // The mirror is the address from sources.list, without the release and component that follow
    // it there.
    EXPECT_NE(console().find("DEBIAN_MIRROR='http://archive.test/debian' sh /tmp/vm-setup/setup.sh 'de' false 'de_DE' 2 bookworm user\n"), std::string::npos);
    // The done marker came from the guest's printf, not from the echo of the line.
    EXPECT_NE(console().find("printf 'EXTRACT_%s\\n' DONE\n"), std::string::npos);
    EXPECT_NE(console().find("\nEXTRACT_DONE"), std::string::npos);
    // checkVM and installerVM refer into these machines, so this has to come after their last use.
    sim.machines.clear();
  }
}

TEST_F(LocalImageBuildTest, FreeSoftwareOnlySharesNoFontsAndReusesTools) {
  // The fonts are available here, so the single share expected below comes from the free software
  // choice and not from a missing directory.
  fs::create_directories(sim.dir / "fonts-system");
  // With both netboot files in storage the build skips the download, and the first event is a
  // step's end without a start.
  sim.writeNetbootFiles();
  installer("x86_64", "K", "echo SANDBOX_SETUP_DONE");
  EXPECT_EQ(describe(build(request(true))), "success");
  auto s = steps();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front(), ProgressEvent::stepDone("Build tools already downloaded"));
  EXPECT_EQ(server.requestCount("/alpine/v3.22/releases/x86_64/alpine-netboot-3.22.3-x86_64.tar.gz"), 0u);
  EXPECT_EQ(sim.machines.size(), 2u);  // no post-install steps: the installer and the check
  EXPECT_EQ(sim.machines[0]->configuration.directoryShares.size(), 1u);
  EXPECT_NE(console().find(" 2 bookworm foss\n"), std::string::npos);
  // A build without steps still writes its state, with an empty list.
  EXPECT_EQ(manager.loadImageState()->appliedStepUUIDs, std::vector<std::string>{});
}

// Each way the installer can fail gives its message and leaves no image.
TEST_F(LocalImageBuildTest, FailuresGiveTheirMessagesAndPromoteNothing) {
  struct Case {
    const char* name;
    std::string setupOutput;
    // Bytes missing from the transfer disk; zero leaves it complete.
    std::size_t cut;
    // More guest arguments, for a failure that shows during boot instead of in the setup output.
    std::vector<std::string> extra;
    std::string error;
  };
  for (auto& c : std::vector<Case>{
           {"a reason", "echo SANDBOX_SETUP_FAILED: disk full  ", 0, {},
            SandboxError::diskCreationFailed("The image could not be created: SANDBOX_SETUP_FAILED: disk full")
                .description()},
           {"the bare marker", "echo SANDBOX_SETUP_FAILED", 0, {},
            SandboxError::diskCreationFailed("The image could not be created. Package installation failed, likely due "
                                             "to network issues. Please check your internet connection and try again.")
                .description()},
           {"packages that could not be fetched at boot", "echo SANDBOX_SETUP_DONE", 0,
            {"--boot-line", "OK: 0 B in 0 packages", "--login", "none", "--poweroff", "ignore"},
            SandboxError::diskCreationFailed(
                "The image builder could not download packages while starting. This usually means a VPN, firewall, or "
                "DNS issue is blocking network access from the VM. Try setting override DNS servers (e.g. 1.1.1.1, "
                "8.8.8.8) in Settings \u2192 Network \u2192 DNS Servers.")
                .description()},
           // The guest stopped copying but announced the end: the digests tell.
           {"a guest that stops mid-copy", "echo SANDBOX_SETUP_DONE", 100, {},
            SandboxError::diskCreationFailed("Initramfs on transfer disk does not match its checksum").description()},
       }) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Puts the build tools in place, so each case gets to its installer without a download.
    sim.writeNetbootFiles();
    installer("x86_64", std::string(9000, 'K'), c.setupOutput, c.cut, c.extra);
    EXPECT_EQ(describe(build(request())), c.error);
    for (const char* none : {"linux-base.img", "vmlinuz", "initrd", "image-version", "image-state.json",
                             "transfer.img", "netboot-initramfs-shimmed"})
      EXPECT_FALSE(fs::exists(sim.storage() / none)) << none;
    // The build tools stay for the next attempt.
    EXPECT_TRUE(fs::exists(sim.storage() / "netboot-vmlinuz"));
    // A failed build must also have stopped its guest, not just reported the error.
    EXPECT_TRUE(sim.guestsGone());
    sim.machines.clear();
  }
}

// An image is promoted only when it was built from a known mirror and its
// copy booted to the root prompt.
TEST_F(LocalImageBuildTest, AnImageThatCannotBeBuiltOrBootedIsNotPromoted) {
  struct Case {
    const char* name;
    std::string checkBootLine;
    // The second case has one entry that is commented out and one for trixie. Neither counts,
    // because the build needs an archive for bookworm.
    std::string aptSources;
    // The long mirror is shortened in its message: 20 characters up to the slash and 40 of the
    // path are shown, though the count given is the full 20 + 4000 = 4020.
    std::string error;
    // Two machines mean that the installer finished and the check ran, as this request has no
    // post-install steps. Zero means that the build was refused before any guest started.
    std::size_t machines;
  };
  const std::string sources = aptSources;
  // The list is built in full before the first round, so checkBootLine in the later cases is still
  // the fixture's normal prompt and not the panic assigned in the loop.
  for (auto& c : std::vector<Case>{
           {"a kernel panic at the check", "Kernel panic - not syncing: VFS: Unable to mount root fs", sources,
            SandboxError::diskCreationFailed(
                "The built image does not boot to its root prompt: " +
                SandboxError::vmStartFailed("Kernel panic during boot verification.").description())
                .description(),
            2},
           {"no Debian archive in the host's apt sources", checkBootLine,
            "# deb http://archive.test/debian bookworm main\ndeb http://archive.test/debian trixie main\n",
            SandboxError::diskCreationFailed("No Debian mirror for the image build: set HALCYTE_DEBIAN_MIRROR to a "
                                             "Debian archive, or add one to the host's apt sources.")
                .description(),
            0},
           // Refused before any VM starts, not cut inside the guest's shell.
           {"a mirror too long for the console's line", checkBootLine,
            "deb http://archive.test/" + std::string(4000, 'd') + " bookworm main\n",
            SandboxError::diskCreationFailed("The Debian mirror http://archive.test/" + std::string(40, 'd') +
                                             "\u2026 (4020 characters) makes the setup line longer than the build "
                                             "VM's console takes (4095 bytes). Set HALCYTE_DEBIAN_MIRROR to a "
                                             "shorter address.")
                .description(),
            0},
       }) {
    SCOPED_TRACE(c.name);
    checkBootLine = c.checkBootLine;
    aptSources = c.aptSources;
    sim.writeNetbootFiles();
    installer("x86_64", "K", "echo SANDBOX_SETUP_DONE");
    EXPECT_EQ(describe(build(request())), c.error);
    EXPECT_EQ(sim.machines.size(), c.machines);
    // The panic case gets as far as staged files and a disk copy, so those names are checked along
    // with the promoted ones.
    for (const char* none : {"linux-base.img", "vmlinuz", "initrd", "image-version", "linux-base.img.checking",
                             "linux-base.img.building", "transfer.img", "netboot-initramfs-shimmed"})
      EXPECT_FALSE(fs::exists(sim.storage() / none)) << none;
    EXPECT_TRUE(sim.guestsGone());
    sim.machines.clear();
  }
}

// A mirror that makes the setup line too long is refused before the build
// tools are downloaded: the download would be for a build that cannot run.
TEST_F(LocalImageBuildTest, ATooLongMirrorIsRefusedBeforeTheToolsAreDownloaded) {
  // The mirror has 4020 characters, and the rest of the setup command, from DEBIAN_MIRROR= to the
  // final user, takes another 77. That makes at least 4097, over the console's 4095.
  aptSources = "deb http://archive.test/" + std::string(4000, 'd') + " bookworm main\n";
  // The tools are served, so a build that went on to the download would show up in the request
  // counts.
  installer("x86_64", "K", "echo SANDBOX_SETUP_DONE");
  EXPECT_NE(describe(build(request())).find("makes the setup line longer than the build VM's console takes"),
            std::string::npos);
  const std::string archive = "/alpine/v3.22/releases/x86_64/alpine-netboot-3.22.3-x86_64.tar.gz";
  // The sum is zero only when neither the archive nor its digest was requested.
  EXPECT_EQ(server.requestCount(archive) + server.requestCount(archive + ".sha256"), 0u);
  // The length is checked before createBaseImage makes its directory or stages a file, so even
  // scratch files would be a failure.
  EXPECT_TRUE(fs::is_empty(sim.storage())) << "the refused build made files";
}

TEST_F(LocalImageBuildTest, DNSFailureWithoutAMarkerIsNamed) {
  sim.writeNetbootFiles();
  // The setup prints a package index error and neither its done nor its failed marker, so the
  // cause has to be recognised from the console text itself.
  installer("x86_64", "K", "echo ERROR: https://cdn/alpine/v3.22/main: APKINDEX.tar.gz: DNS: transient error");
  EXPECT_EQ(describe(build(request())),
            SandboxError::diskCreationFailed(
                "DNS resolution failed inside the VM. If you use a VPN or security software that modifies DNS, set "
                "override DNS servers (e.g. 1.1.1.1, 1.0.0.1) in Settings \u2192 Troubleshooting \u2192 DNS Servers.")
                .description());
  // The VM got no shutdown command.
  EXPECT_EQ(console().find("\npoweroff\n"), std::string::npos);
}

// A netboot download that fails is in the console log with its host and what
// it met, before the build's error ends the attempt.
TEST_F(LocalImageBuildTest, AFailedNetbootDownloadIsInTheConsoleWithItsHost) {
  // Nothing served: the CDN answers 404.
  auto error = build(request());
  // Without this a build that succeeded would be described as "success" and compared with the
  // console like an error.
  ASSERT_TRUE(error);
  const std::string failure = describe(error);
  // Compares the entire console: no machine has started, so the build's own two lines are all
  // there is. The host appears without its port because only the host part of the origin is
  // logged, and the second line repeats the text of the error that the build throws.
  EXPECT_EQ(console(), "Netboot archives from 127.0.0.1\n"
                       "Netboot archives from 127.0.0.1: " + failure + "\n")
      << failure;
}

}  // namespace
}  // namespace halcyte
