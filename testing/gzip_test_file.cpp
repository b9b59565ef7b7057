/*
 * Turns runs of content into separate gzip members with zlib and appends each one to the output
 * file. Both data() and zeros() go through write(), which keeps the file, the running hash and the
 * compressed count in step, while the expanded count is kept by the callers. finish() must come
 * last, and once, because it closes the stream and ends the hash.
 */
#include "testing/gzip_test_file.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

#include "Platform/core/encoding.h"

namespace halcyte::testing {
namespace {

constexpr std::uint64_t kZeroMemberBytes = 64u << 20;

// Compresses `count` zeros (or `bytes` when given) into one gzip member,
// feeding the input in 1 MiB pieces.
std::string compress(const std::string* bytes, std::uint64_t count) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  std::vector<char> zeros(1u << 20, 0);
  std::vector<unsigned char> buffer(1u << 20);
  std::uint64_t offset = 0;
  const std::uint64_t total = bytes ? bytes->size() : count;
  int status = Z_OK;
  do {
    const std::uint64_t piece = std::min<std::uint64_t>(zeros.size(), total - offset);
    const char* source = bytes ? bytes->data() + offset : zeros.data();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source));
    stream.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // An empty input has offset equal to total in the first round, so it still yields a complete,
    // empty member.
    const int flush = offset == total ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (status != Z_STREAM_END);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string gzipMember(const std::string& bytes) { return compress(&bytes, 0); }

GzipTestFile::GzipTestFile(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot create " + path.string());
}

void GzipTestFile::write(const std::string& bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  hasher_.update(bytes);
  compressed_ += bytes.size();
}

void GzipTestFile::data(const std::string& bytes) {
  write(gzipMember(bytes));
  expanded_ += bytes.size();
}

void GzipTestFile::zeros(std::uint64_t count) {
  // Compressed on the first run that is long enough, then kept for later calls. A run of 150 MiB
  // writes this member twice and compresses the last 22 MiB separately.
  if (count >= kZeroMemberBytes && zeroMember_.empty()) zeroMember_ = compress(nullptr, kZeroMemberBytes);
  while (count >= kZeroMemberBytes) {
    write(zeroMember_);
    expanded_ += kZeroMemberBytes;
    count -= kZeroMemberBytes;
  }
  if (count > 0) {
    write(compress(nullptr, count));
    expanded_ += count;
  }
}

std::string GzipTestFile::finish() {
  out_.close();
  // Stream errors stick, so this one check also catches a write that failed earlier.
  if (!out_) throw std::runtime_error("gzip test file write failed");
  auto digest = hasher_.finish();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace halcyte::testing
