// The guest scripts of "vm-setup", run on the host with the tools they call
// stubbed on PATH: their syntax, their arguments, the shares they mount and
// the markers they print.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

fs::path scripts() { return LinuxImageManager::resourceDirectory() / "vm-setup"; }

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

class VMSetupScriptsTest : public ::testing::Test {
 protected:
  VMSetupScriptsTest() {
    const std::string log = "echo \"$(basename \"$0\") $*\" >>\"$STUB_LOG\"\n";
    for (const char* tool : {"umount", "modprobe", "mkfs.ext4", "fc-cache"})
      writeExecutable(dir / "bin" / tool, "#!/bin/sh\n" + log);
    // virtiofs is not served here: the scripts fall back to 9p.
    writeExecutable(dir / "bin" / "mount", "#!/bin/sh\n" + log + "[ \"$2\" = virtiofs ] && exit 1\nexit 0\n");
    // Steps run inside the image: here, under the image's folder.
    writeExecutable(dir / "bin" / "chroot", "#!/bin/sh\n" + log +
                                                "root=\"$1\"; shift\n"
                                                "[ \"$1\" = /bin/sh ] && exec /bin/sh \"$root$2\"\n"
                                                "exit 0\n");
    writeExecutable(dir / "bin" / "debootstrap", "#!/bin/sh\n" + log +
                                                     "mkdir -p \"$5/boot\" \"$5/etc/default\"\n"
                                                     ": >\"$5/boot/vmlinuz-6.8.0-31-generic\"\n"
                                                     ": >\"$5/boot/initrd.img-6.8.0-31-generic\"\n");
    writeExecutable(dir / "bin" / "apk", "#!/bin/sh\n" + log +
                                             "while [ $# -gt 0 ]; do [ \"$1\" = --root ] && mkdir -p \"$2/etc\" && "
                                             "echo 'root:*:19000:0:::::' >\"$2/etc/shadow\"; shift; done\n");
    fs::create_directories(root() / "mnt" / "postinstall");
    fs::create_directories(root() / "mnt" / "out");
    fs::create_directories(root() / "mnt" / "target" / "etc" / "default");
  }

  fs::path root() const { return dir / "root"; }

  struct Run {
    int exitCode = -1;
    std::string output;
    std::string log;
  };
  Run run(const std::string& script, std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                     "HALCYTE_VM_ROOT=" + root().string(), "STUB_LOG=" + (dir / "log").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"sh", (scripts() / script).string()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::ofstream(dir / "log", std::ios::trunc).close();
    auto result = runSubprocess(argv, {}, std::chrono::seconds(20));
    Run out;
    if (!result) return out;
    out.exitCode = result->status.exitCode;
    out.output = result->standardOutput;
    out.log = readAll(dir / "log");
    return out;
  }

  testing::TempDir dir;
};

TEST_F(VMSetupScriptsTest, ScriptsParseAndTheCapabilityResourceIsAccepted) {
  for (const char* script : {"common.sh", "setup.sh", "postinstall.sh", "build-provisioner.sh"}) {
    auto result = runSubprocess({"/bin/sh", "-n", (scripts() / script).string()});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success()) << script << ": " << result->standardError;
  }
  EXPECT_TRUE(LinuxImageManager::validGraphicsCapabilities(readAll(scripts() / "configs" / "graphics-capabilities.json")));
}

