#include "SandboxEngine/network/vmnet_switch.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "Platform/core/log.h"
#include "Platform/net/passt_uplink.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/vm/vm_config.h"

namespace halcyte {

namespace {

constexpr std::string_view kTag = "VMNetSwitch";

bool switchDebug() { return environmentSwitch("HALCYTE_SWITCH_DEBUG"); }

VMNetSwitch::MAC readMAC(std::span<const std::uint8_t> frame, std::size_t at) {
  VMNetSwitch::MAC value = 0;
  for (std::size_t i = 0; i < 6; ++i) value = (value << 8) | frame[at + i];
  return value;
}

bool isGroupAddress(std::span<const std::uint8_t> frame) { return (frame[0] & 0x01) != 0; }

// The address passt takes as its one guest's: the first of the pool.
Result<std::unique_ptr<PacketInterface>, std::string> startPasst(const VmnetSubnet& subnet) {
  PasstOptions options;
  options.gateway = subnet.gateway;
  options.guestAddress = subnet.gateway + 1;
  options.prefixLength = subnet.prefixLength();
  auto uplink = PasstUplink::start(options);
  if (!uplink) return fail(uplink.error().description());
  return std::unique_ptr<PacketInterface>(std::move(uplink).value());
}

void nameThread(std::thread& thread, const std::string& name) {
  // Thread names are limited to 15 bytes.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

struct VMNetSwitch::Port {
  PortID id = 0;
  MAC assignedMAC = 0;
  std::shared_ptr<DatagramSocketInterface> host;  // the switch's end
  UniqueFd vmSide;                                // the caller's end, closed at detach
  std::optional<UUID> profileID;
  std::shared_ptr<const EgressPolicy> egressPolicy;
  bool interceptDisabled = false;
  std::string label;  // io.halcyte.vmnetswitch.port<ID>
  std::thread reader;
  std::atomic<bool> stopped{false};
};

VMNetSwitch& VMNetSwitch::shared() {
  // Lives until the process ends: the uplink stays up for the whole run.
  static VMNetSwitch* instance = new VMNetSwitch();
  return *instance;
}

VMNetSwitch::VMNetSwitch() : VMNetSwitch(Environment{}) {}

VMNetSwitch::VMNetSwitch(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.makeUplink) environment_.makeUplink = startPasst;
  if (!environment_.hostClassCOctets) environment_.hostClassCOctets = [] { return HostNetworkInfo::localPrivateClassCOctets(); };
  if (!environment_.host172Networks) environment_.host172Networks = [] { return HostNetworkInfo::localPrivate172Slash24s(); };
  leases_.configure(gatewayIP_, dhcpPoolStart_, dhcpPoolEnd_);
}

VMNetSwitch::~VMNetSwitch() {
  std::vector<std::shared_ptr<Port>> remaining;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, port] : ports_) remaining.push_back(port);
  }
  for (auto& port : remaining) detachPort(port->vmSide.get(), true);
  std::shared_ptr<PacketInterface> uplink;
  {
    std::lock_guard guard(lock_);
    uplink = uplink_;
  }
  if (uplink) uplink->shutdown();
  if (uplinkReader_.joinable()) uplinkReader_.join();
}

UserDefaults& VMNetSwitch::defaults() const {
  return environment_.defaults ? *environment_.defaults : UserDefaults::standard();
}

// --- configuration and start ---

void VMNetSwitch::configure(bool ascendingSubnet, bool bridgePeers, std::optional<std::uint8_t> pinnedOctet) {
  std::lock_guard guard(lock_);
  if (started_) return;
  ascendingSubnet_ = ascendingSubnet;
  bridgePeers_ = bridgePeers;
  pinnedOctet_ = pinnedOctet;
}

void VMNetSwitch::setSubnetStrategy(SubnetStrategy strategy) {
  std::lock_guard guard(lock_);
  if (!started_) subnetStrategy_ = strategy;
}

void VMNetSwitch::enablePersistentLeases(std::filesystem::path file) {
  std::lock_guard guard(lock_);
  if (!started_) leaseStoreURL_ = std::move(file);
}

bool VMNetSwitch::startIfNeeded() {
  std::lock_guard guard(lock_);
  return started_ || startLocked();
}

