#pragma once

// The user-space Ethernet switch that joins the NAT-mode VMs to the outside
// network. Every VM gets a port: a datagram socketpair, one end kept by the
// switch, the other handed to the caller (QEMU's network device, or the VM's
// frame filter). Every port also gets a NAT uplink of its own (passt by
// default), started when the port attaches and stopped when it detaches:
// passt serves exactly one guest (one MAC, one address), so a shared uplink
// would hand one VM's replies to another. The switch learns source MACs,
// answers DHCP itself, passes unicast frames through its egress stage
// (switch_egress.cpp) and forwards everything else under one rule: peers see
// each other only when `bridgePeers` is on, and a port's outward frames go to
// its own uplink only, whose frames reach that port only.
//
// Isolation: a port is bound to the MAC address the pool assigned it. Frames
// from the port with any other source MAC are dropped, a port's MAC is never
// moved to another port or to an uplink, and DHCP serves a port only for its
// own MAC, so a guest cannot take, release or exhaust other VMs' addresses.
// A port's address is leased when it attaches, and its uplink is told that
// address (passt would otherwise answer the guest's duplicate-address probe).
//
// Threads: each port has a reader thread of its own, and so has each uplink;
// the public operations may be called from any thread. A reader takes the
// frames that have arrived in one batch (up to kFrameBatch, never waiting for
// more than the first), switches each of them as before, and sends what the
// batch produced with one call per destination, each destination's frames in
// arrival order. `lock_` guards the
// tables and is never held while writing to a socket, looking up DNS names
// or calling the interceptor, the identity gate or the egress observer. A
// port's `uplinkMutex` serialises replacing or stopping its uplink; it is
// never taken while `lock_` is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/uuid.h"
#include "Platform/net/datagram_socket_interface.h"
#include "Platform/net/packet_interface.h"
#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/network/dhcp_server.h"
#include "SandboxEngine/network/egress_event.h"
#include "SandboxEngine/network/frame_outbox.h"
#include "SandboxEngine/network/vmnet_tcp_interceptor.h"
#include "SandboxEngine/network/vmnet_subnet.h"

namespace halcyte {

class DNSPortSnoop;
class UserDefaults;

class VMNetSwitch {
 public:
  using MAC = std::uint64_t;   // six bytes in wire order in the low 48 bits
  using IPv4 = std::uint32_t;  // first octet most significant
  using PortID = int;

  static constexpr PortID kUplinkPort = -1;
  static constexpr MAC dhcpServerMAC = DHCPServer::kServerMAC;
  static constexpr const char* subnetBase172DefaultsKey = "vmnet.switch.subnetBase172";
  // Read buffer size until the uplink tells its own maximum.
  static constexpr std::size_t kDefaultMaxPacketSize = 1600;
  // The guest's DevTools forwarder listens here; its frames are never flooded.
  static constexpr std::uint16_t kDevToolsForwarderPort = 9223;
  // The MTU told to guests without a "vm.mtu" setting.
  static constexpr int kDefaultGuestMTU = 1280;
  // The most frames a reader takes per system call: a burst moves in a few
  // calls, and the first frame of a full batch waits only while the rest are
  // switched (microseconds).
  static constexpr std::size_t kFrameBatch = 32;

  enum class SubnetStrategy { classC192, randomClassB172 };

  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  // What the identity gate answers for a new TCP connection: a verdict and
  // the guest executable behind the connection, when it knows it.
  struct IdentityGateResult {
    EgressPolicy::Verdict verdict = EgressPolicy::Verdict::deny;
    std::optional<std::string> exe;
  };
  // Decides a TCP connection by the identity of the guest process behind it:
  // (profile, source port, destination, destination port, the SYN's sequence
  // number when known, the destination's host names, the port's policy).
  // Called from any port's reader thread without the switch's lock; no result
  // drops the segment silently.
  using IdentityGate = std::function<std::optional<IdentityGateResult>(
      const UUID& profileID, std::uint16_t sourcePort, IPv4 destination, std::uint16_t destinationPort,
      std::optional<std::uint32_t> isn, const std::vector<std::string>& hostnames, const EgressPolicy& policy)>;
  // Receives egress events, from any port's reader thread, concurrently for
  // different ports; it runs on the frame path and must return quickly.
  using EgressObserver = std::function<void(const EgressEvent&)>;

