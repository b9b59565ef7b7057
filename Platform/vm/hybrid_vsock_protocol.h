#pragma once

// Hybrid vsock: virtio-socket channels carried over Unix stream sockets in one
// private directory per VM.
//
//   host -> guest: the host connects to <dir>/vsock and writes "CONNECT <port>\n";
//                  the guest answers "OK <port>\n" (or closes to refuse), and
//                  from then on the stream is the channel.
//   guest -> host: the guest connects to <dir>/vsock_<port>, on which the
//                  host's listener for that port accepts.
//
// Header-only so that the simulated guest speaks exactly the same lines.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte::hybrid_vsock {

// Where the guest accepts host-initiated connections.
inline constexpr std::string_view hostConnectSocketName = "vsock";

// Where the host accepts guest-initiated connections to `port`.
inline std::string listenerSocketName(std::uint32_t port) { return "vsock_" + std::to_string(port); }

// Longest handshake line either side accepts, newline included:
// "CONNECT 4294967295\n" is 19 bytes. A peer that sends more without a
// newline is not speaking the protocol.
inline constexpr std::size_t maximumLineLength = 32;

// Listen backlog of each socket: the guest's agents open a handful of
// channels at boot; more pending connections than this are refused.
inline constexpr int listenBacklog = 64;

inline std::string connectLine(std::uint32_t port) { return "CONNECT " + std::to_string(port) + "\n"; }
inline std::string okLine(std::uint32_t port) { return "OK " + std::to_string(port) + "\n"; }

// Parses "<keyword> <decimal port>\n" strictly: one space, digits only, no
// leading zeros beyond "0", a value that fits 32 bits, the newline last.
inline std::optional<std::uint32_t> parseLine(std::string_view keyword, std::string_view line) {
  if (line.size() < keyword.size() + 3 || line.substr(0, keyword.size()) != keyword) return std::nullopt;
  if (line[keyword.size()] != ' ' || line.back() != '\n') return std::nullopt;
  std::string_view digits = line.substr(keyword.size() + 1, line.size() - keyword.size() - 2);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

inline std::optional<std::uint32_t> parseConnectLine(std::string_view line) { return parseLine("CONNECT", line); }
inline std::optional<std::uint32_t> parseOkLine(std::string_view line) { return parseLine("OK", line); }

}  // namespace halcyte::hybrid_vsock
