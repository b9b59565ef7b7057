/*
 * Exchanges raw Ethernet frames with one host interface through a packet socket, under a MAC
 * address of its own. create() prepares the socket and starts a reader thread, on which drain()
 * filters incoming frames and hands them to the callback. write() sends from the caller's thread.
 * stopped_ ends both directions, and writeLock_ keeps the socket from being closed during a send.
 */
#include "SandboxEngine/network/lan_tap.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "Platform/core/log.h"
#include "Platform/core/random.h"
#include "Platform/core/result.h"

namespace halcyte {

namespace {
constexpr const char* kLanTapTag = "LANTap";
}

std::unique_ptr<LANTap> LANTap::create(const std::string& interfaceName, FrameHandler onFrame) {
  std::unique_ptr<LANTap> tap(new LANTap(interfaceName, std::move(onFrame)));
  // Reads errno, so call it straight after the failing system call. Returning null destroys the
  // half-built tap, which closes its socket.
  auto failed = [&](const std::string& operation) {
    logLine(kLanTapTag, "bridged start on " + interfaceName + " failed: " + SystemError::fromErrno(operation).description());
    return nullptr;
  };
  unsigned index = ::if_nametoindex(interfaceName.c_str());
  if (index == 0) return failed("if_nametoindex " + interfaceName);
  tap->socket_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!tap->socket_) return failed("socket AF_PACKET");
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  // Without the bind, a packet socket receives from all interfaces.
  if (::bind(tap->socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind");
  packet_mreq membership{};
  membership.mr_ifindex = static_cast<int>(index);
  // Frames for the tap's address are not addressed to the interface's own, so its hardware filter
  // could discard them without promiscuous mode. The kernel drops the membership when the socket
  // closes.
  membership.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(tap->socket_.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return failed("PACKET_ADD_MEMBERSHIP");
  }
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", interfaceName.c_str());
  // The MTU leaves out the 14-byte Ethernet header: 1500 gives 1514. If the query fails, the
  // default size stays.
  if (::ioctl(tap->socket_.get(), SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) {
    tap->maxPacketSize_ = static_cast<std::size_t>(request.ifr_mtu) + 14;
  }
  // A locally administered unicast address: 02:68 and four random bytes.
  tap->macAddress_[0] = 0x02;
  tap->macAddress_[1] = 0x68;
  fillRandomBytes(tap->macAddress_.data() + 2, 4);

  // Started last, because drain() reads the socket, size and address without a lock.
  tap->reader_ = std::thread([raw = tap.get()] { raw->drain(); });
  logLine(kLanTapTag, "up on " + interfaceName + " as " + tap->macString());
  return tap;
}

// Needs at least six bytes, which drain() ensures. The destination address comes first in a frame,
// and the lowest bit of its first byte marks a group address.
bool LANTap::accepts(std::span<const std::uint8_t> frame) const {
  if (frame[0] & 1) return true;  // broadcast and multicast
  return std::equal(macAddress_.begin(), macAddress_.end(), frame.begin());
}

void LANTap::drain() {
  pthread_setname_np(pthread_self(), "lantap");
  std::vector<std::uint8_t> buffer(maxPacketSize_);
  while (!stopped_.load(std::memory_order_acquire)) {
    if (waiter_.waitReadable(socket_.get()) != ReadWaiter::Outcome::readable) return;
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC returns the frame's real length even when it exceeds the buffer. With 1514 bytes
    // of room, a 1600-byte frame reports 1600 and is dropped below instead of being passed on cut
    // short.
    ssize_t length = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    // Our own writes come back as outgoing; oversized and runt frames are dropped.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    auto size = static_cast<std::size_t>(length);
    if (size > buffer.size() || size < 14) continue;
    std::span<const std::uint8_t> frame(buffer.data(), size);
    if (!accepts(frame)) continue;
    // The callback gets its own copy, as the buffer is reused, and runs on this thread, so a slow
    // one delays further reads.
    onFrame_(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
}

// Short frames are padded with zeros. Sending is best effort: a frame is lost silently if the tap
// is stopped or the socket cannot take it at once.
void LANTap::write(std::vector<std::uint8_t> frame) {
  if (frame.size() < kMinimumFrame) frame.resize(kMinimumFrame, 0);
  std::lock_guard lock(writeLock_);
  if (stopped_.load(std::memory_order_acquire) || !socket_) return;
  (void)::send(socket_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void LANTap::stop() {
  if (stopped_.exchange(true)) return;
  // The flag is set before the wake, so the reader cannot miss it and go back to waiting.
  waiter_.wake();
  // The callback may stop its own tap: the reader then ends by itself after
  // it returns, and keeps the socket until the tap is destroyed.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // Taken after the join: a callback may be inside write(), and holding the lock while joining
  // would deadlock.
  std::lock_guard lock(writeLock_);
  if (!reader_.joinable()) socket_.reset();
}

LANTap::~LANTap() {
  stop();
  // Reached when the callback stopped the tap itself. The destructor must not run on the reader
  // thread, which cannot join itself.
  if (reader_.joinable()) reader_.join();
}

std::optional<LANTap::MACAddress> LANTap::parseMAC(std::string_view text) {
  MACAddress mac{};
  std::size_t count = 0;
  std::size_t start = 0;
  // The <= lets empty text or a trailing colon yield one last empty piece, which is skipped.
  while (start <= text.size()) {
    std::size_t colon = text.find(':', start);
    std::string_view piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!piece.empty()) {
      // Refuses a seventh piece before it could be written past the array.
      if (count == 6) return std::nullopt;
      unsigned value = 0;
      for (char c : piece) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0') : unsigned(std::tolower(c) - 'a' + 10);
        value = value * 16 + digit;
        // Checked after each digit, so value cannot overflow however long the piece is; "002"
        // still passes as 2.
        if (value > 0xFF) return std::nullopt;
      }
      mac[count++] = static_cast<std::uint8_t>(value);
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 6) return std::nullopt;
  return mac;
}

std::string LANTap::macString(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Two hex digits and the terminating null.
  char part[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, "%02x", bytes[i]);
    if (i) text += ":";
    text += part;
  }
  return text;
}

}  // namespace halcyte
