#include "SandboxEngine/network/vmnet_switch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "Platform/core/log.h"
#include "Platform/net/passt_uplink.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

namespace {

constexpr std::string_view kVmnetSwitchTag = "VMNetSwitch";

bool switchDebug() { return environmentSwitch("HALCYTE_SWITCH_DEBUG"); }

VMNetSwitch::MAC readMAC(std::span<const std::uint8_t> frame, std::size_t at) {
  VMNetSwitch::MAC value = 0;
  for (std::size_t i = 0; i < 6; ++i) value = (value << 8) | frame[at + i];
  return value;
}

bool isGroupAddress(std::span<const std::uint8_t> frame) { return (frame[0] & 0x01) != 0; }

// An IPv4 frame to one host outside the switch's /24 (not multicast, not the
// limited broadcast).
bool isOffSubnetUnicastIPv4(std::span<const std::uint8_t> frame, VMNetSwitch::IPv4 gateway) {
  if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00) return false;
  VMNetSwitch::IPv4 destination = VMNetSwitch::IPv4{frame[30]} << 24 | VMNetSwitch::IPv4{frame[31]} << 16 |
                                  VMNetSwitch::IPv4{frame[32]} << 8 | frame[33];
  if ((destination ^ gateway) < 256) return false;
  if ((destination >> 28) == 0xE || destination == 0xFFFFFFFF) return false;
  return true;
}

// passt serves one guest: each port's uplink is told that port's address.
Result<std::unique_ptr<PacketInterface>, std::string> startPasst(const VMNetSwitch::UplinkRequest& request) {
  PasstOptions options;
  options.gateway = request.subnet.gateway;
  options.guestAddress = request.guestAddress;
  options.guestMAC = request.guestMAC;
  options.prefixLength = request.subnet.prefixLength();
  auto uplink = PasstUplink::start(options);
  if (!uplink) return fail(uplink.error().description());
  return std::unique_ptr<PacketInterface>(std::move(uplink).value());
}

void nameThread(std::thread& thread, const std::string& name) {
  // Thread names are limited to 15 bytes.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// A reader's receive buffers: one batch of frames of the interface's largest size.
struct SwitchReceiveSlots {
  explicit SwitchReceiveSlots(std::size_t frameSize) : storage(VMNetSwitch::kFrameBatch * frameSize) {
    for (std::size_t i = 0; i < VMNetSwitch::kFrameBatch; ++i) {
      buffers[i] = std::span(storage.data() + i * frameSize, frameSize);
    }
  }
  std::span<const std::uint8_t> frame(std::size_t i) const { return buffers[i].first(frames[i].length); }

  std::vector<std::uint8_t> storage;
  std::array<std::span<std::uint8_t>, VMNetSwitch::kFrameBatch> buffers;
  std::array<ReceivedFrame, VMNetSwitch::kFrameBatch> frames;
};

// A thread that ends the object it belongs to cannot wait for itself.
void joinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

struct VMNetSwitch::Port {
  PortID id = 0;
  MAC assignedMAC = 0;
  std::shared_ptr<DatagramSocketInterface> host;  // the switch's end
  UniqueFd vmSide;                                // the caller's end, closed at detach
  std::string label;  // io.halcyte.vmnetswitch.port<ID>
  std::thread reader;
  std::atomic<bool> stopped{false};

  // The port's own NAT uplink. `uplink` is read and swapped under the
  // switch's lock_; replacing or stopping it happens under uplinkMutex.
  std::mutex uplinkMutex;
  std::shared_ptr<PacketInterface> uplink;
  std::thread uplinkReader;  // uplinkMutex
  IPv4 uplinkAddress = 0;    // uplinkMutex: the guest address the uplink was told
};

VMNetSwitch& VMNetSwitch::shared() {
  // Lives until the process ends; each uplink lives as long as its port.
  static VMNetSwitch* instance = new VMNetSwitch();
  return *instance;
}

VMNetSwitch::VMNetSwitch() : VMNetSwitch(Environment{}) {}

VMNetSwitch::VMNetSwitch(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.makeUplink) environment_.makeUplink = startPasst;
  if (!environment_.hostClassCOctets) environment_.hostClassCOctets = [] { return HostNetworkInfo::localPrivateClassCOctets(); };
  if (!environment_.host172Networks) environment_.host172Networks = [] { return HostNetworkInfo::localPrivate172Slash24s(); };
  if (!environment_.clock) environment_.clock = [] { return Clock::now(); };
  leases_.configure(gatewayIP_, dhcpPoolStart_, dhcpPoolEnd_);
}

