#pragma once

// Reading the Protocol Buffers wire encoding of ONNX model files, without a
// protobuf library: keys, varints and field skips over a byte span. Every
// read is checked against the end it is given; nothing here reads past it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halcyte::onnx_wire {

using Bytes = std::span<const std::uint8_t>;

enum WireType : std::uint32_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// A varint is at most ten bytes (shifts up to 63); a longer one is refused.
inline constexpr std::size_t kMaxVarintBytes = 10;

// The varint at `pos`, which must end at or before `end`; `pos` moves past
// it. None (with `pos` unchanged) when it is longer than ten bytes or runs
// past `end`.
inline std::optional<std::uint64_t> readVarint(Bytes data, std::size_t& pos, std::size_t end) {
  if (end > data.size()) end = data.size();
  std::uint64_t value = 0;
  std::size_t at = pos;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (at >= end) return std::nullopt;
    std::uint8_t byte = data[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos = at;
      return value;
    }
  }
  return std::nullopt;
}

struct Key {
  std::uint64_t field = 0;
  std::uint32_t wire = 0;
};

inline std::optional<Key> readKey(Bytes data, std::size_t& pos, std::size_t end) {
  auto key = readVarint(data, pos, end);
  if (!key) return std::nullopt;
  return Key{*key >> 3, static_cast<std::uint32_t>(*key & 7)};
}

// A byte range [begin, end) of the data.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// Reads a length varint at `pos` and returns the range that follows it,
// with `pos` after the varint. `fits` tells whether the range ends at or
// before `limit`; the range is only meaningful when it does.
struct LengthDelimited {
  Range range;
  bool fits = false;
};
inline std::optional<LengthDelimited> readLengthDelimited(Bytes data, std::size_t& pos, std::size_t limit) {
  auto length = readVarint(data, pos, limit);
  if (!length) return std::nullopt;
  LengthDelimited out;
  out.range.begin = pos;
  // Compared against what remains, so a huge length cannot overflow.
  out.fits = *length <= limit - pos;
  out.range.end = out.fits ? pos + static_cast<std::size_t>(*length) : limit;
  return out;
}

// Skips the payload of a field of wire type 0, 1, 2 or 5 whose key has just
// been read. False (with `pos` somewhere inside the field) for another wire
// type, a bad varint or a payload past `limit`.
inline bool skipPayload(Bytes data, std::size_t& pos, std::size_t limit, std::uint32_t wire) {
  switch (wire) {
    case varint:
      return readVarint(data, pos, limit).has_value();
    case fixed64:
      if (limit - pos < 8) return false;
      pos += 8;
      return true;
    case fixed32:
      if (limit - pos < 4) return false;
      pos += 4;
      return true;
    case lengthDelimited: {
      auto field = readLengthDelimited(data, pos, limit);
      if (!field || !field->fits) return false;
      pos = field->range.end;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace halcyte::onnx_wire
