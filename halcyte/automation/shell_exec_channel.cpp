/*
 * Runs one shell command over a stream descriptor: a JSON request goes out behind a four-byte
 * big-endian length, and a reply framed the same way comes back. executeShellCommand drives the
 * exchange and parses the body only once it has arrived whole. One deadline is shared by the send
 * and every receive, and a failed step gives nullopt, possibly with part of a frame left unread.
 */
#include "halcyte/automation/shell_exec_channel.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/core/outside_json.h"
#include "halcyte/automation/automation_limits.h"

namespace halcyte {
namespace {

// Reply bytes are taken in pieces of at most this size, so a length the
// agent claims but never sends costs no memory up front.
constexpr std::size_t kReplyChunk = 1 << 20;

// Each cast keeps the low eight bits, so 258 becomes the bytes 0, 0, 1, 2.
std::string bigEndianLength(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

}  // namespace

std::optional<std::string> encodeShellRequest(std::string_view command, std::int64_t timeout) {
  std::string json;
  try {
    json = nlohmann::json{{"cmd", std::string(command)}, {"timeout", timeout}}.dump();
  } catch (const nlohmann::json::exception&) {
    // dump() throws on text that is not valid UTF-8, so such a command is refused before anything
    // is sent.
    return std::nullopt;
  }
  if (json.size() > UINT32_MAX) return std::nullopt;
  return bigEndianLength(static_cast<std::uint32_t>(json.size())) + json;
}

std::optional<ShellExecResult> parseShellReply(std::string_view json) {
  // Refused before parsing when deeper: up to 100 MiB of '[' would otherwise
  // be built into as many nested values.
  auto reply = parseOutsideJSON(json, kMaxShellReplyNesting);
  if (!reply.is_object()) return std::nullopt;
  ShellExecResult result;
  // A missing or non-string member leaves its field at the default instead of failing the reply.
  if (auto it = reply.find("stdout"); it != reply.end() && it->is_string()) result.standardOutput = it->get<std::string>();
  if (auto it = reply.find("stderr"); it != reply.end() && it->is_string()) result.standardError = it->get<std::string>();
  if (auto it = reply.find("exit_code"); it != reply.end()) {
    // Tested first because is_number_integer() also holds for unsigned values; one above INT64_MAX
    // would turn negative, so it leaves exitCode unset.
    if (it->is_number_unsigned()) {
      auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) result.exitCode = static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
      result.exitCode = it->get<std::int64_t>();
    }
  }
  return result;
}

std::optional<ShellExecResult> executeShellCommand(int fd, std::string_view command, std::int64_t timeout,
                                                   automation::Deadline deadline) {
  auto request = encodeShellRequest(command, timeout);
  if (!request || !automation::sendAll(fd, *request, deadline)) return std::nullopt;

  unsigned char prefix[4];
  if (!automation::receiveExactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix, deadline)) return std::nullopt;
  std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length == 0 || length >= automation::kMaxShellReply) return std::nullopt;

  std::string json;
  while (json.size() < length) {
    // A 2.5 MiB reply is read as 1, 1 and 0.5 MiB, never past its own end.
    std::size_t piece = std::min<std::size_t>(length - json.size(), kReplyChunk);
    std::size_t at = json.size();
    json.resize(at + piece);
    if (!automation::receiveExactly(fd, json.data() + at, piece, deadline)) return std::nullopt;
  }
  return parseShellReply(json);
}

}  // namespace halcyte
