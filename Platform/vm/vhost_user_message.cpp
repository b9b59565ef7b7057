/*
 * Reads and writes vhost-user messages on a stream socket and converts payloads between wire bytes
 * and structs. Receiving has two stages: one recvmsg takes the header along with its descriptors,
 * then plain reads fetch as many payload bytes as the checked header announces. The decoders yield
 * nothing when a payload's size does not fit its type, and the encoders write fields in the order
 * the decoders read them. Nothing is kept between calls, so two readers or two writers on one
 * descriptor at once would mix up their messages.
 */
#include "Platform/vm/vhost_user_message.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halcyte::vhost_user {

// There is no default case, so a compiler that checks enum switches can point out a missing kind;
// the return after the switch covers values outside the enum. The views refer to string literals
// and stay valid.
std::string_view describe(MessageError error) {
  switch (error) {
    case MessageError::closed: return "The front end closed the vhost-user connection.";
    case MessageError::truncated: return "A vhost-user message ended early.";
    case MessageError::oversized: return "A vhost-user message is larger than any request.";
    case MessageError::badVersion: return "A vhost-user message has an unknown version.";
    case MessageError::tooManyFds: return "A vhost-user message carries too many descriptors.";
    case MessageError::ioFailed: return "The vhost-user connection failed.";
  }
  return "Unknown vhost-user error.";
}

namespace {

// Goes through memcpy because `p` need not be aligned for T. The caller must have checked that
// sizeof(T) bytes are there.
template <class T>
T loadRaw(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The argument's type sets the width on the wire, which is why callers cast a size_t to 32 bits
// first: uncast it would take 8 bytes where the format has 4.
template <class T>
void appendRaw(std::vector<std::uint8_t>& out, T value) {
  auto offset = out.size();
  out.resize(offset + sizeof value);
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// Just the two version bits are compared, so the reply flags do not matter: 0x9 & 0x3 is 1 and
// passes, 0x2 does not. The size limit has to be checked before receive() resizes its payload to a
// number the peer chose.
Result<void, MessageError> checkHeader(std::uint32_t flags, std::uint32_t size) {
  if ((flags & versionMask) != version) return fail(MessageError::badVersion);
  if (size > maximumPayloadSize) return fail(MessageError::oversized);
  return {};
}

// On a non-blocking descriptor, waits until it can go on; the rest of a
// begun message is on its way.
bool waitUntilReady(int fd, short events) {
  pollfd p{fd, events, 0};
  // The wait has no time limit. An interrupted poll counts as ready because the caller tries its
  // transfer again and returns here if that would still block.
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// On failure the bytes read so far are gone from the socket, so the stream no longer stands at a
// message boundary and cannot be read on.
bool readFully(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock() && waitUntilReady(fd, POLLIN)) continue;
    // Zero means the peer closed in the middle of the data, which is as final here as an error.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock() && waitUntilReady(fd, POLLOUT)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Call this once the descriptor is readable: the first recvmsg does not wait on a non-blocking
// descriptor, and finding nothing there is reported as ioFailed.
Result<Message, MessageError> receive(int fd) {
  std::uint8_t header[headerSize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumFds)];
  iovec io{header, sizeof header};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The close-on-exec flag is set as the descriptors arrive, leaving no moment in which another
    // thread's fork and exec could inherit them.
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // An end of stream before the first header byte is a regular close; one later in the message is
  // reported as truncated.
  if (n == 0) return fail(MessageError::closed);
  if (n < 0) return fail(MessageError::ioFailed);

  Message message;
  // Take ownership of every descriptor first, so none leaks on any error below.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the control header, so that part comes off first: two 4-byte descriptors
    // leave 8 bytes and give a count of 2.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) message.fds.emplace_back(loadRaw<int>(CMSG_DATA(c) + i * sizeof(int)));
  }
  // The kernel sets this flag when the descriptors did not all fit the control buffer, so the list
  // would be incomplete.
  if (msg.msg_flags & MSG_CTRUNC) return fail(MessageError::tooManyFds);
  // A stream may deliver the header in parts: after n = 5, the other 7 bytes are read to header +
  // 5.
  if (static_cast<std::size_t>(n) < headerSize &&
      !readFully(fd, header + n, headerSize - static_cast<std::size_t>(n)))
    return fail(MessageError::truncated);

  message.request = loadRaw<std::uint32_t>(header);
  message.flags = loadRaw<std::uint32_t>(header + 4);
  auto size = loadRaw<std::uint32_t>(header + 8);
  if (auto checked = checkHeader(message.flags, size); !checked) return fail(checked.error());
  message.payload.resize(size);
  if (size && !readFully(fd, message.payload.data(), size)) return fail(MessageError::truncated);
  return message;
}

// Bytes after the announced payload are ignored, and `fds` stays empty because plain bytes carry
// no descriptors.
Result<Message, MessageError> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < headerSize) return fail(MessageError::truncated);
  Message message;
  message.request = loadRaw<std::uint32_t>(bytes.data());
  message.flags = loadRaw<std::uint32_t>(bytes.data() + 4);
  auto size = loadRaw<std::uint32_t>(bytes.data() + 8);
  if (auto checked = checkHeader(message.flags, size); !checked) return fail(checked.error());
  // The check at the top ensures at least headerSize bytes, so this subtraction cannot wrap.
  if (bytes.size() - headerSize < size) return fail(MessageError::truncated);
  message.payload.assign(bytes.begin() + headerSize, bytes.begin() + headerSize + size);
  return message;
}