bool VMNetSwitch::startLocked() {
  IPv4 base = chooseSubnetBase();
  gatewayIP_ = base + 1;
  dhcpPoolStart_ = base + 2;
  dhcpPoolEnd_ = base + 254;
  leases_.configure(gatewayIP_, dhcpPoolStart_, dhcpPoolEnd_);
  if (switchDebug()) {
    logLine(kTag, "using subnet " + ipString(base) + "/24, gateway " + ipString(gatewayIP_));
  }
  auto uplink = environment_.makeUplink(VmnetSubnet(gatewayIP_, subnetMask_, dhcpPoolEnd_));
  if (!uplink) {
    logErrorLine(kTag, "uplink start failed: " + uplink.error());
    return false;
  }
  uplink_ = std::shared_ptr<PacketInterface>(std::move(uplink).value());
  maxPacketSize_ = uplink_->maxFrameSize();
  started_ = true;
  if (switchDebug()) logLine(kTag, "shared uplink started, max packet size " + std::to_string(maxPacketSize_));
  if (leaseStoreURL_) {
    leases_.setStore(DHCPLeaseStore::open(*leaseStoreURL_, static_cast<int>(dhcpPoolEnd_ - dhcpPoolStart_ + 1)));
  }
  uplinkReader_ = std::thread([this, uplink = uplink_] { uplinkReadLoop(uplink); });
  nameThread(uplinkReader_, "vmnetswitch.up");
  return true;
}

VMNetSwitch::IPv4 VMNetSwitch::chooseSubnetBase() {
  if (subnetStrategy_ == SubnetStrategy::randomClassB172 && !pinnedOctet_) {
    return persistedRandom172Base(environment_.host172Networks(), defaults());
  }
  std::uint8_t octet = selectOctet(ascendingSubnet_, pinnedOctet_, environment_.hostClassCOctets());
  return 0xC0A80000 | (IPv4{octet} << 8);
}

std::optional<VmnetSubnet> VMNetSwitch::subnet() const {
  std::lock_guard guard(lock_);
  if (!started_) return std::nullopt;
  return VmnetSubnet(gatewayIP_, subnetMask_, dhcpPoolEnd_);
}

int VMNetSwitch::advertisedMTU() const {
  std::size_t maxPacket;
  {
    std::lock_guard guard(lock_);
    maxPacket = maxPacketSize_;
  }
  auto configured = static_cast<int>(VMConfig::resolvedNICMTU(kDefaultGuestMTU, defaults()));
  // A guest told a larger MTU would send frames the uplink cannot carry.
  int carried = static_cast<int>(maxPacket) - static_cast<int>(kEthernetHeaderSize);
  return std::min(configured, carried);
}

// --- ports ---

std::optional<int> VMNetSwitch::attachPort(MAC assignedMAC, std::optional<UUID> profileID,
                                           std::optional<EgressPolicy> egressPolicy, bool interceptDisabled) {
  std::unique_lock guard(lock_);
  if (!started_ && !startLocked()) {
    guard.unlock();
    logLine(kTag, "vmnet interface failed to start — caller should fall back to NAT");
    return std::nullopt;
  }
  if (portByAssignedMAC_.count(assignedMAC) || (assignedMAC & 0x010000000000) || assignedMAC == 0 ||
      assignedMAC > 0xFFFFFFFFFFFF) {
    guard.unlock();
    logLine(kTag, "refused a port for MAC " + std::to_string(assignedMAC) + ": in use or not a unicast address");
    return std::nullopt;
  }
  auto pair = createDatagramSocketPair();
  if (!pair) {
    guard.unlock();
    logLine(kTag, "socketpair failed: " + std::to_string(pair.error().code));
    return std::nullopt;
  }
  auto port = std::make_shared<Port>();
  port->id = nextPortID_++;
  port->assignedMAC = assignedMAC;
  port->host = std::make_shared<DatagramSocketInterface>(std::move(pair->second), maxPacketSize_);
  port->vmSide = std::move(pair->first);
  port->profileID = profileID;
  if (egressPolicy) port->egressPolicy = std::make_shared<const EgressPolicy>(std::move(*egressPolicy));
  port->interceptDisabled = interceptDisabled;
  port->label = "io.halcyte.vmnetswitch.port" + std::to_string(port->id);
  int handle = port->vmSide.get();
  ports_[port->id] = port;
  portByHandle_[handle] = port->id;
  portByAssignedMAC_[assignedMAC] = port->id;
  std::size_t total = ports_.size();
  port->reader = std::thread([this, port] { portReadLoop(port); });
  nameThread(port->reader, "vmnetswitch.p" + std::to_string(port->id));
  guard.unlock();
  if (switchDebug()) {
    logLine(kTag, "port " + std::to_string(port->id) + " attached (" + std::to_string(total) + " total)");
  }
  return handle;
}

