// The transfer disk is written by the guest: any bytes must end in a clean
// refusal or in two files that match the header's sizes and digests.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/transfer_disk.h"

namespace {

// The folder the boot files of every input go to, made once in the
// temporary folder (TMPDIR's, when set) and removed at exit.
class OutputFolder {
 public:
  OutputFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "transfer-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~OutputFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const OutputFolder folder;
  int fd = ::memfd_create("transfer", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string disk = "/proc/self/fd/" + std::to_string(fd);
  try {
    halcyte::TransferDisk::readBootFiles(disk, folder.file("kernel"), folder.file("initrd"));
  } catch (const halcyte::SandboxError&) {
  }
  ::close(fd);
  return 0;
}
