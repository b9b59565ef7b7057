#pragma once

// A whole file's bytes, read-only: memory-mapped where the system allows
// (model files are hundreds of megabytes), else read into memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace halcyte {

class MappedFile {
 public:
  // None when the file cannot be opened or read.
  static std::optional<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const;

 private:
  MappedFile() = default;
  void release();

  void* mapping_ = nullptr;  // from mmap, when mapped
  std::size_t mappedSize_ = 0;
  std::string copy_;  // the bytes, when not mapped
};

}  // namespace halcyte