void VMNetSwitch::detachPort(int vmHandle, bool releaseLease) {
  std::shared_ptr<Port> port;
  std::size_t remaining;
  {
    std::lock_guard guard(lock_);
    auto handle = portByHandle_.find(vmHandle);
    if (handle == portByHandle_.end()) return;
    auto found = ports_.find(handle->second);
    portByHandle_.erase(handle);
    if (found == ports_.end()) return;
    port = found->second;
    ports_.erase(found);
    port->stopped = true;
    portByAssignedMAC_.erase(port->assignedMAC);
    for (auto entry = macTable_.begin(); entry != macTable_.end();) {
      if (entry->second == port->id) {
        if (releaseLease) leases_.releaseLease(entry->first);
        entry = macTable_.erase(entry);
      } else {
        ++entry;
      }
    }
    // The port's lease is keyed by its assigned MAC, learned or not.
    if (releaseLease) leases_.releaseLease(port->assignedMAC);
    remaining = ports_.size();
  }
  port->host->shutdown();
  if (port->reader.joinable() && port->reader.get_id() != std::this_thread::get_id()) port->reader.join();
  port->vmSide.reset();
  // The switch's end closes when the last sender lets go of it.
  port->host.reset();
  if (switchDebug()) {
    logLine(kTag, "port " + std::to_string(port->id) + " detached (" + std::to_string(remaining) + " remaining)");
  }
}

std::size_t VMNetSwitch::portCount() const {
  std::lock_guard guard(lock_);
  return ports_.size();
}

void VMNetSwitch::portReadLoop(std::shared_ptr<Port> port) {
  std::vector<std::uint8_t> buffer(port->host->maxFrameSize());
  while (!port->stopped) {
    auto got = port->host->receive(buffer);
    if (!got) {
      if (got.error().error == PacketError::truncated) {
        // Larger than the uplink carries: forwarding it cut would corrupt it.
        ++counters_.truncatedFrames;
        continue;
      }
      return;
    }
    handleFromVM(port->id, std::span(buffer.data(), *got));
  }
}

void VMNetSwitch::uplinkReadLoop(std::shared_ptr<PacketInterface> uplink) {
  std::vector<std::uint8_t> buffer(uplink->maxFrameSize());
  for (;;) {
    auto got = uplink->receive(buffer);
    if (!got) {
      if (got.error().error == PacketError::truncated) {
        ++counters_.truncatedFrames;
        continue;
      }
      if (switchDebug()) logLine(kTag, "uplink closed: " + got.error().description());
      return;
    }
    handleFromUplink(std::span(buffer.data(), *got));
  }
}

// --- frame paths ---

void VMNetSwitch::collectOtherPorts(PortID except, std::vector<Target>& into) const {
  for (const auto& [id, port] : ports_) {
    if (id != except && !port->stopped) into.push_back(port->host);
  }
}

void VMNetSwitch::sendTo(const std::vector<Target>& targets, std::span<const std::uint8_t> frame) {
  // Fire and forget: a full or closed peer loses this frame only.
  for (const auto& target : targets) (void)target->send(frame);
}

void VMNetSwitch::sendToUplink(std::span<const std::uint8_t> frame) {
  std::shared_ptr<PacketInterface> uplink;
  {
    std::lock_guard guard(lock_);
    uplink = uplink_;
  }
  if (uplink) (void)uplink->send(frame);
}

