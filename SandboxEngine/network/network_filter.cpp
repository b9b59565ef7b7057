/*
 * Pumps Ethernet frames between a VM's socketpair end and an uplink, and judges those that leave
 * the VM. create() picks the uplink; start() makes the socketpair and then one thread per
 * direction. Outbound frames pass shouldAllowOutbound before they reach the uplink, while inbound
 * frames are only snooped and, with override servers, offered for rewriting. The owner's thread
 * turns rules on through atomics that the outbound pump reads for each frame, so rules can change
 * while traffic flows. stop() shuts both interfaces down, joins the pumps and only then releases
 * the uplink.
 */
#include "SandboxEngine/network/network_filter.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "Platform/core/log.h"
#include "Platform/net/tap_interface.h"
#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte {

namespace {

constexpr const char* kNetworkFilterTag = "NetworkFilter";
constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherARP = 0x0806;
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kProtocolUDP = 17;
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;

struct PrivateRange {
  std::uint32_t network;
  std::uint32_t mask;
};
constexpr PrivateRange kPrivateRanges[] = {
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
    {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
};

// The two debug switches only add log lines; no verdict depends on them.
bool fwDebug() { return environmentSwitch("HALCYTE_FW_DEBUG"); }
bool dnsDebug() { return environmentSwitch("HALCYTE_DNS_DEBUG"); }

// Neither reader checks bounds, so callers must have compared the frame's size with the last byte
// read.
std::uint16_t networkFilterBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t networkFilterBe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The bytes are widened to unsigned before shifting, because a promoted byte of 0x80 or more
  // shifted by 24 would not fit a signed int.
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

std::string dotted(std::uint32_t address) { return HostNetworkInfo::formatIPv4(address); }
std::string cidr(std::uint32_t network, std::uint32_t mask) {
  // The prefix length is the run of leading one bits, so 0xFFF00000 prints as /12. This holds for
  // contiguous masks only.
  return dotted(network) + "/" + std::to_string(std::countl_one(mask));
}

bool isMulticast(std::uint32_t address) { return (address & 0xF0000000) == 0xE0000000; }

// The parts of an IPv4 frame the rules look at.
struct IPv4Facts {
  std::uint32_t source;
  std::uint32_t destination;
  std::uint8_t protocol;
  std::optional<std::uint16_t> port;  // TCP and UDP only, when the frame shows it
};

// The caller must have checked for 34 bytes, the Ethernet header plus a minimal IPv4 header.
// Offsets count from the frame's start: the IP header begins at 14, so its protocol byte 9 is at
// 23 and its addresses at 26 and 30.
IPv4Facts readIPv4(std::span<const std::uint8_t> frame) {
  IPv4Facts facts{networkFilterBe32(frame, 26), networkFilterBe32(frame, 30), frame[23], std::nullopt};
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, which puts
  // the destination port at 14 + 20 + 2 = 36. The size check then asks for 38 bytes, enough for
  // both ports.
  std::size_t headerLength = std::size_t{frame[14] & 0x0Fu} * 4;
  if ((facts.protocol == kProtocolTCP || facts.protocol == kProtocolUDP) && frame.size() >= 18 + headerLength) {
    facts.port = networkFilterBe16(frame, 14 + headerLength + 2);
  }
  return facts;
}

// Linux allows 15 characters and refuses a longer name; the result is ignored, so such a thread
// would simply keep its old name.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::unique_ptr<NetworkFilter> NetworkFilter::create(const HostNetworkInfo& networkInfo,
                                                     std::vector<std::uint32_t> dnsOverrideServers,
                                                     std::optional<std::string> bridgedInterface,
                                                     std::optional<VmnetSubnet> subnet,
                                                     std::optional<SwitchPort> switchPort) {
  // A port without a switch counts as no port and falls through to the TAP modes.
  if (switchPort && switchPort->networkSwitch) {
    VMNetSwitch* networkSwitch = switchPort->networkSwitch;
    int handle = switchPort->handle;
    // Holds a plain pointer and runs as late as stop(), so the switch must outlive the filter.
    auto release = [networkSwitch, handle] { networkSwitch->detachPort(handle, true); };
    // The switch keeps its handle until detachPort closes it; the filter
    // works on a duplicate of its own, closed after the detach.
    UniqueFd own(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
    if (!own) {
      logLine(kNetworkFilterTag, "switch port unusable: " + SystemError::fromErrno("dup").description());
      release();
      return nullptr;
    }
    VMSide side;
    if (auto current = networkSwitch->subnet()) {
      side.gateway = current->gateway;
      side.subnet = current->gateway & 0xFFFFFF00;
    }
    auto uplink = std::make_shared<DatagramSocketInterface>(std::move(own), kSwitchMaxPacketSize);
    auto filter = createWithUplink(networkInfo, std::move(dnsOverrideServers), std::move(uplink), side, release);
    // A failed start has cleared the filter's own copy of the callback, so the port is detached
    // here, and exactly once.
    if (!filter) {
      release();
      return nullptr;
    }
    if (fwDebug()) logLine(kNetworkFilterTag, "switch-backed proxy started (pass-through until activateFiltering())");
    return filter;
  }

  TapOptions options;
  // Bridged mode, like a call with neither a bridge nor a subnet, keeps the default VM side; only
  // an isolated subnet replaces it.
  VMSide side;
  if (bridgedInterface) {
    options.bridge = *bridgedInterface;
    logLine(kNetworkFilterTag, "Starting TAP uplink in bridged mode on " + *bridgedInterface);
  } else if (subnet) {
    side = {subnet->gateway, subnet->network, subnet->mask};
    logLine(kNetworkFilterTag, "shared mode on isolated subnet " + dotted(subnet->gateway) + "–" + dotted(subnet->poolEnd) +
                      " mask " + dotted(subnet->mask));
  }
  auto tap = TapInterface::create(options);
  if (!tap) {
    logLine(kNetworkFilterTag, "TAP start failed: " + tap.error().description());
    return nullptr;
  }
  std::shared_ptr<PacketInterface> uplink(std::move(tap.value()));
  auto filter = createWithUplink(networkInfo, std::move(dnsOverrideServers), std::move(uplink), side);
  if (filter && fwDebug()) logLine(kNetworkFilterTag, "TAP proxy started (pass-through until activateFiltering())");
  return filter;
}

std::unique_ptr<NetworkFilter> NetworkFilter::createWithUplink(const HostNetworkInfo& networkInfo,
                                                               std::vector<std::uint32_t> dnsOverrideServers,
                                                               std::shared_ptr<PacketInterface> uplink, VMSide vmSide,
                                                               std::function<void()> onStop) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<NetworkFilter> filter(
      new NetworkFilter(networkInfo, std::move(dnsOverrideServers), std::move(uplink), vmSide, std::move(onStop)));
  if (!filter->start()) {
    filter->onStop_ = nullptr;  // the caller still owns what it handed over
    return nullptr;
  }
  return filter;
}

NetworkFilter::NetworkFilter(const HostNetworkInfo& networkInfo, std::vector<std::uint32_t> dnsOverrideServers,
                             std::shared_ptr<PacketInterface> uplink, VMSide vmSide, std::function<void()> onStop)
    : uplink_(std::move(uplink)),
      onStop_(std::move(onStop)),
      lanSubnet_(networkInfo.subnet),
      lanMask_(networkInfo.subnetMask),
      gatewayIP_(networkInfo.gateway),
      dnsServers_(networkInfo.dnsServers),
      vmSide_(vmSide),
      dnsOverride_(std::move(dnsOverrideServers)) {}

bool NetworkFilter::start() {
  auto pair = createDatagramSocketPair(kPacketSocketBufferBytes);
  if (!pair) {
    logLine(kNetworkFilterTag, "socketpair failed: " + std::to_string(pair.error().code));
    // Makes the destructor's stop() return at once, as there are no pumps to wake and nothing was
    // started on the uplink.
    stopped_ = true;
    return false;
  }
  vmFileHandle_ = std::move(pair->first);
  // The largest frame either way: what the uplink carries (a rewritten DHCP
  // reply grows by at most 252 bytes, far below it).
  std::size_t maxFrame = std::max<std::size_t>(uplink_->maxFrameSize(), kEthernetMaxFrame);
  host_ = std::make_unique<DatagramSocketInterface>(std::move(pair->second), maxFrame);

  if (dnsDebug()) {
    if (dnsOverride_.empty()) {
      logLine("DNS", "No override DNS servers configured, DHCP responses will pass through unmodified");
    } else {
      std::string servers;
      for (std::uint32_t server : dnsOverride_.servers()) servers += (servers.empty() ? "" : ", ") + dotted(server);
      logLine("DNS", "Override DNS servers: " + servers);
    }
  }
  // The pumps start last because they use host_ and uplink_ without a lock; neither pointer
  // changes again until stop() has joined both threads.
  outbound_ = std::thread([this] { outboundPump(); });
  inbound_ = std::thread([this] { inboundPump(); });
  return true;
}

// Destroying a std::thread that is still joinable ends the process, so the pumps must be joined
// before the members go.
NetworkFilter::~NetworkFilter() { stop(); }

std::string NetworkFilter::guestReachableHostIP() const { return dotted(vmSide_.gateway); }

void NetworkFilter::stop() {
  // The exchange lets one caller through. A second caller returns immediately, possibly before the
  // first has finished. A pump thread must not call this, since it would be joining itself.
  if (stopped_.exchange(true)) return;
  // Wake both pumps and wait for them, so that no frame is written to an
  // uplink that is being released.
  if (host_) host_->shutdown();
  uplink_->shutdown();
  if (outbound_.joinable()) outbound_.join();
  if (inbound_.joinable()) inbound_.join();
  // The callback is cleared before it runs, so it can run once only. It comes after the joins,
  // when neither pump can touch the uplink any more.
  if (onStop_) std::exchange(onStop_, nullptr)();
  host_.reset();
  uplink_.reset();
  if (fwDebug()) logLine(kNetworkFilterTag, "stopped");
}

void NetworkFilter::outboundPump() {
  nameThisThread("vmnet-read");
  std::vector<std::uint8_t> buffer(host_->maxFrameSize());
  while (!stopped_.load(std::memory_order_acquire)) {
    auto received = host_->receive(buffer);
    if (!received) {
      // An oversized frame was consumed and dropped; anything else ends the pump.
      if (received.error().error == PacketError::truncated) continue;
      return;
    }
    std::span<const std::uint8_t> frame(buffer.data(), *received);
    if (frame.empty()) continue;
    if (!shouldAllowOutbound(frame)) {
      if (fwDebug()) logDropped(frame);
      continue;
    }
    packetCount_.fetch_add(1, std::memory_order_relaxed);
    // Only frames that passed the rules are observed here, so a query that was dropped leaves no
    // trace in the snoop.
    dnsSnoop_->observeOutbound(frame, DNSPortSnoop::TimePoint::clock::now());
    // Spares a send on an uplink that is already being shut down. Lifetime does not depend on it,
    // because stop() joins this thread before it resets uplink_.
    if (stopped_.load(std::memory_order_acquire)) return;
    (void)uplink_->send(frame);  // a frame the uplink cannot take is lost
  }
}

void NetworkFilter::inboundPump() {
  nameThisThread("vmnet");
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(uplink_->maxFrameSize(), kEthernetMaxFrame));
  while (!stopped_.load(std::memory_order_acquire)) {
    auto received = uplink_->receive(buffer);
    if (!received) {
      // Neither error means the uplink is gone, so the loop goes on and looks at stopped_ again;
      // any other error ends the pump.
      if (received.error().error == PacketError::truncated || received.error().error == PacketError::wouldBlock) {
        continue;
      }
      return;
    }
    std::span<const std::uint8_t> frame(buffer.data(), *received);
    packetCount_.fetch_add(1, std::memory_order_relaxed);
    // The snoop sees the frame as it arrived, before a DHCP reply may be rewritten.
    dnsSnoop_->observeInbound(frame, DNSPortSnoop::TimePoint::clock::now());
    std::optional<std::vector<std::uint8_t>> rewritten;
    if (!dnsOverride_.empty()) rewritten = dnsOverride_.rewrite(frame);
    auto sent = rewritten ? host_->send(*rewritten) : host_->send(frame);
    // A full VM queue loses this frame only; a VM that went away ends the pump.
    if (!sent && sent.error().error == PacketError::closed) return;
  }
}