TEST_F(VMSetupScriptsTest, PostinstallRunsStepsInNameOrderAndReportsCapabilities) {
  for (auto [name, word] : {std::pair{"000002-b.sh", "second"}, std::pair{"000001-a.sh", "first"}})
    std::ofstream(root() / "mnt" / "postinstall" / name)
        << "# step\nset -e\necho " << word << " >>\"" << (root() / "order").string() << "\"\n";
  writeExecutable(root() / "mnt" / "target" / "usr" / "lib" / "x86_64-linux-gnu" / "dri" / "virtio_gpu_dri.so", "");

  auto result = run("postinstall.sh", {"1", "it's;$(x)", "true", "de_DE"}, {"ALPINE_REPO_BASE=http://10.0.2.2:4000"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos) << result.output;
  EXPECT_EQ(readAll(root() / "order"), "first\nsecond\n");
  // A layout that is no plain word changes nothing; the locale is applied.
  EXPECT_NE(result.output.find("keyboard layout with unexpected characters left unchanged"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "mnt" / "target" / "etc" / "default" / "keyboard"));
  EXPECT_EQ(readAll(root() / "mnt" / "target" / "etc" / "default" / "locale"), "LANG=de_DE.UTF-8\n");
  EXPECT_TRUE(LinuxImageManager::validGraphicsCapabilities(readAll(root() / "mnt" / "out" / "graphics-capabilities.json")));
  EXPECT_EQ(readAll(root() / "etc" / "apk" / "repositories"),
            "http://10.0.2.2:4000/alpine/v3.22/main\nhttp://10.0.2.2:4000/alpine/v3.22/community\n");
  for (const char* share : {"postinstall", "out", "fonts", "userfonts"})
    EXPECT_NE(result.log.find("mount -t 9p -o trans=virtio,version=9p2000.L" +
                              std::string(std::string(share) == "out" ? "" : ",ro") + " " + share),
              std::string::npos)
        << share << "\n" << result.log;
  EXPECT_NE(result.log.find("mount -t ext4 /dev/vda"), std::string::npos);
}

TEST_F(VMSetupScriptsTest, PostinstallFailuresPrintTheFailureMarker) {
  std::ofstream(root() / "mnt" / "postinstall" / "000001-a.sh") << "set -e\nfalse\n";
  for (auto arguments : {std::vector<std::string>{"0", "-", "-", "-"}, std::vector<std::string>{"0", "-", "-"},
                         std::vector<std::string>{"2", "-", "-", "-"}}) {
    auto result = run("postinstall.sh", arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_FAILED: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos);
  }
  // Without fonts no font share is mounted.
  fs::remove(root() / "mnt" / "postinstall" / "000001-a.sh");
  auto result = run("postinstall.sh", {"0", "us", "false", "en_US"});
  EXPECT_NE(result.output.find("SANDBOX_POSTINSTALL_DONE"), std::string::npos) << result.output;
  EXPECT_EQ(result.log.find(" fonts "), std::string::npos);
  EXPECT_EQ(readAll(root() / "mnt" / "target" / "etc" / "default" / "keyboard"), "XKBLAYOUT=\"us\"\n");
}

TEST_F(VMSetupScriptsTest, SetupTakesSixArgumentsAndSharesFontsOnlyForUser) {
  auto user = run("setup.sh", {"us", "true", "en_US", "2", "noble", "user"});
  EXPECT_EQ(user.exitCode, 0) << user.output;
  EXPECT_NE(user.output.find("SANDBOX_SETUP_DONE"), std::string::npos);
  EXPECT_NE(user.log.find("debootstrap --variant=minbase"), std::string::npos);
  EXPECT_NE(user.log.find(" noble " + (root() / "mnt" / "target").string()), std::string::npos);
  EXPECT_NE(user.log.find(",ro fonts "), std::string::npos);
  EXPECT_NE(user.log.find(",ro userfont "), std::string::npos);

  auto foss = run("setup.sh", {"us", "false", "en_US", "1", "noble", "foss"});
  EXPECT_NE(foss.output.find("SANDBOX_SETUP_DONE"), std::string::npos) << foss.output;
  EXPECT_EQ(foss.log.find(" fonts "), std::string::npos);

  for (auto arguments : {std::vector<std::string>{"us", "true", "en_US", "2", "noble"},
                         std::vector<std::string>{"u's", "true", "en_US", "2", "noble", "user"},
                         std::vector<std::string>{"us", "maybe", "en_US", "2", "noble", "user"},
                         std::vector<std::string>{"us", "true", "en_US", "2x", "noble", "user"}}) {
    auto failed = run("setup.sh", arguments);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.output.find("SANDBOX_SETUP_FAILED: "), std::string::npos) << failed.output;
    EXPECT_EQ(failed.log.find("debootstrap"), std::string::npos);
  }
}

TEST_F(VMSetupScriptsTest, BuildProvisionerWritesItsInitramfsToTheOutShare) {
  auto release = runSubprocess({"uname", "-r"});
  ASSERT_TRUE(release);
  std::string version = release->standardOutput.substr(0, release->standardOutput.find('\n'));
  fs::create_directories(root() / "lib" / "modules" / version / "kernel");
  std::ofstream(root() / "lib" / "modules" / version / "modules.dep") << "";
  auto result = run("build-provisioner.sh", {});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("SANDBOX_PROVISIONER_DONE"), std::string::npos) << result.output;
  EXPECT_GT(fs::file_size(root() / "mnt" / "out" / "provisioner-initrd"), 0u);
  EXPECT_NE(result.log.find("mount -t 9p -o trans=virtio,version=9p2000.L out"), std::string::npos) << result.log;
  EXPECT_EQ(readAll(root() / "tmp" / "provisioner-root" / "etc" / "shadow").rfind("root::", 0), 0u);

  fs::remove_all(root() / "lib");
  auto failed = run("build-provisioner.sh", {});
  EXPECT_NE(failed.output.find("SANDBOX_PROVISIONER_FAILED: no modules"), std::string::npos) << failed.output;
}

}  // namespace
}  // namespace halcyte
