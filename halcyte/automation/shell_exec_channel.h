#pragma once

// One shell command run by the guest's shell agent: one length-prefixed JSON
// request, one length-prefixed JSON reply, on a stream nobody else uses. A
// frame is a 4-byte big-endian length and that many bytes of UTF-8 JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halcyte/automation/socket_io.h"

namespace halcyte {

struct ShellExecResult {
  std::string standardOutput;
  std::string standardError;
  std::int64_t exitCode = -1;
};

// The request frame: {"cmd": command, "timeout": seconds}, compact. None if
// the command cannot be serialised.
std::optional<std::string> encodeShellRequest(std::string_view command, std::int64_t timeout);

// Deepest nesting of arrays and objects a reply may have, the limit of the
// engine's other guest channels; the agent's own reply nests one level.
inline constexpr int kMaxShellReplyNesting = 64;

// The reply object's members: "stdout" and "stderr" (strings, else empty) and
// "exit_code" (an integer, else -1); other members are ignored. None when the
// bytes are not a JSON object or nest deeper than kMaxShellReplyNesting.
std::optional<ShellExecResult> parseShellReply(std::string_view json);

// Runs one exchange on `fd`: writes the request, reads the reply frame. None
// on any failure: a failed write, a short read, a length of 0 or of
// kMaxShellReply or more, a reply parseShellReply refuses, or the deadline
// passing first. Neither closes nor releases the stream.
std::optional<ShellExecResult> executeShellCommand(int fd, std::string_view command, std::int64_t timeout,
                                                   automation::Deadline deadline);

}  // namespace halcyte
