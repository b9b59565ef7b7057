/*
 * Watches the kernel's network state over netlink and reports it as snapshots of usable
 * interfaces, IPv4 addresses and whether a default route works. One socket receives change
 * notifications, whose contents are ignored. Each burst of them causes a full re-read through the
 * other socket. The re-read runs a series of dumps and ranks the interfaces by route metric.
 * Sockets, waiter and handler are used by a single reader thread between start() and stop().
 */
#include "SandboxEngine/network/rtnetlink_path_source.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace halcyte {

namespace {

// Room for one read of a dump; the kernel splits dumps across reads.
constexpr std::size_t kReceiveBuffer = 32 * 1024;
// A dump that does not finish within this time is abandoned (the report
// then reflects what was read).
constexpr int kDumpTimeoutSeconds = 2;

// One interface from the link dump: flags holds IFF_ bits and type an ARPHRD_ hardware type.
struct Link {
  std::string name;
  unsigned flags = 0;
  unsigned short type = 0;
};

// A default route candidate. Index 0 means the route named no output interface, and the metric
// stays 0 when the kernel sends no priority, which sorts the route first.
struct KernelDefaultRoute {
  int interfaceIndex = 0;
  std::uint32_t metric = 0;
};

// Sends one dump request and hands every message of the answer to `onMessage`.
template <class Body, class OnMessage>
void dump(int socket, std::uint16_t type, const Body& body, OnMessage onMessage) {
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  static std::atomic<std::uint32_t> sequence{1};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence++;
  request.body = body;
  if (::send(socket, &request, request.header.nlmsg_len, MSG_NOSIGNAL) < 0) return;

  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    ssize_t length = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (length < 0 && errno == EINTR) continue;
    // Also reached when the receive timeout expires; messages already handed to the callback
    // stand.
    if (length <= 0) return;
    auto remaining = static_cast<unsigned>(length);
    // SAFETY: the kernel writes whole, aligned netlink messages; NLMSG_OK checks each length.
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an abandoned dump
      // Either type ends the answer: NLMSG_DONE closes a complete dump, and NLMSG_ERROR means that
      // the kernel refused it.
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return;
      onMessage(message);
    }
  }
}

// Calls `onAttribute(type, data, length)` for each attribute after `body`.
template <class Body, class OnAttribute>
void attributes(nlmsghdr* message, OnAttribute onAttribute) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(Body))) return;
  auto* body = static_cast<Body*>(NLMSG_DATA(message));
  int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(Body)));
  // SAFETY: attributes follow the aligned body; RTA_OK checks each length against what is left.
  for (auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(body) + NLMSG_ALIGN(sizeof(Body)));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    onAttribute(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
  }
}

// The type word of an interface, from its hardware type and sysfs (which
// shows the devices of the namespace sysfs was mounted in; elsewhere the
// hardware type decides).
std::string typeWord(const Link& link) {
  if (link.type == ARPHRD_LOOPBACK) return "lo";
  // Only Ethernet-type links go on to the sysfs checks, so a tunnel device without that hardware
  // type is "other".
  if (link.type != ARPHRD_ETHER) return "other";
  std::filesystem::path device = std::filesystem::path("/sys/class/net") / link.name;
  std::error_code error;
  // The error_code overloads make a missing sysfs entry read as false instead of throwing.
  if (std::filesystem::exists(device / "wireless", error) || std::filesystem::exists(device / "phy80211", error)) {
    return "wifi";
  }
  std::ifstream uevent(device / "uevent");
  // If the file cannot be opened, no line is read and the link counts as "eth".
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return "cell";
  }
  return "eth";
}

}  // namespace

