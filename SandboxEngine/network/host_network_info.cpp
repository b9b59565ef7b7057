/*
 * Works out the host's IPv4 surroundings: the default gateway, the subnet around it and the DNS
 * servers. The readers ask the kernel through rtnetlink and getifaddrs and read the resolver
 * files; their results are collected as plain facts, and a separate overload turns those facts
 * into the answer without touching the system. The same split serves the two queries for private
 * ranges the host already occupies. Addresses are converted to host byte order as they are read,
 * so masks and shifts work on them directly.
 */
#include "SandboxEngine/network/host_network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

namespace {

constexpr std::uint32_t kClassC24 = 0xFFFFFF00;
constexpr std::uint32_t kDefaultMask = kClassC24;
// systemd-resolved's local stub listener.
constexpr std::string_view kResolvedStub = "127.0.0.53";

}  // namespace

// The route is read first because nothing can be derived without it: the other sources are not
// consulted when it is absent.
std::optional<HostNetworkInfo> HostNetworkInfo::detect() {
  HostNetworkFacts facts;
  facts.defaultRoute = readDefaultRoute();
  if (!facts.defaultRoute) return std::nullopt;
  facts.addresses = readInterfaceAddresses();
  facts.dnsServerTexts = systemDNSServerTexts();
  return detect(facts);
}

// Uses only the given facts. Missing addresses or unreadable DNS texts weaken the result but do
// not fail it; a missing route or unnamed interface does.
std::optional<HostNetworkInfo> HostNetworkInfo::detect(const HostNetworkFacts& facts) {
  if (!facts.defaultRoute || facts.defaultRoute->interfaceName.empty()) return std::nullopt;
  HostNetworkInfo info;
  info.gateway = facts.defaultRoute->gateway;
  info.subnetMask = kDefaultMask;
  if (facts.addresses) {
    for (const auto& entry : *facts.addresses) {
      // One interface can have several entries, some without an IPv4 address, so the search goes
      // on until one has both address and netmask. If none does, the /24 default stays.
      if (entry.interfaceName == facts.defaultRoute->interfaceName && entry.address && entry.netmask) {
        info.subnetMask = *entry.netmask;
        break;
      }
    }
  }
  info.subnet = info.gateway & info.subnetMask;
  for (const auto& text : facts.dnsServerTexts) {
    if (auto server = parseIPv4(text)) info.dnsServers.push_back(*server);
  }
  return info;
}

HostNetworkInfo HostNetworkInfo::offline() { return HostNetworkInfo{0, 0xFFFFFFFF, 0xFFFFFFFF, {}}; }

std::set<std::uint8_t> HostNetworkInfo::localPrivateClassCOctets() {
  // A failed read counts as no addresses, so an empty set does not prove that the host has none in
  // this range.
  return localPrivateClassCOctets(readInterfaceAddresses().value_or(std::vector<InterfaceAddress>{}));
}

std::set<std::uint8_t> HostNetworkInfo::localPrivateClassCOctets(const std::vector<InterfaceAddress>& addresses) {
  std::set<std::uint8_t> octets;
  for (const auto& entry : addresses) {
    if (entry.address && (*entry.address >> 16) == 0xC0A8) octets.insert(static_cast<std::uint8_t>(*entry.address >> 8));
  }
  return octets;
}

std::set<std::uint32_t> HostNetworkInfo::localPrivate172Slash24s() {
  return localPrivate172Slash24s(readInterfaceAddresses().value_or(std::vector<InterfaceAddress>{}));
}

std::set<std::uint32_t> HostNetworkInfo::localPrivate172Slash24s(const std::vector<InterfaceAddress>& addresses) {
  std::set<std::uint32_t> networks;
  for (const auto& entry : addresses) {
    // 172.16.0.0/12: first octet 172, second 16 to 31.
    if (entry.address && (*entry.address & 0xFFF00000) == 0xAC100000) networks.insert(*entry.address & kClassC24);
  }
  return networks;
}

// Empty and non-numeric pieces are skipped rather than rejected, so "1..2.3.4" reads as 1.2.3.4.
// What counts is that exactly four numbers remain, each at most 255; an IPv6 text ends with too
// few.
std::optional<std::uint32_t> HostNetworkInfo::parseIPv4(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  while (!text.empty()) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (piece.empty()) continue;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc{} || end != piece.data() + piece.size()) continue;  // not a number: dropped
    numbers.push_back(value);
    // Stopping at the fifth number also bounds the list for long input.
    if (numbers.size() > 4) return std::nullopt;
  }
  if (numbers.size() != 4) return std::nullopt;
  std::uint32_t result = 0;
  for (std::uint32_t number : numbers) {
    if (number > 255) return std::nullopt;
    result = (result << 8) | number;
  }
  return result;
}

