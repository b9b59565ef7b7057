/*
 * Launches a passt process joined to the VM by a stream socketpair and ties its life to the object
 * that start() returns. start() hands one end to the child as descriptor 3 and keeps the other,
 * which stop() closes before it ends the process. On a failure after the pair exists, the UniqueFd
 * holders close both ends.
 */
#include "SandboxEngine/network/built_in_nat.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halcyte {
namespace {

constexpr int kChildSocketFd = 3;

}  // namespace

std::vector<std::string> BuiltInNAT::arguments(const std::string& program, int fd, int mtu) {
  return {program,
          "--foreground",
          "--quiet",
          "--one-off",  // exit when the VM's end closes
          "--fd",
          std::to_string(fd),
          "--no-map-gw",
          "--tcp-ports",
          "none",
          "--udp-ports",
          "none",
          "--ipv4-only",
          "--mtu",
          std::to_string(mtu),
          "--address",
          kGuestAddress,
          "--netmask",
          "24",
          "--gateway",
          kGateway,
          "--dns",
          kGateway,
          "--dns-forward",
          kGateway};
}

Result<std::unique_ptr<BuiltInNAT>, std::string> BuiltInNAT::start(int mtu, std::string program) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd vmEnd(fds[0]);
  UniqueFd theirs(fds[1]);
  // A child end that already sits on 3 is first moved to 4 or higher, so the mapping given to
  // spawn never has the same number on both sides.
  if (theirs.get() == kChildSocketFd) {
    theirs.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildSocketFd + 1));
    if (!theirs) return fail(std::string("dup: ") + std::strerror(errno));
  }
  SubprocessOptions spawn;
  spawn.argv = arguments(program, kChildSocketFd, mtu);
  spawn.inheritedDescriptors = {{theirs.get(), kChildSocketFd}};
  auto process = Subprocess::spawn(spawn);
  if (!process) return fail("passt: " + process.error().description());
  return std::unique_ptr<BuiltInNAT>(new BuiltInNAT(std::move(process).value(), std::move(vmEnd)));
}

BuiltInNAT::~BuiltInNAT() { stop(); }

void BuiltInNAT::stop() {
  if (stopped_) return;
  stopped_ = true;
  // With --one-off this close is enough to make passt exit; terminate is for a process that is
  // still running.
  vmEnd_.reset();
  if (process_.running()) process_.terminate(std::chrono::milliseconds(500));
}

}  // namespace halcyte