  // The transport tuple of an unfragmented IPv4 TCP or UDP packet.
  struct L4Tuple {
    std::uint8_t protocol = 0;
    IPv4 destination = 0;
    std::uint16_t destinationPort = 0;
  };

  static constexpr std::chrono::seconds kEgressReportWindow{60};
  static constexpr std::size_t kEgressSeenPruneThreshold = 8192;
  static constexpr std::size_t kEgressSeenLimit = 32768;
  static constexpr std::size_t kAttestedFlowLimit = 8192;

  // What an uplink is made for: one port, its guest's MAC and address.
  struct UplinkRequest {
    VmnetSubnet subnet;
    PortID port = 0;
    MAC guestMAC = 0;
    IPv4 guestAddress = 0;  // the port's lease; the pool's first address while it has none
  };
  // Makes a port's uplink (at attach, and again at a restart or when the
  // port's address changes). A failure text goes to the log.
  using UplinkFactory = std::function<Result<std::unique_ptr<PacketInterface>, std::string>(const UplinkRequest&)>;

  struct Environment {
    UplinkFactory makeUplink;                                    // default: passt, one per port
    std::function<std::set<std::uint8_t>()> hostClassCOctets;    // default: the host's interfaces
    std::function<std::set<std::uint32_t>()> host172Networks;    // default: the host's interfaces
    UserDefaults* defaults = nullptr;                            // default: UserDefaults::standard()
    std::function<TimePoint()> clock;                            // default: the system clock
  };

  // Frames the switch refused, by reason.
  struct Counters {
    std::uint64_t runtFrames = 0;       // shorter than an Ethernet header
    std::uint64_t truncatedFrames = 0;  // larger than the uplink carries
    std::uint64_t spoofedFrames = 0;    // a source MAC other than the port's own
    std::uint64_t malformedDHCP = 0;    // unreadable requests, or for another MAC
    std::uint64_t dhcpPoolExhausted = 0;
  };

  // The process-wide switch with the default environment; creating it starts nothing.
  static VMNetSwitch& shared();

  VMNetSwitch();
  explicit VMNetSwitch(Environment environment);
  // Detaches every port, which stops its uplink.
  ~VMNetSwitch();
  VMNetSwitch(const VMNetSwitch&) = delete;
  VMNetSwitch& operator=(const VMNetSwitch&) = delete;

  // Settings that take effect only before the switch starts.
  void configure(bool ascendingSubnet, bool bridgePeers, std::optional<std::uint8_t> pinnedOctet);
  void setSubnetStrategy(SubnetStrategy strategy);
  void enablePersistentLeases(std::filesystem::path file);

  // Chooses the subnet and opens the lease database if not done yet (the
  // uplinks start with their ports). Always true.
  bool startIfNeeded();

  // Creates a port bound to `assignedMAC`, leases its address, starts its
  // uplink and returns the VM's end of its socketpair (owned by the switch
  // until detachPort). Nothing when the uplink cannot start, the socketpair
  // fails, or the MAC is already attached. A first attach whose uplink fails
  // leaves the switch unstarted, so the next one chooses the subnet anew.
  std::optional<int> attachPort(MAC assignedMAC, std::optional<UUID> profileID = std::nullopt,
                                std::optional<EgressPolicy> egressPolicy = std::nullopt,
                                bool interceptDisabled = false);
  // Removes the port of `vmHandle` and everything keyed by it, ends its reader,
  // stops and reaps its uplink and closes both ends. With `releaseLease` also
  // forgets its DHCP lease. A handle that is not attached is ignored.
  void detachPort(int vmHandle, bool releaseLease);

  // --- repair ---
  // Replaces every port's uplink with a fresh one; the ports stay attached.
  // A port whose new uplink cannot start keeps its old one, and the error
  // names it.
  Result<void, std::string> restartUplinks();
  // Forgets the in-memory leases of MACs that no port holds (reservations and
  // the database stay). Each attached port keeps its bound address, so no two
  // attached guests can ever be given one address.
  void resetDHCP();

  // Nothing until started.
  std::optional<VmnetSubnet> subnet() const;