std::string HostNetworkInfo::formatIPv4(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::optional<DefaultRoute> HostNetworkInfo::readDefaultRoute() {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return std::nullopt;
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // The dump flag asks for the whole routing table, which arrives as a run of messages closed by
  // NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }

  std::optional<DefaultRoute> best;
  std::uint32_t bestMetric = UINT32_MAX;
  // Aligned for nlmsghdr: the kernel writes whole netlink messages here.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    // An error or end of data midway still returns the best route found so far.
    if (got <= 0) return best;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return best;
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
      // A destination prefix of length 0 matches every address, which is what marks a default
      // route.
      if (route->rtm_family != AF_INET || route->rtm_dst_len != 0) continue;
      // The header field has only 8 bits; an RTA_TABLE attribute, when present, replaces it below
      // with the full 32-bit table id.
      std::uint32_t table = route->rtm_table;
      std::optional<std::uint32_t> gateway;
      int outputInterface = 0;
      // A route without a priority attribute keeps metric 0, the most preferred.
      std::uint32_t metric = 0;
      int attributesLength = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        // SAFETY: RTA_OK checked that the attribute lies inside the message;
        // the payload sizes are checked before each copy.
        auto payload = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_GATEWAY && payload == 4) {
          std::uint32_t networkOrder;
          std::memcpy(&networkOrder, RTA_DATA(attribute), 4);
          gateway = ntohl(networkOrder);
        } else if (attribute->rta_type == RTA_OIF && payload == 4) {
          std::memcpy(&outputInterface, RTA_DATA(attribute), 4);
        } else if (attribute->rta_type == RTA_PRIORITY && payload == 4) {
          std::memcpy(&metric, RTA_DATA(attribute), 4);
        } else if (attribute->rta_type == RTA_TABLE && payload == 4) {
          std::memcpy(&table, RTA_DATA(attribute), 4);
        }
      }
      // Default routes without a gateway, such as those of point-to-point links, are passed over
      // because the subnet is derived from the gateway.
      if (table != RT_TABLE_MAIN || !gateway || outputInterface == 0) continue;
      char name[IF_NAMESIZE] = {};
      if (!::if_indextoname(static_cast<unsigned>(outputInterface), name)) continue;
      // The lowest metric wins: 100 beats 600 in either order. On a tie the route listed first
      // stays.
      if (!best || metric < bestMetric) {
        best = DefaultRoute{*gateway, name};
        bestMetric = metric;
      }
    }
  }
}

std::optional<std::vector<InterfaceAddress>> HostNetworkInfo::readInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress item;
    item.interfaceName = entry->ifa_name ? entry->ifa_name : "";
    // An entry may have no address or one of another family; it is then kept with its name alone,
    // and readers must check the address.
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      item.address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (entry->ifa_netmask) item.netmask = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    }
    addresses.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<std::string> HostNetworkInfo::nameservers(std::string_view resolvConf) {
  std::vector<std::string> servers;
  while (!resolvConf.empty()) {
    auto end = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, end);
    resolvConf = end == std::string_view::npos ? std::string_view{} : resolvConf.substr(end + 1);
    // Takes the next word off the front of the line, so successive calls walk along it. A word
    // ends at a blank, '#' or ';', hence a commented-out line yields an empty first word and is
    // skipped.
    auto word = [&line]() {
      auto start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) return std::string_view{};
      line.remove_prefix(start);
      auto stop = line.find_first_of(" \t\r#;");
      std::string_view token = line.substr(0, stop);
      line.remove_prefix(token.size());
      return token;
    };
    if (word() != "nameserver") continue;
    if (auto server = word(); !server.empty()) servers.emplace_back(server);
  }
  return servers;
}

std::vector<std::string> HostNetworkInfo::systemDNSServerTexts() {
  auto text = readFile("/etc/resolv.conf");
  auto servers = nameservers(text.ok() ? *text : std::string{});
  // Only a stub standing alone is replaced. If the upstream file cannot be read, the stub address
  // itself is returned.
  if (servers.size() == 1 && servers.front() == kResolvedStub) {
    // The stub forwards to the real servers; a guest can reach only those.
    if (auto upstream = readFile("/run/systemd/resolve/resolv.conf"); upstream.ok()) return nameservers(*upstream);
  }
  return servers;
}

}  // namespace halcyte
