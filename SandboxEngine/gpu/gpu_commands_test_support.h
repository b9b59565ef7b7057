/*
 * Builds whole command buffers from a handful of values, each returned by value with no state kept
 * between calls. A command starts from vg::makeCommand, directly or through words(), which writes
 * 32-bit values at byte offsets; 64-bit values and trailing data are added afterwards. Body fields
 * begin at byte 24, behind the header, while context and flags are written into the header itself.
 * The two virgl functions return stream words instead of a command, and submit() or submitIn()
 * wraps such words into one.
 */
#pragma once

// Guest control commands at their standard layouts, for the GPU tests.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxEngine/gpu/virtio_gpu_commands.h"

namespace halcyte::gpu_test {

namespace vg = virtio_gpu;

// Each pair is a byte offset and its value, so `length` must reach at least four bytes past the
// largest offset. Bytes no pair names stay as makeCommand left them.
inline std::vector<std::uint8_t> words(std::uint32_t type, std::size_t length,
                                       std::initializer_list<std::pair<std::size_t, std::uint32_t>> fields) {
  auto c = vg::makeCommand(type, length);
  for (auto [at, value] : fields) vg::put32(value, at, c);
  return c;
}

inline std::vector<std::uint8_t> create2D(std::uint32_t resource, std::uint32_t format, std::uint32_t width,
                                          std::uint32_t height) {
  return words(vg::cmdResourceCreate2D, 40, {{24, resource}, {28, format}, {32, width}, {36, height}});
}

inline std::vector<std::uint8_t> create3D(std::uint32_t resource, std::uint32_t target, std::uint32_t format,
                                          std::uint32_t width, std::uint32_t height) {
  // Offset 36 is skipped, so width sits at 40, not directly behind the format.
  return words(vg::cmdResourceCreate3D, 72, {{24, resource}, {28, target}, {32, format}, {40, width}, {44, height}});
}

// A `length` other than 32 gives a command of the wrong size; below 28 there is no room for the
// resource word.
inline std::vector<std::uint8_t> unref(std::uint32_t resource, std::size_t length = 32) {
  return words(vg::cmdResourceUnref, length, {{24, resource}});
}

inline std::vector<std::uint8_t> detach(std::uint32_t resource) {
  return words(vg::cmdResourceDetachBacking, 32, {{24, resource}});
}

inline std::vector<std::uint8_t> setScanout(std::uint32_t scanout, std::uint32_t resource, std::uint32_t x,
                                            std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // The rectangle comes first in the layout, so the argument order differs from the byte order.
  return words(vg::cmdSetScanout, 48, {{24, x}, {28, y}, {32, width}, {36, height}, {40, scanout}, {44, resource}});
}

inline std::vector<std::uint8_t> flush(std::uint32_t resource, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                       std::uint32_t height) {
  return words(vg::cmdResourceFlush, 48, {{24, x}, {28, y}, {32, width}, {36, height}, {40, resource}});
}

// An attach of `entries` (address, length), with the header's entry count.
inline std::vector<std::uint8_t> attach(std::uint32_t resource,
                                        const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries,
                                        std::uint32_t flags = 0) {
  // Each entry takes 16 bytes: address, length and four bytes left unset. Two entries make 64
  // bytes, the second with its address at 48 and its length at 56.
  auto c = vg::makeCommand(vg::cmdResourceAttachBacking, 32 + 16 * entries.size());
  vg::put32(flags, vg::flagsOffset, c);
  vg::put32(resource, 24, c);
  vg::put32(static_cast<std::uint32_t>(entries.size()), 28, c);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    vg::put64(entries[i].first, 32 + 16 * i, c);
    vg::put32(entries[i].second, 40 + 16 * i, c);
  }
  return c;
}

// Names only the resource; the overload further down also fills the rectangle and offset.
inline std::vector<std::uint8_t> transfer2D(std::uint32_t resource) {
  return words(vg::cmdTransferToHost2D, 56, {{48, resource}});
}

// A 3D transfer of a box `width` wide at byte `offset`.
inline std::vector<std::uint8_t> transfer3D(std::uint32_t type, std::uint32_t resource, std::uint64_t offset,
                                            std::uint32_t width) {
  auto c = words(type, 72, {{36, width}, {56, resource}});
  vg::put64(offset, 48, c);
  return c;
}