  // --- egress governance (switch_egress.cpp) ---
  // Frames from a VM to its own /24 pass the stage unjudged, except that a
  // port with an active policy reaches the gateway unjudged only for DNS (UDP
  // and TCP 53) and DHCP (UDP 67); the rest of the /24 stays under the peer
  // rules. Other IPv4 is judged per segment with the port's policy, IPv6 to
  // global addresses never leaves an inspected port.

  // The DNS answers of the port's own lookups, which give the stage its host
  // names (the port's NetworkFilter fills it). A port without one has none.
  // While the port has an active policy the snoop learns only from the
  // gateway's resolver. A handle that is not attached: nothing.
  void setDNSSnoop(int vmHandle, std::shared_ptr<DNSPortSnoop> snoop);
  // With no interceptor the port set is empty whatever is passed.
  void setInterceptor(std::shared_ptr<VMNetTCPInterceptor> interceptor, std::set<std::uint16_t> ports);
  void setEgressPolicy(std::optional<EgressPolicy> policy, int vmHandle);
  // Every call starts a new policy generation for the port: its attestations
  // go stale and its reports start afresh. The port need not be attached.
  void setEgressPolicyForPortID(std::optional<EgressPolicy> policy, PortID portID);
  void setQuarantined(bool quarantined, int vmHandle);
  void setInterceptDisabled(bool disabled, int vmHandle);
  // Bytes of governed off-subnet IPv4 frames the port sent (wrapping).
  std::uint64_t egressByteCount(int vmHandle) const;
  void setIdentityGate(IdentityGate gate);
  IdentityGate identityGate() const;
  // Replaces the observer and forgets what was reported.
  void setEgressObserver(EgressObserver observer);
  // Sends an IPv4 packet into the VM on `portID`, from the switch's MAC to
  // the MAC seen on the port; nothing when the port is gone or has sent nothing.
  void injectIPToPort(PortID portID, std::span<const std::uint8_t> ipPacket);
  // Entries of the report de-duplication and attestation tables, for diagnostics.
  struct EgressTableSizes {
    std::size_t reported = 0;
    std::size_t attested = 0;
  };
  EgressTableSizes egressTableSizes() const;

  static bool defersDenialToInterception(std::uint8_t proto, std::uint16_t dport, IPv4 dstIP, bool policyDefers,
                                         bool intercepted);
  // Header tests on whole Ethernet frames.
  static bool isGlobalUnicastV6Dst(std::span<const std::uint8_t> frame);
  static std::optional<L4Tuple> offSubnetL4(std::span<const std::uint8_t> frame);
  // The 40-byte IPv4 reset that answers the TCP segment of `frame` (whose TCP
  // header the caller knows to be present) as if from its destination.
  static std::vector<std::uint8_t> buildTCPReset(std::span<const std::uint8_t> frame, bool established);
  static std::uint16_t ipChecksum(std::span<const std::uint8_t> bytes);
  static std::uint16_t tcpChecksum(IPv4 source, IPv4 destination, std::span<const std::uint8_t> segment);

  // With peers bridged, only `clientMAC` may reach `browserMAC`'s DevTools forwarder.
  void allowCDPPeer(std::string_view browserMAC, std::string_view clientMAC);
  void clearCDPPeer(std::string_view browserMAC);

  void reserveIPs(const std::set<IPv4>& addresses);
  void unreserveIPs(const std::set<IPv4>& addresses);
  // The in-memory lease of a MAC as dotted text (the database is not consulted).
  std::optional<std::string> leasedIP(std::string_view mac) const;

  // The interface MTU told to guests: the "vm.mtu" setting (576 to 9000),
  // never above what the uplink carries.
  int advertisedMTU() const;
  Counters counters() const;
  std::size_t portCount() const;

  static std::string ipString(IPv4 address);
  static std::optional<IPv4> parseIPv4(std::string_view text);
  // "aa:bb:cc:dd:ee:ff" (either case; empty pieces dropped) to a MAC.
  static std::optional<MAC> packMAC(std::string_view text);

