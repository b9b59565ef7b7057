#include "SandboxEngine/bridges/file_transfer_frame.h"

#include <limits>

#include "Platform/core/encoding.h"

namespace halcyte {

std::uint64_t readWireSize(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  if (value >> 63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value;
}

namespace {
void appendBigEndian(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
}  // namespace

std::string encodeFrameHeader(FileTransferFrameType type, std::uint64_t length) {
  std::string header(8, '\0');
  header[0] = static_cast<char>(type);
  appendBigEndian(header, length);
  return header;
}

std::string encodeFrame(FileTransferFrameType type, std::string_view payload) {
  std::string frame = encodeFrameHeader(type, payload.size());
  frame.append(payload);
  return frame;
}

std::string encodeFileMeta(std::string_view name, std::uint64_t size) {
  std::string payload(name);
  payload.push_back('\0');
  appendBigEndian(payload, size);
  return payload;
}

void FileTransferFrameReader::append(std::string_view bytes) {
  // Drop what was already taken before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<FileTransferFrame>, OversizedFrame> FileTransferFrameReader::next() {
  std::size_t held = buffer_.size() - start_;
  if (held < kFileTransferHeaderBytes) return std::optional<FileTransferFrame>{};
  auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  std::uint64_t length = readWireSize(header + 8);
  if (length > kMaxFramePayload) return fail(OversizedFrame{length});
  if (held - kFileTransferHeaderBytes < length) return std::optional<FileTransferFrame>{};
  FileTransferFrame frame;
  frame.type = header[0];
  frame.payload.assign(buffer_, start_ + kFileTransferHeaderBytes, static_cast<std::size_t>(length));
  start_ += kFileTransferHeaderBytes + static_cast<std::size_t>(length);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<FileTransferFrame>(std::move(frame));
}

std::optional<FileMeta> parseFileMeta(std::string_view payload) {
  auto zero = payload.find('\0');
  if (zero == std::string_view::npos || payload.size() - zero - 1 < 8) return std::nullopt;
  FileMeta meta;
  std::string_view name = payload.substr(0, zero);
  meta.rawName = isValidUTF8(name) ? std::string(name) : std::string("unknown");
  meta.size = readWireSize(reinterpret_cast<const unsigned char*>(payload.data() + zero + 1));
  return meta;
}

std::optional<std::string> safeReceivedFileName(const std::string& rawName) {
  std::string path = rawName;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = path;
  if (path != "/") {
    auto slash = path.rfind('/');
    if (slash != std::string::npos) name = path.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::vector<std::string> parseFileList(std::string_view payload) {
  std::vector<std::string> names;
  if (!isValidUTF8(payload)) return names;
  std::size_t start = 0;
  while (start <= payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string_view::npos) end = payload.size();
    if (end > start) names.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace halcyte
