/*
 * Assembles what a boot test needs to start a real Linux guest: a kernel chosen from /boot, an
 * initramfs built in memory, and a static virtio-socket program compiled on the spot. The kernel
 * choice comes first, because its modules folder supplies both the modules.dep that fixes the load
 * order and the .ko files that are packed. Those modules, busybox, the caller's files and a
 * generated init script go through one archive writer, and the finished bytes are returned. The
 * compiled program is returned as bytes too, so it can be passed in as an extra file. Failures
 * return nullopt with the reason in `why`.
 */
#include "testing/busybox_guest.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "Platform/core/subprocess.h"

namespace halcyte::testing {
namespace {

namespace fs = std::filesystem;

// Writes a "newc" cpio archive, the initramfs format the kernel unpacks.
class CpioWriter {
 public:
  void directory(const std::string& name) { entry(name, 040755, {}); }
  void file(const std::string& name, const std::string& data, unsigned mode = 0100644) { entry(name, mode, data); }
  std::string finish() {
    // The kernel stops reading at this name, so it must be the last entry. The buffer is moved
    // out, so finish() is called once, at the end.
    entry("TRAILER!!!", 0, {});
    return std::move(out_);
  }

 private:
  // An entry is header, name with its NUL, padding, data, padding. Each gets a fresh inode number
  // and a link count of 1, so none is taken for a hard link of another.
  void entry(const std::string& name, unsigned mode, const std::string& data) {
    // 6 magic characters and 13 fields of 8 hex digits make 110; the last byte is for snprintf's
    // NUL, which is not written to the archive.
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode_++, mode,
                  0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out_.append(header, 110);
    out_ += name;
    out_ += '\0';
    pad();
    out_ += data;
    pad();
  }
  // Fills up to a multiple of 4, counted from the archive's start: after the name "bin" the first
  // entry is 110 + 4 = 114 bytes long and gets 2 more. The outer modulo makes an aligned size add
  // 0 instead of 4.
  void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }

  std::string out_;
  unsigned inode_ = 1;
};

// A file that cannot be opened reads as an empty string, with no error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The modules the console needs, dependencies first, in modules.dep's names.
std::vector<std::string> moduleLoadOrder(const fs::path& modules, const std::vector<std::string>& wanted) {
  std::map<std::string, std::vector<std::string>> dependencies;
  std::ifstream dep(modules / "modules.dep");
  std::string line;
  while (std::getline(dep, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::vector<std::string> list;
    for (std::string item; rest >> item;) list.push_back(item);
    dependencies[line.substr(0, colon)] = list;
  }
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::function<void(const std::string&)> visit = [&](const std::string& module) {
    if (seen.count(module)) return;
    // Marked before its dependencies are visited, so a shared one is listed once and a cycle ends.
    seen.insert(module);
    // The lookup may insert an empty list while the loop below walks the same map; std::map keeps
    // its iterators valid through that.
    for (auto& dependency : dependencies[module]) visit(dependency);
    order.push_back(module);
  };
  for (auto& name : wanted) {
    for (auto& [module, unused] : dependencies) {
      // The file name must match exactly, hyphens and underscores included. A wanted name without
      // a match is left out silently, as for a driver built into the kernel.
      if (fs::path(module).filename() == name + ".ko") visit(module);
    }
  }
  return order;
}

}  // namespace

namespace fs = std::filesystem;

std::optional<GuestKernel> findKernel(std::string& why) {
  std::error_code ec;
  std::optional<GuestKernel> best;
  for (auto& entry : fs::directory_iterator("/boot", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vmlinuz-", 0) != 0) continue;
    // "vmlinuz-" has 8 characters, so vmlinuz-6.1.0-18-amd64 leads to /lib/modules/6.1.0-18-amd64.
    fs::path modules = fs::path("/lib/modules") / name.substr(8);
    if (!fs::exists(modules / "modules.dep")) continue;
    if (!best || entry.path() > best->kernel) best = GuestKernel{entry.path(), modules};
  }
  if (!best) why = "no kernel with modules in /boot (package linux-image-amd64)";
  else if (::access(best->kernel.c_str(), R_OK) != 0) {
    why = best->kernel.string() + " is not readable by this user";
    best.reset();
  }
  return best;
}

std::optional<std::string> buildInitramfs(const GuestKernel& kernel, std::string& why,
                                          const std::map<std::string, std::string>& extraFiles,
                                          const std::vector<std::string>& extraModules) {
  fs::path busybox;
  for (const char* candidate : {"/bin/busybox", "/usr/bin/busybox"})
    if (::access(candidate, X_OK) == 0) busybox = candidate;
  if (busybox.empty()) {
    why = "busybox not installed (package busybox-static)";
    return std::nullopt;
  }
  std::vector<std::string> wanted{"virtio_pci", "virtio_console", "9pnet_virtio", "9p", "virtiofs", "vmw_vsock_virtio_transport"};
  wanted.insert(wanted.end(), extraModules.begin(), extraModules.end());
  auto modules = moduleLoadOrder(kernel.modules, wanted);
  std::string load;
  CpioWriter cpio;
  for (const char* dir : {"bin", "dev", "proc", "sys", "mod", "ro", "rw"}) cpio.directory(dir);
  cpio.file("bin/busybox", slurp(busybox), 0100755);
  // Holds only the folders added for extra files, so that several files in one folder share its
  // entry.
  std::set<std::string> directories;
  for (auto& [path, script] : extraFiles) {
    fs::path parent = fs::path(path).parent_path();
    std::vector<std::string> chain;
    // Collects usr/local/bin, usr/local, usr for usr/local/bin/tool.sh; the reverse walk then
    // writes parents first, as unpacking needs. Paths must be relative: the parent of "/" is "/"
    // itself, which would never become empty.
    for (fs::path p = parent; !p.empty(); p = p.parent_path()) chain.push_back(p.string());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (directories.insert(*it).second) cpio.directory(*it);
    cpio.file(path, script, 0100755);
  }
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // insmod resolves no dependencies, so the lines added to `load` must keep the order of
    // `modules`. The init script runs them after its mounts and before it waits for hvc0.
    std::string name = "mod/" + std::to_string(i) + ".ko";
    cpio.file(name, slurp(kernel.modules / modules[i]));
    load += "insmod /" + name + " 2>/dev/null\n";
  }
  // Kernels that build the drivers in have no modules to load.
  cpio.file("init",
            "#!/bin/busybox sh\n"
            "/bin/busybox --install -s /bin\n"
            "export PATH=/bin\n"
            "mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev\n" +
                load +
                "for i in $(seq 50); do [ -e /dev/hvc0 ] && break; sleep 0.1; done\n"
                "exec </dev/hvc0 >/dev/hvc0 2>&1\n"
                "echo 'Welcome to the boot test guest'\n"
                "[ -x /bin/on-boot ] && /bin/on-boot &\n"
                "printf 'localhost login: '\n"
                "while read -r line; do eval \"$line\"; printf '# '; done\n",
            0100755);
  return cpio.finish();
}


namespace {

// At the end of standard input the tool half-closes the socket and polls only the socket from then
// on, so the peer's remaining output still arrives.
constexpr const char* kVsockToolSource = R"(
#include <linux/vm_sockets.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= w;
  }
  return 0;
}