// A 3D submit carrying `stream` (VirGL words), with a matching size word.
inline std::vector<std::uint8_t> submit(const std::vector<std::uint32_t>& stream, std::size_t strayBytes = 0) {
  auto c = vg::makeCommand(vg::cmdSubmit3D, 32 + 4 * stream.size() + strayBytes);
  // The size counts the stray bytes too: three words and two stray bytes give a 46-byte command
  // with size 14, which is no whole number of words.
  vg::put32(static_cast<std::uint32_t>(c.size() - 32), 24, c);
  for (std::size_t i = 0; i < stream.size(); ++i) vg::put32(stream[i], 32 + 4 * i, c);
  return c;
}

// VIRGL_CCMD_TRANSFER3D with 13 words: resource, box width, data offset, direction.
inline std::vector<std::uint32_t> virglTransfer(std::uint32_t resource, std::uint32_t width, std::uint32_t offset,
                                                std::uint32_t direction) {
  std::vector<std::uint32_t> w(14, 0);
  // The low bits hold the command number and the upper 16 the length without this header word,
  // hence 13 for a vector of 14.
  w[0] = 43 | (13u << 16);
  w[1] = resource;
  w[9] = width;
  w[12] = offset;
  w[13] = direction;
  return w;
}

// VIRGL_CCMD_COPY_TRANSFER3D with 14 words: the source resource and its flags word.
inline std::vector<std::uint32_t> virglCopyTransfer(std::uint32_t source, std::uint32_t flags) {
  std::vector<std::uint32_t> w(15, 0);
  w[0] = 45 | (14u << 16);
  w[12] = source;
  w[14] = flags;
  return w;
}

// The host's private commands, as the processor sends them to the renderer.
inline std::vector<std::uint8_t> attachStaging(std::uint32_t resource, std::uint64_t total) {
  auto c = words(0xFFFF0010, 40, {{24, resource}});
  // The 64-bit total follows the resource word directly, at 28 to 35, so it is not 8-byte aligned.
  vg::put64(total, 28, c);
  return c;
}

inline std::vector<std::uint8_t> upload(std::uint32_t resource, std::uint64_t offset,
                                        std::span<const std::uint8_t> data) {
  // The data starts at 40 and is not padded: five bytes make a 45-byte command with 5 at offset
  // 36.
  auto c = words(0xFFFF0011, 40 + data.size(), {{24, resource}, {36, static_cast<std::uint32_t>(data.size())}});
  vg::put64(offset, 28, c);
  std::copy(data.begin(), data.end(), c.begin() + 40);
  return c;
}

inline std::vector<std::uint8_t> download(std::uint32_t resource, std::uint64_t offset, std::uint32_t count) {
  // Same fields as upload(), but the count is only a request, so no data follows.
  auto c = words(0xFFFF0012, 40, {{24, resource}, {36, count}});
  vg::put64(offset, 28, c);
  return c;
}

// A 2D transfer of the rectangle at `offset` into the staging.
inline std::vector<std::uint8_t> transfer2D(std::uint32_t resource, std::uint32_t x, std::uint32_t y,
                                            std::uint32_t width, std::uint32_t height, std::uint64_t offset = 0) {
  auto c = words(vg::cmdTransferToHost2D, 56, {{24, x}, {28, y}, {32, width}, {36, height}, {48, resource}});
  vg::put64(offset, 40, c);
  return c;
}

inline std::vector<std::uint8_t> contextCreate(std::uint32_t context, std::string_view name = "test") {
  auto c = words(vg::cmdCtxCreate, 96, {{vg::contextOffset, context}, {24, static_cast<std::uint32_t>(name.size())}});
  // The name field runs from 32 to the end at 96, so `name` must not exceed 64 bytes; the copy
  // does not check.
  std::copy(name.begin(), name.end(), c.begin() + 32);
  return c;
}

inline std::vector<std::uint8_t> contextAttach(std::uint32_t context, std::uint32_t resource) {
  return words(vg::cmdCtxAttachResource, 32, {{vg::contextOffset, context}, {24, resource}});
}

// A submit in `context`.
inline std::vector<std::uint8_t> submitIn(std::uint32_t context, const std::vector<std::uint32_t>& stream) {
  auto c = submit(stream);
  // submit() takes no context, so it is written into the finished header here.
  vg::put32(context, vg::contextOffset, c);
  return c;
}

inline std::vector<std::uint8_t> capsetInfo(std::uint32_t index) {
  return words(vg::cmdGetCapsetInfo, 32, {{24, index}});
}

}  // namespace halcyte::gpu_test