VMNetSwitch::~VMNetSwitch() {
  std::vector<std::shared_ptr<Port>> remaining;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, port] : ports_) remaining.push_back(port);
  }
  for (auto& port : remaining) detachPort(port->vmSide.get(), true);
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
  if (!started_) startLocked();
  return true;
}

void VMNetSwitch::startLocked() {
  IPv4 base = chooseSubnetBase();
  gatewayIP_ = base + 1;
  dhcpPoolStart_ = base + 2;
  dhcpPoolEnd_ = base + 254;
  leases_.configure(gatewayIP_, dhcpPoolStart_, dhcpPoolEnd_);
  if (switchDebug()) {
    logLine(kVmnetSwitchTag, "using subnet " + ipString(base) + "/24, gateway " + ipString(gatewayIP_));
  }
  if (leaseStoreURL_) {
    leases_.setStore(DHCPLeaseStore::open(*leaseStoreURL_, static_cast<int>(dhcpPoolEnd_ - dhcpPoolStart_ + 1)));
  }
  started_ = true;
}

void VMNetSwitch::unstartLocked() {
  started_ = false;
  leases_.setStore(nullptr);
}

VmnetSubnet VMNetSwitch::subnetLocked() const { return VmnetSubnet(gatewayIP_, subnetMask_, dhcpPoolEnd_); }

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
  return subnetLocked();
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
  if ((assignedMAC & 0x010000000000) || assignedMAC == 0 || assignedMAC > 0xFFFFFFFFFFFF) {
    logLine(kVmnetSwitchTag, "refused a port for MAC " + std::to_string(assignedMAC) + ": not a unicast address");
    return std::nullopt;
  }
  std::unique_lock guard(lock_);
  if (portByAssignedMAC_.count(assignedMAC)) {
    guard.unlock();
    logLine(kVmnetSwitchTag, "refused a port for MAC " + std::to_string(assignedMAC) + ": already attached");
    return std::nullopt;
  }
  auto pair = createDatagramSocketPair();
  if (!pair) {
    guard.unlock();
    logLine(kVmnetSwitchTag, "socketpair failed: " + std::to_string(pair.error().code));
    return std::nullopt;
  }
  const bool startsSwitch = !started_;
  if (startsSwitch) startLocked();

  auto port = std::make_shared<Port>();
  port->id = nextPortID_++;
  port->assignedMAC = assignedMAC;
  // Reserved while its uplink starts: a second attach of the MAC is refused.
  portByAssignedMAC_[assignedMAC] = port->id;
  const bool hadLease = leases_.leasedIP(assignedMAC).has_value();
  auto address = leases_.leaseIP(assignedMAC);
  UplinkRequest request{subnetLocked(), port->id, assignedMAC, address.value_or(dhcpPoolStart_)};

  // The first uplink starts under the lock, so that no other attach uses the
  // subnet before an uplink is known to work on it; later ones start without.
  if (!startsSwitch) guard.unlock();
  auto uplink = environment_.makeUplink(request);
  if (!guard.owns_lock()) guard.lock();
  if (!uplink) {
    portByAssignedMAC_.erase(assignedMAC);
    if (!hadLease) leases_.releaseLease(assignedMAC);
    if (startsSwitch) unstartLocked();
    guard.unlock();
    logErrorLine(kVmnetSwitchTag, "uplink start failed: " + uplink.error());
    logLine(kVmnetSwitchTag, "vmnet interface failed to start — caller should fall back to NAT");
    return std::nullopt;
  }
  if (!maxPacketSizeKnown_) {
    maxPacketSize_ = (*uplink)->maxFrameSize();
    maxPacketSizeKnown_ = true;
    if (switchDebug()) logLine(kVmnetSwitchTag, "first uplink started, max packet size " + std::to_string(maxPacketSize_));
  }
  port->host = std::make_shared<DatagramSocketInterface>(std::move(pair->second), maxPacketSize_);
  port->vmSide = std::move(pair->first);
  if (profileID) portProfileID_[port->id] = *profileID;
  if (egressPolicy) portEgressPolicy_[port->id] = std::make_shared<const EgressPolicy>(std::move(*egressPolicy));
  if (interceptDisabled) portInterceptDisabled_.insert(port->id);
  port->label = "io.halcyte.vmnetswitch.port" + std::to_string(port->id);
  port->uplink = std::shared_ptr<PacketInterface>(std::move(uplink).value());
  port->uplinkAddress = request.guestAddress;
  int handle = port->vmSide.get();
  ports_[port->id] = port;
  portByHandle_[handle] = port->id;
  std::size_t total = ports_.size();
  startReaders(port);
  guard.unlock();
  if (switchDebug()) {
    logLine(kVmnetSwitchTag, "port " + std::to_string(port->id) + " attached (" + std::to_string(total) + " total)");
  }
  return handle;
}

