#pragma once

// The frames of the file-transfer channel (virtio-socket port 5100), both
// directions: a 16-byte header (type in byte 0, seven zero bytes, the
// payload length as an unsigned 64-bit big-endian number) and the payload.
//
// FileTransferFrameReader is the receiving half: bytes go in, frames come
// out one at a time; a header that announces more than kMaxFramePayload ends
// the stream. File contents are never held: a FILE_DATA payload comes out in
// slices as its bytes arrive, as views into the caller's input. Only a header
// or a small frame split across reads is held back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

enum class FileTransferFrameType : std::uint8_t {
  fileMeta = 1,         // name, a zero byte, the size (8 bytes, big-endian)
  fileData = 2,         // the next bytes of the file
  fileEnd = 3,          // closes the transfer
  fileListRequest = 4,  // host only: asks for the guest's file list
  fileList = 5,         // guest only: names separated by zero bytes
};

inline constexpr std::size_t kFileTransferHeaderBytes = 16;
inline constexpr std::uint64_t kMaxFramePayload = 16ull * 1024 * 1024;
// The host sends file contents in chunks of this size.
inline constexpr std::size_t kFileTransferChunkBytes = 1024 * 1024;
// A received file may be at most this large, announced or accumulated.
inline constexpr std::uint64_t kMaxReceivedFileBytes = 10ull * 1024 * 1024 * 1024;

// A big-endian length or size as the host reads it: a value with the top bit
// set reads as the largest signed 64-bit value.
std::uint64_t readWireSize(const unsigned char* bytes);

// The 16-byte header of a frame with `length` payload bytes.
std::string encodeFrameHeader(FileTransferFrameType type, std::uint64_t length);
// Header and payload together.
std::string encodeFrame(FileTransferFrameType type, std::string_view payload = {});
// The payload of a FILE_META frame.
std::string encodeFileMeta(std::string_view name, std::uint64_t size);

// A frame, or a slice of a FILE_DATA frame's payload (the slices of one
// frame come in order; `dataToFollow` bytes of it are still to come). The
// payload is a view, valid until the reader's next call and while the input
// it was cut from lives.
struct FileTransferFrame {
  std::uint8_t type = 0;
  std::string_view payload;
  std::uint64_t dataToFollow = 0;
};

struct OversizedFrame {
  std::uint64_t length;  // as read (top bit set: 9223372036854775807)
};

class FileTransferFrameReader {
 public:
  // The next frame or slice cut from the bytes held back and then `input`,
  // which is advanced past what was used; none once `input` is used up
  // without completing one. Once it has answered OversizedFrame the stream
  // cannot be cut any further.
  Result<std::optional<FileTransferFrame>, OversizedFrame> next(std::string_view& input);

  // Bytes held back: part of a header or of a frame other than FILE_DATA.
  std::size_t bufferedBytes() const { return held_.size(); }

 private:
  std::string held_;              // a header, then the payload of a small frame
  bool heldFrameTaken_ = false;   // held_ is the frame answered last: drop it on the next call
  std::uint64_t dataRemaining_ = 0;  // of the FILE_DATA payload being sliced
};

// A FILE_META payload: the raw name (bytes before the first zero byte,
// "unknown" when they are not UTF-8) and the announced size.
struct FileMeta {
  std::string rawName;
  std::uint64_t size = 0;
};
// Absent without a zero byte or with fewer than 8 bytes after it.
std::optional<FileMeta> parseFileMeta(std::string_view payload);

// The name a received file is offered under: the last path component of
// `rawName` (trailing slashes ignored, "/" alone staying "/"); absent for
// an unsafe result: empty, ".", "..", or one still holding '/' or a zero byte.
std::optional<std::string> safeReceivedFileName(const std::string& rawName);

// The names of a FILE_LIST payload; empty names are skipped, and a payload
// that is not UTF-8 gives none.
std::vector<std::string> parseFileList(std::string_view payload);

}  // namespace halcyte
