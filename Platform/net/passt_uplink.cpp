#include "Platform/net/passt_uplink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

// The descriptor number passt finds its end of the socketpair under.
constexpr int kChildSocketFd = 3;
// passt checks its options and sets itself up before it reads frames; an exit
// within this time is a start failure rather than a later crash.
constexpr auto kStartupCheck = std::chrono::milliseconds(100);

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace

std::string PasstFailure::description() const {
  std::string text;
  switch (error) {
    case PasstError::notInstalled:
      text = "The network uplink (passt) is not installed";
      break;
    case PasstError::startFailed:
      text = "The network uplink (passt) could not be started";
      break;
    case PasstError::exited:
      text = "The network uplink (passt) stopped at start";
      break;
  }
  return detail.empty() ? text : text + ": " + detail;
}

std::vector<std::string> PasstUplink::arguments(const PasstOptions& options, int fd) {
  return {options.program,
          "--foreground",
          "--quiet",
          "--one-off",  // exit when our end of the socket closes
          "--fd",
          std::to_string(fd),
          "--no-map-gw",
          "--tcp-ports",
          "none",
          "--udp-ports",
          "none",
          "--ipv4-only",
          "--no-dhcp",
          "--mtu",
          std::to_string(options.mtu),
          "--address",
          dotted(options.guestAddress),
          "--netmask",
          std::to_string(options.prefixLength),
          "--gateway",
          dotted(options.gateway),
          "--dns-forward",
          dotted(options.gateway)};
}

Result<std::unique_ptr<PasstUplink>, PasstFailure> PasstUplink::start(const PasstOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(PasstFailure{PasstError::startFailed, SystemError::fromErrno("socketpair").description()});
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  if (theirs.get() == kChildSocketFd) {
    // dup2 onto the same number would keep close-on-exec set.
    theirs.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildSocketFd + 1));
    if (!theirs) return fail(PasstFailure{PasstError::startFailed, SystemError::fromErrno("dup").description()});
  }

  SubprocessOptions spawn;
  spawn.argv = arguments(options, kChildSocketFd);
  spawn.inheritedDescriptors = {{theirs.get(), kChildSocketFd}};
  auto process = Subprocess::spawn(spawn);
  if (!process) {
    auto error = process.error().error == SubprocessError::programNotFound ? PasstError::notInstalled
                                                                           : PasstError::startFailed;
    return fail(PasstFailure{error, process.error().detail});
  }
  theirs.reset();

  std::this_thread::sleep_for(kStartupCheck);
  if (auto status = process->poll()) {
    return fail(PasstFailure{PasstError::exited, status->description()});
  }
  std::size_t maxFrame = static_cast<std::size_t>(options.mtu) + kEthernetHeaderSize;
  return std::unique_ptr<PasstUplink>(new PasstUplink(std::move(process).value(), std::move(ours), maxFrame));
}

PasstUplink::~PasstUplink() {
  stream_.shutdown();
  // Closing our end makes a --one-off passt exit; terminate() reaps it either way.
  if (process_.running()) process_.terminate(std::chrono::milliseconds(500));
}

}  // namespace halcyte
