// The switch's egress stage: per-port governance (profile, policy,
// quarantine, intercept opt-out), the per-segment decision with its resets,
// the hand-off to the TCP interceptor, the identity gate with its
// attestations, and the reports to the egress observer.
//
// Locking: each table access is its own short critical section under lock_;
// the decision runs on a snapshot, and the DNS lookup, the gate, the
// interceptor and the observer are called with lock_ released, so that they
// may call back into the switch.

#include <algorithm>
#include <functional>

#include "Platform/core/log.h"
#include "SandboxEngine/network/dns_snoop.h"
#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte {

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
// IPv6 frames are reported under this number. Their next header is not read, so TCP and UDP over
// IPv6 look the same in a report.
constexpr std::uint8_t kIPv6Proto = 41;
// Bits of the flags byte at offset 13 of the TCP header. The egress decision looks at these three;
// FIN, PSH and the others do not change it.
constexpr std::uint8_t kSYN = 0x02, kRST = 0x04, kACK = 0x10;
constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint16_t kDHCPServerPort = 67;
constexpr std::uint16_t kQUICPort = 443;
constexpr std::uint16_t kAdvisorPort = 80;

// Reads without a bounds check: the caller must know that at + 1 lies inside the frame. The bytes
// 0x01 0xBB give 443.
std::uint16_t switchEgressBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The shifted bytes are widened first: as a plain int, a leading byte of 0x80 or more would run
// into the sign bit when shifted by 24.
std::uint32_t switchEgressBe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// Overwrites two bytes in place, high byte first. Nothing is appended, so the vector must already
// be long enough.
void putBE16Frame(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Adds big-endian 16-bit words to a running sum and leaves the carries in the upper half for
// folded(). An odd last byte counts as the high half of a word padded with zero, so when several
// pieces are summed in turn, the earlier ones must be even in length.
std::uint32_t onesSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
  if (bytes.size() % 2) sum += std::uint32_t{bytes.back()} << 8;
  return sum;
}