bool NetworkFilter::shouldAllowOutbound(std::span<const std::uint8_t> frame) {
  // Both flags are read once, so a single frame is judged under one combination of rules even if
  // the owner activates another meanwhile.
  const bool isolate = filteringActive_.load(std::memory_order_acquire);
  const bool ports = portFilteringActive_.load(std::memory_order_acquire);
  if (!isolate && !ports) return true;
  // Two addresses of six bytes and the EtherType make 14; a shorter frame cannot be classified and
  // is refused.
  if (frame.size() < 14) return false;

  switch (networkFilterBe16(frame, 12)) {
    case kEtherARP: {
      if (!isolate) return true;
      // An IPv4 ARP packet has 28 bytes after the Ethernet header, 42 in all, and its last four,
      // from byte 38, are the address being asked for.
      if (frame.size() < 42) return false;
      std::uint32_t target = networkFilterBe32(frame, 38);
      if (!isAllowedDestination(target, std::nullopt)) return false;
      if (fwDebug()) logAllowed("ARP", target, std::nullopt);
      return true;
    }
    case kEtherIPv4: {
      if (frame.size() < 34) return false;
      IPv4Facts ip = readIPv4(frame);
      const bool tcpOrUDP = ip.protocol == kProtocolTCP || ip.protocol == kProtocolUDP;
      // DHCP must reach the DHCP server whatever the rules: the discovery by
      // broadcast, renewals by unicast to the server (the switch's gateway,
      // or the LAN's router in bridged mode).
      const bool dhcp = ip.protocol == kProtocolUDP && ip.port == 67 &&
                        (ip.destination == kLimitedBroadcast || ip.destination == vmSide_.gateway ||
                         ip.destination == gatewayIP_);
      if (isolate && !dhcp) {
        if (ip.destination == kLimitedBroadcast || isMulticast(ip.destination)) return false;
        if (!isAllowedDestination(ip.destination, ip.port)) return false;
      }
      // Protocols without ports, such as ICMP, are not held to the allow-list; with isolation off
      // they pass.
      if (ports && tcpOrUDP && !dhcp) {
        // A TCP or UDP frame too short to show its port cannot be judged.
        if (!ip.port) return false;
        // Only DNS over UDP is exempt: TCP to port 53 needs an entry in the list.
        bool dns = ip.protocol == kProtocolUDP && *ip.port == 53;
        if (!dns && !isPortAllowed(*ip.port)) return false;
      }
      if (fwDebug()) {
        logAllowed(ip.protocol == kProtocolTCP ? "TCP" : ip.protocol == kProtocolUDP ? "UDP" : "IP", ip.destination,
                   ip.port);
      }
      return true;
    }
    default:
      // IPv6, VLAN tags and every other EtherType would carry traffic past
      // the rules unexamined.
      return false;
  }
}

