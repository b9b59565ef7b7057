#pragma once

// The virtio-gpu control commands and replies as the guest driver writes
// them: the 24-byte control header, the command and response types this host
// handles, and little-endian word access. Every command, reply and private
// renderer command is read and written through get32/put32; callers check the
// length first, and the accessors check it again so that a slip can never read
// or write outside the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halcyte::virtio_gpu {

// The control header: type, flags, fence id, context id, ring index, padding.
inline constexpr std::size_t headerSize = 24;
inline constexpr std::size_t flagsOffset = 4;
inline constexpr std::size_t fenceOffset = 8;
inline constexpr std::size_t contextOffset = 16;
inline constexpr std::size_t ringOffset = 20;  // ring index (u8) and three padding bytes

// Bit 0 of the flags word: the guest wants a fence signalled with the reply.
inline constexpr std::uint32_t flagFence = 1;

// Command types.
inline constexpr std::uint32_t cmdGetDisplayInfo = 0x100;
inline constexpr std::uint32_t cmdResourceCreate2D = 0x101;
inline constexpr std::uint32_t cmdResourceUnref = 0x102;
inline constexpr std::uint32_t cmdSetScanout = 0x103;
inline constexpr std::uint32_t cmdResourceFlush = 0x104;
inline constexpr std::uint32_t cmdTransferToHost2D = 0x105;
inline constexpr std::uint32_t cmdResourceAttachBacking = 0x106;
inline constexpr std::uint32_t cmdResourceDetachBacking = 0x107;
inline constexpr std::uint32_t cmdGetCapsetInfo = 0x108;
inline constexpr std::uint32_t cmdGetCapset = 0x109;
inline constexpr std::uint32_t cmdCtxCreate = 0x200;
inline constexpr std::uint32_t cmdCtxDestroy = 0x201;
inline constexpr std::uint32_t cmdCtxAttachResource = 0x202;
inline constexpr std::uint32_t cmdCtxDetachResource = 0x203;
inline constexpr std::uint32_t cmdResourceCreate3D = 0x204;
inline constexpr std::uint32_t cmdTransferToHost3D = 0x205;
inline constexpr std::uint32_t cmdTransferFromHost3D = 0x206;
inline constexpr std::uint32_t cmdSubmit3D = 0x207;

// Response types. Every type from 0x1200 on is an error reply.
inline constexpr std::uint32_t respOkNoData = 0x1100;
inline constexpr std::uint32_t respOkDisplayInfo = 0x1101;
inline constexpr std::uint32_t respOkCapsetInfo = 0x1102;
inline constexpr std::uint32_t respOkCapset = 0x1103;
inline constexpr std::uint32_t respErrUnspec = 0x1200;
inline constexpr std::uint32_t respErrOutOfMemory = 0x1201;
inline constexpr std::uint32_t respErrInvalidScanoutId = 0x1202;
inline constexpr std::uint32_t respErrInvalidResourceId = 0x1203;
inline constexpr std::uint32_t respErrInvalidContextId = 0x1204;
inline constexpr std::uint32_t respErrInvalidParameter = 0x1205;
inline constexpr std::uint32_t firstErrorResponse = 0x1200;

// Resource formats a cursor image may have.
inline constexpr std::uint32_t formatB8G8R8A8 = 1;
inline constexpr std::uint32_t formatB8G8R8X8 = 2;

// One guest memory entry of an attach command: address u64, length u32, padding.
inline constexpr std::size_t memEntrySize = 16;

// Standard command lengths the host's bookkeeping relies on.
inline constexpr std::size_t resourceIdCommandSize = 32;  // unref, detach: header, resource id, padding
inline constexpr std::size_t setScanoutSize = 48;
inline constexpr std::size_t resourceFlushSize = 48;
inline constexpr std::size_t transferToHost2DSize = 56;
inline constexpr std::size_t transfer3DSize = 72;
inline constexpr std::size_t submit3DHeaderSize = 32;  // header, size word, padding
inline constexpr std::size_t attachBackingHeaderSize = 32;

// The little-endian word at `offset`, or 0 when the buffer is too short.
inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// A 64-bit field: the low word, then the high word.
inline std::uint64_t get64(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint64_t>(get32(bytes, offset)) | static_cast<std::uint64_t>(get32(bytes, offset + 4)) << 32;
}

// Writes the word at `offset`; a buffer too short is left as it is.
inline void put32(std::uint32_t value, std::size_t offset, std::span<std::uint8_t> into) {
  if (offset > into.size() || into.size() - offset < 4) return;
  into[offset] = static_cast<std::uint8_t>(value);
  into[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  into[offset + 2] = static_cast<std::uint8_t>(value >> 16);
  into[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

inline void put64(std::uint64_t value, std::size_t offset, std::span<std::uint8_t> into) {
  put32(static_cast<std::uint32_t>(value), offset, into);
  put32(static_cast<std::uint32_t>(value >> 32), offset + 4, into);
}

// The type word of a command or reply (0 when shorter than a word).
inline std::uint32_t typeOf(std::span<const std::uint8_t> bytes) { return get32(bytes, 0); }

// A zeroed command of `length` bytes whose header carries only `type`.
inline std::vector<std::uint8_t> makeCommand(std::uint32_t type, std::size_t length) {
  std::vector<std::uint8_t> command(length, 0);
  put32(type, 0, command);
  return command;
}

}  // namespace halcyte::virtio_gpu
