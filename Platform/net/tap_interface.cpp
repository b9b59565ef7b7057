/*
 * Creates a kernel TAP device, sets it up through a separate socket and then moves whole Ethernet
 * frames over its non-blocking descriptor. An early return during set-up closes that descriptor,
 * so no half-configured device stays behind. Receiving tries the read first and waits only when
 * nothing is queued, while sending never waits.
 */
#include "Platform/net/tap_interface.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halcyte {

namespace {

bool copyName(ifreq& request, const std::string& name) {
  // The name must leave room for its terminating zero, which is not copied: it comes from the
  // caller's zero-initialised request.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memcpy(request.ifr_name, name.data(), name.size());
  return true;
}

}  // namespace

Result<std::unique_ptr<TapInterface>, SystemError> TapInterface::create(const TapOptions& options) {
  ifreq request{};
  if (!copyName(request, options.name)) return fail(SystemError{"TAP device name " + options.name, EINVAL});
  if (options.bridge && options.bridge->size() >= IFNAMSIZ) {
    return fail(SystemError{"bridge name " + *options.bridge, EINVAL});
  }
  UniqueFd device(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!device) return fail(SystemError::fromErrno("open /dev/net/tun"));
  // Without IFF_NO_PI the kernel would put a packet information header before each frame.
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(device.get(), TUNSETIFF, &request) != 0) return fail(SystemError::fromErrno("create " + options.name));
  // TUNSETIFF writes the chosen name back into the request, so "hxtap%d" may have become "hxtap0";
  // later calls need that name.
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));

  // Interface settings go through an ordinary socket of the same namespace.
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return fail(SystemError::fromErrno("socket"));
  ifreq settings{};
  copyName(settings, name);
  settings.ifr_mtu = options.mtu;
  if (::ioctl(control.get(), SIOCSIFMTU, &settings) != 0) return fail(SystemError::fromErrno("set MTU of " + name));
  // The flags share a union with the MTU, so this read replaces it; it also keeps the flags
  // already set when IFF_UP is added.
  if (::ioctl(control.get(), SIOCGIFFLAGS, &settings) != 0) return fail(SystemError::fromErrno("flags of " + name));
  settings.ifr_flags |= IFF_UP;
  if (::ioctl(control.get(), SIOCSIFFLAGS, &settings) != 0) return fail(SystemError::fromErrno("bring up " + name));
  if (options.bridge) {
    ifreq bridge{};
    copyName(bridge, *options.bridge);
    ifreq index{};
    copyName(index, name);
    if (::ioctl(control.get(), SIOCGIFINDEX, &index) != 0) return fail(SystemError::fromErrno("index of " + name));
    bridge.ifr_ifindex = index.ifr_ifindex;
    if (::ioctl(control.get(), SIOCBRADDIF, &bridge) != 0) {
      return fail(SystemError::fromErrno("add " + name + " to bridge " + *options.bridge));
    }
  }
  // The MTU counts payload only: 1500 with a 14-byte header allows frames of 1514 bytes.
  auto maxFrame = static_cast<std::size_t>(options.mtu) + kEthernetHeaderSize;
  return std::unique_ptr<TapInterface>(new TapInterface(std::move(device), std::move(name), maxFrame));
}

Result<void, PacketFailure> TapInterface::send(std::span<const std::uint8_t> frame) {
  if (frame.size() > maxFrameSize_) return fail(PacketFailure{PacketError::truncated, 0, frame.size()});
  for (;;) {
    ssize_t written = ::write(device_.get(), frame.data(), frame.size());
    if (written >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return fail(PacketFailure{PacketError::wouldBlock, EAGAIN});
    return fail(PacketFailure{errno == EBADFD || errno == EIO ? PacketError::closed : PacketError::ioFailed, errno});
  }
}

Result<std::size_t, PacketFailure> TapInterface::receive(std::span<std::uint8_t> buffer) {
  // A TAP read silently cuts a frame to the buffer; one spare byte after the
  // caller's buffer shows that it did.
  std::uint8_t spare;
  iovec parts[2] = {{buffer.data(), buffer.size()}, {&spare, 1}};
  for (;;) {
    // Checked before each read, so a shutdown wins even over queued frames, and later calls fail
    // too because the flag is never cleared.
    if (waiter_.woken()) return fail(PacketFailure{PacketError::closed});
    ssize_t got = ::readv(device_.get(), parts, 2);
    if (got >= 0) {
      auto size = static_cast<std::size_t>(got);
      // A 1600-byte frame read into a 1514-byte buffer gives 1515, so the reported size is then
      // only a lower bound, and the frame is already consumed.
      if (size > buffer.size() || size > maxFrameSize_) return fail(PacketFailure{PacketError::truncated, 0, size});
      return size;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(PacketFailure{PacketError::ioFailed, errno});
    if (auto failure = awaitReadable(waiter_, device_.get())) return fail(*failure);
  }
}

}  // namespace halcyte