  // --- subnet choice ---
  static std::uint8_t selectOctet(bool ascending, std::optional<std::uint8_t> pinned,
                                  const std::set<std::uint8_t>& used);
  static bool isEligible172(IPv4 base, const std::set<IPv4>& hostUsed);
  static IPv4 randomEligible172(const std::set<IPv4>& hostUsed);
  static IPv4 persistedRandom172Base(const std::set<IPv4>& hostUsed, UserDefaults& defaults);
  static IPv4 ensureRandom172Base(UserDefaults& defaults);
  static IPv4 rerollRandom172Base(UserDefaults& defaults);
  static std::optional<std::string> savedRandom172BaseString(const UserDefaults& defaults);

  // The frame paths for one frame, as the port readers and the uplink
  // readers run them on each frame of a batch; the frame is sent on before
  // the call returns. Public so that the fuzzer can drive them synchronously.
  void handleFromVM(PortID port, std::span<const std::uint8_t> frame);
  void handleFromUplink(PortID port, std::span<const std::uint8_t> frame);

  static bool isDevToolsForwarderFrame(std::span<const std::uint8_t> frame);

 private:
  struct Port;

  // A port's governance, read together under lock_.
  struct Governance {
    std::optional<UUID> pid;
    std::shared_ptr<const EgressPolicy> policy;
    std::shared_ptr<VMNetTCPInterceptor> interceptor;  // none for a port that opted out
    std::shared_ptr<const std::set<std::uint16_t>> interceptPorts;
    std::shared_ptr<DNSPortSnoop> snoop;  // the port's DNS answers, if handed over
    bool inspected = false;
    // The interceptor takes TCP to `port`: the switch's ports and, with a
    // policy, its inspected ports.
    bool intercepts(std::uint16_t port) const;
  };
  struct EgressKey {
    PortID portID = 0;
    std::string name;
    IPv4 dstIP = 0;
    std::uint16_t dstPort = 0;
    std::uint16_t proto = 0;  // the protocol, with a flag each for denied and mid-flow
    std::optional<std::string> exe;
    bool operator==(const EgressKey&) const = default;
  };
  struct EgressKeyHash {
    std::size_t operator()(const EgressKey& key) const;
  };
  // A TCP flow of one port: the guest's source port and the destination.
  struct AttestedFlow {
    PortID portID = 0;
    std::uint16_t sport = 0;
    IPv4 dstIP = 0;
    std::uint16_t dport = 0;
    bool operator==(const AttestedFlow&) const = default;
  };
  // What the attestation table says of a flow.
  enum class Attestation { attested, stale, unattested };

  struct AttestedFlowHash {
    std::size_t operator()(const AttestedFlow& flow) const;
  };
  struct AttestedEntry {
    TimePoint at;
    std::uint64_t generation = 0;
    std::optional<std::uint32_t> isn;
  };
  // One decision to report.
  struct EgressReport {
    PortID portID = 0;
    std::optional<UUID> profileID;
    IPv4 dstIP = 0;
    const std::vector<std::string>* hostnames = nullptr;
    std::uint8_t proto = 0;
    std::uint16_t port = 0;
    bool denied = false;
    const EgressPolicy* policy = nullptr;
    EgressPolicy::Proto ep = EgressPolicy::Proto::tcp;
    bool midFlow = false;
    bool newConnection = false;
    std::optional<std::string> exe;
  };

  // The stage: true when the frame is consumed (dropped or intercepted).
  // A group-addressed frame is judged only from a port with an active policy.
  // `pending` (the reader's outbox) is sent before the identity gate is asked,
  // so that the frames ahead of this one do not wait for its answer.
  bool handleEgress(PortID port, std::span<const std::uint8_t> frame, bool groupAddressed,
                    FrameOutbox* pending = nullptr);
  Governance portGovernance(PortID port) const;
  void fireEgress(const EgressReport& report);
  Attestation attestation(const AttestedFlow& flow);
  std::optional<std::uint32_t> attestedISN(const AttestedFlow& flow) const;
  void rememberAttested(const AttestedFlow& flow, std::optional<std::uint32_t> isn);
  void forgetAttested(const AttestedFlow& flow);
  void forgetEgressStateLocked(PortID port);        // lock_ held: at detach
  void restrictDNSSnoopLocked(PortID port);          // lock_ held
  std::optional<PortID> portOfHandle(int vmHandle) const;
  TimePoint now() const { return environment_.clock(); }

