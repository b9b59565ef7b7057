// Whose socket is at the other end of a loopback connection, as the kernel's
// socket diagnostics answer: here answered by the test over a datagram pair,
// so that every shape of answer is seen, among them the entry a peer leaves
// once it has closed.

#include "halcyte/automation/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

struct LoopbackPair {
  UniqueFd client, server;
  std::uint16_t clientPort = 0, serverPort = 0;
};

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

LoopbackPair connectedPair() {
  LoopbackPair pair;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0)
    return pair;
  address.sin_port = htons(portOf(listener.get()));
  pair.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return pair;
  pair.server = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  pair.clientPort = portOf(pair.client.get());
  pair.serverPort = portOf(pair.server.get());
  return pair;
}

struct Answer {
  std::uint16_t type = SOCK_DIAG_BY_FAMILY;
  std::uint8_t state = TCP_ESTABLISHED;
  std::uint32_t inode = 4242;
  std::uint32_t uid = 1234;
  std::uint16_t sourcePort = 0, destinationPort = 0;  // of the peer's socket, host order
};

std::string encoded(const Answer& answer) {
  struct {
    nlmsghdr header;
    inet_diag_msg message;
  } packet{};
  packet.header.nlmsg_len = sizeof packet;
  packet.header.nlmsg_type = answer.type;
  packet.header.nlmsg_seq = 1;
  packet.message.idiag_family = AF_INET;
  packet.message.idiag_state = answer.state;
  packet.message.idiag_inode = answer.inode;
  packet.message.idiag_uid = answer.uid;
  packet.message.id.idiag_sport = htons(answer.sourcePort);
  packet.message.id.idiag_dport = htons(answer.destinationPort);
  return std::string(reinterpret_cast<const char*>(&packet), sizeof packet);
}

// Only an established socket that a process holds names its owner; what a
// closed peer leaves behind (a time-wait entry, reported with uid 0, or an
// orphan without an inode) names nobody, and so needs the token.
TEST(PeerOwner, OnlyAnEstablishedSocketWithAnInodeNamesItsOwner) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.server && pair.clientPort && pair.serverPort);
  struct Row {
    const char* name;
    Answer answer;
    std::optional<uid_t> owner;
  } rows[] = {
      {"established and held", {}, 1234},
      {"established, held by root", {.uid = 0}, 0},
      {"time-wait of a peer that closed", {.state = TCP_TIME_WAIT, .inode = 0, .uid = 0}, std::nullopt},
      {"time-wait with an inode", {.state = TCP_TIME_WAIT, .uid = 0}, std::nullopt},
      {"closed orphan", {.state = TCP_FIN_WAIT2, .inode = 0}, std::nullopt},
      {"closing, still held", {.state = TCP_FIN_WAIT1}, std::nullopt},
      {"established without an inode", {.inode = 0, .uid = 0}, std::nullopt},
      {"another connection", {.sourcePort = 1}, std::nullopt},
      {"an error", {.type = NLMSG_ERROR}, std::nullopt},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.answer.sourcePort) row.answer.sourcePort = pair.clientPort;
    row.answer.destinationPort = pair.serverPort;
    int link[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, link), 0);
    UniqueFd ours(link[0]), kernel(link[1]);
    const std::string answer = encoded(row.answer);
    ASSERT_EQ(::send(kernel.get(), answer.data(), answer.size(), 0), ssize_t(answer.size()));
    EXPECT_EQ(localPeerOwner(pair.server.get(), ours.get()), row.owner);

    // The question named the peer's socket: its source is the client's port.
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } query{};
    ASSERT_EQ(::recv(kernel.get(), &query, sizeof query, MSG_DONTWAIT), ssize_t(sizeof query));
    EXPECT_EQ(query.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(query.request.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(query.request.id.idiag_sport), pair.clientPort);
    EXPECT_EQ(ntohs(query.request.id.idiag_dport), pair.serverPort);
  }
}

// The kernel's own answer for a peer of this process.
TEST(PeerOwner, TheKernelNamesThisProcessForItsOwnPeer) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.server);
  auto diagnostics = openSocketDiagnostics();
  if (!diagnostics) GTEST_SKIP() << "no socket diagnostics";
  EXPECT_EQ(localPeerOwner(pair.server.get(), diagnostics.get()), ::geteuid());
  // Once the client has closed, its entry names nobody.
  pair.client.reset();
  EXPECT_EQ(localPeerOwner(pair.server.get(), diagnostics.get()), std::nullopt);
}

}  // namespace
}  // namespace halcyte