// Adds the carries back in until none is left, then inverts. One pass may not do: 0x1FFFF becomes
// 0x10000, then 1, and the result is 0xFFFE.
std::uint16_t folded(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

EgressPolicy::Time policySeconds(VMNetSwitch::TimePoint at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

void hashInto(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// DNS and DHCP to the gateway reach the host's own resolver and the switch's
// DHCP server; they pass unjudged whatever the policy.
bool isGatewayService(std::span<const std::uint8_t> frame, std::size_t l4) {
  // The mask 0x3F keeps the more-fragments bit and the high offset bits but leaves out
  // don't-fragment. A fragment is never taken for a gateway service, since a later one has no port
  // to read.
  if ((frame[20] & 0x3F) != 0 || frame[21] != 0 || frame.size() < l4 + 4) return false;
  const std::uint8_t protocol = frame[23];
  const std::uint16_t port = switchEgressBe16(frame, l4 + 2);
  if (protocol == kUDP) return port == kDNSPort || port == kDHCPServerPort;
  return protocol == kTCP && port == kDNSPort;
}

}  // namespace

// --- governance ---

bool VMNetSwitch::Governance::intercepts(std::uint16_t port) const {
  // The interceptor is also null for a port that opted out, so this one test covers both cases.
  // After it a port counts if either the switch-wide set or the port's own policy names it.
  if (!interceptor) return false;
  if (interceptPorts && interceptPorts->count(port)) return true;
  return policy && policy->inspectedPorts().count(port);
}

// Copies what one frame's decision needs under a single lock. The shared pointers keep the policy
// and the interceptor alive, so a setter may replace them while the frame is still being judged
// with the old ones.
VMNetSwitch::Governance VMNetSwitch::portGovernance(PortID port) const {
  Governance governance;
  std::lock_guard guard(lock_);
  if (auto pid = portProfileID_.find(port); pid != portProfileID_.end()) governance.pid = pid->second;
  if (auto policy = portEgressPolicy_.find(port); policy != portEgressPolicy_.end()) {
    governance.policy = policy->second;
  }
  if (!portInterceptDisabled_.count(port)) governance.interceptor = interceptor_;
  governance.interceptPorts = interceptPorts_;
  if (auto snoop = portDNSSnoop_.find(port); snoop != portDNSSnoop_.end()) governance.snoop = snoop->second;
  // Inspection needs a profile and either an interceptor or an active policy. The interceptor
  // counts here whatever ports it covers, so fragments and QUIC are held back even when its port
  // set is empty.
  governance.inspected = governance.pid && (governance.interceptor || (governance.policy && governance.policy->isActive()));
  return governance;
}

std::optional<VMNetSwitch::PortID> VMNetSwitch::portOfHandle(int vmHandle) const {
  std::lock_guard guard(lock_);
  auto found = portByHandle_.find(vmHandle);
  if (found == portByHandle_.end()) return std::nullopt;
  return found->second;
}

// A null snoop removes the port's entry, and an unknown handle is ignored.
void VMNetSwitch::setDNSSnoop(int vmHandle, std::shared_ptr<DNSPortSnoop> snoop) {
  std::lock_guard guard(lock_);
  auto found = portByHandle_.find(vmHandle);
  if (found == portByHandle_.end()) return;
  if (snoop) {
    portDNSSnoop_[found->second] = std::move(snoop);
    // The policy may have been set before the snoop, so the resolver limit is applied here as well
    // as on a policy change; either order ends in the same state.
    restrictDNSSnoopLocked(found->second);
  } else {
    portDNSSnoop_.erase(found->second);
  }
}

// The caller holds lock_. It must run after a change to the port's policy or snoop, because it
// derives the trusted resolver from both tables as they stand.
void VMNetSwitch::restrictDNSSnoopLocked(PortID port) {
  auto snoop = portDNSSnoop_.find(port);
  if (snoop == portDNSSnoop_.end()) return;
  auto policy = portEgressPolicy_.find(port);
  const bool active = policy != portEgressPolicy_.end() && policy->second->isActive();
  // Names back allows only while a policy is active: then a resolver the
  // guest picked could tie any address to an allowed name.
  snoop->second->setTrustedResolver(active ? std::optional<IPv4>(gatewayIP_) : std::nullopt);
}

// The port set is replaced whole by a new immutable one, so snapshots already taken keep reading
// the old set. Without an interceptor the ports are dropped too.
void VMNetSwitch::setInterceptor(std::shared_ptr<VMNetTCPInterceptor> interceptor, std::set<std::uint16_t> ports) {
  std::lock_guard guard(lock_);
  if (!interceptor) ports.clear();
  interceptor_ = std::move(interceptor);
  interceptPorts_ = std::make_shared<const std::set<std::uint16_t>>(std::move(ports));
}

void VMNetSwitch::setEgressPolicy(std::optional<EgressPolicy> policy, int vmHandle) {
  auto port = portOfHandle(vmHandle);
  if (port) setEgressPolicyForPortID(std::move(policy), *port);
}

// An empty policy removes the port's entry. The shared copy is built before lock_ is taken, which
// keeps the critical section short.
void VMNetSwitch::setEgressPolicyForPortID(std::optional<EgressPolicy> policy, PortID portID) {
  std::shared_ptr<const EgressPolicy> stored;
  if (policy) stored = std::make_shared<const EgressPolicy>(std::move(*policy));
  std::lock_guard guard(lock_);
  if (stored) {
    portEgressPolicy_[portID] = std::move(stored);
  } else {
    portEgressPolicy_.erase(portID);
  }
  // Counts removals too. An attestation made under generation 1 no longer matches once this
  // reaches 2, so attestation() calls it stale and the flow's next segment goes back to the
  // identity gate.
  ++policyGeneration_[portID];
  // Without this, a destination reported under the old policy would stay silent until its window
  // ran out, and the new verdict would not be seen.
  std::erase_if(egressSeen_, [portID](const auto& entry) { return entry.first.portID == portID; });
  restrictDNSSnoopLocked(portID);
}

void VMNetSwitch::setQuarantined(bool quarantined, int vmHandle) {
  std::lock_guard guard(lock_);
  auto found = portByHandle_.find(vmHandle);
  if (found == portByHandle_.end()) return;
  if (quarantined) {
    quarantinedPorts_.insert(found->second);
  } else {
    quarantinedPorts_.erase(found->second);
  }
}

void VMNetSwitch::setInterceptDisabled(bool disabled, int vmHandle) {
  std::lock_guard guard(lock_);
  auto found = portByHandle_.find(vmHandle);
  if (found == portByHandle_.end()) return;
  if (disabled) {
    portInterceptDisabled_.insert(found->second);
  } else {
    portInterceptDisabled_.erase(found->second);
  }
}

// Gives 0 both for an unknown handle and for a port that has had nothing counted yet.
std::uint64_t VMNetSwitch::egressByteCount(int vmHandle) const {
  std::lock_guard guard(lock_);
  auto found = portByHandle_.find(vmHandle);
  if (found == portByHandle_.end()) return 0;
  auto count = egressByteCounts_.find(found->second);
  return count == egressByteCounts_.end() ? 0 : count->second;
}

VMNetSwitch::EgressTableSizes VMNetSwitch::egressTableSizes() const {
  std::lock_guard guard(lock_);
  return EgressTableSizes{egressSeen_.size(), attestedFlows_.size()};
}

// An empty gate removes the stored one; a policy that enforces binaries then refuses new
// connections outside the intercepted ports. The shared pointer lets handleEgress() take its own
// reference and call the gate after lock_ is released.
void VMNetSwitch::setIdentityGate(IdentityGate gate) {
  auto stored = gate ? std::make_shared<const IdentityGate>(std::move(gate)) : nullptr;
  std::lock_guard guard(lock_);
  identityGate_ = std::move(stored);
}

VMNetSwitch::IdentityGate VMNetSwitch::identityGate() const {
  std::lock_guard guard(lock_);
  return identityGate_ ? *identityGate_ : IdentityGate{};
}

// The caller holds lock_. The generation and the attestations must go together: if old entries
// outlived the counter, a restarted count could reach their number again and make them look
// current.
void VMNetSwitch::forgetEgressStateLocked(PortID port) {
  portProfileID_.erase(port);
  portEgressPolicy_.erase(port);
  portInterceptDisabled_.erase(port);
  quarantinedPorts_.erase(port);
  egressByteCounts_.erase(port);
  portDNSSnoop_.erase(port);
  policyGeneration_.erase(port);
  std::erase_if(egressSeen_, [port](const auto& entry) { return entry.first.portID == port; });
  std::erase_if(attestedFlows_, [port](const auto& entry) { return entry.first.portID == port; });
}

// --- resets ---

std::uint16_t VMNetSwitch::ipChecksum(std::span<const std::uint8_t> bytes) { return folded(onesSum(bytes, 0)); }

// Sums the pseudo-header (both addresses as 16-bit halves, the protocol, the TCP length) and then
// the segment. To fill in a checksum, its field must still be zero; over a finished segment the
// result is 0.
std::uint16_t VMNetSwitch::tcpChecksum(IPv4 source, IPv4 destination, std::span<const std::uint8_t> segment) {
  std::uint32_t sum = (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF);
  sum += kTCP;
  sum += static_cast<std::uint32_t>(segment.size());
  return folded(onesSum(segment, sum));
}

// Builds a 40-byte IPv4 packet without an Ethernet header, addressed as if the remote end had sent
// it. The frame must hold at least 12 bytes of TCP header; the callers make sure of 14.
std::vector<std::uint8_t> VMNetSwitch::buildTCPReset(std::span<const std::uint8_t> frame, bool established) {
  const std::size_t l4 = kEthernetHeaderSize + std::size_t{frame[14] & 0x0Fu} * 4;
  const IPv4 source = switchEgressBe32(frame, 30);       // the offending frame's destination
  const IPv4 destination = switchEgressBe32(frame, 26);  // the guest
  std::vector<std::uint8_t> reset(40, 0);
  reset[0] = 0x45;
  putBE16Frame(reset, 2, 40);
  reset[8] = 64;
  reset[9] = kTCP;
  put32(reset, 12, source);
  put32(reset, 16, destination);
  // The IP checksum comes after the other header fields are set, while its own two bytes are still
  // zero.
  putBE16Frame(reset, 10, ipChecksum(std::span(reset).first(20)));
  putBE16Frame(reset, 20, switchEgressBe16(frame, l4 + 2));
  putBE16Frame(reset, 22, switchEgressBe16(frame, l4));
  // For an established flow the reset takes the guest's acknowledgement number as its sequence.
  // For a SYN there is none, so it acknowledges the SYN, which counts as one: sequence 1000 is
  // answered with 1001, and 0xFFFFFFFF wraps to 0.
  if (established) {
    put32(reset, 24, switchEgressBe32(frame, l4 + 8));
  } else {
    put32(reset, 28, switchEgressBe32(frame, l4 + 4) + 1);
  }
  reset[32] = 0x50;
  reset[33] = established ? kRST : static_cast<std::uint8_t>(kRST | kACK);
  putBE16Frame(reset, 36, tcpChecksum(source, destination, std::span(reset).subspan(20)));
  return reset;
}

// --- header tests ---

bool VMNetSwitch::defersDenialToInterception(std::uint8_t proto, std::uint16_t, IPv4 dstIP, bool policyDefers,
                                             bool intercepted) {
  // Loopback, link-local and the unspecified address stay blocked: no host
  // name inside the connection can make them an allowed destination.
  return proto == kTCP && policyDefers && intercepted && (dstIP >> 24) != 127 && (dstIP >> 16) != 0xA9FE &&
         dstIP != 0;
}

// The destination occupies bytes 38 to 53, so a full 54 bytes are needed; a shorter frame counts
// as not global. Unique-local addresses such as fd12:: do count as global here.
bool VMNetSwitch::isGlobalUnicastV6Dst(std::span<const std::uint8_t> frame) {
  if (frame.size() < 54) return false;
  const std::uint8_t first = frame[38];
  if (first == 0xFF) return false;
  // FE80 to FEBF is the link-local range; other addresses starting with FE are treated as global.
  if (first == 0xFE) return !(frame[39] >= 0x80 && frame[39] <= 0xBF);
  // The range stops before byte 53, so the last byte is not looked at: both :: and ::1 are
  // rejected, while ::1:0 counts as global.
  if (first == 0) return std::any_of(frame.begin() + 39, frame.begin() + 53, [](std::uint8_t b) { return b != 0; });
  return true;
}

// Makes no subnet test itself; handleEgress() has already settled the /24. It needs just the four
// port bytes after the IP header, so a TCP segment cut off behind its ports still yields a tuple.
std::optional<VMNetSwitch::L4Tuple> VMNetSwitch::offSubnetL4(std::span<const std::uint8_t> frame) {
  if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00) return std::nullopt;
  const std::size_t ihl = std::size_t{frame[14] & 0x0Fu} * 4;
  if (ihl < 20 || frame.size() < kEthernetHeaderSize + ihl + 4) return std::nullopt;
  const std::uint8_t protocol = frame[23];
  if (protocol != kTCP && protocol != kUDP) return std::nullopt;
  // Rejects later fragments, which carry no ports. A first fragment with offset 0 would pass here,
  // but handleEgress() sorts out fragments before it calls.
  if ((switchEgressBe16(frame, 20) & 0x1FFF) != 0) return std::nullopt;
  return L4Tuple{protocol, switchEgressBe32(frame, 30), switchEgressBe16(frame, kEthernetHeaderSize + ihl + 2)};
}

// --- the stage ---

bool VMNetSwitch::handleEgress(PortID port, std::span<const std::uint8_t> frame, bool groupAddressed,
                               FrameOutbox* pending) {
  // True means the frame ends here, dropped or handed to the interceptor; false lets it go on
  // along the switch's normal path.
  const std::size_t length = frame.size();
  if (length < kEthernetHeaderSize) return false;
  const std::uint16_t etherType = switchEgressBe16(frame, 12);
  if (etherType != 0x0800 && etherType != 0x86DD) return false;
  IPv4 gateway;
  {
    std::lock_guard guard(lock_);
    // Tested before the profile and the gateway exceptions, so quarantine also stops DNS to the
    // gateway and ports without a profile. ARP has already left above. Nothing is reported.
    if (quarantinedPorts_.count(port)) return true;
    gateway = gatewayIP_;
  }

  if (etherType == 0x86DD) {
    if (groupAddressed || !isGlobalUnicastV6Dst(frame)) return false;
    Governance governance = portGovernance(port);
    if (!governance.pid) return false;
    if (!governance.inspected) return false;
    // The report holds a pointer to the names, so the empty list needs a lifetime of its own.
    static const std::vector<std::string> kNoNames;
    // The address field holds IPv4 only and stays 0. All IPv6 drops of a port therefore share one
    // key in fireEgress() and give one event per window.
    fireEgress(EgressReport{port, governance.pid, 0, &kNoNames, kIPv6Proto, 0, true, nullptr,
                            EgressPolicy::Proto::tcp, false, false, std::nullopt});
    return true;
  }

  // --- IPv4: header checks, the /24, accounting ---
  if (length < 34) return false;
  const std::size_t ihl = std::size_t{frame[14] & 0x0Fu} * 4;
  if (ihl < 20 || length < kEthernetHeaderSize + ihl) return false;
  const std::size_t l4 = kEthernetHeaderSize + ihl;
  const IPv4 destination = switchEgressBe32(frame, 30);
  const bool toGateway = destination == gateway;
  if ((destination ^ gateway) < 256 && (!toGateway || isGatewayService(frame, l4))) return false;

  Governance governance = portGovernance(port);
  if (!governance.pid) return false;
  const bool active = governance.policy && governance.policy->isActive();
  // Without an active policy the gateway and group-addressed frames keep
  // their old way: the gateway is part of the /24, group frames skip the stage.
  if ((toGateway || groupAddressed) && !active) return false;
  {
    // Counts the whole frame with its Ethernet header, and does so before the verdict, so denied
    // frames are included.
    std::lock_guard guard(lock_);
    egressByteCounts_[port] += length;
  }

  // Names matter only to a policy and to reports, which need one or inspection.
  std::vector<std::string> hostnames;
  if (governance.snoop && (governance.policy || governance.inspected)) {
    hostnames = governance.snoop->cache().names(destination, DNSSnoopCache::Clock::now());
  }

  const std::uint8_t protocol = frame[23];
  const bool fragment = (frame[20] & 0x3F) != 0 || frame[21] != 0;
  std::optional<L4Tuple> tuple;
  if (!fragment) tuple = offSubnetL4(frame);
  const std::uint16_t dport = tuple ? tuple->destinationPort : 0;

  // These are dropped even if the policy would allow them. The null policy in the report marks the
  // drop as one of inspection, not of a rule.
  if (governance.inspected && (fragment || (protocol == kUDP && tuple && dport == kQUICPort))) {
    fireEgress(EgressReport{port, governance.pid, destination, &hostnames, protocol, dport, true, nullptr,
                            EgressPolicy::Proto::udp, false, false, std::nullopt});
    return true;
  }
  // Other IP protocols are judged as UDP to port 0 under an active policy, so
  // that a deny covers them too; otherwise they pass like malformed frames.
  const bool otherProtocol = !fragment && protocol != kTCP && protocol != kUDP;
  // What passes here has no readable ports, or is another protocol without an active policy.
  if (!tuple && !(otherProtocol && active)) return false;

  const bool isTCP = protocol == kTCP;
  const EgressPolicy::Proto ep = isTCP ? EgressPolicy::Proto::tcp : EgressPolicy::Proto::udp;
  const TimePoint decidedAt = now();

  EgressPolicy::Verdict verdict = EgressPolicy::Verdict::allow;
  if (governance.policy) {
    verdict = governance.policy->verdict(destination, hostnames, ep, dport, std::nullopt, policySeconds(decidedAt));
  }

  // The advisor and denials the interceptor can settle by host name.
  const bool intercepted = isTCP && governance.intercepts(dport);
  const bool sandbox = governance.policy && governance.policy->vizaRovav();
  // The advisor is opened over a denial, but only with vizaRovav() and an interceptor present.
  // Whether the frame then goes to the interceptor or out depends on port 80 being intercepted.
  if (isTCP && destination == EgressPolicy::advisorAddress && dport == kAdvisorPort && sandbox &&
      governance.interceptor) {
    verdict = EgressPolicy::Verdict::allow;
  } else if (verdict == EgressPolicy::Verdict::deny && isTCP && governance.interceptor) {
    // Turning the denial into an allow is not a free pass: it requires an intercepted port, and
    // such a flow skips the identity gate and ends at the hand-off below.
    const bool covers = governance.policy && governance.policy->defersToInterception(dport);
    if (defersDenialToInterception(kTCP, dport, destination, covers, intercepted)) {
      verdict = EgressPolicy::Verdict::allow;
    }
  }

  // Fourteen bytes reach just past the flags byte. A shorter segment is judged by its ports alone
  // and, if denied, dropped without a reset.
  const bool headerPresent = isTCP && length >= l4 + 14;
  const std::uint8_t flags = headerPresent ? frame[l4 + 13] : 0;
  const bool pureSYN = headerPresent && (flags & (kSYN | kRST | kACK)) == kSYN;
  const bool synWithoutACK = headerPresent && !(flags & kRST) && (flags & (kSYN | kACK)) == kSYN;
  std::optional<std::string> exe;

  // The identity of the process behind a TCP flow the interceptor does not own.
  if (isTCP && governance.policy && governance.policy->enforceBinaries && !intercepted) {
    const AttestedFlow flow{port, switchEgressBe16(frame, l4), destination, dport};
    Attestation state = Attestation::unattested;
    // A SYN starts a new connection, so an attestation left from an earlier one with the same
    // ports must not vouch for it.
    if (pureSYN) {
      forgetAttested(flow);
    } else {
      state = attestation(flow);
    }
    // The gate is asked for new connections and for flows attested under an older policy. A later
    // segment of an unattested flow keeps the verdict of the rules.
    if (synWithoutACK || state == Attestation::stale) {
      std::shared_ptr<const IdentityGate> gate;
      {
        std::lock_guard guard(lock_);
        gate = identityGate_;
      }
      // Without a gate the flow is refused, not let through. A SYN is answered with a reset; a
      // stale flow's segment is dropped without one.
      if (!gate) {
        fireEgress(EgressReport{port, governance.pid, destination, &hostnames, kTCP, dport, true,
                                governance.policy.get(), ep, false, false, std::nullopt});
        if (pureSYN) injectIPToPort(port, buildTCPReset(frame, false));
        return true;
      }
      // A later segment does not show the initial sequence number, so it comes from the stale
      // entry, which still holds it.
      std::optional<std::uint32_t> isn = pureSYN ? std::optional<std::uint32_t>(switchEgressBe32(frame, l4 + 4)) : attestedISN(flow);
      if (pending) pending->flush();
      auto decided = (*gate)(*governance.pid, flow.sport, destination, dport, isn, hostnames, *governance.policy);
      // No answer is neither allow nor deny: the frame is dropped without reset, event or
      // attestation, and a retransmitted SYN asks the gate again.
      if (!decided) return true;
      // A denial leaves a stale entry in the table, so the next segment can still hand its
      // sequence number to the gate.
      if (decided->verdict == EgressPolicy::Verdict::deny) {
        verdict = EgressPolicy::Verdict::deny;
        exe = decided->exe;
      } else {
        rememberAttested(flow, isn);
        verdict = EgressPolicy::Verdict::allow;
      }
    } else if (state == Attestation::attested) {
      // An attestation outranks the rules: a flow the gate allowed passes even where the policy
      // alone would deny it.
      verdict = EgressPolicy::Verdict::allow;
    }
  }

  if (verdict == EgressPolicy::Verdict::deny) {
    const bool midFlow = headerPresent && !pureSYN;
    fireEgress(EgressReport{port, governance.pid, destination, &hostnames, protocol, dport, true,
                            governance.policy.get(), ep, midFlow, false, exe});
    // A segment carrying RST, or neither SYN nor ACK (a FIN alone), gets no reset.
    if (headerPresent && !(flags & kRST)) {
      if (synWithoutACK) {
        injectIPToPort(port, buildTCPReset(frame, false));
      } else if (flags & kACK) {
        injectIPToPort(port, buildTCPReset(frame, true));
        // The interceptor is told as well as the guest, since the flow is on one of its ports.
        // intercepted implies that the pointer is set.
        if (intercepted) governance.interceptor->flowDenied(port, frame.subspan(kEthernetHeaderSize));
      }
    }
    return true;
  }

  if (governance.policy && governance.policy->reportsAllowed()) {
    fireEgress(EgressReport{port, governance.pid, destination, &hostnames, protocol, dport, false,
                            governance.policy.get(), ep, false, synWithoutACK, std::nullopt});
  }
  if (intercepted) {
    governance.interceptor->interceptPacket(port, governance.pid, frame.subspan(kEthernetHeaderSize));
    return true;
  }
  return false;
}

// --- events ---

std::size_t VMNetSwitch::EgressKeyHash::operator()(const EgressKey& key) const {
  std::size_t seed = std::hash<int>{}(key.portID);
  hashInto(seed, std::hash<std::string>{}(key.name));
  hashInto(seed, key.dstIP);
  hashInto(seed, std::size_t{key.dstPort} << 16 | key.proto);
  if (key.exe) hashInto(seed, std::hash<std::string>{}(*key.exe));
  return seed;
}

// Clearing the seen keys makes a new observer hear of destinations already reported to the old
// one. The atomic flag mirrors the pointer so that fireEgress() can leave early without lock_.
void VMNetSwitch::setEgressObserver(EgressObserver observer) {
  auto stored = observer ? std::make_shared<const EgressObserver>(std::move(observer)) : nullptr;
  std::lock_guard guard(lock_);
  egressObserver_ = std::move(stored);
  hasEgressObserver_.store(egressObserver_ != nullptr, std::memory_order_release);
  egressSeen_.clear();
}

void VMNetSwitch::fireEgress(const EgressReport& report) {
  // Without an observer nothing is reported or remembered: passing frames
  // leave here without taking the lock.
  if (!hasEgressObserver_.load(std::memory_order_acquire)) return;
  const std::vector<std::string>& hostnames = *report.hostnames;
  EgressKey key;
  key.portID = report.portID;
  // With a name known, the address is left out of the key, so several addresses of one host share
  // a report.
  if (!hostnames.empty()) key.name = hostnames.front();
  key.dstIP = key.name.empty() ? report.dstIP : 0;
  key.dstPort = report.port;
  // The protocol fits in eight bits, which leaves room for the flags above it: a denied mid-flow
  // TCP segment gives 0x306, apart from a denied SYN at 0x106.
  key.proto = static_cast<std::uint16_t>(report.proto | (report.denied ? 0x100 : 0) | (report.midFlow ? 0x200 : 0));
  if (report.denied) key.exe = report.exe;

  std::shared_ptr<const EgressObserver> observer;
  TimePoint at;
  bool repeat = false;
  {
    std::lock_guard guard(lock_);
    // The observer may have been removed since the flag was read.
    if (!egressObserver_) return;
    observer = egressObserver_;
    at = now();
    auto seen = egressSeen_.find(key);
    // A denial or a later packet inside the window is silent; a new allowed connection is passed
    // on as a repeat. Neither renews the stored time, so the window runs from the first report.
    if (seen != egressSeen_.end() && at - seen->second < kEgressReportWindow) {
      if (report.denied || !report.newConnection) return;
      repeat = true;
    } else {
      // Pruning scans the whole table, so it runs at most once a second and only above the
      // threshold.
      if (egressSeen_.size() > kEgressSeenPruneThreshold &&
          (!egressSeenPruned_ || at - *egressSeenPruned_ >= std::chrono::seconds(1))) {
        std::erase_if(egressSeen_, [at](const auto& entry) { return at - entry.second >= kEgressReportWindow; });
        egressSeenPruned_ = at;
      }
      // The last resort when pruning freed too little. As it comes before the insert, the table
      // holds at most kEgressSeenLimit + 1 keys.
      if (egressSeen_.size() > kEgressSeenLimit) egressSeen_.clear();
      egressSeen_[key] = at;
    }
  }

  EgressEvent event;
  event.profileID = report.profileID;
  event.dstIP = report.dstIP;
  event.hostnames = hostnames;
  event.proto = report.proto;
  event.port = report.port;
  event.denied = !repeat && report.denied;
  event.byPolicy = report.policy != nullptr;
  event.midFlow = !repeat && report.midFlow;
  event.isRepeat = repeat;
  if (!repeat && report.denied) event.exe = report.exe;
  // If no rule matches and the default decided, the event carries no rule text.
  if (report.policy) {
    const EgressPolicy::Rule* rule =
        report.policy->firstMatch(report.dstIP, hostnames, report.ep, report.port, policySeconds(at));
    if (rule) event.rule = rule->text();
  }
  (*observer)(event);
}

// --- attestations ---

std::size_t VMNetSwitch::AttestedFlowHash::operator()(const AttestedFlow& flow) const {
  std::size_t seed = std::hash<int>{}(flow.portID);
  hashInto(seed, flow.dstIP);
  hashInto(seed, std::size_t{flow.sport} << 16 | flow.dport);
  return seed;
}

// A port without a generation entry counts as generation 0, here and in rememberAttested().
// Confirming a flow renews its time, which keeps busy flows when the table is halved; a stale one
// is not renewed.
VMNetSwitch::Attestation VMNetSwitch::attestation(const AttestedFlow& flow) {
  std::lock_guard guard(lock_);
  auto entry = attestedFlows_.find(flow);
  if (entry == attestedFlows_.end()) return Attestation::unattested;
  auto generation = policyGeneration_.find(flow.portID);
  if (entry->second.generation != (generation == policyGeneration_.end() ? 0 : generation->second)) {
    return Attestation::stale;
  }
  entry->second.at = now();
  return Attestation::attested;
}

std::optional<std::uint32_t> VMNetSwitch::attestedISN(const AttestedFlow& flow) const {
  std::lock_guard guard(lock_);
  auto entry = attestedFlows_.find(flow);
  if (entry == attestedFlows_.end()) return std::nullopt;
  return entry->second.isn;
}

// Replaces an existing entry, which is how a stale flow becomes current again.
void VMNetSwitch::rememberAttested(const AttestedFlow& flow, std::optional<std::uint32_t> isn) {
  std::lock_guard guard(lock_);
  auto generation = policyGeneration_.find(flow.portID);
  attestedFlows_[flow] = AttestedEntry{now(), generation == policyGeneration_.end() ? 0 : generation->second, isn};
  if (attestedFlows_.size() <= kAttestedFlowLimit) return;
  // Keep the more recently made or confirmed half.
  std::vector<TimePoint> times;
  times.reserve(attestedFlows_.size());
  for (const auto& [key, entry] : attestedFlows_) times.push_back(entry.at);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const TimePoint cutoff = *middle;
  // Entries as old as the median go too. Of five made at times 1 to 5 the cutoff is 3, and 4 and 5
  // stay; if all share one time, the table is emptied.
  std::erase_if(attestedFlows_, [cutoff](const auto& entry) { return entry.second.at <= cutoff; });
}

void VMNetSwitch::forgetAttested(const AttestedFlow& flow) {
  std::lock_guard guard(lock_);
  attestedFlows_.erase(flow);
}

}  // namespace halcyte
