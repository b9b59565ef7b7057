#pragma once

// Writes large, mostly-zero gzip files quickly for tests and benchmarks of
// image expansion. The file is a sequence of gzip members (which every gzip
// reader concatenates): data segments are compressed as given, and runs of
// zeros reuse one compressed member of 64 MiB of zeros, so a 1 GiB image
// costs a fraction of a second to produce.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/crypto/sha256.h"

namespace halcyte::testing {

class GzipTestFile {
 public:
  explicit GzipTestFile(const std::filesystem::path& path);

  // Appends `bytes` to the expanded content.
  void data(const std::string& bytes);
  // Appends `count` zero bytes to the expanded content.
  void zeros(std::uint64_t count);
  // Closes the file; returns the lower-case hex SHA-256 of the compressed bytes.
  std::string finish();

  std::uint64_t expandedBytes() const { return expanded_; }
  std::uint64_t compressedBytes() const { return compressed_; }

 private:
  void write(const std::string& bytes);

  std::ofstream out_;
  SHA256Hasher hasher_;
  std::uint64_t expanded_ = 0;
  std::uint64_t compressed_ = 0;
  std::string zeroMember_;  // one gzip member of kZeroMemberBytes zeros
};

// One gzip member holding `bytes` (zlib, best compression).
std::string gzipMember(const std::string& bytes);

}  // namespace halcyte::testing
