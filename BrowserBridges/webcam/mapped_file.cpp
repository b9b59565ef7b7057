/*
 * Opens a regular file and hands out its bytes as one span, whichever of two stores holds them: a
 * private read-only mapping, or a string filled by read() when mapping fails. A non-null mapping_
 * marks the first case, and bytes() and release() both decide by it. A span from bytes() must not
 * be used after the object is destroyed or assigned to.
 */
#include "BrowserBridges/webcam/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "Platform/core/unique_fd.h"

namespace halcyte {

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  MappedFile file;
  auto size = static_cast<std::size_t>(info.st_size);
  if (size > 0) {
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping != MAP_FAILED) {
      // A mapping stays valid after its descriptor is closed, so the object need not keep fd.
      file.mapping_ = mapping;
      file.mappedSize_ = size;
      return file;
    }
  }
  // Not mappable (an empty file, a file system without mmap): read it.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    file.copy_.append(buffer, static_cast<std::size_t>(n));
  }
  return file;
}

// The member defaults come first, so release() in the assignment finds a null mapping_ and unmaps
// nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    // Emptying other keeps its destructor from unmapping the same region again.
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
    copy_ = std::move(other.copy_);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (mapping_) ::munmap(mapping_, mappedSize_);
  mapping_ = nullptr;
  mappedSize_ = 0;
}

std::span<const std::uint8_t> MappedFile::bytes() const {
  if (mapping_) return {static_cast<const std::uint8_t*>(mapping_), mappedSize_};
  return {reinterpret_cast<const std::uint8_t*>(copy_.data()), copy_.size()};
}

}  // namespace halcyte