void VMNetSwitch::startReaders(const std::shared_ptr<Port>& port) {
  port->reader = std::thread([this, port] { portReadLoop(port); });
  nameThread(port->reader, "vmnetswitch.p" + std::to_string(port->id));
  port->uplinkReader = std::thread([this, id = port->id, uplink = port->uplink] { uplinkReadLoop(id, uplink); });
  nameThread(port->uplinkReader, "vmnetswitch.u" + std::to_string(port->id));
}

void VMNetSwitch::detachPort(int vmHandle, bool releaseLease) {
  std::shared_ptr<Port> port;
  std::shared_ptr<VMNetTCPInterceptor> interceptor;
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
    forgetEgressStateLocked(port->id);
    interceptor = interceptor_;
    remaining = ports_.size();
  }
  port->host->shutdown();
  joinUnlessSelf(port->reader);
  std::shared_ptr<PacketInterface> uplink;
  {
    // Waits for a restart of this uplink that is under way.
    std::lock_guard uplinkGuard(port->uplinkMutex);
    {
      std::lock_guard guard(lock_);
      uplink = std::move(port->uplink);
    }
    if (uplink) uplink->shutdown();
    joinUnlessSelf(port->uplinkReader);
  }
  // The last reference: a passt uplink's process is stopped and reaped here.
  uplink.reset();
  port->vmSide.reset();
  // The switch's end closes when the last sender lets go of it.
  port->host.reset();
  if (interceptor) interceptor->portClosed(port->id);
  if (switchDebug()) {
    logLine(kVmnetSwitchTag, "port " + std::to_string(port->id) + " detached (" + std::to_string(remaining) + " remaining)");
  }
}

std::size_t VMNetSwitch::portCount() const {
  std::lock_guard guard(lock_);
  return ports_.size();
}

void VMNetSwitch::portReadLoop(std::shared_ptr<Port> port) {
  SwitchReceiveSlots slots(port->host->maxFrameSize());
  FrameOutbox outbox;
  while (!port->stopped) {
    auto got = port->host->receiveBatch(slots.buffers, slots.frames);
    if (!got) return;
    for (std::size_t i = 0; i < *got; ++i) {
      if (slots.frames[i].truncated) {
        // Larger than the uplink carries: forwarding it cut would corrupt it.
        ++counters_.truncatedFrames;
        continue;
      }
      routeFromVM(port->id, slots.frame(i), outbox);
    }
    outbox.flush();
  }
}

void VMNetSwitch::uplinkReadLoop(PortID port, std::shared_ptr<PacketInterface> uplink) {
  SwitchReceiveSlots slots(uplink->maxFrameSize());
  FrameOutbox outbox;
  for (;;) {
    auto got = uplink->receiveBatch(slots.buffers, slots.frames);
    if (!got) {
      if (switchDebug()) logLine(kVmnetSwitchTag, "port " + std::to_string(port) + " uplink closed: " + got.error().description());
      return;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      if (slots.frames[i].truncated) {
        ++counters_.truncatedFrames;
        continue;
      }
      routeFromUplink(port, slots.frame(i), outbox);
    }
    outbox.flush();
  }
}

// --- repair ---

Result<void, std::string> VMNetSwitch::replaceUplinkLocked(const std::shared_ptr<Port>& port, IPv4 guestAddress) {
  std::optional<UplinkRequest> request;
  {
    std::lock_guard guard(lock_);
    if (port->stopped) return {};
    request = UplinkRequest{subnetLocked(), port->id, port->assignedMAC, guestAddress};
  }
  auto made = environment_.makeUplink(*request);
  if (!made) return fail(made.error());
  std::shared_ptr<PacketInterface> fresh(std::move(made).value());
  std::shared_ptr<PacketInterface> old;
  {
    std::lock_guard guard(lock_);
    // Detached meanwhile: the detach stops the old uplink, this one is dropped.
    if (port->stopped) return {};
    old = std::exchange(port->uplink, fresh);
  }
  if (old) old->shutdown();
  joinUnlessSelf(port->uplinkReader);
  port->uplinkReader = std::thread([this, id = port->id, fresh] { uplinkReadLoop(id, fresh); });
  nameThread(port->uplinkReader, "vmnetswitch.u" + std::to_string(port->id));
  port->uplinkAddress = guestAddress;
  // `old` goes here: a passt uplink's process is stopped and reaped.
  return {};
}

