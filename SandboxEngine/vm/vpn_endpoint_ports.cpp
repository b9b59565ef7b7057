/*
 * Works out which ports a VM's VPN has to reach and appends them to the comma-separated allow-list
 * for the network filter. The VPN mode decides the source: a fixed set, or the ports read from
 * that mode's configuration text, with one default port when the text is absent or yields none.
 * Both text parsers cut the input into lines, trim them and pass the port text through the same
 * strict check. A line that does not fit is skipped without an error, and no state is kept between
 * calls.
 */
#include "SandboxEngine/vm/vpn_endpoint_ports.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace halcyte {
namespace {

// The pieces are views into the caller's text, which must outlive them. Either line-ending
// character ends a line and empty pieces are dropped, so "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool vpnEndpointPortsIsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view vpnEndpointPortsTrimBlanks(std::string_view s) {
  while (!s.empty() && vpnEndpointPortsIsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && vpnEndpointPortsIsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only `s` is folded to lower case, so `prefix` must already be lower case to match.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> port(std::string_view text) {
  // The five-digit limit keeps the sum at 99999 or less, so it cannot overflow; "70000" gets past
  // here and fails the range check below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + unsigned(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<std::uint16_t> parseWireGuardEndpointPorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (auto raw : lines(text)) {
    auto line = vpnEndpointPortsTrimBlanks(raw);
    if (!startsWithIgnoringCase(line, "endpoint")) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = vpnEndpointPortsTrimBlanks(line.substr(equals + 1));
    std::string_view portText;
    // An IPv6 address has colons of its own, so the port is taken from after the bracket:
    // "[2001:db8::1]:51820" leaves ":51820", then "51820".
    if (!value.empty() && value.front() == '[' && value.find(']') != std::string_view::npos) {
      portText = value.substr(value.find(']') + 1);
      while (!portText.empty() && portText.front() == ':') portText.remove_prefix(1);
    } else {
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos) continue;
      portText = value.substr(colon + 1);
    }
    if (auto p = port(portText)) ports.push_back(*p);
  }
  return ports;
}

std::vector<std::uint16_t> parseOpenVPNRemotePorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  for (auto raw : lines(text)) {
    auto line = vpnEndpointPortsTrimBlanks(raw);
    // The space in the prefix keeps out other directives such as "remote-random".
    if (!startsWithIgnoringCase(line, "remote ")) continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < line.size()) {
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
      std::size_t end = start;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      if (end > start) fields.push_back(line.substr(start, end - start));
      start = end;
    }
    if (fields.size() < 3) continue;
    if (auto p = port(fields[2])) ports.push_back(*p);
  }
  return ports;
}

std::vector<std::uint16_t> vpnEndpointPorts(const VMConfig& config) {
  auto parsedOr = [](const std::optional<std::string>& text, auto parser, std::uint16_t fallback) {
    if (text && !text->empty()) {
      auto ports = parser(*text);
      // The fallback stands in only for an empty result; one valid port in the text is enough to
      // leave it out.
      if (!ports.empty()) return ports;
    }
    return std::vector<std::uint16_t>{fallback};
  };
  switch (config.vpnMode) {
    case VPNMode::none:
      return {};
    case VPNMode::cloudflareWarp:
      return {2408};
    case VPNMode::wireGuard:
      return parsedOr(config.wireGuardConfig, parseWireGuardEndpointPorts, 51820);
    case VPNMode::ikev2:
      return {500, 4500};
    case VPNMode::openVPN:
      return parsedOr(config.openVPNConfig, parseOpenVPNRemotePorts, 1194);
  }
  return {};
}

std::string portListWithVPN(const std::string& allowedPorts, const VMConfig& config) {
  auto ports = vpnEndpointPorts(config);
  if (ports.empty()) return allowedPorts;
  std::string joined;
  for (auto p : ports) joined += (joined.empty() ? "" : ",") + std::to_string(p);
  // The empty case avoids a leading comma. Repeats are kept: "443" with a VPN on 443 gives
  // "443,443".
  return allowedPorts.empty() ? joined : allowedPorts + "," + joined;
}

}  // namespace halcyte