void VMNetSwitch::handleFromVM(PortID portID, std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.runtFrames;
    return;
  }
  const MAC source = readMAC(frame, 6);
  std::shared_ptr<Port> port;
  bool bridgePeers;
  {
    std::lock_guard guard(lock_);
    auto found = ports_.find(portID);
    if (found == ports_.end() || found->second->stopped) return;
    port = found->second;
    if (source != port->assignedMAC) {
      // Another VM's MAC (or an invented one): learning it would steal that
      // VM's traffic, so the frame goes nowhere.
      ++counters_.spoofedFrames;
      if (switchDebug()) logLine(kTag, "port " + std::to_string(portID) + " dropped a frame from a foreign MAC");
      return;
    }
    macTable_[source] = portID;
    bridgePeers = bridgePeers_;
  }

  if (DHCPServer::isDHCPClientFrame(frame)) {
    handleDHCP(*port, frame);
    return;
  }

  std::vector<Target> targets;
  if (isGroupAddress(frame)) {
    if (bridgePeers) {
      std::lock_guard guard(lock_);
      collectOtherPorts(portID, targets);
    }
    sendTo(targets, frame);
    sendToUplink(frame);
    return;
  }

  if (environment_.egressHook && environment_.egressHook->handleEgress(portID, port->egressPolicy, frame)) return;

  const MAC destination = readMAC(frame, 0);
  const bool devTools = isDevToolsForwarderFrame(frame);
  bool toUplink = false;
  {
    std::lock_guard guard(lock_);
    auto learned = macTable_.find(destination);
    if (learned == macTable_.end()) {
      if (bridgePeers && !devTools) collectOtherPorts(portID, targets);
      toUplink = true;
    } else if (learned->second == kUplinkPort) {
      toUplink = true;
    } else if (learned->second == portID || !bridgePeers) {
      return;
    } else {
      if (devTools) {
        std::lock_guard cdp(cdpLock_);
        auto allowed = cdpAllow_.find(destination);
        if (allowed != cdpAllow_.end() && allowed->second != source) return;
      }
      auto peer = ports_.find(learned->second);
      if (peer != ports_.end() && !peer->second->stopped) targets.push_back(peer->second->host);
    }
  }
  sendTo(targets, frame);
  if (toUplink) sendToUplink(frame);
}

void VMNetSwitch::handleFromUplink(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.runtFrames;
    return;
  }
  const MAC source = readMAC(frame, 6);
  const MAC destination = readMAC(frame, 0);
  std::vector<Target> targets;
  {
    std::lock_guard guard(lock_);
    // A VM's own MAC stays with its port, whatever the uplink claims.
    if (!portByAssignedMAC_.count(source)) macTable_[source] = kUplinkPort;
  }
  if (environment_.dnsSnooper) environment_.dnsSnooper->snoopDNSResponse(frame);
  {
    std::lock_guard guard(lock_);
    auto learned = isGroupAddress(frame) ? macTable_.end() : macTable_.find(destination);
    std::shared_ptr<Port> port;
    if (learned != macTable_.end() && learned->second != kUplinkPort) {
      auto found = ports_.find(learned->second);
      if (found != ports_.end() && !found->second->stopped) port = found->second;
    }
    if (port) {
      targets.push_back(port->host);
    } else {
      collectOtherPorts(kUplinkPort, targets);
    }
  }
  sendTo(targets, frame);
}

bool VMNetSwitch::isDevToolsForwarderFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 38 || frame[12] != 0x08 || frame[13] != 0x00) return false;
  std::size_t headerLength = std::size_t{frame[14] & 0x0Fu} * 4;
  if (headerLength < 20 || frame.size() < kEthernetHeaderSize + headerLength + 4 || frame[23] != 6) return false;
  std::size_t tcp = kEthernetHeaderSize + headerLength;
  return ((frame[tcp + 2] << 8) | frame[tcp + 3]) == kDevToolsForwarderPort;
}

// --- DHCP ---

