#include "halcyte/automation/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halcyte {
namespace {

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Fills the family and the two addresses of `id` from a socket address;
// false for a family that is not IPv4 or IPv6.
bool put(const sockaddr_storage& address, __be16& port, __be32* words, std::uint8_t& family) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(words, &v4.sin_addr, sizeof v4.sin_addr);
    family = AF_INET;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
    family = AF_INET6;
    return true;
  }
  return false;
}

// An IPv4 address that an IPv6 socket shows mapped (::ffff:a.b.c.d) moves to
// the first word, as the IPv4 socket at the other end holds it.
bool unmapV4(inet_diag_sockid& id) {
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(id.idiag_src);
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, prefix, sizeof prefix) != 0) return false;
  id.idiag_src[0] = id.idiag_src[3];
  id.idiag_dst[0] = id.idiag_dst[3];
  id.idiag_src[1] = id.idiag_src[2] = id.idiag_src[3] = 0;
  id.idiag_dst[1] = id.idiag_dst[2] = id.idiag_dst[3] = 0;
  return true;
}

std::optional<uid_t> ask(int link, std::uint8_t family, const inet_diag_sockid& id) {
  if (link < 0) return std::nullopt;
  Query query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its four-tuple
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id = id;
  // An unbound netlink socket sends to the kernel by default: send() without an address.
  if (::send(link, &query, sizeof query, MSG_NOSIGNAL) != ssize_t(sizeof query)) return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  ssize_t length;
  do {
    length = ::recv(link, answer, sizeof answer, 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  // The kernel answers an exact query with one message: the socket, or an error.
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= std::size_t(length)) {
    nlmsghdr header;
    std::memcpy(&header, answer + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > std::size_t(length)) return std::nullopt;
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg found;
      std::memcpy(&found, answer + offset + NLMSG_HDRLEN, sizeof found);
      // The kernel matched the four-tuple; check it anyway before trusting the owner.
      if (found.id.idiag_sport != id.idiag_sport || found.id.idiag_dport != id.idiag_dport) return std::nullopt;
      // Only a full socket that a process still holds names its owner. Once
      // the peer has closed, the kernel keeps a time-wait entry (or an
      // orphan) that belongs to no process: it has no inode, and a time-wait
      // entry reports uid 0, which is not the peer's.
      if (found.idiag_state != TCP_ESTABLISHED || found.idiag_inode == 0) return std::nullopt;
      return uid_t(found.idiag_uid);
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return std::nullopt;
}

}  // namespace

UniqueFd openSocketDiagnostics() {
  return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

std::optional<uid_t> localPeerOwner(int fd, int socketDiagnostics) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mineLength = sizeof mine;
  socklen_t theirsLength = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) return std::nullopt;
  // The peer's socket sees the connection the other way round: its source is
  // our peer address, its destination our own.
  inet_diag_sockid id{};
  std::uint8_t family = 0;
  std::uint8_t ourFamily = 0;
  if (!put(theirs, id.idiag_sport, id.idiag_src, family) || !put(mine, id.idiag_dport, id.idiag_dst, ourFamily))
    return std::nullopt;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (auto owner = ask(socketDiagnostics, family, id)) return owner;
  // An IPv6 listener reached by an IPv4 client: the client's socket is IPv4.
  if (family == AF_INET6 && unmapV4(id)) return ask(socketDiagnostics, AF_INET, id);
  return std::nullopt;
}

}  // namespace halcyte