bool NetworkFilter::isAllowedDestination(std::uint32_t destination, std::optional<std::uint16_t> port) const {
  if (destination == vmSide_.gateway) return true;
  if (destination == gatewayIP_) return true;
  if (std::find(dnsServers_.begin(), dnsServers_.end(), destination) != dnsServers_.end()) return port == 53;
  if ((destination & vmSide_.mask) == vmSide_.subnet) return false;
  if ((destination & lanMask_) == lanSubnet_) return false;
  for (const PrivateRange& range : kPrivateRanges) {
    if ((destination & range.mask) == range.network) return false;
  }
  return true;
}

bool NetworkFilter::isPortAllowed(std::uint16_t port) const {
  // Without a published list every port is refused, so a missing list never opens anything.
  const PortAllowList* list = portAllowList_.load(std::memory_order_acquire);
  return list && list->allows(port);
}

void NetworkFilter::activateFiltering() {
  // Takes effect with the next frame the outbound pump judges; one already past its verdict still
  // goes out.
  filteringActive_.store(true, std::memory_order_release);
  if (!fwDebug()) return;
  logLine(kNetworkFilterTag, "LAN isolation ACTIVATED");
  logLine(kNetworkFilterTag, "Rules:");
  logLine(kNetworkFilterTag, "  ALLOW vmnet gateway " + dotted(vmSide_.gateway));
  logLine(kNetworkFilterTag, "  ALLOW host gateway  " + dotted(gatewayIP_));
  for (std::uint32_t server : dnsServers_) logLine(kNetworkFilterTag, "  ALLOW DNS " + dotted(server) + " port 53 only");
  logLine(kNetworkFilterTag, "  ALLOW DHCP to port 67 (broadcast and gateways)");
  logLine(kNetworkFilterTag, "  DENY  broadcast, multicast, IPv6 and other EtherTypes");
  logLine(kNetworkFilterTag, "  DENY  vmnet subnet  " + cidr(vmSide_.subnet, vmSide_.mask));
  logLine(kNetworkFilterTag, "  DENY  detected LAN  " + cidr(lanSubnet_, lanMask_));
  for (const PrivateRange& range : kPrivateRanges) {
    logLine(kNetworkFilterTag, "  DENY  private range " + cidr(range.network, range.mask));
  }
  logLine(kNetworkFilterTag, "  ALLOW everything else (internet)");
}