void VMNetSwitch::handleDHCP(const Port& port, std::span<const std::uint8_t> frame) {
  auto request = DHCPServer::parseRequest(frame);
  if (!request) {
    ++counters_.malformedDHCP;
    return;
  }
  // A guest asks only for its own address: a request naming another client
  // would let it take, release or exhaust addresses that are not its own.
  if (request->clientMAC != port.assignedMAC) {
    ++counters_.malformedDHCP;
    return;
  }
  std::uint8_t replyType;
  switch (request->messageType.value_or(0)) {
    case static_cast<std::uint8_t>(DHCPMessageType::discover):
      replyType = static_cast<std::uint8_t>(DHCPMessageType::offer);
      break;
    case static_cast<std::uint8_t>(DHCPMessageType::request):
      replyType = static_cast<std::uint8_t>(DHCPMessageType::ack);
      break;
    case static_cast<std::uint8_t>(DHCPMessageType::release): {
      std::lock_guard guard(lock_);
      leases_.releaseLease(request->clientMAC);
      return;
    }
    default:
      return;  // DECLINE, INFORM, unknown or missing types change nothing
  }
  std::optional<IPv4> address;
  IPv4 server;
  {
    std::lock_guard guard(lock_);
    address = leases_.leaseIP(request->clientMAC);
    server = gatewayIP_;
  }
  if (!address) {
    ++counters_.dhcpPoolExhausted;
    if (switchDebug()) logLine(kTag, "DHCP pool exhausted");
    return;
  }
  auto reply = DHCPServer::buildDHCPReply(replyType, request->xid, request->broadcast, request->clientMAC, *address,
                                          server, 0xFFFFFF00, DHCPServer::kLeaseSeconds, advertisedMTU());
  std::shared_ptr<DatagramSocketInterface> target;
  {
    std::lock_guard guard(lock_);
    auto found = ports_.find(port.id);
    if (found != ports_.end() && !found->second->stopped) target = found->second->host;
  }
  if (!target) return;  // detached meanwhile: the reply is discarded
  (void)target->send(reply);
  if (switchDebug()) {
    logLine(kTag, std::string("DHCP ") + (replyType == 2 ? "OFFER" : "ACK") + " " + ipString(*address) + " → port " +
                      std::to_string(port.id));
  }
}

void VMNetSwitch::reserveIPs(const std::set<IPv4>& addresses) {
  std::lock_guard guard(lock_);
  leases_.reserveIPs(addresses);
}

void VMNetSwitch::unreserveIPs(const std::set<IPv4>& addresses) {
  std::lock_guard guard(lock_);
  leases_.unreserveIPs(addresses);
}

std::optional<std::string> VMNetSwitch::leasedIP(std::string_view text) const {
  auto mac = packMAC(text);
  if (!mac) return std::nullopt;
  std::lock_guard guard(lock_);
  auto address = leases_.leasedIP(*mac);
  if (!address) return std::nullopt;
  return ipString(*address);
}

// --- DevTools-forwarder allowances ---

void VMNetSwitch::allowCDPPeer(std::string_view browserMAC, std::string_view clientMAC) {
  auto browser = packMAC(browserMAC);
  auto client = packMAC(clientMAC);
  if (!browser || !client) return;
  std::lock_guard guard(cdpLock_);
  cdpAllow_[*browser] = *client;
}

void VMNetSwitch::clearCDPPeer(std::string_view browserMAC) {
  auto browser = packMAC(browserMAC);
  if (!browser) return;
  std::lock_guard guard(cdpLock_);
  cdpAllow_.erase(*browser);
}

VMNetSwitch::Counters VMNetSwitch::counters() const {
  return Counters{counters_.runtFrames.load(), counters_.truncatedFrames.load(), counters_.spoofedFrames.load(),
                  counters_.malformedDHCP.load(), counters_.dhcpPoolExhausted.load()};
}

// --- text forms ---

std::string VMNetSwitch::ipString(IPv4 address) { return HostNetworkInfo::formatIPv4(address); }

std::optional<VMNetSwitch::IPv4> VMNetSwitch::parseIPv4(std::string_view text) {
  return HostNetworkInfo::parseIPv4(text);
}

std::optional<VMNetSwitch::MAC> VMNetSwitch::packMAC(std::string_view text) {
  MAC value = 0;
  int pieces = 0;
  while (!text.empty()) {
    auto colon = text.find(':');
    std::string_view piece = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (piece.empty()) continue;
    unsigned byte = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), byte, 16);
    if (error != std::errc{} || end != piece.data() + piece.size() || byte > 0xFF) return std::nullopt;
    if (++pieces > 6) return std::nullopt;
    value = (value << 8) | byte;
  }
  if (pieces != 6) return std::nullopt;
  return value;
}

}  // namespace halcyte
