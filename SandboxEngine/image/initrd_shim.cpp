/*
 * Renders two shell scripts for a given MTU, packs them into a cpio archive held in a string, and
 * writes a copy of an initramfs with that archive at its end. The result depends only on the MTU
 * and the input bytes, since owners, inode numbers and times are fixed at zero. Alignment is kept
 * twice: within the archive by its entry writer, and at the join by padding the input first.
 */
#include "SandboxEngine/image/initrd_shim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace halcyte::InitrdShim {
namespace {

namespace fs = std::filesystem;

// The error number is a parameter because cleanup calls such as close() may change errno before
// the throw.
[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Counts from the start of the buffer, so the buffer has to begin where the archive or the
// initramfs begins.
void padToFour(std::string& buffer) {
  while (buffer.size() % 4 != 0) buffer.push_back('\0');
}

// One entry in the SVR4 new ASCII format without checksums ("070701"):
// thirteen fields of eight lower-case hex digits, the name with its zero
// byte, then the content, each padded to a multiple of 4 from the archive's
// start.
void appendCpioEntry(std::string& buffer, const std::string& path, std::uint32_t mode, const std::string& content) {
  // Eight digits and the terminating zero fill the nine bytes; only the digits are appended.
  auto field = [&](std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    buffer.append(text, 8);
  };
  buffer += "070701";
  field(0);                                           // inode
  field(mode);                                        // type and permissions
  field(0);                                           // owner
  field(0);                                           // group
  // With a count of 1, readers do not take the entries for hard links to each other, although all
  // share inode number 0.
  field(1);                                           // links
  field(0);                                           // modification time
  field(static_cast<std::uint32_t>(content.size()));  // content size
  field(0);                                           // device major
  field(0);                                           // device minor
  field(0);                                           // special-device major
  field(0);                                           // special-device minor
  // The length includes the zero byte: "init.halcyte" has 12 characters, so 13 is stored as
  // 0000000d.
  field(static_cast<std::uint32_t>(path.size() + 1));
  field(0);  // check
  buffer += path;
  buffer.push_back('\0');
  // The header is 6 + 13 * 8 = 110 bytes. With the 13 bytes of "init.halcyte" that makes 123, so
  // one zero is added and the content starts at 124.
  padToFour(buffer);
  buffer += content;
  padToFour(buffer);
}

}  // namespace

// The script runs as process 1, hence the closing exec: /init takes over the same process with the
// same arguments, while a plain exit would make the kernel panic. Failed steps do not stop it. The
// MTU goes in as given, and a value the interface refuses shows only in the log line that reads it
// back.
std::string earlyInitScript(int mtu) {
  const std::string m = std::to_string(mtu);
  return "#!/bin/sh\n"
         "# Runs as the first process (rdinit=/init.halcyte), before Alpine's /init has\n"
         "# created the busybox applet links, so busybox is called by its full path.\n"
         "BB=/bin/busybox\n"
         "log() {\n"
         "  echo \"$1\"\n"
         "  echo \"$1\" > /dev/kmsg 2>/dev/null || true\n"
         "}\n"
         "relay() {\n"
         "  while IFS= read -r line; do log \"  $line\"; done\n"
         "}\n"
         "$BB mount -t sysfs -o noexec,nosuid,nodev sysfs /sys 2>/dev/null || true\n"
         "$BB mount -t proc -o noexec,nosuid,nodev proc /proc 2>/dev/null || true\n"
         "# The kernel usually has devtmpfs mounted already.\n"
         "$BB mount -t devtmpfs -o exec,nosuid devtmpfs /dev 2>/dev/null || true\n"
         "$BB modprobe virtio_net 2>/dev/null || true\n"
         "# udhcpc's default script calls plain ip and cat: without the applet links\n"
         "# it could not apply a lease.\n"
         "$BB --install -s 2>/dev/null || true\n"
         "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
         "# The kernel's own DHCP attempt ran too early and left the interface down.\n"
         "log \"halcyte-shim: bringing lo + eth0 up\"\n"
         "$BB ip link set dev lo up 2>&1 | relay || true\n"
         "$BB ip link set dev eth0 up 2>&1 | relay || true\n"
         "# The default script sets address, netmask, gateway and resolv.conf; it\n"
         "# changes the MTU only when the lease carries option 26.\n"
         "log \"halcyte-shim: running udhcpc -i eth0 -q -n\"\n"
         "$BB udhcpc -i eth0 -q -n 2>&1 | relay || true\n"
         "# After udhcpc, so that a lease cannot undo it; the sysfs value survives\n"
         "# later up and down cycles of the interface.\n"
         "log \"halcyte-shim: clamping MTU to " + m + "\"\n"
         "for f in /sys/class/net/e*/mtu; do\n"
         "  if [ -w \"$f\" ]; then\n"
         "    echo " + m + " > \"$f\" 2>/dev/null || true\n"
         "    log \"halcyte-shim: $f -> $($BB cat \"$f\" 2>/dev/null)\"\n"
         "  fi\n"
         "done\n"
         "# The state just before Alpine's init, so that a later MTU reset shows on\n"
         "# the serial log.\n"
         "log \"halcyte-shim: ip addr show\"\n"
         "$BB ip addr show 2>&1 | relay || true\n"
         "log \"halcyte-shim: ip route show\"\n"
         "$BB ip route show 2>&1 | relay || true\n"
         "exec /init \"$@\"\n";
}

// Leaves at once if no interface is named. The MTU is read back after being set, so the log shows
// the value in force and not the one asked for.
std::string dhcpHookScript(int mtu) {
  const std::string m = std::to_string(mtu);
  return "#!/bin/sh\n"
         "[ -z \"$interface\" ] && exit 0\n"
         "ip link set dev \"$interface\" mtu " + m + " 2>/dev/null\n"
         "current=$(cat \"/sys/class/net/$interface/mtu\" 2>/dev/null)\n"
         "echo \"halcyte-post-bound: $interface MTU=$current\"\n"
         "echo \"halcyte-post-bound: $interface MTU=$current\" > /dev/kmsg 2>/dev/null || true\n";
}

// Directories come before the files in them, because the kernel does not create missing parents
// when it unpacks. There is no entry for "etc" itself, so the initramfs in front has to supply it.
// The trailer must stay last, as it ends the archive.
std::string buildShimCpioSegment(int mtu) {
  std::string buffer;
  appendCpioEntry(buffer, "init.halcyte", 0100755, earlyInitScript(mtu));
  appendCpioEntry(buffer, "etc/udhcpc", 040755, {});
  appendCpioEntry(buffer, "etc/udhcpc/post-bound", 040755, {});
  appendCpioEntry(buffer, "etc/udhcpc/post-bound/zz-halcyte-mtu", 0100755, dhcpHookScript(mtu));
  appendCpioEntry(buffer, "TRAILER!!!", 0, {});
  return buffer;
}

void writeShimmedInitrd(const fs::path& original, int mtu, const fs::path& destination) {
  std::string data;
  {
    int fd = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwFileError("cannot read the initramfs", original, errno);
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close() may overwrite errno.
        int error = errno;
        ::close(fd);
        throwFileError("cannot read the initramfs", original, error);
      }
      if (n == 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // The kernel skips zero bytes between archives but expects the next header at a multiple of 4.
  // An input of 1001 bytes gets three zeros and the archive starts at 1004.
  padToFour(data);
  data += buildShimCpioSegment(mtu);

  std::error_code ignored;
  // Removing first gives the output a new file: a process that has the old one open keeps its
  // contents, and a symbolic link is replaced, not followed.
  fs::remove(destination, ignored);
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwFileError("cannot write the shimmed initramfs", destination, errno);
  std::size_t written = 0;
  // One write() may take only part of the data, so the loop goes on from the count reached.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is reported in its place.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      fs::remove(destination, ignored);  // a truncated initramfs would boot into a broken root
      throwFileError("cannot write the shimmed initramfs", destination, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close(), so the file counts as complete only
  // after this succeeds.
  if (::close(fd) != 0) {
    int error = errno;
    fs::remove(destination, ignored);
    throwFileError("cannot write the shimmed initramfs", destination, error);
  }
}

}  // namespace halcyte::InitrdShim
