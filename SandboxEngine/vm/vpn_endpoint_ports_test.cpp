/*
 * Checks the two configuration parsers on well-formed and malformed lines, then the joined
 * allow-list for each VPN mode. The last test reuses one config and changes its mode step by step,
 * so text set for an earlier mode stays in place and must not affect later results.
 */
#include "SandboxEngine/vm/vpn_endpoint_ports.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Ports = std::vector<std::uint16_t>;

TEST(VPNEndpointPorts, WireGuardEndpointLines) {
  EXPECT_EQ(parseWireGuardEndpointPorts("[Peer]\nEndpoint = 192.0.2.1:51821\n"), Ports{51821});
  EXPECT_EQ(parseWireGuardEndpointPorts("Endpoint = [2001:db8::1]:51820"), Ports{51820});
  // Each line fails differently: no colon, a port above 65535, and a port that is not a number.
  EXPECT_EQ(parseWireGuardEndpointPorts("Endpoint = 192.0.2.1\nEndpoint = 192.0.2.1:70000\nendpoint=h:x"), Ports{});
  EXPECT_EQ(parseWireGuardEndpointPorts("  ENDPOINT = a:1\r\nEndpoint = b:2\r\n"), (Ports{1, 2}));
}

TEST(VPNEndpointPorts, OpenVPNRemoteLines) {
  EXPECT_EQ(parseOpenVPNRemotePorts("Remote 192.0.2.1 443 tcp"), Ports{443});
  EXPECT_EQ(parseOpenVPNRemotePorts("remote-random\nremote 192.0.2.1\n"), Ports{});
  // Equal ports are not merged, and a mixed run of blanks counts as one separator.
  EXPECT_EQ(parseOpenVPNRemotePorts("remote 192.0.2.1 1195\nremote 192.0.2.2 \t1195\n"), (Ports{1195, 1195}));
}

TEST(VPNEndpointPorts, PortListPerVPNMode) {
  VMConfig config({2, "us", true, "en_US"});
  EXPECT_EQ(portListWithVPN("", config), "");
  config.vpnMode = VPNMode::wireGuard;
  config.wireGuardConfig = "Endpoint = 192.0.2.1:51821";
  EXPECT_EQ(portListWithVPN("443", config), "443,51821");
  // An endpoint without a port brings in WireGuard's default, 51820.
  config.wireGuardConfig = "Endpoint = 192.0.2.1";
  EXPECT_EQ(portListWithVPN("443", config), "443,51820");
  config.vpnMode = VPNMode::openVPN;
  config.openVPNConfig = "remote 192.0.2.1";
  EXPECT_EQ(portListWithVPN("", config), "1194");
  config.vpnMode = VPNMode::ikev2;
  EXPECT_EQ(portListWithVPN("80", config), "80,500,4500");
  config.vpnMode = VPNMode::cloudflareWarp;
  EXPECT_EQ(portListWithVPN("", config), "2408");
}

}  // namespace
}  // namespace halcyte