Result<void, std::string> VMNetSwitch::restartUplinks() {
  std::vector<std::shared_ptr<Port>> current;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, port] : ports_) current.push_back(port);
  }
  std::string failures;
  for (const auto& port : current) {
    std::lock_guard uplinkGuard(port->uplinkMutex);
    IPv4 address;
    {
      std::lock_guard guard(lock_);
      address = leases_.leasedIP(port->assignedMAC).value_or(port->uplinkAddress);
    }
    auto restarted = replaceUplinkLocked(port, address);
    if (!restarted) {
      if (!failures.empty()) failures += "; ";
      failures += "port " + std::to_string(port->id) + ": " + restarted.error();
    }
  }
  if (!failures.empty()) return fail(std::move(failures));
  if (switchDebug()) logLine(kVmnetSwitchTag, "restarted " + std::to_string(current.size()) + " uplinks");
  return {};
}

void VMNetSwitch::resetDHCP() {
  std::lock_guard guard(lock_);
  // An attached guest (or one whose port is still starting) goes on using its
  // address until it asks again: forgetting that lease would let another
  // guest be offered the same address meanwhile. Only leases of MACs that no
  // port holds are forgotten.
  std::set<MAC> attached;
  for (const auto& [mac, port] : portByAssignedMAC_) attached.insert(mac);
  leases_.forgetLeases(attached);
  if (switchDebug()) logLine(kVmnetSwitchTag, "DHCP leases of detached guests forgotten");
}

// --- frame paths ---

void VMNetSwitch::queueToOtherPorts(PortID except, std::span<const std::uint8_t> frame, FrameOutbox& outbox) const {
  for (const auto& [id, port] : ports_) {
    if (id != except && !port->stopped) outbox.add(port->host, frame);
  }
}

void VMNetSwitch::handleFromVM(PortID portID, std::span<const std::uint8_t> frame) {
  FrameOutbox outbox;
  routeFromVM(portID, frame, outbox);
  outbox.flush();
}

void VMNetSwitch::handleFromUplink(PortID portID, std::span<const std::uint8_t> frame) {
  FrameOutbox outbox;
  routeFromUplink(portID, frame, outbox);
  outbox.flush();
}

void VMNetSwitch::routeFromVM(PortID portID, std::span<const std::uint8_t> frame, FrameOutbox& outbox) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.runtFrames;
    return;
  }
  const MAC source = readMAC(frame, 6);
  std::shared_ptr<Port> port;
  std::shared_ptr<PacketInterface> uplink;  // the port's own: nothing of it leaves by another
  bool bridgePeers;
  IPv4 gateway;
  {
    std::lock_guard guard(lock_);
    auto found = ports_.find(portID);
    if (found == ports_.end() || found->second->stopped) return;
    port = found->second;
    if (source != port->assignedMAC) {
      // Another VM's MAC (or an invented one): learning it would steal that
      // VM's traffic, so the frame goes nowhere.
      ++counters_.spoofedFrames;
      if (switchDebug()) logLine(kVmnetSwitchTag, "port " + std::to_string(portID) + " dropped a frame from a foreign MAC");
      return;
    }
    macTable_[source] = portID;
    bridgePeers = bridgePeers_;
    gateway = gatewayIP_;
    uplink = port->uplink;
  }

  if (DHCPServer::isDHCPClientFrame(frame)) {
    // An answer may replace the port's uplink: the frames before this one
    // leave by the uplink they were switched to.
    outbox.flush();
    handleDHCP(port, frame);
    return;
  }

  if (isGroupAddress(frame)) {
    // A group address on a frame for one outside host would carry it past
    // the stage; a port with an active policy has it judged like any other.
    if (isOffSubnetUnicastIPv4(frame, gateway) && handleEgress(portID, frame, /*groupAddressed=*/true, &outbox)) return;
    if (bridgePeers) {
      std::lock_guard guard(lock_);
      queueToOtherPorts(portID, frame, outbox);
    }
    if (uplink) outbox.add(uplink, frame);
    return;
  }

  if (handleEgress(portID, frame, /*groupAddressed=*/false, &outbox)) return;

  const MAC destination = readMAC(frame, 0);
  const bool devTools = isDevToolsForwarderFrame(frame);
  bool toUplink = false;
  {
    std::lock_guard guard(lock_);
    auto learned = macTable_.find(destination);
    if (learned == macTable_.end()) {
      if (bridgePeers && !devTools) queueToOtherPorts(portID, frame, outbox);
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
      if (peer != ports_.end() && !peer->second->stopped) outbox.add(peer->second->host, frame);
    }
  }
  if (toUplink && uplink) outbox.add(uplink, frame);
}

