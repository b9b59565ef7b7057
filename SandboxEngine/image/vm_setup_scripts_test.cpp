// The guest scripts of "vm-setup", run on the host with the tools they call
// stubbed on PATH: their syntax, their arguments, the shares they mount and
// the markers they print.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// The tests run the scripts straight from the resource directory rather than from copies.
fs::path scripts() { return LinuxImageManager::resourceDirectory() / "vm-setup"; }

// Reads a whole file of whatever kind: logs and generated configuration come through here too. A
// file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison rather than as an exception.
std::string readScript(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before the mode changes and before a test executes the file.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Each test gets its own temporary folder: "bin" holds the stub tools, "root" takes the place of
// the guest's file system and "log" records the stubs' calls. run() starts one script against that
// layout and returns its exit code, output and log; generated files are read from root() directly.
class VMSetupScriptsTest : public ::testing::Test {
 protected:
  VMSetupScriptsTest() {
    // Appends the stub's own name and its arguments as one line per call, such as "mount -t ext4
    // /dev/vda" and what follows. The tests search for pieces of these lines, so a change of
    // format here breaks their expectations.
    const std::string log = "echo \"$(basename \"$0\") $*\" >>\"$STUB_LOG\"\n";
    // These four do nothing but record the call; echo is their last command, so they report
    // success.
    for (const char* tool : {"umount", "modprobe", "mkfs.ext4", "fc-cache"})
      writeExecutable(dir / "bin" / tool, "#!/bin/sh\n" + log);
    // virtiofs is not served here: the scripts fall back to 9p.
    writeExecutable(dir / "bin" / "mount", "#!/bin/sh\n" + log + "[ \"$2\" = virtiofs ] && exit 1\nexit 0\n");
    // Steps run inside the image: here, under the image's folder.
    // Steps run inside the image: here, under the image's folder. Chromium
    // "starts" unless STUB_CHROMIUM says otherwise.
    writeExecutable(dir / "bin" / "chroot", "#!/bin/sh\n" + log +
                                                "root=\"$1\"; shift\n"
                                                "[ \"$1\" = /bin/sh ] && exec /bin/sh \"$root$2\"\n"
                                                "[ \"$1\" = /usr/bin/chromium ] && [ \"${STUB_CHROMIUM:-}\" = broken ] && exit 127\n"
                                                "exit 0\n");
    // The target is the second-to-last argument; STUB_DEBOOTSTRAP picks a failure.
    writeExecutable(dir / "bin" / "debootstrap",
                    "#!/bin/sh\n" + log +
                        "eval target=\\${$(($# - 1))}\n"
                        "case \"${STUB_DEBOOTSTRAP:-}\" in\n"
                        "  missing) echo 'E: Couldn'\\''t find these debs: chromium' >&2; exit 1 ;;\n"
                        "  full) mkdir -p \"$target/debootstrap\"; echo 'dpkg: error: No space left on device' "
                        ">\"$target/debootstrap/debootstrap.log\"; echo 'W: Failure trying to run: chroot'; exit 1 ;;\n"
                        "  silent) exit 1 ;;\n"
                        "esac\n"
                        "mkdir -p \"$target/boot\" \"$target/etc/default\" \"$target/root\"\n"
                        ": >\"$target/boot/vmlinuz-6.1.0-28-amd64\"\n"
                        ": >\"$target/boot/initrd.img-6.1.0-28-amd64\"\n");
    // Walks the arguments to find --root and leaves a shadow file there whose root entry has "*"
    // as its password field. The provisioner test relies on that start value: it later expects the
    // field to be empty, which only the script can have done.
    writeExecutable(dir / "bin" / "apk", "#!/bin/sh\n" + log +
                                             "while [ $# -gt 0 ]; do [ \"$1\" = --root ] && mkdir -p \"$2/etc\" && "
                                             "echo 'root:*:19000:0:::::' >\"$2/etc/shadow\"; shift; done\n");
    // Since mount is a stub, nothing is ever mounted over these folders. What a test puts into
    // them is what the script finds on the share, and what the script writes to them stays
    // readable afterwards.
    fs::create_directories(root() / "mnt" / "postinstall");
    fs::create_directories(root() / "mnt" / "out");
    fs::create_directories(root() / "mnt" / "target" / "etc" / "default");
  }

  // The scripts get this path as HALCYTE_VM_ROOT, which keeps their guest paths inside the
  // temporary folder.
  fs::path root() const { return dir / "root"; }

  // The exit code stays -1 when the subprocess gives no result, so expectations of 0 and of 1 both
  // fail then.
  struct Run {
    int exitCode = -1;
    std::string output;
    std::string log;
  };
  // Runs one script through env with the stub folder first on PATH, so a stub wins over a host
  // tool of the same name, while ordinary tools still come from /usr/bin and /bin. Files under
  // root() survive from one call to the next; only the log starts afresh.
  Run run(const std::string& script, std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                     "HALCYTE_VM_ROOT=" + root().string(), "STUB_LOG=" + (dir / "log").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    // The extra variables have to stand before "sh": env takes NAME=VALUE words as variables only
    // up to the first other word, and later ones would reach the script as arguments.
    argv.insert(argv.end(), {"sh", (scripts() / script).string()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Emptying the log here limits Run::log to this call, which the checks for an absent command
    // depend on when a test runs a script more than once.
    std::ofstream(dir / "log", std::ios::trunc).close();
    auto result = runSubprocess(argv, {}, std::chrono::seconds(20));
    Run out;
    if (!result) return out;
    out.exitCode = result->status.exitCode;
    // Only standard output is kept, so a marker written to standard error would not satisfy the
    // tests.
    out.output = result->standardOutput;
    out.log = readScript(dir / "log");
    return out;
  }

  testing::TempDir dir;
};

TEST_F(VMSetupScriptsTest, ScriptsParseAndTheCapabilityResourceClaimsSoftwareOnly) {
  for (const char* script : {"common.sh", "debian-root.sh", "setup.sh", "postinstall.sh", "build-provisioner.sh"}) {
    // With -n the shell parses the script without executing it, so this needs no stubs.
    auto result = runSubprocess({"/bin/sh", "-n", (scripts() / script).string()});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success()) << script << ": " << result->standardError;
  }
  // A built image claims no GPU path: it has no pointer agent.
  std::string capabilities = readScript(scripts() / "configs" / "graphics-capabilities.json");
  auto document = nlohmann::json::parse(capabilities);
  // The whole document is compared, so an added key or backend fails as well, not just a missing
  // one.
  EXPECT_EQ(document, nlohmann::json::parse(R"({"configVersion": 1, "graphicsBackends": ["software"]})"));
  EXPECT_FALSE(LinuxImageManager::validGraphicsCapabilities(capabilities));
}

TEST_F(VMSetupScriptsTest, PostinstallRunsStepsInNameOrderAndReportsCapabilities) {
  // The later name is written first, so the expected order cannot come about through the order of
  // creation.
  for (auto [name, word] : {std::pair{"000002-b.sh", "second"}, std::pair{"000001-a.sh", "first"}})
    std::ofstream(root() / "mnt" / "postinstall" / name)
        << "# step\nset -e\necho " << word << " >>\"" << (root() / "order").string() << "\"\n";
  // An empty driver file is enough for the capabilities report to be valid further down; the
  // script is not expected to load it.
  writeExecutable(root() / "mnt" / "target" / "usr" / "lib" / "x86_64-linux-gnu" / "dri" / "virtio_gpu_dri.so", "");

  // The second argument is the keyboard layout, here with a quote, a semicolon and a command
  // substitution; the fourth is the locale.
  auto result = run("postinstall.sh", {"1", "it's;$(x)", "true", "de_DE"}, {"ALPINE_REPO_BASE=http://10.0.2.2:4000"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos) << result.output;
  EXPECT_EQ(readScript(root() / "order"), "first\nsecond\n");
  // A layout that is no plain word changes nothing; the locale is applied.
  EXPECT_NE(result.output.find("keyboard layout with unexpected characters left unchanged"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "mnt" / "target" / "etc" / "default" / "keyboard"));
  // The locale de_DE gains the UTF-8 suffix on its way into the file.
  EXPECT_EQ(readScript(root() / "mnt" / "target" / "etc" / "default" / "locale"), "LANG=de_DE.UTF-8\n");
  EXPECT_TRUE(LinuxImageManager::validGraphicsCapabilities(readScript(root() / "mnt" / "out" / "graphics-capabilities.json")));
  // The repository base is extended by one path for main and one for community.
  EXPECT_EQ(readScript(root() / "etc" / "apk" / "repositories"),
            "http://10.0.2.2:4000/alpine/v3.22/main\nhttp://10.0.2.2:4000/alpine/v3.22/community\n");
  // Only "out" is expected without ",ro", because the guest writes its results there. For "fonts"
  // the line sought is "mount -t 9p -o trans=virtio,version=9p2000.L,ro fonts"; the type is 9p
  // because the mount stub refuses virtiofs.
  for (const char* share : {"postinstall", "out", "fonts", "userfonts"})
    EXPECT_NE(result.log.find("mount -t 9p -o trans=virtio,version=9p2000.L" +
                              std::string(std::string(share) == "out" ? "" : ",ro") + " " + share),
              std::string::npos)
        << share << "\n" << result.log;
  EXPECT_NE(result.log.find("mount -t ext4 /dev/vda"), std::string::npos);
}

TEST_F(VMSetupScriptsTest, PostinstallFailuresPrintTheFailureMarker) {
  // With "set -e" the command "false" ends the step with a failure status.
  std::ofstream(root() / "mnt" / "postinstall" / "000001-a.sh") << "set -e\nfalse\n";
  // Four arguments with the failing step in place, then one argument too few, then a first
  // argument of 2. The same exit code and marker are expected of all three.
  for (auto arguments : {std::vector<std::string>{"0", "-", "-", "-"}, std::vector<std::string>{"0", "-", "-"},
                         std::vector<std::string>{"2", "-", "-", "-"}}) {
    auto result = run("postinstall.sh", arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_FAILED: "), std::string::npos) << result.output;
    // The two markers exclude each other, so whoever reads the console cannot see both results for
    // one run.
    EXPECT_EQ(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos);
  }
  // Without fonts no font share is mounted.
  fs::remove(root() / "mnt" / "postinstall" / "000001-a.sh");
  // The step folder is empty now, and a run without steps still has to finish as done.
  auto result = run("postinstall.sh", {"0", "us", "false", "en_US"});
  EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos) << result.output;
  // The spaces around the name match the share as a word of its own; "userfonts" would not match.
  EXPECT_EQ(result.log.find(" fonts "), std::string::npos);
  EXPECT_EQ(readScript(root() / "mnt" / "target" / "etc" / "default" / "keyboard"), "XKBLAYOUT=\"us\"\n");
}

TEST_F(VMSetupScriptsTest, SetupTakesSixArgumentsAndSharesFontsOnlyForUser) {
  const std::string mirror = "DEBIAN_MIRROR=http://archive.test/debian";
  const std::string keyring = "DEBIAN_KEYRING=" + (dir / "keyring.gpg").string();
  // The content does not matter because debootstrap is a stub, but the file has to exist: the
  // script stops with its own message when the keyring is missing.
  std::ofstream(dir / "keyring.gpg") << "keys";
  auto user = run("setup.sh", {"us", "true", "en_US", "2", "bookworm", "user"}, {mirror, keyring});
  EXPECT_EQ(user.exitCode, 0) << user.output;
  EXPECT_NE(user.output.find("SANDBOX_SETUP_DONE"), std::string::npos);
  EXPECT_NE(user.log.find("debootstrap --variant=minbase --components=main --keyring=" + (dir / "keyring.gpg").string() +
                          " --include=linux-image-"),
            std::string::npos)
      << user.log;
  // The log line must end right after the mirror, so this also shows that suite, target and mirror
  // are the last three arguments, in that order.
  EXPECT_NE(user.log.find(" bookworm " + (root() / "mnt" / "target").string() + " http://archive.test/debian\n"),
            std::string::npos);
  EXPECT_NE(user.log.find(",ro fonts "), std::string::npos);
  // The share is called "userfont" here, while postinstall.sh mounts "userfonts"; the trailing
  // space keeps the two apart.
  EXPECT_NE(user.log.find(",ro userfont "), std::string::npos);
  // The guest the host's console dialogue expects.
  fs::path target = root() / "mnt" / "target";
  EXPECT_EQ(readScript(target / "etc" / "hostname"), "localhost\n");
  // The chroot stub does not create an account, so the logged command is the evidence for this
  // step.
  EXPECT_NE(user.log.find("useradd --create-home --shell /bin/bash --user-group chrome"), std::string::npos);
  EXPECT_NE(readScript(target / "etc/systemd/system/halcyte-console.service").find("TTYPath=/dev/hvc0"), std::string::npos);
  // A unit linked to /dev/null is masked in systemd. This keeps a login prompt off hvc0, the
  // terminal that the console service above takes for itself.
  EXPECT_EQ(fs::read_symlink(target / "etc/systemd/system/serial-getty@hvc0.service"), "/dev/null");
  // A link in multi-user.target.wants is what enables a unit at boot. The check looks at the link
  // itself and does not follow it, so its target need not exist on the host.
  for (const char* unit : {"halcyte-console", "halcyte-dhcp", "halcyte-x"})
    EXPECT_TRUE(fs::is_symlink(target / "etc/systemd/system/multi-user.target.wants" / (std::string(unit) + ".service")))
        << unit;
  // With the host name set above, bash shows this prompt as "root@localhost:~# " in root's home
  // folder.
  EXPECT_NE(readScript(target / "root" / ".bashrc").find("PS1='\\u@\\h:\\w# '"), std::string::npos);
  for (const char* tool : {"on-boot.sh", "chromium-browser", "start-x.sh"}) {
    // These scripts are written by setup.sh itself, so the syntax check of the resource scripts
    // does not cover them.
    auto result = runSubprocess({"/bin/sh", "-n", (target / "usr/local/bin" / tool).string()});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success()) << tool;
    EXPECT_TRUE(::access((target / "usr/local/bin" / tool).c_str(), X_OK) == 0) << tool;
  }

  // The target tree of the first run is still in place here; only the log is new, and it must show
  // no font share.
  auto foss = run("setup.sh", {"us", "false", "en_US", "1", "bookworm", "foss"}, {mirror, keyring});
  EXPECT_NE(foss.output.find("SANDBOX_SETUP_DONE"), std::string::npos) << foss.output;
  EXPECT_EQ(foss.log.find(" fonts "), std::string::npos);

  // Bad arguments stop the script before it touches the disk.
  for (auto arguments : {std::vector<std::string>{"us", "true", "en_US", "2", "bookworm"},
                         std::vector<std::string>{"u's", "true", "en_US", "2", "bookworm", "user"},
                         std::vector<std::string>{"us", "maybe", "en_US", "2", "bookworm", "user"},
                         std::vector<std::string>{"us", "true", "en_US", "2x", "bookworm", "user"}}) {
    // Mirror and keyring stay valid, so the arguments are the only thing wrong in these runs.
    auto failed = run("setup.sh", arguments, {mirror, keyring});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.output.find("SANDBOX_SETUP_FAILED: "), std::string::npos) << failed.output;
    EXPECT_EQ(failed.log.find("debootstrap"), std::string::npos);
    EXPECT_EQ(failed.log.find("mkfs.ext4"), std::string::npos);
  }
}

// Every way the installation fails names its step or package in one marker line.
TEST_F(VMSetupScriptsTest, SetupFailuresNameTheirReason) {
  const std::string keyring = "DEBIAN_KEYRING=" + (dir / "keyring.gpg").string();
  std::ofstream(dir / "keyring.gpg") << "keys";
  const std::string mirror = "DEBIAN_MIRROR=http://archive.test/debian";
  // One way to fail: the variables that bring it about and the exact reason expected after the
  // marker.
  struct Case {
    std::vector<std::string> environment;
    std::string reason;
  } cases[] = {
      {{keyring, "DEBIAN_MIRROR=http://archive.test/debian;reboot"}, "unexpected Debian mirror"},
      {{keyring}, "no Debian mirror: set HALCYTE_DEBIAN_MIRROR or configure apt on the host"},
      {{mirror, "DEBIAN_KEYRING=" + (dir / "none.gpg").string()},
       "no Debian archive keyring at " + (dir / "none.gpg").string()},
      {{mirror, keyring, "STUB_DEBOOTSTRAP=missing"},
       "debootstrap could not install bookworm: Couldn't find these debs: chromium"},
      {{mirror, keyring, "STUB_DEBOOTSTRAP=full"}, "debootstrap could not install bookworm: the disk is full"},
      {{mirror, keyring, "STUB_DEBOOTSTRAP=silent"}, "debootstrap could not install bookworm: see the console output"},
      {{mirror, keyring, "STUB_CHROMIUM=broken"}, "chromium does not start in the image"},
  };
  for (const auto& c : cases) {
    // Without this, files of an earlier case would carry over. The "full" case leaves a
    // debootstrap.log that speaks of a full disk, and the "silent" case after it expects that no
    // reason is found.
    fs::remove_all(root() / "mnt" / "target");
    auto result = run("setup.sh", {"us", "true", "en_US", "1", "bookworm", "foss"}, c.environment);
    EXPECT_EQ(result.exitCode, 1) << c.reason;
    // The added line feed lets the marker match on the very first line too. The match then covers
    // a whole line, so text before the marker or after the reason fails the test.
    EXPECT_NE(("\n" + result.output).find("\nSANDBOX_SETUP_FAILED: " + c.reason + "\n"), std::string::npos)
        << c.reason << "\n" << result.output;
    EXPECT_EQ(result.output.find("SANDBOX_SETUP_DONE"), std::string::npos);
  }
}

// The guest's network check, with its tools stubbed: exactly one marker.
TEST_F(VMSetupScriptsTest, OnBootPrintsOneNetworkMarker) {
  std::ofstream(dir / "keyring.gpg") << "keys";
  auto setup = run("setup.sh", {"us", "true", "en_US", "1", "bookworm", "foss"},
                   {"DEBIAN_MIRROR=http://archive.test/debian", "DEBIAN_KEYRING=" + (dir / "keyring.gpg").string()});
  // The rest of the test runs the on-boot.sh that this setup wrote, so there is no point in going
  // on without it.
  ASSERT_EQ(setup.exitCode, 0) << setup.output;
  fs::path guest = dir / "guest-bin";
  // Answers three exact command lines and stays silent on others, with status 0 either way.
  // Address and default route both depend on STUB_ADDRESS; the neighbour entry of the gateway
  // depends on STUB_ARP.
  writeExecutable(guest / "ip", "#!/bin/sh\n"
                                "case \"$*\" in\n"
                                "  '-4 -o addr show dev eth0') [ -n \"$STUB_ADDRESS\" ] && echo '2: eth0    inet 10.0.2.15/24 brd 10.0.2.255 scope global eth0' ;;\n"
                                "  '-4 route show default') [ -n \"$STUB_ADDRESS\" ] && echo 'default via 10.0.2.2 dev eth0' ;;\n"
                                "  'neigh show 10.0.2.2 dev eth0') [ -n \"$STUB_ARP\" ] && echo '10.0.2.2 lladdr 52:55:0a:00:02:02 REACHABLE' ;;\n"
                                "esac\nexit 0\n");
  // Succeeds only for a ping whose sixth argument is the gateway, and only if STUB_PING is set.
  // Changing the number of ping options in on-boot.sh moves the gateway to another position and
  // breaks this match.
  writeExecutable(guest / "busybox", "#!/bin/sh\n[ \"$1 $6\" = 'ping 10.0.2.2' ] && [ -n \"$STUB_PING\" ]\n");
  // Each pause moves the guest's clock on by a second.
  writeExecutable(guest / "sleep", "#!/bin/sh\necho $(($(cat \"$STUB_CLOCK\") + 1)) >\"$STUB_CLOCK\"\n");
  // Time comes from the same file that the sleep stub advances, so the test does not really wait
  // and the elapsed time is exact.
  writeExecutable(guest / "date", "#!/bin/sh\ncat \"$STUB_CLOCK\"\n");
  struct Case {
    // The stubs test these three only for being empty or not: "" switches an answer off, "1"
    // switches it on.
    const char* address;
    const char* ping;
    const char* arp;
    const char* marker;
  } cases[] = {
      {"", "", "", "HALCYTE_NET_NO_IP\n"},
      {"1", "1", "", "HALCYTE_NET_OK\n"},
      {"1", "", "1", "HALCYTE_NET_OK\n"},  // a gateway that ignores echo requests
      {"1", "", "", "HALCYTE_NET_NO_TRAFFIC\n"},
  };
  for (const auto& c : cases) {
    // Each case starts at 1000, so the final value of the clock tells how long that case took.
    std::ofstream(dir / "clock") << "1000\n";
    auto result = runSubprocess({"/usr/bin/env", "PATH=" + guest.string() + ":/usr/bin:/bin",
                                 "STUB_CLOCK=" + (dir / "clock").string(),
                                 std::string("STUB_ADDRESS=") + c.address, std::string("STUB_PING=") + c.ping,
                                 std::string("STUB_ARP=") + c.arp, "/bin/sh",
                                 (root() / "mnt/target/usr/local/bin/on-boot.sh").string()},
                                {}, std::chrono::seconds(20));
    ASSERT_TRUE(result);
    // Equality, not a search: a second marker or any other output fails the case.
    EXPECT_EQ(result->standardOutput, c.marker) << c.address << c.ping << c.arp;
    // Without an address the check gives up within the host's 15 s.
    if (!*c.address) {
      // From 1000 to 1008 is eight pauses of one simulated second each.
      EXPECT_EQ(readScript(dir / "clock"), "1008\n");
    }
  }
}

TEST_F(VMSetupScriptsTest, BuildProvisionerWritesItsInitramfsToTheOutShare) {
  auto release = runSubprocess({"uname", "-r"});
  ASSERT_TRUE(release);
  // The version ends at the line feed that uname prints; it names the modules folder the script is
  // expected to look for.
  std::string version = release->standardOutput.substr(0, release->standardOutput.find('\n'));
  fs::create_directories(root() / "lib" / "modules" / version / "kernel");
  std::ofstream(root() / "lib" / "modules" / version / "modules.dep") << "";
  auto result = run("build-provisioner.sh", {});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("SANDBOX_PROVISIONER_DONE"), std::string::npos) << result.output;
  // The content of the archive is not examined, only that something was written.
  EXPECT_GT(fs::file_size(root() / "mnt" / "out" / "provisioner-initrd"), 0u);
  EXPECT_NE(result.log.find("mount -t 9p -o trans=virtio,version=9p2000.L out"), std::string::npos) << result.log;
  // Searching backwards from position 0 is a test for the beginning of the text: the entry must
  // start with "root::", an empty password field in place of the stub's "*".
  EXPECT_EQ(readScript(root() / "tmp" / "provisioner-root" / "etc" / "shadow").rfind("root::", 0), 0u);

  // With the modules gone, the same call has to fail and name them as the reason.
  fs::remove_all(root() / "lib");
  auto failed = run("build-provisioner.sh", {});
  EXPECT_NE(failed.output.find("SANDBOX_PROVISIONER_FAILED: no modules"), std::string::npos) << failed.output;
}

}  // namespace
}  // namespace halcyte