  void startLocked();    // lock_ held
  void unstartLocked();  // lock_ held: undoes a start no uplink came of
  VmnetSubnet subnetLocked() const;
  IPv4 chooseSubnetBase();
  void startReaders(const std::shared_ptr<Port>& port);  // lock_ held
  void portReadLoop(std::shared_ptr<Port> port);
  void uplinkReadLoop(PortID port, std::shared_ptr<PacketInterface> uplink);
  // port->uplinkMutex held, lock_ not held.
  Result<void, std::string> replaceUplinkLocked(const std::shared_ptr<Port>& port, IPv4 guestAddress);
  // One frame of a reader's batch: what it sends on is queued in `outbox`.
  void routeFromVM(PortID port, std::span<const std::uint8_t> frame, FrameOutbox& outbox);
  void routeFromUplink(PortID port, std::span<const std::uint8_t> frame, FrameOutbox& outbox);
  void handleDHCP(const std::shared_ptr<Port>& port, std::span<const std::uint8_t> frame);
  // lock_ held: queues `frame` for every other port.
  void queueToOtherPorts(PortID except, std::span<const std::uint8_t> frame, FrameOutbox& outbox) const;
  UserDefaults& defaults() const;

  Environment environment_;

  mutable std::mutex lock_;
  std::map<PortID, std::shared_ptr<Port>> ports_;
  std::unordered_map<int, PortID> portByHandle_;
  std::unordered_map<MAC, PortID> macTable_;
  std::unordered_map<MAC, PortID> portByAssignedMAC_;
  PortID nextPortID_ = 0;
  std::size_t maxPacketSize_ = kDefaultMaxPacketSize;
  bool maxPacketSizeKnown_ = false;  // set by the first uplink
  bool started_ = false;
  bool ascendingSubnet_ = false;
  bool bridgePeers_ = true;
  std::optional<std::uint8_t> pinnedOctet_;
  SubnetStrategy subnetStrategy_ = SubnetStrategy::classC192;
  IPv4 gatewayIP_ = 0xC0A84001;  // 192.168.64.1
  IPv4 subnetMask_ = 0xFFFFFF00;
  IPv4 dhcpPoolStart_ = 0xC0A84002;
  IPv4 dhcpPoolEnd_ = 0xC0A840FE;
  DHCPLeaseTable leases_;
  std::optional<std::filesystem::path> leaseStoreURL_;

  // Egress governance, all under lock_ (see switch_egress.cpp).
  std::shared_ptr<VMNetTCPInterceptor> interceptor_;
  std::shared_ptr<const std::set<std::uint16_t>> interceptPorts_ = std::make_shared<const std::set<std::uint16_t>>();
  std::unordered_map<PortID, UUID> portProfileID_;
  std::unordered_map<PortID, std::shared_ptr<const EgressPolicy>> portEgressPolicy_;
  std::unordered_set<PortID> portInterceptDisabled_;
  std::unordered_set<PortID> quarantinedPorts_;
  std::unordered_map<PortID, std::uint64_t> egressByteCounts_;
  std::unordered_map<PortID, std::shared_ptr<DNSPortSnoop>> portDNSSnoop_;
  std::shared_ptr<const IdentityGate> identityGate_;
  std::shared_ptr<const EgressObserver> egressObserver_;
  std::atomic<bool> hasEgressObserver_{false};  // lets passing frames skip the lock without an observer
  std::unordered_map<EgressKey, TimePoint, EgressKeyHash> egressSeen_;
  std::optional<TimePoint> egressSeenPruned_;  // none: never
  std::unordered_map<AttestedFlow, AttestedEntry, AttestedFlowHash> attestedFlows_;
  std::unordered_map<PortID, std::uint64_t> policyGeneration_;

  mutable std::mutex cdpLock_;
  std::unordered_map<MAC, MAC> cdpAllow_;

  struct AtomicCounters {
    std::atomic<std::uint64_t> runtFrames{0}, truncatedFrames{0}, spoofedFrames{0}, malformedDHCP{0},
        dhcpPoolExhausted{0};
  };
  mutable AtomicCounters counters_;
};

}  // namespace halcyte
