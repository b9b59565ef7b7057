/*
 * Builds and cuts the frames of the file-transfer channel and parses the payloads of the small
 * ones. The encoders return complete strings. On the receiving side a caller passes each read to
 * FileTransferFrameReader::next() again and again until it answers none, then hands FILE_META and
 * FILE_LIST payloads to the parsers. The reader keeps its place between reads in held_ and
 * dataRemaining_, so one reader must see all bytes of one connection, in order.
 */
#include "SandboxEngine/bridges/file_transfer_frame.h"

#include <algorithm>
#include <limits>

#include "Platform/core/encoding.h"

namespace halcyte {

// Needs 8 readable bytes. A clamped value is still far above kMaxFramePayload, so as a frame
// length it is refused.
std::uint64_t readWireSize(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  if (value >> 63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value;
}

namespace {
// Highest byte first whatever the host's byte order: 258 becomes six zero bytes, 1, 2.
void appendBigEndian(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
}  // namespace

// The length is written as given, without a check against kMaxFramePayload.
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

Result<std::optional<FileTransferFrame>, OversizedFrame> FileTransferFrameReader::next(std::string_view& input) {
  using Answer = std::optional<FileTransferFrame>;
  auto fileData = static_cast<std::uint8_t>(FileTransferFrameType::fileData);
  // The last answer was a view into held_, so its bytes could not be dropped before this call.
  if (heldFrameTaken_) {
    held_.clear();
    heldFrameTaken_ = false;
  }
  if (dataRemaining_ > 0) {
    // An empty slice here would keep a caller that loops until none looping forever.
    if (input.empty()) return Answer{};
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(dataRemaining_, input.size()));
    dataRemaining_ -= take;
    // With 10 bytes remaining and 4 in the input, the slice has 4 bytes and dataToFollow is 6.
    FileTransferFrame slice{fileData, input.substr(0, take), dataRemaining_};
    input.remove_prefix(take);
    return Answer(slice);
  }

  // The header: read in place when it is whole in the input, else gathered.
  const unsigned char* header;
  if (held_.empty() && input.size() >= kFileTransferHeaderBytes) {
    header = reinterpret_cast<const unsigned char*>(input.data());
  } else {
    // held_ may already contain the whole header and part of a small payload; the header is then
    // simply read again.
    if (held_.size() < kFileTransferHeaderBytes) {
      std::size_t take = std::min(kFileTransferHeaderBytes - held_.size(), input.size());
      held_.append(input.substr(0, take));
      input.remove_prefix(take);
      if (held_.size() < kFileTransferHeaderBytes) return Answer{};
    }
    header = reinterpret_cast<const unsigned char*>(held_.data());
  }
  std::uint8_t type = header[0];
  std::uint64_t length = readWireSize(header + 8);
  // Checked before any payload is gathered, which bounds held_ to one header and 16 MiB.
  if (length > kMaxFramePayload) return fail(OversizedFrame{length});

  if (type == fileData) {
    // A gathered header has already left the input; one read in place has not.
    if (held_.empty()) input.remove_prefix(kFileTransferHeaderBytes);
    held_.clear();
    dataRemaining_ = length;
    // Answered here, since next() would go straight on to the following header and the empty frame
    // would vanish.
    if (length == 0) return Answer(FileTransferFrame{fileData, {}, 0});
    return next(input);
  }

  // A small frame: answered in place when it is whole in the input.
  if (held_.empty()) {
    // An empty held_ means the header was read in place, so the input has at least 16 bytes and
    // the subtraction cannot wrap.
    if (input.size() - kFileTransferHeaderBytes >= length) {
      FileTransferFrame frame{type, input.substr(kFileTransferHeaderBytes, static_cast<std::size_t>(length)), 0};
      input.remove_prefix(kFileTransferHeaderBytes + static_cast<std::size_t>(length));
      return Answer(frame);
    }
    held_.append(input.substr(0, kFileTransferHeaderBytes));
    input.remove_prefix(kFileTransferHeaderBytes);
  }
  // With 20 bytes held and a length of 10, 6 are still wanted.
  std::size_t wanted = kFileTransferHeaderBytes + static_cast<std::size_t>(length) - held_.size();
  std::size_t take = std::min(wanted, input.size());
  held_.append(input.substr(0, take));
  input.remove_prefix(take);
  if (take < wanted) return Answer{};
  heldFrameTaken_ = true;
  return Answer(FileTransferFrame{type, std::string_view(held_).substr(kFileTransferHeaderBytes), 0});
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
  // Only "/" itself can still contain a slash here; "docs/.." is refused as "..".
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
  // For "x\0y" `start` goes 0, 2, 4 and the loop ends past the size of 3.
  while (start <= payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string_view::npos) end = payload.size();
    if (end > start) names.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace halcyte