bool sendMessage(int fd, std::uint32_t request, std::uint32_t flags, std::span<const std::uint8_t> payload,
                 std::span<const int> fds) {
  // The control buffer below has room for maximumFds descriptors; more would overrun it in the
  // memcpy.
  if (fds.size() > maximumFds) return false;
  std::vector<std::uint8_t> bytes;
  appendRaw(bytes, request);
  appendRaw(bytes, flags);
  appendRaw(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (fds.empty()) return writeFully(fd, bytes.data(), bytes.size());

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumFds)] = {};
  iovec io{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Covers just the descriptors being sent, so the unused zero bytes of the array are not taken
  // for another control message.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The descriptors travel with the first bytes accepted, so the rest of a partial send goes out
  // as plain data; repeating sendmsg would pass them twice.
  return writeFully(fd, bytes.data() + n, bytes.size() - static_cast<std::size_t>(n));
}

// Repeats the request's number with flags 0x1 | 0x4 = 0x5, which is how the front end recognises
// the answer.
bool sendReply(int fd, std::uint32_t request, std::span<const std::uint8_t> payload) {
  return sendMessage(fd, request, version | replyFlag, payload);
}

std::optional<std::uint64_t> decodeU64(std::span<const std::uint8_t> payload) {
  if (payload.size() != 8) return std::nullopt;
  return loadRaw<std::uint64_t>(payload.data());
}

std::optional<VringState> decodeVringState(std::span<const std::uint8_t> payload) {
  if (payload.size() != 8) return std::nullopt;
  return VringState{loadRaw<std::uint32_t>(payload.data()), loadRaw<std::uint32_t>(payload.data() + 4)};
}

std::optional<VringAddress> decodeVringAddress(std::span<const std::uint8_t> payload) {
  // Two 32-bit fields and four 64-bit ones: 8 + 32 = 40 bytes.
  if (payload.size() != 40) return std::nullopt;
  const auto* p = payload.data();
  return VringAddress{loadRaw<std::uint32_t>(p), loadRaw<std::uint32_t>(p + 4), loadRaw<std::uint64_t>(p + 8),
                      loadRaw<std::uint64_t>(p + 16), loadRaw<std::uint64_t>(p + 24), loadRaw<std::uint64_t>(p + 32)};
}

std::optional<std::vector<GuestMemoryRegion>> decodeMemoryTable(std::span<const std::uint8_t> payload) {
  constexpr std::size_t regionSize = 32;
  // The 32-bit count is followed by 4 bytes of padding, so the regions start at offset 8.
  if (payload.size() < 8) return std::nullopt;
  auto count = loadRaw<std::uint32_t>(payload.data());
  // Bounding the count first keeps the size computation and the allocation small. For two regions
  // the short form is 8 + 2 * 32 = 72 bytes.
  if (count > GuestMemory::maximumRegions) return std::nullopt;
  // The front end sends either the used regions or the whole fixed-size array.
  if (payload.size() != 8 + count * regionSize && payload.size() != 8 + GuestMemory::maximumRegions * regionSize)
    return std::nullopt;
  // In the fixed-size form the entries past `count` are left unread.
  std::vector<GuestMemoryRegion> regions(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* p = payload.data() + 8 + i * regionSize;
    regions[i] = {loadRaw<std::uint64_t>(p), loadRaw<std::uint64_t>(p + 8), loadRaw<std::uint64_t>(p + 16),
                  loadRaw<std::uint64_t>(p + 24)};
  }
  return regions;
}

std::optional<ConfigRequest> decodeConfigRequest(std::span<const std::uint8_t> payload) {
  if (payload.size() < 12) return std::nullopt;
  ConfigRequest request{loadRaw<std::uint32_t>(payload.data()), loadRaw<std::uint32_t>(payload.data() + 4),
                        loadRaw<std::uint32_t>(payload.data() + 8)};
  // The cap comes first, so 12 + size cannot wrap in 32 bits. A request for 16 bytes must arrive
  // as exactly 28.
  if (request.size > maximumConfigSize || payload.size() != 12 + request.size) return std::nullopt;
  return request;
}

std::vector<std::uint8_t> encodeU64(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  appendRaw(out, value);
  return out;
}

std::vector<std::uint8_t> encodeVringState(VringState state) {
  std::vector<std::uint8_t> out;
  appendRaw(out, state.index);
  appendRaw(out, state.number);
  return out;
}

std::vector<std::uint8_t> encodeVringAddress(const VringAddress& a) {
  std::vector<std::uint8_t> out;
  appendRaw(out, a.index);
  appendRaw(out, a.flags);
  appendRaw(out, a.descriptorUser);
  appendRaw(out, a.usedUser);
  appendRaw(out, a.availableUser);
  appendRaw(out, a.logGuest);
  return out;
}

std::vector<std::uint8_t> encodeMemoryTable(std::span<const GuestMemoryRegion> regions) {
  std::vector<std::uint8_t> out;
  appendRaw(out, static_cast<std::uint32_t>(regions.size()));
  // The padding that decodeMemoryTable() skips; it puts the 64-bit region fields at offset 8.
  appendRaw(out, std::uint32_t{0});
  for (const auto& r : regions) {
    appendRaw(out, r.guestAddress);
    appendRaw(out, r.size);
    appendRaw(out, r.userAddress);
    appendRaw(out, r.mmapOffset);
  }
  return out;
}

// The size field is taken from `data`, not from request.size, so empty data gives a bare 12-byte
// header with size 0.
std::vector<std::uint8_t> encodeConfig(ConfigRequest request, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  appendRaw(out, request.offset);
  appendRaw(out, static_cast<std::uint32_t>(data.size()));
  appendRaw(out, request.flags);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace halcyte::vhost_user
