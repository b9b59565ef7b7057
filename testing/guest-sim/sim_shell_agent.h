#pragma once

// The simulated guest's shell agent: keeps connections open to the host's
// listener on the shell port and answers each request frame (a 4-byte
// big-endian length, then {"cmd", "timeout"} as JSON) by running the command
// with /bin/sh -c in a private temporary directory, killed when the timeout
// passes, and replying {"stdout", "stderr", "exit_code"} in one frame. Each
// connection carries one exchange; the agent then opens a new one.

#include <cstdint>
#include <string>

namespace halcyte::guest_sim {

// Starts the agent's threads and returns at once. `vsockDir` is the
// machine's socket directory (the host listens on "vsock_<port>" there).
void startShellAgent(const std::string& vsockDir, std::uint32_t port, int connections = 2);

}  // namespace halcyte::guest_sim