void NetworkFilter::activatePortFiltering(const std::string& text) {
  std::vector<std::string> skipped;
  auto ranges = PortAllowList::parsePortRanges(text, &skipped);
  std::unique_ptr<const PortAllowList> list;
  if (ranges.empty()) {
    // The session asked for a restricted port set; one that cannot be read
    // must not leave the VM unrestricted.
    logLine(kNetworkFilterTag, "Port filtering: no valid ports parsed from '" + text + "', allowing only DNS and DHCP");
    list = std::make_unique<const PortAllowList>();
  } else {
    list = std::make_unique<const PortAllowList>(std::move(ranges));
    if (!skipped.empty()) {
      // The rest of the list holds, but the user should learn that an entry was not read.
      std::string entries;
      // Quotes and joins the entries, so abc and x become 'abc', 'x'.
      for (const auto& entry : skipped) entries += (entries.empty() ? "'" : ", '") + entry + "'";
      logLine(kNetworkFilterTag, "Port filtering: skipped unreadable entries " + entries + " of '" + text + "'");
    }
    if (fwDebug()) logLine(kNetworkFilterTag, "Port filtering ACTIVATED: allow " + list->describe() + " + UDP/53");
  }
  // The list is published before the flag, so a pump that sees the flag also finds the list. On a
  // later call the flag is already on, and this store alone swaps the rules.
  portAllowList_.store(list.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the list at the same address, so the pointer just published stays
  // valid.
  allowLists_.push_back(std::move(list));
  portFilteringActive_.store(true, std::memory_order_release);
}

// Works out the reason afresh for the log, testing in the same order as shouldAllowOutbound and
// isAllowedDestination; a rule changed there must be changed here too. It reads the flags again,
// so an activation in between can make the text differ from the actual cause. The verdict itself
// is never affected.
std::string NetworkFilter::blockReason(std::uint32_t destination, std::optional<std::uint16_t> port,
                                       std::uint8_t protocol) const {
  const bool ports = portFilteringActive_.load(std::memory_order_acquire);
  if (filteringActive_.load(std::memory_order_acquire)) {
    if (destination == kLimitedBroadcast || isMulticast(destination)) return "broadcast or multicast";
    if (destination != vmSide_.gateway && destination != gatewayIP_) {
      if (std::find(dnsServers_.begin(), dnsServers_.end(), destination) != dnsServers_.end()) {
        if (port != 53) return "DNS server, non-port-53";
      } else if ((destination & vmSide_.mask) == vmSide_.subnet) {
        return "vmnet subnet";
      } else if ((destination & lanMask_) == lanSubnet_) {
        return "detected LAN " + cidr(destination & lanMask_, lanMask_);
      } else {
        for (const PrivateRange& range : kPrivateRanges) {
          if ((destination & range.mask) == range.network) return "private range " + cidr(range.network, range.mask);
        }
      }
    }
  }
  if (ports && (protocol == kProtocolTCP || protocol == kProtocolUDP)) {
    if (!port) return "port unknown";
    // Mirrors the exemption for DNS over UDP, so port 53 is reported here for TCP only.
    if ((protocol == kProtocolTCP || *port != 53) && !isPortAllowed(*port)) {
      return "port " + std::to_string(*port) + " not in allowed list";
    }
  }
  return "unknown";
}

void NetworkFilter::logAllowed(const char* protocol, std::uint32_t destination, std::optional<std::uint16_t> port) {
  // Calls 1 to 20 print and raise the counter to 20; the next prints the notice and raises it to
  // 21, after which neither branch matches. The counter is a plain int, so with debugging on
  // shouldAllowOutbound must not run on two threads at once.
  if (allowedLogCount_ < kAllowedLogLimit) {
    ++allowedLogCount_;
    logLine(kNetworkFilterTag, std::string("ALLOW ") + protocol + " → " + dotted(destination) +
                      (port ? ":" + std::to_string(*port) : std::string()));
  } else if (allowedLogCount_ == kAllowedLogLimit) {
    ++allowedLogCount_;
    logLine(kNetworkFilterTag, "(suppressing further ALLOW logs)");
  }
}

// Unlike the ALLOW lines, these have no limit. Frames under 14 bytes are dropped without a line,
// having no EtherType to report.
void NetworkFilter::logDropped(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return;
  std::uint16_t etherType = networkFilterBe16(frame, 12);
  if (etherType == kEtherARP && frame.size() >= 42) {
    std::uint32_t target = networkFilterBe32(frame, 38);
    // Protocol 0 keeps blockReason out of its port rules, which do not apply to ARP.
    logLine(kNetworkFilterTag, "BLOCKED ARP → " + dotted(target) + " (" + blockReason(target, std::nullopt, 0) + ")");
  } else if (etherType == kEtherIPv4 && frame.size() >= 34) {
    IPv4Facts ip = readIPv4(frame);
    std::string portText;
    if (ip.port) portText = (ip.protocol == kProtocolTCP ? " TCP:" : " UDP:") + std::to_string(*ip.port);
    logLine(kNetworkFilterTag, "BLOCKED " + dotted(ip.source) + " → " + dotted(ip.destination) + portText + " (" +
                      blockReason(ip.destination, ip.port, ip.protocol) + ")");
  } else {
    // ARP and IPv4 frames too short for the branches above end up here as well and are reported by
    // EtherType alone.
    logLine(kNetworkFilterTag, "BLOCKED EtherType 0x" + [&] {
      // Four hexadecimal digits hold any 16-bit value, and the fifth place is for the terminator.
      char text[5];
      std::snprintf(text, sizeof text, "%04x", etherType);
      return std::string(text);
    }() + " (not judged while filtering is on)");
  }
}

}  // namespace halcyte
