// halcyte-vsock-device: the user-space virtio-vsock device of one VM, a
// vhost-user back end for QEMU's vhost-user-vsock-pci.
//
//   halcyte-vsock-device --guest-cid <cid> --vhost-user-fd <fd> --vsock-fd <fd>
//
// Both descriptors are listening Unix sockets made by the machine: the first
// is where QEMU connects, the second is <dir>/vsock of the VM's private
// directory. The device serves one front end and ends when it goes (QEMU's
// exit), on SIGTERM, or with an error when the guest breaks a ring; on the way
// out it removes both socket files.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/log.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/vhost_user_vsock_backend.h"
#include "Platform/vm/vsock_device_service.h"
#include "Platform/vm/vsock_stream_bridge.h"

namespace {

using namespace halcyte;
constexpr std::string_view vsockDeviceMainTag = "VsockDevice";

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The path a listening Unix socket is bound to, or empty.
std::filesystem::path boundPath(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0')
    return {};
  return std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path));
}

int usage() {
  std::fputs("usage: halcyte-vsock-device --guest-cid <cid> --vhost-user-fd <fd> --vsock-fd <fd>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> cid, vhostUserFd, vsockFd;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    auto value = number(argv[i + 1]);
    if (option == "--guest-cid") cid = value;
    else if (option == "--vhost-user-fd") vhostUserFd = value;
    else if (option == "--vsock-fd") vsockFd = value;
    else return usage();
  }
  if (argc % 2 == 0 || !cid || !vhostUserFd || !vsockFd || *cid < 3 || *cid >= 0xffffffff || *vhostUserFd > 1024 ||
      *vsockFd > 1024)
    return usage();

  // Ends with the machine that started it, even when that one is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd stop(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (::getppid() == 1) return 1;

  UniqueFd listener(static_cast<int>(*vhostUserFd));
  UniqueFd vsockListener(static_cast<int>(*vsockFd));
  auto listenerPath = boundPath(listener.get());
  auto vsockPath = boundPath(vsockListener.get());
  if (!stop || listenerPath.empty() || vsockPath.empty()) {
    logLine(vsockDeviceMainTag, "the descriptors handed over are not bound Unix sockets");
    return 2;
  }
  struct Cleanup {
    std::filesystem::path a, b;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove(a, ec);
      std::filesystem::remove(b, ec);
    }
  } cleanup{listenerPath, vsockPath};

  // One front end: QEMU's connection.
  pollfd waiting[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  while (::poll(waiting, 2, -1) < 0) {
    if (errno != EINTR) return 1;
  }
  if (waiting[1].revents) return 0;
  UniqueFd control(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!control) {
    logLine(vsockDeviceMainTag, std::string("accept failed: ") + std::strerror(errno));
    return 1;
  }
  listener.reset();

  VhostUserVsockBackend backend(*cid);
  VsockStreamBridge bridge(backend, vsockPath.parent_path(), std::move(vsockListener));
  backend.setPacketHandler(
      [&](const virtio_vsock::Header& header, std::span<const std::uint8_t> payload) { bridge.handlePacket(header, payload); });
  auto served = serveVsockDevice(backend, bridge, control.get(), stop.get());
  if (!served) {
    logLine(vsockDeviceMainTag, served.error().description());
    return 1;
  }
  return 0;
}