// Links are read first because addresses and routes name their interface only by index. Default
// routes then decide the order of the reported interfaces.
NetworkPathSnapshot RtnetlinkPathSource::readSnapshot(int socket) {
  std::map<int, Link> links;
  ifinfomsg linkRequest{};
  linkRequest.ifi_family = AF_UNSPEC;
  dump(socket, RTM_GETLINK, linkRequest, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(message));
    Link link{"", info->ifi_flags, info->ifi_type};
    attributes<ifinfomsg>(message, [&](unsigned short type, const void* data, std::size_t length) {
      // Bounded by the attribute's length, the copy stops at the terminating NUL and leaves it out
      // of the name.
      if (type == IFLA_IFNAME) link.name.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
    });
    links[info->ifi_index] = std::move(link);
  });

  NetworkPathSnapshot snapshot;
  ifaddrmsg addressRequest{};
  addressRequest.ifa_family = AF_INET;
  dump(socket, RTM_GETADDR, addressRequest, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(message));
    if (info->ifa_family != AF_INET) return;
    std::optional<in_addr> local, address;
    attributes<ifaddrmsg>(message, [&](unsigned short type, const void* data, std::size_t length) {
      if (length != sizeof(in_addr)) return;
      in_addr value;
      std::memcpy(&value, data, sizeof value);  // SAFETY: length checked just above
      if (type == IFA_LOCAL) local = value;
      if (type == IFA_ADDRESS) address = value;
    });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the interface's
    // own, so the local one wins when both are present.
    auto chosen = local ? local : address;
    auto link = links.find(static_cast<int>(info->ifa_index));
    // An interface can appear between the two dumps; its address is left out because no name is
    // known for it.
    if (!chosen || link == links.end()) return;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &*chosen, text, sizeof text)) snapshot.addresses.emplace_back(link->second.name, text);
  });

  std::vector<KernelDefaultRoute> defaults;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    rtmsg routeRequest{};
    routeRequest.rtm_family = family;
    dump(socket, RTM_GETROUTE, routeRequest, [&](nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      auto* info = static_cast<rtmsg*>(NLMSG_DATA(message));
      // A zero-length destination prefix marks a default route. The type check leaves out entries
      // such as blackhole and unreachable routes, which carry no traffic.
      if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
      KernelDefaultRoute route;
      // The header field has only eight bits, so a table number above 255 arrives in RTA_TABLE,
      // which replaces this value.
      std::uint32_t table = info->rtm_table;
      attributes<rtmsg>(message, [&](unsigned short type, const void* data, std::size_t length) {
        // The three attributes wanted here are 32-bit values; this passes over others, such as a
        // 16-byte IPv6 gateway.
        if (length != 4) return;
        std::uint32_t value;
        std::memcpy(&value, data, 4);  // SAFETY: length checked just above
        if (type == RTA_OIF) route.interfaceIndex = static_cast<int>(value);
        if (type == RTA_PRIORITY) route.metric = value;
        if (type == RTA_TABLE) table = value;
      });
      if (table == RT_TABLE_MAIN && route.interfaceIndex != 0) defaults.push_back(route);
    });
  }
  // Stability keeps IPv4 ahead of IPv6 at equal metrics, since IPv4 was dumped first. With IPv4
  // routes of metric 600 on interface 3 and 100 on interface 2, and an IPv6 route of metric 100 on
  // 3, the order becomes 2, 3.
  std::stable_sort(defaults.begin(), defaults.end(),
                   [](const KernelDefaultRoute& a, const KernelDefaultRoute& b) { return a.metric < b.metric; });

  auto usable = [](const Link& link) { return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING); };
  std::vector<int> order;
  for (const KernelDefaultRoute& route : defaults) {
    auto link = links.find(route.interfaceIndex);
    if (link == links.end() || !usable(link->second)) continue;
    // One default route of either family over a usable interface is enough. The unrouted
    // interfaces added below do not set this.
    snapshot.satisfied = true;
    if (std::find(order.begin(), order.end(), route.interfaceIndex) == order.end()) order.push_back(route.interfaceIndex);
  }
  // The other usable interfaces follow the routed ones, by index.
  for (const auto& [index, link] : links) {
    if (usable(link) && link.type != ARPHRD_LOOPBACK && std::find(order.begin(), order.end(), index) == order.end()) {
      order.push_back(index);
    }
  }
  // Every index in order was found in links, so the subscript never inserts an empty entry.
  for (int index : order) snapshot.interfaces.emplace_back(links[index].name, typeWord(links[index]));
  return snapshot;
}

bool RtnetlinkPathSource::start(Handler handler) {
  // While a reader exists, a further call succeeds but keeps the first handler.
  if (reader_.joinable()) return true;
  events_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  // Left blocking, unlike the event socket, because dump() waits for its answer. Separate sockets
  // keep notifications out of the dump replies.
  queries_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!events_ || !queries_ || !waiter_.valid()) return false;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  // Binding subscribes to the groups before the reader takes its first snapshot, so a change
  // during that snapshot is queued and causes another one.
  if (::bind(events_.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) return false;
  // The limit applies to each recv() in dump(), not to the dump as a whole.
  timeval timeout{kDumpTimeoutSeconds, 0};
  ::setsockopt(queries_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The thread uses this object's members, which is safe to rely on only because the destructor
  // joins it through stop().
  reader_ = std::thread([this, handler = std::move(handler)] { run(handler); });
  return true;
}

void RtnetlinkPathSource::run(Handler handler) {
  pthread_setname_np(pthread_self(), "networkwatcher");
  // The first report goes out without waiting for a change.
  handler(readSnapshot(queries_.get()));
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    if (waiter_.waitReadable(events_.get()) != ReadWaiter::Outcome::readable) return;
    // Drain the burst (an overflowed queue, ENOBUFS, only means a fresh read is due).
    bool any = false;
    for (;;) {
      ssize_t length = ::recv(events_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (length > 0 || (length < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (length < 0 && errno == EINTR) continue;
      break;
    }
    // Checked after the drain, so a stop that arrives during a burst does not cost another round
    // of dumps and a handler call.
    if (waiter_.woken()) return;
    if (any) handler(readSnapshot(queries_.get()));
  }
}

void RtnetlinkPathSource::stop() {
  // Wakes the reader before joining it, as it may be waiting indefinitely for an event. The
  // handler must not call stop(), because the reader would then join itself.
  waiter_.wake();
  if (reader_.joinable()) reader_.join();
}

}  // namespace halcyte
