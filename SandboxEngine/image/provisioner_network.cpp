/*
 * Picks a network for a VM by trying attachments in a fixed order and wrapping the first that
 * works. The provider makes the attachments, while makeProvisionerNetwork alone decides which to
 * ask for, so the order can be checked against another provider. One MAC is drawn per call and
 * serves both the switch port and the VM's device. The result holds the filter or NAT whose
 * descriptor the device uses, so it has to be kept while the VM runs and stopped afterwards.
 */
#include "SandboxEngine/image/provisioner_network.h"

#include "Platform/core/log.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/network/network_filter.h"
#include "SandboxEngine/network/network_identity.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "SandboxEngine/vm/filter_attachment.h"

namespace halcyte {
namespace {

// A DHCP option's length is one byte, at most 255: 63 addresses of 4 bytes take 252, and a 64th
// would make 256.
constexpr std::size_t kMaxDNSServers = 63;

// Strips blanks and tabs only and returns a view into the caller's text, so that text must outlive
// it. All-blank input is caught first, as there is no first character to cut from.
std::string_view provisionerNetworkTrimBlanks(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

class StandardBuildNetworkProvider final : public BuildNetworkProvider {
 public:
  std::optional<HostNetworkInfo> detectHost() override { return HostNetworkInfo::detect(); }

  void prepareSwitch() override {
    VMNetSwitch::shared().configure(/*ascendingSubnet=*/true, /*bridgePeers=*/false, std::nullopt);
  }

  // Works in the order MAC, port, filter, since each needs the one before. A MAC that does not
  // parse ends the attempt before a port is taken.
  std::optional<Attachment> switchAttachment(const HostNetworkInfo& host, const std::vector<std::uint32_t>& dns,
                                             const std::string& macAddress) override {
    auto& networkSwitch = VMNetSwitch::shared();
    auto mac = VMNetSwitch::packMAC(macAddress);
    if (!mac) return std::nullopt;
    auto handle = networkSwitch.attachPort(*mac);
    if (!handle) return std::nullopt;
    auto filter = NetworkFilter::create(host, dns, std::nullopt, std::nullopt,
                                        NetworkFilter::SwitchPort{&networkSwitch, *handle});
    if (!filter) {
      // The port was taken above and no filter exists to use it, so it is handed back here with
      // its lease.
      networkSwitch.detachPort(*handle, /*releaseLease=*/true);
      return std::nullopt;
    }
    return Attachment{std::make_shared<FilterAttachment>(std::move(filter)), std::nullopt};
  }

  std::optional<Attachment> privateAttachment(const HostNetworkInfo& host,
                                              const std::vector<std::uint32_t>& dns) override {
    auto filter = NetworkFilter::create(host, dns, std::nullopt, NetworkIdentity::stableSubnet(host), std::nullopt);
    if (!filter) return std::nullopt;
    // Read before the next line moves the filter away; afterwards the pointer is empty.
    std::string gateway = filter->guestReachableHostIP();
    return Attachment{std::make_shared<FilterAttachment>(std::move(filter)), gateway};
  }

  std::optional<Attachment> bridgedAttachment(const HostNetworkInfo& host, const std::vector<std::uint32_t>& dns,
                                              const std::string& interfaceName) override {
    auto filter = NetworkFilter::create(host, dns, interfaceName, std::nullopt, std::nullopt);
    if (!filter) return std::nullopt;
    return Attachment{std::make_shared<FilterAttachment>(std::move(filter)), std::nullopt};
  }

  std::shared_ptr<BuiltInNAT> builtInNAT() override {
    auto nat = BuiltInNAT::start();
    if (!nat) {
      // The failure ends here as a log line and a null pointer, which lets the chain finish
      // without an exception.
      logLine("ProvisionerNetwork", "the built-in NAT could not start: " + nat.error());
      return nullptr;
    }
    return std::shared_ptr<BuiltInNAT>(std::move(nat).value());
  }
};

// The descriptor is read while the attachment still holds the filter; the moves come after.
ProvisionerNetwork onFilter(BuildNetworkProvider::Attachment attachment, const std::string& mac) {
  ProvisionerNetwork network;
  network.device = VirtualMachineConfiguration::NetworkDevice{
      VirtualMachineConfiguration::FileHandleNetworkAttachment{attachment.filter->vmDescriptor()}, mac};
  network.filter = std::move(attachment.filter);
  network.guestProxyHost = std::move(attachment.hostAddress);
  return network;
}

// The last link of the chain: a null NAT leaves the device unset, and the caller still gets a
// result.
ProvisionerNetwork onBuiltInNAT(BuildNetworkProvider& provider, const std::string& mac) {
  ProvisionerNetwork network;
  network.nat = provider.builtInNAT();
  if (network.nat)
    network.device = VirtualMachineConfiguration::NetworkDevice{
        VirtualMachineConfiguration::StreamNetworkAttachment{network.nat->vmDescriptor()}, mac};
  return network;  // no guestProxyHost: the NAT's gateway is not the host
}

}  // namespace

BuildNetworkProvider& BuildNetworkProvider::standard() {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static StandardBuildNetworkProvider provider;
  return provider;
}

void ProvisionerNetwork::stop() {
  if (filter) filter->stop();
  if (nat) nat->stop();
}

std::vector<std::uint32_t> parseDNSOverrideServers(std::string_view text) {
  std::vector<std::uint32_t> servers;
  text = provisionerNetworkTrimBlanks(text);
  while (!text.empty()) {
    auto comma = text.find(',');
    // Without a comma the count is npos, so substr takes all that is left.
    auto piece = provisionerNetworkTrimBlanks(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto address = HostNetworkInfo::parseIPv4(piece)) {
        // Tested only when another valid address turns up, so a list of exactly 63 logs nothing.
        if (servers.size() == kMaxDNSServers) {
          logLine("ProvisionerNetwork", "vm.dnsServers lists more than 63 servers; the rest are ignored");
          break;
        }
        servers.push_back(*address);
      }
    }
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty text here, which ends the loop.
    text.remove_prefix(comma + 1);
  }
  return servers;
}

ProvisionerNetwork makeProvisionerNetwork(BuildNetworkProvider& provider, const UserDefaults& defaults) {
  const std::string mac = VirtualMachineConfiguration::randomMACAddress();
  auto host = provider.detectHost();
  // The filter attachments all need the host's network details, so without them only the NAT is
  // left.
  if (!host) return onBuiltInNAT(provider, mac);

  // The match is exact: an unset mode or "Bridged" counts as not bridged.
  bool bridged = defaults.stringValue("vm.networkMode") == std::optional<std::string>("bridged");
  // Bridged mode with no interface chosen stays empty here and takes the switch path below.
  std::optional<std::string> interfaceName = bridged ? defaults.stringValue("vm.bridgedInterface") : std::nullopt;
  auto dns = parseDNSOverrideServers(defaults.stringValue("vm.dnsServers").value_or(""));

  if (interfaceName) {
    if (auto attachment = provider.bridgedAttachment(*host, dns, *interfaceName))
      return onFilter(std::move(*attachment), mac);
    return onBuiltInNAT(provider, mac);  // the switch is not tried
  }
  // The switch settings count only until it runs, so they go in before a port is asked for.
  provider.prepareSwitch();
  if (auto attachment = provider.switchAttachment(*host, dns, mac)) return onFilter(std::move(*attachment), mac);
  if (auto attachment = provider.privateAttachment(*host, dns)) return onFilter(std::move(*attachment), mac);
  return onBuiltInNAT(provider, mac);
}

}  // namespace halcyte
