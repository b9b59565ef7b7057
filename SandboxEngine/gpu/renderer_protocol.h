#pragma once

// The wire protocol between the host and its GPU renderer, a helper program
// installed beside `halcyte` ("halcyte-gpu-renderer"). The client starts it
// with one end of a Unix stream socketpair as descriptor 3 and talks to it
// only there.
//
// Every message is a 16-byte header (payload length u32, kind u32, request id
// u64; little-endian) followed by the payload. The renderer speaks first: one
// `hello` whose payload is the protocol version as a 4-byte integer. Then the
// client sends `command` messages and the renderer answers each, by its
// request id, with one `reply`, `frameReply` or `error`. A `frameReply`, and no
// other message, carries exactly one descriptor over SCM_RIGHTS, sent with the
// header's first byte. Both sides check a payload length against its kind's
// cap before allocating anything for it.
//
// Beyond the standard virtio-gpu commands the client sends the private
// commands below (type word >= 0xFFFF0000, never a standard type), each with
// the standard 24-byte header carrying only the type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte::renderer_protocol {

// The only version this host speaks; anything else is an outdated renderer.
inline constexpr std::uint32_t version = 2;

// The renderer's file name, looked up beside the running executable.
inline constexpr const char* executableName = "halcyte-gpu-renderer";

// The descriptor number of the renderer's end of the socketpair.
inline constexpr int channelDescriptor = 3;

inline constexpr std::size_t messageHeaderSize = 16;

enum class MessageKind : std::uint32_t {
  hello = 1,       // renderer -> host, once, first: the version
  command = 2,     // host -> renderer: command bytes
  reply = 3,       // renderer -> host: reply bytes
  frameReply = 4,  // renderer -> host: FrameInfo, then reply bytes; one descriptor
  error = 5,       // renderer -> host: a UTF-8 error message for the request
};

struct MessageHeader {
  std::uint32_t length = 0;  // payload bytes after the header
  MessageKind kind = MessageKind::hello;
  std::uint64_t requestId = 0;
};

// Request sizes: a command of at most 64 KiB, a 3D submit of at most 1 MiB.
inline constexpr std::size_t minimumCommandSize = 24;
inline constexpr std::size_t maximumCommandSize = 65536;
inline constexpr std::size_t maximumSubmitSize = 1048576;
// Reply bytes: a control header at least, and at most 64 KiB.
inline constexpr std::size_t minimumReplySize = 24;
inline constexpr std::size_t maximumReplySize = 65536;
// An error message longer than this is not a message but a flood.
inline constexpr std::size_t maximumErrorSize = 4096;

// The frame a `frameReply` describes; the descriptor is its pixels.
enum class FrameHandle : std::uint32_t {
  memfd = 0,   // sealed shared memory: the form every host can map
  dmabuf = 1,  // reserved for hosts with a GPU; refused until the view imports it
};

struct FrameInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytesPerRow = 0;
  std::uint32_t pixelFormat = 0;  // four-character code, 'BGRA' = 0x42475241
  std::uint64_t allocationSize = 0;
  std::uint32_t planeCount = 0;  // 0: a non-planar frame
  FrameHandle handle = FrameHandle::memfd;
};
inline constexpr std::size_t frameInfoSize = 32;

// The largest payload a message of `kind` may announce.
inline constexpr std::size_t maximumPayload(MessageKind kind) {
  switch (kind) {
    case MessageKind::hello: return 4;
    case MessageKind::command: return maximumSubmitSize;
    case MessageKind::reply: return maximumReplySize;
    case MessageKind::frameReply: return frameInfoSize + maximumReplySize;
    case MessageKind::error: return maximumErrorSize;
  }
  return 0;
}

inline bool isKnownKind(std::uint32_t kind) { return kind >= 1 && kind <= 5; }

inline void encodeHeader(const MessageHeader& header, std::span<std::uint8_t, messageHeaderSize> into) {
  virtio_gpu::put32(header.length, 0, into);
  virtio_gpu::put32(static_cast<std::uint32_t>(header.kind), 4, into);
  virtio_gpu::put64(header.requestId, 8, into);
}

// The header, or none when its kind is unknown or its length over the kind's cap.
inline std::optional<MessageHeader> decodeHeader(std::span<const std::uint8_t, messageHeaderSize> bytes) {
  std::uint32_t kind = virtio_gpu::get32(bytes, 4);
  if (!isKnownKind(kind)) return std::nullopt;
  MessageHeader header{virtio_gpu::get32(bytes, 0), static_cast<MessageKind>(kind), virtio_gpu::get64(bytes, 8)};
  if (header.length > maximumPayload(header.kind)) return std::nullopt;
  return header;
}

inline void encodeFrameInfo(const FrameInfo& info, std::span<std::uint8_t> into) {
  virtio_gpu::put32(info.width, 0, into);
  virtio_gpu::put32(info.height, 4, into);
  virtio_gpu::put32(info.bytesPerRow, 8, into);
  virtio_gpu::put32(info.pixelFormat, 12, into);
  virtio_gpu::put64(info.allocationSize, 16, into);
  virtio_gpu::put32(info.planeCount, 24, into);
  virtio_gpu::put32(static_cast<std::uint32_t>(info.handle), 28, into);
}

inline std::optional<FrameInfo> decodeFrameInfo(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < frameInfoSize) return std::nullopt;
  std::uint32_t handle = virtio_gpu::get32(bytes, 28);
  if (handle > 1) return std::nullopt;
  return FrameInfo{virtio_gpu::get32(bytes, 0),  virtio_gpu::get32(bytes, 4),  virtio_gpu::get32(bytes, 8),
                   virtio_gpu::get32(bytes, 12), virtio_gpu::get64(bytes, 16), virtio_gpu::get32(bytes, 24),
                   static_cast<FrameHandle>(handle)};
}

// Private commands of the host (lengths include the 24-byte header).
inline constexpr std::uint32_t cmdReset = 0xFFFF0001;             // 24; reply exactly 24 bytes OK_NODATA
inline constexpr std::uint32_t cmdAttachBacking = 0xFFFF0010;     // 40: resource 24, total u64 28, zero 36
inline constexpr std::uint32_t cmdUploadBacking = 0xFFFF0011;     // 40 + n: resource 24, offset u64 28, n 36, data
inline constexpr std::uint32_t cmdDownloadBacking = 0xFFFF0012;   // 40; reply 24 + n bytes, the data after the header
inline constexpr std::uint32_t cmdSetDisplaySize = 0xFFFF0020;    // 32: width 24, height 28
inline constexpr std::uint32_t cmdSetScanoutCount = 0xFFFF0021;   // 28: count 24
inline constexpr std::uint32_t cmdSetDesktopSize = 0xFFFF0022;    // 32: root width 24, root height 28
inline constexpr std::uint32_t cmdCaptureScanout = 0xFFFF0023;    // 28: scanout 24; reply carries a frame
// A further private type whose reply may carry a frame; this host never sends it.
inline constexpr std::uint32_t cmdFrameCarrier = 0xFFFF0003;
inline constexpr std::uint32_t cmdSetOutputGeometry = 0xFFFF0024;  // 48: index 24, w 28, h 32, enabled 36, x 40, y 44
inline constexpr std::uint32_t cmdResourceUsage = 0xFFFF0030;     // 24; reply: the usage record

inline constexpr std::size_t backingTransferHeaderSize = 40;
// The most data bytes one upload or download carries: a 64 KiB command less its header.
inline constexpr std::size_t maximumTransferChunk = maximumCommandSize - backingTransferHeaderSize;

}  // namespace halcyte::renderer_protocol
