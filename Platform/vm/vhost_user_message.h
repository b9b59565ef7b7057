#pragma once

// The vhost-user wire format: a 12-byte header (request, flags, payload
// size), a payload and, for some requests, descriptors over SCM_RIGHTS.
// All fields are little-endian, as on every host we run on.
//
// The decoders check the payload's exact size before reading a byte of it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/guest_memory.h"

namespace halcyte::vhost_user {

enum class Request : std::uint32_t {
  getFeatures = 1,
  setFeatures = 2,
  setOwner = 3,
  resetOwner = 4,
  setMemTable = 5,
  setLogBase = 6,
  setLogFd = 7,
  setVringNum = 8,
  setVringAddr = 9,
  setVringBase = 10,
  getVringBase = 11,
  setVringKick = 12,
  setVringCall = 13,
  setVringErr = 14,
  getProtocolFeatures = 15,
  setProtocolFeatures = 16,
  getQueueNum = 17,
  setVringEnable = 18,
  getConfig = 24,
  setConfig = 25,
};

inline constexpr std::uint32_t versionMask = 0x3;
inline constexpr std::uint32_t version = 0x1;
inline constexpr std::uint32_t replyFlag = 0x4;
inline constexpr std::uint32_t needReplyFlag = 0x8;

inline constexpr std::size_t headerSize = 12;
// Larger than any request we understand (a config read of 256 bytes).
inline constexpr std::size_t maximumPayloadSize = 4096;
inline constexpr std::size_t maximumFds = 8;

// Feature bits.
// VIRTIO_RING_F_EVENT_IDX: notifications both ways through the rings' event fields.
inline constexpr std::uint64_t eventIndexFeature = 1ull << 29;
inline constexpr std::uint64_t protocolFeaturesFeature = 1ull << 30;
inline constexpr std::uint64_t version1Feature = 1ull << 32;
// Protocol feature bits.
inline constexpr std::uint64_t replyAckProtocolFeature = 1ull << 3;
inline constexpr std::uint64_t configProtocolFeature = 1ull << 9;

// Vring index fields of kick/call/err: the index in the low byte, bit 8 when
// no descriptor comes with it.
inline constexpr std::uint64_t vringIndexMask = 0xff;
inline constexpr std::uint64_t vringNoFdFlag = 0x100;

struct Message {
  std::uint32_t request = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> payload;
  std::vector<UniqueFd> fds;

  bool needsReply() const { return (flags & needReplyFlag) != 0; }
};

enum class MessageError { closed, truncated, oversized, badVersion, tooManyFds, ioFailed };

std::string_view describe(MessageError error);

// Reads one whole message from a stream socket (blocking).
Result<Message, MessageError> receive(int fd);
// Parses a message whose bytes are already in memory (the same checks as receive).
Result<Message, MessageError> parse(std::span<const std::uint8_t> bytes);
// Writes a reply to `request` carrying `payload`.
bool sendReply(int fd, std::uint32_t request, std::span<const std::uint8_t> payload);
// Writes a front-end message with descriptors (used by tests and tools).
bool sendMessage(int fd, std::uint32_t request, std::uint32_t flags, std::span<const std::uint8_t> payload,
                 std::span<const int> fds = {});

struct VringState {
  std::uint32_t index = 0;
  std::uint32_t number = 0;
};

struct VringAddress {
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::uint64_t descriptorUser = 0;
  std::uint64_t usedUser = 0;
  std::uint64_t availableUser = 0;
  std::uint64_t logGuest = 0;
};

struct ConfigRequest {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

// Size of the config-space window a GET_CONFIG may ask for.
inline constexpr std::uint32_t maximumConfigSize = 256;

std::optional<std::uint64_t> decodeU64(std::span<const std::uint8_t> payload);
std::optional<VringState> decodeVringState(std::span<const std::uint8_t> payload);
std::optional<VringAddress> decodeVringAddress(std::span<const std::uint8_t> payload);
// The region list; at most GuestMemory::maximumRegions entries.
std::optional<std::vector<GuestMemoryRegion>> decodeMemoryTable(std::span<const std::uint8_t> payload);
// The request header; the payload must hold exactly `size` bytes after it.
std::optional<ConfigRequest> decodeConfigRequest(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> encodeU64(std::uint64_t value);
std::vector<std::uint8_t> encodeVringState(VringState state);
std::vector<std::uint8_t> encodeVringAddress(const VringAddress& address);
std::vector<std::uint8_t> encodeMemoryTable(std::span<const GuestMemoryRegion> regions);
std::vector<std::uint8_t> encodeConfig(ConfigRequest request, std::span<const std::uint8_t> data);

}  // namespace halcyte::vhost_user
