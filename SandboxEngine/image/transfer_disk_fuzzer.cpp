// The transfer disk is written by the guest: any bytes must end in a clean
// refusal or in two files that match the header's sizes and digests.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/transfer_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/transfer-fuzz-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  int fd = ::memfd_create("transfer", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string disk = "/proc/self/fd/" + std::to_string(fd);
  try {
    halcyte::TransferDisk::readBootFiles(disk, dir + "/kernel", dir + "/initrd");
  } catch (const halcyte::SandboxError&) {
  }
  ::close(fd);
  return 0;
}