int main(int argc, char** argv) {
  int s = socket(AF_VSOCK, SOCK_STREAM, 0);
  struct sockaddr_vm a;
  memset(&a, 0, sizeof a);
  a.svm_family = AF_VSOCK;
  if (argc == 3 && !strcmp(argv[1], "listen")) {
    a.svm_cid = VMADDR_CID_ANY;
    a.svm_port = strtoul(argv[2], 0, 10);
    if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 1)) { perror("vsock-tool listen"); return 1; }
    int c = accept(s, 0, 0);
    if (c < 0) { perror("vsock-tool accept"); return 1; }
    close(s);
    s = c;
  } else if (argc == 4 && !strcmp(argv[1], "connect")) {
    a.svm_cid = strtoul(argv[2], 0, 10);
    a.svm_port = strtoul(argv[3], 0, 10);
    if (connect(s, (struct sockaddr*)&a, sizeof a)) { perror("vsock-tool connect"); return 1; }
  } else {
    return 2;
  }
  static char buffer[65536];
  int inputOpen = 1;
  for (;;) {
    struct pollfd p[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, inputOpen ? 2 : 1, -1) < 0) return 1;
    if (p[0].revents) {
      ssize_t n = read(s, buffer, sizeof buffer);
      if (n <= 0) break;
      if (writeAll(1, buffer, n)) return 1;
    }
    if (inputOpen && p[1].revents) {
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        inputOpen = 0;
        shutdown(s, SHUT_WR);
      } else if (writeAll(s, buffer, n)) {
        return 1;
      }
    }
  }
  close(s);
  return 0;
}
)";

}  // namespace

std::optional<std::string> buildVsockTool(std::string& why) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/hx-vsock-tool-XXXXXX";
  if (!::mkdtemp(pattern)) {
    why = "no temporary directory for the guest tool";
    return std::nullopt;
  }
  fs::path dir = pattern;
  // Static, since the initramfs carries no C library. The source arrives on standard input, where
  // no file suffix tells the language, hence "-x c".
  auto built = runSubprocess({"cc", "-static", "-O2", "-x", "c", "-o", (dir / "vsock-tool").string(), "-"},
                             kVsockToolSource, std::chrono::seconds(60));
  std::optional<std::string> binary;
  if (built && built->status.success())
    binary = slurp(dir / "vsock-tool");
  else
    why = "cannot build a static guest program (packages gcc, libc6-dev)";
  std::error_code ec;
  // Runs after success and failure alike; the binary is already in memory by now.
  fs::remove_all(dir, ec);
  return binary;
}

}  // namespace halcyte::testing