void VMNetSwitch::routeFromUplink(PortID portID, std::span<const std::uint8_t> frame, FrameOutbox& outbox) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.runtFrames;
    return;
  }
  const MAC source = readMAC(frame, 6);
  std::lock_guard guard(lock_);
  // The uplink serves its port alone: what it sends goes nowhere else.
  auto found = ports_.find(portID);
  if (found == ports_.end() || found->second->stopped) return;
  // A VM's own MAC stays with its port, whatever the uplink claims.
  if (!portByAssignedMAC_.count(source)) macTable_[source] = kUplinkPort;
  outbox.add(found->second->host, frame);
}

// The egress stage's way back into a VM (its resets; an interceptor's replies).
void VMNetSwitch::injectIPToPort(PortID portID, std::span<const std::uint8_t> ipPacket) {
  std::shared_ptr<DatagramSocketInterface> target;
  MAC guest = 0;
  {
    std::lock_guard guard(lock_);
    auto found = ports_.find(portID);
    if (found == ports_.end() || found->second->stopped) return;
    // The guest's MAC once it has sent a frame from it.
    auto learned = macTable_.find(found->second->assignedMAC);
    if (learned == macTable_.end() || learned->second != portID) return;
    guest = learned->first;
    target = found->second->host;
  }
  std::vector<std::uint8_t> frame(kEthernetHeaderSize + ipPacket.size());
  for (int i = 0; i < 6; ++i) {
    frame[i] = static_cast<std::uint8_t>(guest >> (40 - 8 * i));
    frame[6 + i] = static_cast<std::uint8_t>(dhcpServerMAC >> (40 - 8 * i));
  }
  frame[12] = 0x08;
  frame[13] = 0x00;
  std::copy(ipPacket.begin(), ipPacket.end(), frame.begin() + kEthernetHeaderSize);
  (void)target->send(frame);
}

bool VMNetSwitch::isDevToolsForwarderFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 38 || frame[12] != 0x08 || frame[13] != 0x00) return false;
  std::size_t headerLength = std::size_t{frame[14] & 0x0Fu} * 4;
  if (headerLength < 20 || frame.size() < kEthernetHeaderSize + headerLength + 4 || frame[23] != 6) return false;
  std::size_t tcp = kEthernetHeaderSize + headerLength;
  return ((frame[tcp + 2] << 8) | frame[tcp + 3]) == kDevToolsForwarderPort;
}

// --- DHCP ---

void VMNetSwitch::handleDHCP(const std::shared_ptr<Port>& port, std::span<const std::uint8_t> frame) {
  auto request = DHCPServer::parseRequest(frame);
  if (!request) {
    ++counters_.malformedDHCP;
    return;
  }
  // A guest asks only for its own address: a request naming another client
  // would let it take, release or exhaust addresses that are not its own.
  if (request->clientMAC != port->assignedMAC) {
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
    if (switchDebug()) logLine(kVmnetSwitchTag, "DHCP pool exhausted");
    return;
  }
  {
    // The guest is about to take an address its uplink was not told (after
    // a DHCP reset, a release, or an exhausted pool at attach): the uplink
    // follows before the guest probes for the address.
    std::lock_guard uplinkGuard(port->uplinkMutex);
    if (port->uplinkAddress != *address) {
      auto moved = replaceUplinkLocked(port, *address);
      if (!moved) {
        logErrorLine(kVmnetSwitchTag, "port " + std::to_string(port->id) + " uplink restart for a new address failed: " +
                               moved.error());
      }
    }
  }
  auto reply = DHCPServer::buildDHCPReply(replyType, request->xid, request->broadcast, request->clientMAC, *address,
                                          server, 0xFFFFFF00, DHCPServer::kLeaseSeconds, advertisedMTU());
  std::shared_ptr<DatagramSocketInterface> target;
  {
    std::lock_guard guard(lock_);
    if (!port->stopped) target = port->host;
  }
  if (!target) return;  // detached meanwhile: the reply is discarded
  (void)target->send(reply);
  if (switchDebug()) {
    logLine(kVmnetSwitchTag, std::string("DHCP ") + (replyType == 2 ? "OFFER" : "ACK") + " " + ipString(*address) + " → port " +
                      std::to_string(port->id));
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
