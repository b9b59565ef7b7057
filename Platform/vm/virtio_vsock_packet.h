/*
 * Converts a packet header between wire bytes and a Header struct. parseHeader and writeHeader
 * share one set of offsets, so a layout change must be made in both. Neither judges the values:
 * operation stays a raw integer, so an unknown number survives parsing until knownOperation is
 * asked about it.
 */
#pragma once

// The virtio-vsock packet header: 44 little-endian bytes in front of every
// packet on the rx and tx queues.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace halcyte::virtio_vsock {

inline constexpr std::size_t headerSize = 44;
inline constexpr std::uint64_t hostCid = 2;
inline constexpr std::uint16_t streamType = 1;
// Largest payload one packet may carry, as the guest drivers send it.
inline constexpr std::uint32_t maximumPayloadSize = 64 * 1024;

enum class Operation : std::uint16_t {
  request = 1,
  response = 2,
  reset = 3,
  shutdown = 4,
  readWrite = 5,
  creditUpdate = 6,
  creditRequest = 7,
};

// SHUTDOWN flags.
inline constexpr std::uint32_t shutdownReceive = 1;
inline constexpr std::uint32_t shutdownSend = 2;

// Eight-byte alignment pads this to 48 bytes on common 64-bit platforms, so sizeof(Header) is not
// headerSize and fields are copied singly.
struct Header {
  std::uint64_t sourceCid = 0;
  std::uint64_t destinationCid = 0;
  std::uint32_t sourcePort = 0;
  std::uint32_t destinationPort = 0;
  std::uint32_t length = 0;
  std::uint16_t type = 0;
  std::uint16_t operation = 0;
  std::uint32_t flags = 0;
  std::uint32_t bufferAllocation = 0;
  std::uint32_t forwardCount = 0;
};

inline bool knownOperation(std::uint16_t operation) {
  // Relies on the enumerators being contiguous: 1 to 7 pass, 0 and 8 fail.
  return operation >= static_cast<std::uint16_t>(Operation::request) &&
         operation <= static_cast<std::uint16_t>(Operation::creditRequest);
}

inline std::optional<Header> parseHeader(std::span<const std::uint8_t> bytes) {
  // Longer input is accepted; the last read ends at 40 + 4 = 44, and length is not compared with
  // what follows.
  if (bytes.size() < headerSize) return std::nullopt;
  Header h;
  const auto* p = bytes.data();
  std::memcpy(&h.sourceCid, p, 8);
  std::memcpy(&h.destinationCid, p + 8, 8);
  std::memcpy(&h.sourcePort, p + 16, 4);
  std::memcpy(&h.destinationPort, p + 20, 4);
  std::memcpy(&h.length, p + 24, 4);
  std::memcpy(&h.type, p + 28, 2);
  std::memcpy(&h.operation, p + 30, 2);
  std::memcpy(&h.flags, p + 32, 4);
  std::memcpy(&h.bufferAllocation, p + 36, 4);
  std::memcpy(&h.forwardCount, p + 40, 4);
  return h;
}

// The caller must provide headerSize writable bytes at p, since no size is passed to check.
inline void writeHeader(const Header& h, std::uint8_t* p) {
  std::memcpy(p, &h.sourceCid, 8);
  std::memcpy(p + 8, &h.destinationCid, 8);
  std::memcpy(p + 16, &h.sourcePort, 4);
  std::memcpy(p + 20, &h.destinationPort, 4);
  std::memcpy(p + 24, &h.length, 4);
  std::memcpy(p + 28, &h.type, 2);
  std::memcpy(p + 30, &h.operation, 2);
  std::memcpy(p + 32, &h.flags, 4);
  std::memcpy(p + 36, &h.bufferAllocation, 4);
  std::memcpy(p + 40, &h.forwardCount, 4);
}

}  // namespace halcyte::virtio_vsock
