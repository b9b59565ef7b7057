/*
 * Builds the network attachment for a VM: each variant makes a NetworkFilter and hands it to
 * wrap(), which turns it into a FilterAttachment. The variants differ in what they pass to the
 * filter: a port of the shared switch, a private subnet or a host interface name. A null result
 * means that no attachment could be made.
 */
#include "SandboxEngine/vm/switch_network_provider.h"

#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/network/network_filter.h"
#include "SandboxEngine/network/network_identity.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "SandboxEngine/vm/filter_attachment.h"

namespace halcyte {
namespace {

// Passes a failed filter creation on as null, so callers never get an attachment with no filter
// behind it.
std::shared_ptr<VMNetworkAttachment> wrap(std::unique_ptr<NetworkFilter> filter) {
  if (!filter) return nullptr;
  return std::make_shared<FilterAttachment>(std::move(filter));
}

HostNetworkInfo hostOrOffline() { return HostNetworkInfo::detect().value_or(HostNetworkInfo::offline()); }

}  // namespace

bool SwitchNetworkProvider::hostNetworkAvailable() { return HostNetworkInfo::detect().has_value(); }

// One flag drives two opposite switch settings: isolatePeers = true gives ascending subnets and no
// peer bridging, false gives the reverse.
void SwitchNetworkProvider::prepareSwitch(bool isolatePeers, std::optional<std::uint8_t> pinnedOctet) {
  switch_.configure(/*ascendingSubnet=*/isolatePeers, /*bridgePeers=*/!isolatePeers, pinnedOctet);
}

std::shared_ptr<VMNetworkAttachment> SwitchNetworkProvider::switchAttachment(const std::string& macAddress) {
  // The MAC is parsed before a port is taken, so a malformed address leaves no port behind.
  auto mac = VMNetSwitch::packMAC(macAddress);
  if (!mac) return nullptr;
  auto handle = switch_.attachPort(*mac);
  if (!handle) return nullptr;
  auto filter = NetworkFilter::create(hostOrOffline(), {}, std::nullopt, std::nullopt,
                                      NetworkFilter::SwitchPort{&switch_, *handle});
  // A filter that cannot start has detached the port itself: detaching the
  // handle again could hit another VM's port that took the number meanwhile.
  if (!filter) return nullptr;
  // The port's verdicts and reports name hosts from this VM's own lookups.
  switch_.setDNSSnoop(*handle, filter->dnsSnoop());
  // Moves the filter away, so the DNS snoop has to be read from it before this.
  return wrap(std::move(filter));
}

std::shared_ptr<VMNetworkAttachment> SwitchNetworkProvider::privateAttachment(const std::string&) {
  // Detected once, so the filter's host details and the subnet choice rest on the same snapshot,
  // even when it is empty.
  auto host = HostNetworkInfo::detect();
  return wrap(NetworkFilter::create(host.value_or(HostNetworkInfo::offline()), {}, std::nullopt,
                                    NetworkIdentity::stableSubnet(host), std::nullopt));
}

std::shared_ptr<VMNetworkAttachment> SwitchNetworkProvider::bridgedAttachment(const std::string& interfaceName,
                                                                              const std::string&) {
  auto host = HostNetworkInfo::detect();
  // Unlike the other two attachments, a bridge has no offline fallback.
  if (!host) return nullptr;
  return wrap(NetworkFilter::create(*host, {}, interfaceName, std::nullopt, std::nullopt));
}

}  // namespace halcyte
