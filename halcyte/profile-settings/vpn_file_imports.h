#pragma once

// The VPN & Ads page's file imports: a WireGuard or OpenVPN configuration
// (its text, exactly as read) and the IKEv2 client certificate (its bytes as
// Base64, with the file's name). A cancelled choice, an unreadable file, one
// over the import cap or, for a configuration, text that is not UTF-8 gives
// nothing and changes nothing.

#include <optional>
#include <string>

#include "halcyte/profile-settings/file_chooser.h"

namespace halcyte {

enum class VPNConfigurationKind { wireGuard, openVPN };

std::optional<std::string> importVPNConfiguration(FileChooser& chooser, VPNConfigurationKind kind);

struct ImportedClientCertificate {
  std::string base64;    // standard alphabet, no line breaks
  std::string fileName;  // with its extension
};
std::optional<ImportedClientCertificate> importClientCertificate(FileChooser& chooser);

}  // namespace halcyte
